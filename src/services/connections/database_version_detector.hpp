#pragma once
// The server-kind detector: from a host, a port and optional credentials, which kind of
// time-series server answers there (InfluxDB 1.x, 2.x, 3.x or IoTDB) and what it offers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/detection.hpp"
#include "utils/http_client.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::services {

struct DetectorLimits {
  // The whole of one HTTP request, body included.
  std::chrono::milliseconds request{10'000};
  // Each probe: an HTTP probe until its answer begins, the TCP probe until its reply has come.
  std::chrono::milliseconds probe{5'000};
};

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

// The version numbers of a version text, the endpoints and the features of a detected kind.
models::DatabaseVersionInfo build_version_info(std::string_view version,
                                               std::string_view detected_type);

// The kind a version text names: "1.", "2." or "3." at its start, after leading "v"s;
// "influxdb1" when none does.
std::string influxdb_kind_of_version(std::string_view version);

// True for 127.0.0.0/8, ::1 (bracketed or not) and "localhost": hosts credentials may be sent
// to over plain HTTP.
bool is_loopback_host(std::string_view host);

// A framed, strict-binary Thrift call of the IoTDB session service that changes nothing
// ("getProperties"), and the test of its answer: a well-formed reply frame to that call whose
// result carries a struct. Returns the version text the properties name (field 1), nothing
// when they name none; throws std::runtime_error naming what was wrong.
std::string iotdb_properties_call(std::int32_t sequence_id);
std::optional<std::string> check_iotdb_properties_reply(std::string_view frame_body,
                                                        std::int32_t sequence_id);

}  // namespace quorvanta::services
