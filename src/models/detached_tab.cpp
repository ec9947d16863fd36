/*
 * Packs a tab into the address of its window: detached_tab_address writes the record as JSON
 * through kTabFields, then percent_encode makes that text fit to stand as one query value.
 */
#include "models/detached_tab.hpp"

namespace quorvanta::models {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Room for the worst case, in which each input byte becomes three.
  out.reserve(text.size() * 3);
  // Read as unsigned, so a byte from 0x80 up gives a table index of 8 to 15 and not a negative
  // one. A space (0x20) becomes "%20"; the UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string detached_tab_address(const DetachedTab& tab) {
  return "/?detached_tab=" + percent_encode(json::write(tab));
}

}  // namespace quorvanta::models

namespace {
using quorvanta::json::field;
using quorvanta::models::DetachedTab;
constexpr auto kTabFields = std::make_tuple(
    field("id", &DetachedTab::id), field("title", &DetachedTab::title),
    field("content", &DetachedTab::content), field("type", &DetachedTab::type),
    field("connectionId", &DetachedTab::connection_id), field("database", &DetachedTab::database),
    field("tableName", &DetachedTab::table_name), field("modified", &DetachedTab::modified),
    field("queryResult", &DetachedTab::query_result),
    field("queryResults", &DetachedTab::query_results),
    field("executedQueries", &DetachedTab::executed_queries),
    field("executionTime", &DetachedTab::execution_time),
    field("windowLabel", &DetachedTab::window_label));
}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::models::DetachedTab, "DetachedTab", kTabFields)
