#include "database/influxdb/v1_result.hpp"

#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "models/database_error.hpp"
#include "utils/json/error.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::database::influxdb {

V1Table decode_v1_query_answer(std::string_view body) {
  boost::json::parse_options options;
  options.max_depth = json::kMaxDepth;
  boost::system::error_code ec;
  boost::json::value answer = boost::json::parse(body, ec, {}, options);
  if (ec) throw json::JsonError(ec.message());

  V1Table table;
  auto* top = answer.if_object();
  auto* results = top ? top->if_contains("results") : nullptr;
  if (!results || !results->is_array())
    throw models::DatabaseError::query("响应格式错误：缺少 results 字段");
  auto& items = results->get_array();
  if (items.empty() || !items[0].is_object()) return table;
  auto& first = items[0].get_object();
  if (auto* error = first.if_contains("error"); error && error->is_string())
    throw models::DatabaseError::query(std::string(error->get_string()));
  auto* series = first.if_contains("series");
  if (!series || !series->is_array() || series->get_array().empty()) return table;
  auto* head = series->get_array()[0].if_object();
  auto* columns = head ? head->if_contains("columns") : nullptr;
  if (!columns || !columns->is_array()) throw models::DatabaseError::query("缺少 columns 字段");

  table.columns.reserve(columns->get_array().size());
  for (const auto& c : columns->get_array())
    table.columns.emplace_back(c.is_string() ? std::string_view(c.get_string())
                                             : std::string_view());
  if (auto* values = head->if_contains("values"); values && values->is_array()) {
    auto& rows = values->get_array();
    table.rows.reserve(rows.size());
    for (auto& row : rows) {
      if (auto* cells = row.if_array())
        table.rows.push_back(std::move(*cells));
      else
        table.rows.emplace_back();
    }
  }
  return table;
}

}  // namespace quorvanta::database::influxdb
