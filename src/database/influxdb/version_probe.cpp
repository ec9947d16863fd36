/*
 * Finds out which InfluxDB generation answers at a host and port, then checks the given
 * credentials with a listing request. influxdb_stage runs its probes in a fixed order through
 * attempt, which turns a ProbeFailure into a step to the next probe; the first one to return
 * decides. Requests go out through timed, which sets the limits and turns client errors into
 * ProbeFailure. The probes leave their trace in tried, credentials_notice and refused_token_, and
 * build_version_info shapes their result. check_credentials picks its listing by that result's
 * detected_type, so it runs after a detection. The URLs are plain HTTP, so tokens and logins are
 * attached for loopback hosts only.
 */
#include "database/influxdb/version_probe.hpp"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "database/influxdb/http_api.hpp"
#include "utils/json/error.hpp"
#include "utils/json/text_document.hpp"
#include "utils/log_modules.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

QLOG_TARGET(quorvanta::log_modules::kVersionDetection);

namespace quorvanta::database::influxdb {
namespace {

using models::DatabaseVersionInfo;
using models::VersionDetectionResult;

// Names no bucket, so it can be asked of a server about which nothing is known yet; the limit
// keeps the answer short.
constexpr std::string_view kFluxProbe = "buckets() |> limit(n: 1)";

// Strict reading of one version part: an optional single "+", then digits only. "+7" gives 7,
// while "", "x" and "7-rc1" give none.
std::optional<std::uint32_t> read_u32_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  for (const char c : part)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Digits alone may still not fit: 4294967296 is one more than 32 bits hold, so from_chars
  // reports an error and the part counts as unreadable.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// The dot belongs to the match, so "13.0" is not taken for 1.x.
std::optional<std::string_view> kind_by_prefix(std::string_view version) {
  if (version.starts_with("1.")) return "influxdb1";
  if (version.starts_with("2.")) return "influxdb2";
  if (version.starts_with("3.")) return "influxdb3";
  return std::nullopt;
}

// The text is tried as it stands, then without its leading "v"s: "v2.7.1" becomes "2.7.1" and
// gives "influxdb2". Text that still names no generation gives none, and the callers choose the
// default.
std::optional<std::string_view> kind_after_prefixes(std::string_view version) {
  if (const auto kind = kind_by_prefix(version)) return kind;
  std::string_view rest = version;
  while (rest.starts_with('v')) rest.remove_prefix(1);
  if (rest.size() >= 2) return kind_by_prefix(rest);
  return std::nullopt;
}

// Same answer as influxdb_kind_of_version but without its warning, for places that only test a
// header and would otherwise fill the log.
std::string influxdb_kind_of_version_quietly(std::string_view version) {
  return std::string(kind_after_prefixes(version).value_or("influxdb1"));
}

// System names (InfluxDB's own "_internal", "_monitoring", "_tasks") are no suggestion.
bool user_name(std::string_view name) {
  return !name.empty() && !name.starts_with('_');
}

// The first user name of a 2.x listing: the objects of the array under the key, each named by
// its text member; a "type": "system" is left aside.
std::optional<std::string> first_listed(std::string_view body, const char* key,
                                        const char* member) {
  // The listing only serves to suggest a name, so a body that cannot be read gives none instead of
  // an error.
  try {
    const boost::json::value answer = json::parse_value(body);
    const auto* top = answer.if_object();
    const boost::json::value* list = top ? top->if_contains(key) : nullptr;
    if (list == nullptr || !list->is_array()) return std::nullopt;
    for (const auto& item : list->get_array()) {
      const auto* object = item.if_object();
      const auto* name = object ? object->if_contains(member) : nullptr;
      const auto* type = object ? object->if_contains("type") : nullptr;
      // Tested before the name, since a system entry need not start with an underscore.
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
  // Walks results[0].series[0].values and takes the first cell of each row. With values
  // [["_internal"],["metrics"]] the first row is passed over and "metrics" is returned. Any step
  // that is missing or of another type ends in none.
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

// A 3.x server refusing a request for want of a token: its version header, or its own
// refusal text.
std::optional<std::string> v3_refusal_version(const utils::HttpResponse& response) {
  if (response.status != 401) return std::nullopt;
  // The header must name 3.x itself. A version that cannot be read falls back to "influxdb1" and
  // so does not pass this test.
  if (const auto v = response.header("X-Influxdb-Version");
      v && text::is_visible_ascii(*v) && influxdb_kind_of_version_quietly(*v) == "influxdb3")
    return *v;
  try {
    const boost::json::value answer = json::parse_value(response.text());
    const auto* object = answer.if_object();
    const auto* error = object ? object->if_contains("error") : nullptr;
    // Without a header the body must hold this single member with exactly this text, so a 401 from
    // some other web server is not taken for InfluxDB. The refusal carries no number, hence the
    // "3.x.x", which build_version_info reads as 3, 0, 0.
    if (object && object->size() == 1 && error && error->is_string() &&
        error->get_string() == "the request was not authenticated")
      return std::string("3.x.x");
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Any web server answers a request with 200; a query answer of InfluxDB names its version or
// is in the query's own form.
bool names_influxdb(const utils::HttpResponse& response) {
  const auto v = response.header("X-Influxdb-Version");
  return v && text::is_visible_ascii(*v);
}

// Second sign of a 1.x answer, for a response without the version header: a JSON object with an
// array under "results". An unreadable body is simply not InfluxDB.
bool has_results(const utils::HttpResponse& response) {
  try {
    const boost::json::value answer = json::parse_value(response.text());
    const auto* object = answer.if_object();
    const auto* results = object ? object->if_contains("results") : nullptr;
    return results != nullptr && results->is_array();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// "host" as an URL authority: an IPv6 literal goes in brackets.
std::string url_host(std::string_view host) {
  // Text that already starts with a bracket passes unchanged, so "[::1]" is not wrapped twice.
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    return fmt::format("[{}]", host);
  return std::string(host);
}

std::string influxdb_kind_of_version(std::string_view version) {
  // The fallback to 1.x is a guess, so it is logged; callers cannot tell it from a version that
  // really starts with "1.".
  if (const auto kind = kind_after_prefixes(version)) return std::string(*kind);
  QLOG_WARN("无法从版本号 {} 判断主版本，默认为 1.x", version);
  return "influxdb1";
}

// Splits the text at its dots into up to three numbers; unreadable or absent parts become 0 and a
// fourth part is ignored. "1.8.10" gives 1, 8, 10 and "2.x.x" gives 2, 0, 0. The original text is
// kept in info.version.
DatabaseVersionInfo build_version_info(std::string_view version, std::string_view detected_type) {
  DatabaseVersionInfo info;
  std::array<std::uint32_t, 3> numbers{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (start > version.size()) break;
    const std::size_t dot = version.find('.', start);
    // After a trailing dot, start equals the text's length; substr then gives an empty part, which
    // counts as 0.
    const std::string_view part =
        version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    numbers[i] = read_u32_part(part).value_or(0);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The detected kind supplies a major number the text did not. In "v2.7.1" the part "v2" is
  // unreadable, so with "influxdb2" the result is 2, 7, 1. An unknown kind leaves 0.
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
    // Besides refusing "127..1", the limit of three characters keeps the std::stoi below within
    // its range.
    if (part.empty() || part.size() > 3) return false;
    for (const char c : part)
      if (c < '0' || c > '9') return false;
    if (std::stoi(std::string(part)) > 255) return false;
    // Only the exact text "127" passes as the first part, so any other address fails here.
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Shortened forms are refused: "127.1" has two parts and is no loopback address to this
  // function.
  return parts == 4;
}

DatabaseVersionInfo VersionProbes::influxdb_stage() {
  const std::string base = fmt::format("http://{}:{}", url_host(request_.host), request_.port);
  const bool may_send_credentials = is_loopback_host(request_.host);
  const bool has_token = request_.token.has_value();
  const bool has_login = request_.username && request_.password;
  // Set before any probe is sent. The open probes still run, so a server may be found although the
  // credentials stay unused.
  if (!may_send_credentials && (has_token || has_login))
    credentials_notice = "凭据未发送：明文 HTTP 只向本机地址发送凭据，需要凭据的探测已跳过";

  // The two probes that start without credentials come first; the ones that need a token or a
  // login are sent only when neither of these recognised the server.
  if (auto found = attempt([&] { return ping(base); })) return *found;
  if (auto found = attempt([&] { return health(base); })) return *found;
  if (has_token && may_send_credentials)
    if (auto found = attempt([&] { return flux_query(base); })) return *found;
  if (has_login && may_send_credentials)
    if (auto found = attempt([&] { return influxql_query(base); })) return *found;
  throw ProbeFailure("无法检测 InfluxDB 版本");
}

void VersionProbes::check_credentials(const DatabaseVersionInfo& info,
                                      VersionDetectionResult& result) {
  const bool has_token = request_.token && !request_.token->empty();
  const bool has_login = request_.username && request_.password;
  // Returns before touching result, so credentials_accepted keeps its earlier state and reads as
  // "not checked". An empty token counts as no token here.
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
  // A ProbeFailure from this request is not caught here and reaches the caller; only an answer
  // that came back is judged below.
  const utils::HttpResponse response = timed(r, true);
  if (response.status == 401 || response.status == 403) {
    result.credentials_accepted = false;
    return;
  }
  // Another failure, such as a 500, says nothing about the credentials, so the question is left
  // open.
  if (!response.ok()) return;
  result.credentials_accepted = true;
  if (info.detected_type == "influxdb1") {
    result.first_database = first_listed_v1(response.text());
  } else if (info.detected_type == "influxdb3") {
    // The credentials are already marked as accepted; a listing that cannot be read only costs the
    // suggested name.
    try {
      for (const auto& name : v3_database_names(json::parse_value(response.text())))
        if (user_name(name)) {
          result.first_database = name;
          break;
        }
    } catch (const std::exception&) {
    }
  } else {
    // Buckets are listed per organization, so the first organization has to be known before its
    // first bucket can be asked for.
    result.first_organization = first_listed(response.text(), "orgs", "name");
    if (!result.first_organization) return;
    // Copying r carries its Authorization header along; only the URL is replaced.
    utils::HttpRequest buckets = r;
    buckets.url = fmt::format("{}/api/v2/buckets?org={}", base,
                              encode_query_value(*result.first_organization));
    const utils::HttpResponse listed = timed(buckets, true);
    // A refused bucket listing leaves first_bucket as it was; the organization found before it
    // stays in the result.
    if (listed.ok()) result.first_bucket = first_listed(listed.text(), "buckets", "name");
  }
}

// Swallows ProbeFailure alone. Any other exception leaves influxdb_stage, so it is not mistaken
// for "this is not the server".
template <typename Probe>
std::optional<DatabaseVersionInfo> VersionProbes::attempt(Probe probe) {
  try {
    return probe();
  } catch (const ProbeFailure&) {
    return std::nullopt;
  }
}

// Sends the request: the answer must begin within the probe limit (for a read body: no
// pause longer than it), the whole within the request limit.
utils::HttpResponse VersionProbes::timed(utils::HttpRequest request, bool reads_body) const {
  request.connect_timeout = limits_.probe;
  if (reads_body) {
    // With a body to read, the request limit bounds the whole and the low-speed rule bounds the
    // pauses. The rule counts in whole seconds: the default 5000 ms gives 5, and a fraction is cut
    // off.
    request.timeout = limits_.request;
    request.low_speed =
        utils::LowSpeedLimit{1, std::chrono::duration_cast<std::chrono::seconds>(limits_.probe)};
  } else {
    // The body does not matter to these callers, so the shorter probe limit covers the whole
    // request.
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
utils::HttpResponse VersionProbes::get_open_or_with_token(const std::string& url, bool reads_body) {
  utils::HttpRequest r;
  r.url = url;
  // The first try carries no token, so an open server is identified without ever receiving one.
  utils::HttpResponse response = timed(r, reads_body);
  if (response.status == 401 && request_.token && is_loopback_host(request_.host)) {
    r.headers.emplace_back("Authorization", "Bearer " + *request_.token);
    utils::HttpResponse again = timed(r, reads_body);
    // If the second try is refused too, the first 401 is returned. The callers then read that
    // refusal with v3_refusal_version.
    if (again.status != 401) return again;
  }
  return response;
}

// A refusal identifies the server as well as an answer does, so this returns a normal result
// rather than failing. The notice asks for a token only when the request brought none.
DatabaseVersionInfo VersionProbes::v3_needing_credentials(const std::string& version) {
  QLOG_INFO("InfluxDB 3.x 服务器要求认证: {}", version);
  if (!request_.token) credentials_notice = "服务器启用了认证，请提供 API Token";
  refused_token_ = request_.token.has_value();
  return build_version_info(version, "influxdb3");
}

DatabaseVersionInfo VersionProbes::ping(const std::string& base) {
  // Recorded before sending, so a probe that fails is listed too.
  tried.emplace_back("influxdb1_ping");
  const utils::HttpResponse response = get_open_or_with_token(base + "/ping", false);
  // Has to come before the ok() test, which would discard the 401 by which a 3.x server shows
  // itself.
  if (const auto version = v3_refusal_version(response)) return v3_needing_credentials(*version);
  if (!response.ok()) throw ProbeFailure("InfluxDB 1.x Ping 失败");
  const std::optional<std::string> version = response.header("X-Influxdb-Version");
  if (!version || !text::is_visible_ascii(*version)) {
    // Any web server answers a GET with 2xx: without the version it is no InfluxDB ping.
    QLOG_DEBUG("Ping 应答没有 X-Influxdb-Version 头，不是 InfluxDB");
    throw ProbeFailure("InfluxDB 1.x Ping 失败");
  }
  QLOG_INFO("从 X-Influxdb-Version 头检测到版本: {}", *version);
  // The probe is named after 1.x, but the header may name any generation, so the kind is taken
  // from the version text.
  const std::string kind = influxdb_kind_of_version(*version);
  // 1.x and 2.x answer their ping with 204 alone.
  if (kind != "influxdb3" && response.status != 204) throw ProbeFailure("InfluxDB 1.x Ping 失败");
  return build_version_info(*version, kind);
}

DatabaseVersionInfo VersionProbes::health(const std::string& base) {
  tried.emplace_back("influxdb2_health");
  const utils::HttpResponse response = get_open_or_with_token(base + "/health", true);
  // As in ping, the refusal is read first; a plain ok() test would lose a 3.x server that wants a
  // token.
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
  // Many servers have a /health page. This one counts only if it has a text version and a name
  // containing "influx" in any letter case.
  if (name == nullptr || !name->is_string() || version == nullptr || !version->is_string() ||
      text::to_lower(name->get_string()).find("influx") == std::string::npos)
    throw ProbeFailure("响应格式不符合 InfluxDB 2.x 预期");
  const std::string text(version->get_string());
  // A version that does not start with "3." is taken as 2.x, the generation this probe is meant
  // for.
  return build_version_info(text, text.starts_with("3.") ? "influxdb3" : "influxdb2");
}

utils::HttpRequest VersionProbes::flux_request(const std::string& base) const {
  utils::HttpRequest r;
  r.method = "POST";
  r.url = base + "/api/v2/query";
  r.headers.emplace_back("Authorization", "Token " + request_.token.value_or(""));
  r.headers.emplace_back("Content-Type", "application/vnd.flux");
  r.body = std::string(kFluxProbe);
  return r;
}

// Both username and password must be set, because they are dereferenced unchecked; influxdb_stage
// ensures it through has_login.
utils::HttpRequest VersionProbes::influxql_request(const std::string& base) const {
  utils::HttpRequest r;
  r.url = base + "/query?q=SHOW+DIAGNOSTICS";
  r.basic_auth.emplace(*request_.username, *request_.password);
  return r;
}

DatabaseVersionInfo VersionProbes::flux_query(const std::string& base) {
  tried.emplace_back("influxdb2_query");
  const utils::HttpResponse response = timed(flux_request(base), false);
  // Matched by its beginning, so "text/csv; charset=utf-8" passes as well. A 2xx alone proves
  // nothing: either CSV or the version header has to come with it.
  const bool csv =
      text::to_lower(response.header("Content-Type").value_or("")).starts_with("text/csv");
  if (!response.ok() || !(csv || names_influxdb(response)))
    throw ProbeFailure("InfluxDB 2.x 查询失败");
  // The answer proves the generation but gives no number, so the placeholder text yields 2, 0, 0.
  return build_version_info("2.x.x", "influxdb2");
}

DatabaseVersionInfo VersionProbes::influxql_query(const std::string& base) {
  tried.emplace_back("influxdb1_query");
  const utils::HttpResponse response = timed(influxql_request(base), false);
  // Accepts the version header or, failing that, a body in the form of an InfluxQL answer.
  if (!response.ok() || !(names_influxdb(response) || has_results(response)))
    throw ProbeFailure("InfluxDB 1.x 查询失败");
  return build_version_info("1.x.x", "influxdb1");
}

}  // namespace quorvanta::database::influxdb
