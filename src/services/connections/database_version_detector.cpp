#include "services/connections/database_version_detector.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "database/influxdb/http_api.hpp"
#include "database/iotdb/official_client.hpp"
#include "utils/json/error.hpp"
#include "utils/json/text_document.hpp"
#include "utils/logger.hpp"
#include "utils/tcp.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

QLOG_TARGET("Quorvanta::services::connections::database_version_detector");

namespace quorvanta::services {
namespace {

using Clock = std::chrono::steady_clock;
using models::DatabaseVersionInfo;
using models::DetectionRequest;
using models::VersionDetectionResult;

constexpr std::string_view kNotDetected = "无法检测数据库类型和版本，请检查连接信息";
constexpr std::string_view kFluxProbe = "buckets() |> limit(n: 1)";
constexpr std::string_view kPropertiesMethod = "getProperties";
// Far above any properties answer; a larger frame is not the server we look for.
constexpr std::uint32_t kMaxReplyFrame = 1u << 20;
// The first, brief question to IoTDB: a server on the network answers it in milliseconds.
constexpr std::chrono::milliseconds kQuickIoTDBProbe{1500};

// A probe's failure text; the stage discards it.
class ProbeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool visible_header_text(std::string_view value) {
  for (const unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::optional<std::uint32_t> read_u32_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  for (const char c : part)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

std::optional<std::string_view> kind_by_prefix(std::string_view version) {
  if (version.starts_with("1.")) return "influxdb1";
  if (version.starts_with("2.")) return "influxdb2";
  if (version.starts_with("3.")) return "influxdb3";
  return std::nullopt;
}

// "host" as an URL authority: an IPv6 literal goes in brackets.
std::string url_host(std::string_view host) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    return fmt::format("[{}]", host);
  return std::string(host);
}

// ---- Thrift, strict binary protocol on the framed transport ----------------------------------

constexpr std::uint32_t kStrictVersion = 0x80010000u;
constexpr std::uint8_t kCall = 1;
constexpr std::uint8_t kReply = 2;
enum TType : std::uint8_t {
  kStop = 0,
  kBool = 2,
  kByte = 3,
  kDouble = 4,
  kI16 = 6,
  kI32 = 8,
  kI64 = 10,
  kString = 11,
  kStruct = 12,
  kMap = 13,
  kSet = 14,
  kList = 15,
  kUuid = 16,
};

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Reads a Thrift value stream; every read is checked against the end of the frame.
class ThriftReader {
 public:
  explicit ThriftReader(std::string_view bytes) : bytes_(bytes) {}

