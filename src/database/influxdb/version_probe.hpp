#pragma once
// The probes that tell which InfluxDB generation answers at a host and port when only that
// address is known (the connection dialog's detection), the reading of their answers, and the
// listings that show whether the server takes the credentials given.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "models/detection.hpp"
#include "utils/http_client.hpp"

namespace quorvanta::database::influxdb {

struct DetectorLimits {
  // The whole of one HTTP request, body included.
  std::chrono::milliseconds request{10'000};
  // Each probe: an HTTP probe until its answer begins, the TCP probe until its reply has come.
  std::chrono::milliseconds probe{5'000};
};

// A probe's failure text; the stage discards it.
class ProbeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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

// "host" as an URL authority: an IPv6 literal goes in brackets.
std::string url_host(std::string_view host);

// The HTTP probes of one detection, in their order, over the detector's client.
class VersionProbes {
 public:
  VersionProbes(const utils::HttpClient& client, const DetectorLimits& limits,
                const models::DetectionRequest& request)
      : client_(client), limits_(limits), request_(request) {}

  // The probes sent, by name, in order.
  std::vector<std::string> tried;
  std::optional<std::string> credentials_notice;

  // The first probe that finds InfluxDB gives its version; throws ProbeFailure when none does.
  models::DatabaseVersionInfo influxdb_stage();

  // The server refused the token given on the probes themselves.
  bool refused_token() const { return refused_token_; }

  // Whether the server takes the credentials given for its kind (none when none were given),
  // told by a listing request that needs them; what the server listed there is kept in the
  // result. Nothing is checked where credentials may not be sent. Throws ProbeFailure when
  // the listing could not be asked.
  void check_credentials(const models::DatabaseVersionInfo& info,
                         models::VersionDetectionResult& result);

 private:
  template <typename Probe>
  std::optional<models::DatabaseVersionInfo> attempt(Probe probe);

  utils::HttpResponse timed(utils::HttpRequest request, bool reads_body) const;
  utils::HttpResponse get_open_or_with_token(const std::string& url, bool reads_body);
  models::DatabaseVersionInfo v3_needing_credentials(const std::string& version);
  models::DatabaseVersionInfo ping(const std::string& base);
  models::DatabaseVersionInfo health(const std::string& base);
  utils::HttpRequest flux_request(const std::string& base) const;
  utils::HttpRequest influxql_request(const std::string& base) const;
  models::DatabaseVersionInfo flux_query(const std::string& base);
  models::DatabaseVersionInfo influxql_query(const std::string& base);

  const utils::HttpClient& client_;
  const DetectorLimits& limits_;
  const models::DetectionRequest& request_;
  bool refused_token_ = false;
};

}  // namespace quorvanta::database::influxdb
