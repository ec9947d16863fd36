#pragma once
// The server-kind detector: from a host, a port and optional credentials, which kind of
// time-series server answers there (InfluxDB 1.x, 2.x, 3.x or IoTDB) and what it offers.

#include "database/influxdb/version_probe.hpp"
#include "models/detection.hpp"
#include "utils/http_client.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::services {

using database::influxdb::DetectorLimits;

// One shared instance; detections run one at a time under its lock.
class DatabaseVersionDetector {
 public:
  // Throws std::runtime_error "Failed to create HTTP client" when the client cannot be set up.
  explicit DatabaseVersionDetector(DetectorLimits limits = {});

  // Never fails: every outcome is a result. The caller holds lock() for the whole call.
  models::VersionDetectionResult run_version_detection(const models::DetectionRequest& request);

  // Held by each detecting command from the start of a detection until its result is in hand.
  utils::Mutex& lock() QV_RETURN_CAPABILITY(mutex_) { return mutex_; }

 private:
  DetectorLimits limits_;
  utils::HttpClient client_;
  utils::Mutex mutex_;
};

}  // namespace quorvanta::services
