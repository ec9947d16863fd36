// The statements of a 3.x server whose port does not answer HTTP/2: SQL over its HTTP API.

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "database/connection_http.hpp"
#include "database/influxdb/http_api.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "database/influxdb/v3_driver.hpp"
#include "utils/json/error.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::database::influxdb {
namespace {

// The DriverErrors raised in this client start with this text, so a caller sees the same lead
// whether sending, the status or the answer's form failed.
constexpr std::string_view kFailed = "执行 SQL 查询失败";

// The server's own message of a refusal: {"error": "..."}, else the body.
std::string refusal_text(const utils::HttpResponse& response) {
  // A body that is not JSON, or has no text under "error", falls through to the raw body, so a
  // malformed refusal still yields a message instead of a second failure.
  try {
    const boost::json::value answer = json::parse_value(response.body);
    if (const auto* object = answer.if_object())
      if (const auto* error = object->if_contains("error"); error && error->is_string())
        return std::string(error->get_string());
  } catch (const json::JsonError&) {
  }
  return lossy_utf8(response.body);
}

// Keeps its own copy of the config and the base URL made from it. Each run builds a new request
// and a new HTTP client, so nothing carries over from one statement to the next.
class HttpSqlStatementClient final : public FlightStatementClient {
 public:
  explicit HttpSqlStatementClient(const models::ConnectionConfig& config)
      : config_(config), base_url_(influx_base_url(config)) {}

  DriverQueryResult run(const std::string& statement,
                        const std::optional<std::string>& database) override {
    json::Writer body;
    body.begin_object();
    // Without a database the "db" member is left out altogether, not sent as null.
    if (database) {
      body.key("db");
      body.string(*database);
    }
    body.key("q");
    body.string(statement);
    body.key("format");
    body.string("json");
    body.end_object();
    utils::HttpRequest request;
    request.method = "POST";
    request.url = base_url_ + std::string(route::kV3QuerySql);
    request.headers.emplace_back("Content-Type", "application/json");
    if (const auto authorization = v3_authorization(config_))
      request.headers.emplace_back("Authorization", *authorization);
    // Taking the text moves it out of the writer, so body must not be used below this line.
    request.body = std::move(body).str();
    utils::HttpResponse response;
    try {
      response = database::build_http_client(config_).send(request);
    } catch (const utils::HttpError& e) {
      // Must be thrown inside the handler: that is what keeps the HttpError reachable as the
      // nested cause.
      std::throw_with_nested(DriverError(fmt::format("{}: {}", kFailed, e.what())));
    }
    // Checked before parsing, because a refusal is an object and rows_of would report it as a
    // malformed list.
    if (!response.ok()) {
      throw DriverError(fmt::format("{}: {}: {}", kFailed, utils::http_status_text(response.status),
                                    refusal_text(response)));
    }
    boost::json::value answer;
    try {
      answer = json::parse_value(response.body);
    } catch (const json::JsonError& e) {
      throw DriverError(fmt::format("{}: 应答不是 JSON: {}", kFailed, e.what()));
    }
    return rows_of(answer);
  }

 private:
  // One object per row, a member per column that is not null: the columns in the order they
  // first appear, null where a row has no member.
  static DriverQueryResult rows_of(const boost::json::value& answer) {
    const auto* rows = answer.if_array();
    if (rows == nullptr) throw DriverError(fmt::format("{}: 应答不是行的列表", kFailed));
    DriverQueryResult result;
    // Columns are gathered over all rows first, since a later row may bring a new one. For
    // [{"a":1},{"b":2}] they become a, b, and the rows [1,null] and [null,2].
    for (const auto& row : *rows) {
      const auto* object = row.if_object();
      if (object == nullptr) throw DriverError(fmt::format("{}: 应答中的行不是对象", kFailed));
      for (const auto& member : *object) {
        const std::string_view key = member.key();
        if (std::find(result.columns.begin(), result.columns.end(), key) == result.columns.end())
          result.columns.emplace_back(key);
      }
    }
    result.rows.reserve(rows->size());
    for (const auto& row : *rows) {
      // get_object cannot fail here: the first pass has thrown on any row that is not an object.
      const auto& object = row.get_object();
      models::Row cells;
      cells.reserve(result.columns.size());
      for (const auto& column : result.columns) {
        const auto* v = object.if_contains(column);
        cells.push_back(v != nullptr ? *v : boost::json::value(nullptr));
      }
      result.rows.push_back(std::move(cells));
    }
    result.row_count = result.rows.size();
    return result;
  }

  models::ConnectionConfig config_;
  std::string base_url_;
};

}  // namespace

FlightConnector http_sql_connector() {
  return [](const models::ConnectionConfig& config) -> std::shared_ptr<FlightStatementClient> {
    return std::make_shared<HttpSqlStatementClient>(config);
  };
}

}  // namespace quorvanta::database::influxdb