  std::uint32_t u32() {
    const std::string_view b = take(4);
    return (std::uint32_t{static_cast<unsigned char>(b[0])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(b[1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(b[2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(b[3])};
  }
  std::uint8_t byte() { return static_cast<std::uint8_t>(take(1)[0]); }
  std::int16_t i16() {
    const std::string_view b = take(2);
    return static_cast<std::int16_t>((static_cast<unsigned char>(b[0]) << 8) |
                                     static_cast<unsigned char>(b[1]));
  }
  std::string_view string() {
    const std::uint32_t length = u32();
    if (length > bytes_.size()) throw std::runtime_error("字符串长度超出帧");
    return take(length);
  }
  // Walks a value of the type without keeping it.
  void skip(std::uint8_t type, int depth = 0) {
    if (depth > 32) throw std::runtime_error("嵌套过深");
    switch (type) {
      case kBool:
      case kByte:
        take(1);
        return;
      case kI16:
        take(2);
        return;
      case kI32:
        take(4);
        return;
      case kDouble:
      case kI64:
        take(8);
        return;
      case kUuid:
        take(16);
        return;
      case kString:
        string();
        return;
      case kStruct:
        skip_struct(depth + 1);
        return;
      case kMap: {
        const std::uint8_t key = byte();
        const std::uint8_t value = byte();
        const std::uint32_t n = count();
        for (std::uint32_t i = 0; i < n; ++i) {
          skip(key, depth + 1);
          skip(value, depth + 1);
        }
        return;
      }
      case kSet:
      case kList: {
        const std::uint8_t element = byte();
        const std::uint32_t n = count();
        for (std::uint32_t i = 0; i < n; ++i) skip(element, depth + 1);
        return;
      }
      default:
        throw std::runtime_error(fmt::format("未知的字段类型 {}", type));
    }
  }
  // The field types of a struct by field id, in order.
  std::vector<std::pair<std::int16_t, std::uint8_t>> skip_struct(int depth = 0) {
    std::vector<std::pair<std::int16_t, std::uint8_t>> fields;
    for (;;) {
      const std::uint8_t type = byte();
      if (type == kStop) return fields;
      const std::string_view id = take(2);
      const auto field_id = static_cast<std::int16_t>((static_cast<unsigned char>(id[0]) << 8) |
                                                      static_cast<unsigned char>(id[1]));
      fields.emplace_back(field_id, type);
      skip(type, depth);
    }
  }
  bool at_end() const { return bytes_.empty(); }

 private:
  std::uint32_t count() {
    const std::uint32_t n = u32();
    // Every element takes at least one byte, so a count beyond the rest of the frame is a lie.
    if (n > bytes_.size()) throw std::runtime_error("元素个数超出帧");
    return n;
  }
  std::string_view take(std::size_t n) {
    if (n > bytes_.size()) throw std::runtime_error("帧不完整");
    const std::string_view out = bytes_.substr(0, n);
    bytes_.remove_prefix(n);
    return out;
  }
  std::string_view bytes_;
};

}  // namespace

std::string iotdb_properties_call(std::int32_t sequence_id) {
  std::string message;
  put_u32(message, kStrictVersion | kCall);
  put_u32(message, static_cast<std::uint32_t>(kPropertiesMethod.size()));
  message.append(kPropertiesMethod);
  put_u32(message, static_cast<std::uint32_t>(sequence_id));
  message.push_back(static_cast<char>(kStop));  // no arguments
  std::string frame;
  put_u32(frame, static_cast<std::uint32_t>(message.size()));
  return frame + message;
}

std::optional<std::string> check_iotdb_properties_reply(std::string_view frame_body,
                                                        std::int32_t sequence_id) {
  ThriftReader in(frame_body);
  const std::uint32_t header = in.u32();
  if ((header & 0xffff0000u) != kStrictVersion)
    throw std::runtime_error("不是 Thrift 严格二进制协议");
  if ((header & 0xffu) != kReply) throw std::runtime_error("回复类型不是 REPLY");
  if (in.string() != kPropertiesMethod) throw std::runtime_error("回复的方法名不符");
  if (static_cast<std::int32_t>(in.u32()) != sequence_id) throw std::runtime_error("序号不符");
  bool result = false;
  std::optional<std::string> version;
  for (;;) {
    const std::uint8_t type = in.byte();
    if (type == kStop) break;
    const std::int16_t id = in.i16();
    if (id != 0 || type != kStruct) {
      in.skip(type);
      continue;
    }
    // The properties record: field 1 is the server's version text.
    result = true;
    for (;;) {
      const std::uint8_t inner = in.byte();
      if (inner == kStop) break;
      const std::int16_t inner_id = in.i16();
      if (inner_id == 1 && inner == kString)
        version = std::string(in.string());
      else
        in.skip(inner, 1);
    }
  }
  if (!in.at_end()) throw std::runtime_error("帧末尾有多余数据");
  if (!result) throw std::runtime_error("回复中没有结果");
  if (version &&
      (version->empty() || !text::is_valid_utf8(*version) || !visible_header_text(*version)))
    version.reset();
  return version;
}

namespace {
std::optional<std::string_view> kind_after_prefixes(std::string_view version) {
  if (const auto kind = kind_by_prefix(version)) return kind;
  std::string_view rest = version;
  while (rest.starts_with('v')) rest.remove_prefix(1);
  if (rest.size() >= 2) return kind_by_prefix(rest);
  return std::nullopt;
}

std::string influxdb_kind_of_version_quietly(std::string_view version) {
  return std::string(kind_after_prefixes(version).value_or("influxdb1"));
}
}  // namespace

std::string influxdb_kind_of_version(std::string_view version) {
  if (const auto kind = kind_after_prefixes(version)) return std::string(*kind);
  QLOG_WARN("无法从版本号 {} 判断主版本，默认为 1.x", version);
  return "influxdb1";
}

DatabaseVersionInfo build_version_info(std::string_view version, std::string_view detected_type) {
  DatabaseVersionInfo info;
  std::array<std::uint32_t, 3> numbers{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (start > version.size()) break;
    const std::size_t dot = version.find('.', start);
    const std::string_view part =
        version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    numbers[i] = read_u32_part(part).value_or(0);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (numbers[0] == 0) {
    if (detected_type == "influxdb1")
      numbers[0] = 1;
    else if (detected_type == "influxdb2")
      numbers[0] = 2;
    else if (detected_type == "influxdb3")
      numbers[0] = 3;
  }
  info.database_type = "InfluxDB";
  info.version = std::string(version);
  info.major_version = numbers[0];
  info.minor_version = numbers[1];
  info.patch_version = numbers[2];
  info.detected_type = std::string(detected_type);
  if (detected_type == "influxdb1") {
    info.api_endpoints = {"/ping", "/query"};
    info.supported_features = {"InfluxQL", "HTTP API"};
  } else if (detected_type == "influxdb2") {
    info.api_endpoints = {"/health", "/api/v2/query", "/api/v2/buckets"};
    info.supported_features = {"Flux", "InfluxQL", "HTTP API v2"};
  } else if (detected_type == "influxdb3") {
    info.api_endpoints = {"/health", "/api/v2/query", "/api/v2/buckets", "/api/v3/query_sql"};
    info.supported_features = {"SQL", "Flux", "InfluxQL", "HTTP API v2", "HTTP API v3"};
  }
  return info;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "::1" || text::iequals_ascii(host, "localhost")) return true;
  // Dotted IPv4 with four decimal parts, the first 127.
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view part =
        host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    for (const char c : part)
      if (c < '0' || c > '9') return false;
    if (std::stoi(std::string(part)) > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

namespace {

// System names (InfluxDB's own "_internal", "_monitoring", "_tasks") are no suggestion.
bool user_name(std::string_view name) {
  return !name.empty() && !name.starts_with('_');
}

// The first user name of a 2.x listing: the objects of the array under the key, each named by
// its text member; a "type": "system" is left aside.
std::optional<std::string> first_listed(std::string_view body, const char* key,
                                        const char* member) {
  try {
    const boost::json::value answer = json::parse_value(body);
    const auto* top = answer.if_object();
    const boost::json::value* list = top ? top->if_contains(key) : nullptr;
    if (list == nullptr || !list->is_array()) return std::nullopt;
    for (const auto& item : list->get_array()) {
      const auto* object = item.if_object();
      const auto* name = object ? object->if_contains(member) : nullptr;
      const auto* type = object ? object->if_contains("type") : nullptr;
      if (type != nullptr && type->is_string() && type->get_string() == "system") continue;
      if (name != nullptr && name->is_string() && user_name(name->get_string()))
        return std::string(name->get_string());
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The first user database of a 1.x SHOW DATABASES answer.
std::optional<std::string> first_listed_v1(std::string_view body) {
  try {
    const boost::json::value answer = json::parse_value(body);
    const auto* results = answer.is_object() ? answer.get_object().if_contains("results") : nullptr;
    if (results == nullptr || !results->is_array() || results->get_array().empty())
      return std::nullopt;
    const auto* first = results->get_array()[0].if_object();
    const auto* series = first ? first->if_contains("series") : nullptr;
    if (series == nullptr || !series->is_array() || series->get_array().empty())
      return std::nullopt;
    const auto* table = series->get_array()[0].if_object();
    const auto* values = table ? table->if_contains("values") : nullptr;
    if (values == nullptr || !values->is_array()) return std::nullopt;
    for (const auto& row : values->get_array())
      if (row.is_array() && !row.get_array().empty() && row.get_array()[0].is_string() &&
          user_name(row.get_array()[0].get_string()))
        return std::string(row.get_array()[0].get_string());
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// One detection: the probe list and the shared limits.
class Detection {
 public:
  Detection(const utils::HttpClient& client, const DetectorLimits& limits,
            const DetectionRequest& request)
      : client_(client), limits_(limits), request_(request) {}

  std::vector<std::string> tried;
  std::optional<std::string> credentials_notice;

  DatabaseVersionInfo influxdb_stage() {
    const std::string base = fmt::format("http://{}:{}", url_host(request_.host), request_.port);
    const bool may_send_credentials = is_loopback_host(request_.host);
    const bool has_token = request_.token.has_value();
    const bool has_login = request_.username && request_.password;
    if (!may_send_credentials && (has_token || has_login))
      credentials_notice = "凭据未发送：明文 HTTP 只向本机地址发送凭据，需要凭据的探测已跳过";

    if (auto found = attempt([&] { return ping(base); })) return *found;
    if (auto found = attempt([&] { return health(base); })) return *found;
    if (has_token && may_send_credentials)
      if (auto found = attempt([&] { return flux_query(base); })) return *found;
    if (has_login && may_send_credentials)
      if (auto found = attempt([&] { return influxql_query(base); })) return *found;
    throw ProbeFailure("无法检测 InfluxDB 版本");
  }

  // A Thrift server never answers the HTTP probes (it waits for the rest of a frame they do not
  // send), so IoTDB is asked first, briefly: a server that answers as IoTDB is one, and the
  // HTTP probes are not sent. Any other outcome is kept for the IoTDB stage and the probes
  // run in their order.
  std::optional<DatabaseVersionInfo> quick_iotdb() {
    early_wait_ = std::min(limits_.probe, kQuickIoTDBProbe);
    early_ = probe_iotdb(early_wait_);
    if (early_->kind != IoTDBAnswer::Kind::Found) return std::nullopt;
    tried.emplace_back("iotdb_tcp_connect");
    return iotdb_info(early_->version);
  }

  DatabaseVersionInfo iotdb_stage() {
    tried.emplace_back("iotdb_tcp_connect");
    // Asked again only when the first question went unanswered in less than the probe's limit.
    const bool again =
        !early_ || (early_->kind == IoTDBAnswer::Kind::Silent && early_wait_ < limits_.probe);
    const IoTDBAnswer answer = again ? probe_iotdb(limits_.probe) : *early_;
    switch (answer.kind) {
      case IoTDBAnswer::Kind::Found:
        return iotdb_info(answer.version);
      case IoTDBAnswer::Kind::Unreachable:
        throw ProbeFailure("无法连接到 IoTDB");
      case IoTDBAnswer::Kind::Silent:
        // A connection that never opened is no open port.
        if (!answer.opened) throw ProbeFailure("无法连接到 IoTDB");
        break;
      case IoTDBAnswer::Kind::Other:
        break;
    }
    port_open_ = true;
    throw ProbeFailure(fmt::format("端口已开放，但不是 IoTDB: {}", answer.reason));
  }

  bool port_open() const { return port_open_; }
  // The server refused the token given on the probes themselves.
  bool refused_token() const { return refused_token_; }

  // Whether the server takes the credentials given for its kind (none when none were given),
  // told by a listing request that needs them; what the server listed there is kept in the
  // result. Nothing is checked where credentials may not be sent.
  void check_credentials(const DatabaseVersionInfo& info, VersionDetectionResult& result) {
    const bool has_token = request_.token && !request_.token->empty();
    const bool has_login = request_.username && request_.password;
    if ((has_token || has_login) && !is_loopback_host(request_.host)) return;
    const std::string base = fmt::format("http://{}:{}", url_host(request_.host), request_.port);
    utils::HttpRequest r;
    if (info.detected_type == "influxdb1") {
      r.url = base + "/query?q=SHOW+DATABASES";
      if (has_login) r.basic_auth.emplace(*request_.username, *request_.password);
    } else if (info.detected_type == "influxdb2") {
      r.url = base + "/api/v2/orgs?limit=1";
      if (has_token) r.headers.emplace_back("Authorization", "Token " + *request_.token);
    } else if (info.detected_type == "influxdb3") {
      r.url = base + "/api/v3/configure/database?format=json";
      if (has_token) r.headers.emplace_back("Authorization", "Bearer " + *request_.token);
    } else {
      return;
    }
    const utils::HttpResponse response = timed(r, true);
    if (response.status == 401 || response.status == 403) {
      result.credentials_accepted = false;
      return;
    }
    if (!response.ok()) return;
    result.credentials_accepted = true;
    if (info.detected_type == "influxdb1") {
      result.first_database = first_listed_v1(response.text());
    } else if (info.detected_type == "influxdb3") {
      try {
        for (const auto& name :
             database::influxdb::v3_database_names(json::parse_value(response.text())))
          if (user_name(name)) {
            result.first_database = name;
            break;
          }
      } catch (const std::exception&) {
      }
    } else {
      result.first_organization = first_listed(response.text(), "orgs", "name");
      if (!result.first_organization) return;
      utils::HttpRequest buckets = r;
      buckets.url = fmt::format("{}/api/v2/buckets?org={}", base,
                                database::influxdb::encode_query_value(*result.first_organization));
      const utils::HttpResponse listed = timed(buckets, true);
      if (listed.ok()) result.first_bucket = first_listed(listed.text(), "buckets", "name");
    }
  }

 private:
  template <typename Probe>
  std::optional<DatabaseVersionInfo> attempt(Probe probe) {
    try {
      return probe();
    } catch (const ProbeFailure&) {
      return std::nullopt;
    }
  }

  // Sends the request: the answer must begin within the probe limit (for a read body: no
  // pause longer than it), the whole within the request limit.
  utils::HttpResponse timed(utils::HttpRequest request, bool reads_body) const {
    request.connect_timeout = limits_.probe;
    if (reads_body) {
      request.timeout = limits_.request;
      request.low_speed =
          utils::LowSpeedLimit{1, std::chrono::duration_cast<std::chrono::seconds>(limits_.probe)};
    } else {
      request.timeout = limits_.probe;
    }
    try {
      return client_.send(request);
    } catch (const utils::HttpError& e) {
      if (e.kind() == utils::HttpError::Kind::Timeout) throw ProbeFailure("请求超时");
      QLOG_DEBUG("探测请求失败: {}", e.what());
      throw ProbeFailure(fmt::format("请求失败: {}", e.what()));
    }
  }

  // A GET that a server with authentication on (3.x by default) refuses without a token is
  // sent again with the token, where the token may travel.
  utils::HttpResponse get_open_or_with_token(const std::string& url, bool reads_body) {
    utils::HttpRequest r;
    r.url = url;
    utils::HttpResponse response = timed(r, reads_body);
    if (response.status == 401 && request_.token && is_loopback_host(request_.host)) {
      r.headers.emplace_back("Authorization", "Bearer " + *request_.token);
      utils::HttpResponse again = timed(r, reads_body);
      if (again.status != 401) return again;
    }
    return response;
  }

  // A 3.x server refusing a request for want of a token: its version header, or its own
  // refusal text.
  static std::optional<std::string> v3_refusal_version(const utils::HttpResponse& response) {
    if (response.status != 401) return std::nullopt;
    if (const auto v = response.header("X-Influxdb-Version");
        v && visible_header_text(*v) && influxdb_kind_of_version_quietly(*v) == "influxdb3")
      return *v;
    try {
      const boost::json::value answer = json::parse_value(response.text());
      const auto* object = answer.if_object();
      const auto* error = object ? object->if_contains("error") : nullptr;
      if (object && object->size() == 1 && error && error->is_string() &&
          error->get_string() == "the request was not authenticated")
        return std::string("3.x.x");
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }

  DatabaseVersionInfo v3_needing_credentials(const std::string& version) {
    QLOG_INFO("InfluxDB 3.x 服务器要求认证: {}", version);
    if (!request_.token) credentials_notice = "服务器启用了认证，请提供 API Token";
    refused_token_ = request_.token.has_value();
    return build_version_info(version, "influxdb3");
  }

  DatabaseVersionInfo ping(const std::string& base) {
    tried.emplace_back("influxdb1_ping");
    const utils::HttpResponse response = get_open_or_with_token(base + "/ping", false);
    if (const auto version = v3_refusal_version(response)) return v3_needing_credentials(*version);
    if (!response.ok()) throw ProbeFailure("InfluxDB 1.x Ping 失败");
    const std::optional<std::string> version = response.header("X-Influxdb-Version");
    if (!version || !visible_header_text(*version)) {
      // Any web server answers a GET with 2xx: without the version it is no InfluxDB ping.
      QLOG_DEBUG("Ping 应答没有 X-Influxdb-Version 头，不是 InfluxDB");
      throw ProbeFailure("InfluxDB 1.x Ping 失败");
    }
    QLOG_INFO("从 X-Influxdb-Version 头检测到版本: {}", *version);
    const std::string kind = influxdb_kind_of_version(*version);
    // 1.x and 2.x answer their ping with 204 alone.
    if (kind != "influxdb3" && response.status != 204) throw ProbeFailure("InfluxDB 1.x Ping 失败");
    return build_version_info(*version, kind);
  }

  DatabaseVersionInfo health(const std::string& base) {
    tried.emplace_back("influxdb2_health");
    const utils::HttpResponse response = get_open_or_with_token(base + "/health", true);
    if (const auto version = v3_refusal_version(response)) return v3_needing_credentials(*version);
    if (!response.ok()) throw ProbeFailure("InfluxDB 2.x 健康检查失败");
    std::optional<boost::json::value> answer;
    try {
      answer = json::parse_value(response.text());
    } catch (const json::JsonError&) {
      throw ProbeFailure("响应格式不符合 InfluxDB 2.x 预期");
    }
    const auto* object = answer->if_object();
    const auto* name = object ? object->if_contains("name") : nullptr;
    const auto* version = object ? object->if_contains("version") : nullptr;
    if (name == nullptr || !name->is_string() || version == nullptr || !version->is_string() ||
        text::to_lower(name->get_string()).find("influx") == std::string::npos)
      throw ProbeFailure("响应格式不符合 InfluxDB 2.x 预期");
    const std::string text(version->get_string());
    return build_version_info(text, text.starts_with("3.") ? "influxdb3" : "influxdb2");
  }

  utils::HttpRequest flux_request(const std::string& base) const {
    utils::HttpRequest r;
    r.method = "POST";
    r.url = base + "/api/v2/query";
    r.headers.emplace_back("Authorization", "Token " + request_.token.value_or(""));
    r.headers.emplace_back("Content-Type", "application/vnd.flux");
    r.body = std::string(kFluxProbe);
    return r;
  }

  utils::HttpRequest influxql_request(const std::string& base) const {
    utils::HttpRequest r;
    r.url = base + "/query?q=SHOW+DIAGNOSTICS";
    r.basic_auth.emplace(*request_.username, *request_.password);
    return r;
  }

  // Any web server answers a request with 200; a query answer of InfluxDB names its version or
  // is in the query's own form.
  static bool names_influxdb(const utils::HttpResponse& response) {
    const auto v = response.header("X-Influxdb-Version");
    return v && visible_header_text(*v);
  }

  DatabaseVersionInfo flux_query(const std::string& base) {
    tried.emplace_back("influxdb2_query");
    const utils::HttpResponse response = timed(flux_request(base), false);
    const bool csv =
        text::to_lower(response.header("Content-Type").value_or("")).starts_with("text/csv");
    if (!response.ok() || !(csv || names_influxdb(response)))
      throw ProbeFailure("InfluxDB 2.x 查询失败");
    return build_version_info("2.x.x", "influxdb2");
  }

  DatabaseVersionInfo influxql_query(const std::string& base) {
    tried.emplace_back("influxdb1_query");
    const utils::HttpResponse response = timed(influxql_request(base), false);
    if (!response.ok() || !(names_influxdb(response) || has_results(response)))
      throw ProbeFailure("InfluxDB 1.x 查询失败");
    return build_version_info("1.x.x", "influxdb1");
  }

  static bool has_results(const utils::HttpResponse& response) {
    try {
      const boost::json::value answer = json::parse_value(response.text());
      const auto* object = answer.if_object();
      const auto* results = object ? object->if_contains("results") : nullptr;
      return results != nullptr && results->is_array();
    } catch (const std::exception&) {
      return false;
    }
  }

  // What the server said to the Thrift question of its properties.
  struct IoTDBAnswer {
    enum class Kind { Found, Unreachable, Silent, Other } kind;
    std::optional<std::string> version;  // Found: the version its properties name, if any
    std::string reason;                  // Silent, Other: why it is not IoTDB's answer
    bool opened = true;                  // Silent: whether the connection opened at all
  };

  IoTDBAnswer probe_iotdb(std::chrono::milliseconds wait) const {
    const auto deadline = Clock::now() + wait;
    std::optional<utils::TcpConnection> connection;
    try {
      connection.emplace(utils::TcpConnection::open(request_.host, request_.port, wait));
    } catch (const utils::TcpError& e) {
      QLOG_DEBUG("IoTDB TCP 连接失败: {}", e.what());
      // A connection not made in time may still be made with a longer wait.
      const auto kind = e.kind() == utils::TcpError::Kind::Timeout ? IoTDBAnswer::Kind::Silent
                                                                   : IoTDBAnswer::Kind::Unreachable;
      return {kind, std::nullopt, e.what(), false};
    }
    try {
      // Ten: the frame then holds a line end (0x0a), so that an HTTP server, which reads the
      // frame as a request line, refuses it at once instead of waiting for the rest of a line.
      constexpr std::int32_t kSequence = 10;
      connection->write_all(iotdb_properties_call(kSequence), deadline);
      const std::string prefix = connection->read_exact(4, deadline);
      const std::uint32_t size = ThriftReader(prefix).u32();
      if (size < 4 || size > kMaxReplyFrame)
        throw std::runtime_error(fmt::format("帧长度不合理: {}", size));
      auto version =
          check_iotdb_properties_reply(connection->read_exact(size, deadline), kSequence);
      return {IoTDBAnswer::Kind::Found, std::move(version), {}};
    } catch (const utils::TcpError& e) {
      if (e.kind() != utils::TcpError::Kind::Timeout) {
        QLOG_DEBUG("端口已开放，但 Thrift 应答不符合 IoTDB: {}", e.what());
        return {IoTDBAnswer::Kind::Other, std::nullopt, e.what()};
      }
      QLOG_DEBUG("端口已开放，但没有应答 IoTDB 的 Thrift 请求: {}", e.what());
      return {IoTDBAnswer::Kind::Silent, std::nullopt, e.what()};
    } catch (const std::exception& e) {
      QLOG_DEBUG("端口已开放，但 Thrift 应答不符合 IoTDB: {}", e.what());
      return {IoTDBAnswer::Kind::Other, std::nullopt, e.what()};
    }
  }

  DatabaseVersionInfo iotdb_info(const std::optional<std::string>& version) const {
    // The version the server's properties name; "1.x.x" only when they name none.
    DatabaseVersionInfo info = build_version_info(version.value_or("1.x.x"), "iotdb");
    info.database_type = "IoTDB";
    info.api_endpoints = {fmt::format("thrift://{}:{}", request_.host, request_.port)};
    info.supported_features = {"SQL", "Thrift API"};
    return info;
  }

  const utils::HttpClient& client_;
  const DetectorLimits& limits_;
  const DetectionRequest& request_;
  bool port_open_ = false;
  bool refused_token_ = false;
  std::optional<IoTDBAnswer> early_;
  std::chrono::milliseconds early_wait_{0};
};

// Whether IoTDB opens a session for the user name and password given; nothing when it could
// not be asked.
std::optional<bool> iotdb_session_opens(const DetectionRequest& request,
                                        const DetectorLimits& limits) {
  models::ConnectionConfig config;
  config.id = "detection";
  config.host = request.host;
  config.port = request.port;
  config.username = request.username;
  config.password = request.password;
  const auto seconds = static_cast<std::uint32_t>(
      std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(limits.probe).count()));
  config.timeout = seconds;
  config.connection_timeout = seconds;
  config.query_timeout = seconds;
  try {
    database::iotdb::IoTDBOfficialClient client(std::move(config));
    client.connect_iotdb_client();
    return true;
  } catch (const database::iotdb::ConnectionFailure& e) {
    QLOG_DEBUG("IoTDB 会话检查: {}", e.what());
    // Reached, but the session was refused: the credentials.
    if (std::string_view(e.what()).starts_with("打开IoTDB会话失败")) return false;
  } catch (const std::exception& e) {
    QLOG_DEBUG("IoTDB 会话检查失败: {}", e.what());
  }
  return std::nullopt;
}

utils::HttpClient build_detector_client(const DetectorLimits& limits) {
  try {
    return utils::build_plain_http_client(limits.request, limits.probe);
  } catch (const utils::HttpError&) {
    throw std::runtime_error("Failed to create HTTP client");
  }
}

}  // namespace

DatabaseVersionDetector::DatabaseVersionDetector(DetectorLimits limits)
    : limits_(limits), client_(build_detector_client(limits_)) {}

VersionDetectionResult DatabaseVersionDetector::run_version_detection(
    const DetectionRequest& request) {
  const auto start = Clock::now();
  QLOG_INFO("开始检测数据库版本: {}:{}", request.host, request.port);
  Detection detection(client_, limits_, request);
  VersionDetectionResult result;
  const auto finish = [&](std::optional<DatabaseVersionInfo> info,
                          std::optional<std::string> error) {
    result.success = info.has_value();
    result.version_info = std::move(info);
    result.error_message = std::move(error);
    result.detection_time_ms = time::elapsed_ms(start);
    result.tried_methods = std::move(detection.tried);
    result.credentials_notice = std::move(detection.credentials_notice);
    return std::move(result);
  };

  if (auto info = detection.quick_iotdb()) {
    QLOG_INFO("成功检测到 IoTDB 版本: {}", info->version);
    if (request.username) result.credentials_accepted = iotdb_session_opens(request, limits_);
    return finish(std::move(*info), std::nullopt);
  }
  try {
    DatabaseVersionInfo info = detection.influxdb_stage();
    QLOG_INFO("成功检测到 InfluxDB 版本: {}", info.version);
    if (detection.refused_token()) {
      result.credentials_accepted = false;
    } else {
      try {
        detection.check_credentials(info, result);
      } catch (const ProbeFailure& e) {
        QLOG_DEBUG("凭据检查失败: {}", e.what());
      }
    }
    if (result.credentials_accepted == false)
      QLOG_WARN("服务器拒绝了提供的凭据: {}:{}", request.host, request.port);
    return finish(std::move(info), std::nullopt);
  } catch (const ProbeFailure& e) {
    QLOG_DEBUG("InfluxDB 检测失败: {}", e.what());
  }
  try {
    DatabaseVersionInfo info = detection.iotdb_stage();
    QLOG_INFO("成功检测到 IoTDB 版本: {}", info.version);
    if (request.username) result.credentials_accepted = iotdb_session_opens(request, limits_);
    return finish(std::move(info), std::nullopt);
  } catch (const ProbeFailure& e) {
    QLOG_DEBUG("IoTDB 检测失败: {}", e.what());
  }
  QLOG_WARN("无法检测数据库版本: {}:{}", request.host, request.port);
  if (detection.port_open())
    return finish(std::nullopt, fmt::format("端口 {}:{} 已开放，但无法识别数据库类型", request.host,
                                            request.port));
  return finish(std::nullopt, std::string(kNotDetected));
}

}  // namespace quorvanta::services
