/*
 * Builds the URLs, Authorization values and JSON bodies for InfluxDB requests and reads the
 * answers that list databases, buckets or organisations. The builders do no I/O; read_all_pages
 * and organization_name send through a get callback that the caller supplies, so connection,
 * headers and timeouts stay with the caller. Every parameter value passes through
 * encode_query_value on its way into a URL. Answers are read leniently: a member that is missing
 * or of another type gives an empty result or an outcome in PagedList, not an exception.
 */
#include "database/influxdb/http_api.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "utils/json/error.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::database::influxdb {
namespace {

// The page's link to the next one: nothing when it has none, an empty text when the link
// does not name a path on the same server.
std::optional<std::string> next_link(const boost::json::object& page) {
  const auto* links = page.if_contains("links");
  const auto* object = links ? links->if_object() : nullptr;
  const auto* next = object ? object->if_contains("next") : nullptr;
  // Nothing and the empty text mean different things to read_all_pages: nothing makes it go on by
  // offset, the empty text ends the list.
  if (next == nullptr || !next->is_string()) return std::nullopt;
  const std::string_view link = next->get_string();
  if (!link.starts_with('/') || link.starts_with("//")) return std::string();
  return std::string(link);
}

// Joins base and path as they stand, so the base must not end in a slash and the path must begin
// with one. Names are appended unencoded, only values are escaped: {"org", "a b"} and {"limit",
// "100"} give "?org=a%20b&limit=100".
std::string url_with(std::string_view base_url, std::string_view path,
                     const std::vector<std::pair<std::string_view, std::string_view>>& params) {
  std::string out(base_url);
  out.append(path);
  char separator = '?';
  for (const auto& [name, value] : params) {
    out.push_back(separator);
    out.append(name);
    out.push_back('=');
    out.append(encode_query_value(value));
    separator = '&';
  }
  return out;
}

}  // namespace

std::string encode_query_value(std::string_view value) {
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

std::string influx_base_url(const models::ConnectionConfig& config) {
  return fmt::format("{}://{}:{}", config.ssl ? "https" : "http", config.host, config.port);
}

std::string api_url(std::string_view base_url, std::string_view path, QueryParams params) {
  return url_with(base_url, path, {params.begin(), params.end()});
}

std::string build_v1_query_url(std::string_view base_url, std::string_view statement,
                               const std::optional<std::string>& database) {
  std::string url;
  // Percent-encoding turns one byte into at most three. The 16 covers "/query" and "?q=" (9
  // characters) with a little left for "&db="; a long database name may still make the string
  // grow.
  url.reserve(base_url.size() + statement.size() * 3 + 16);
  url.append(base_url);
  url.append(route::kV1Query);
  url.append("?q=");
  url.append(encode_query_value(statement));
  if (database) {
    url.append("&db=");
    url.append(encode_query_value(*database));
  }
  return url;
}

std::string token_authorization(std::string_view token) {
  return fmt::format("Token {}", token);
}

std::string bearer_authorization(std::string_view token) {
  return fmt::format("Bearer {}", token);
}

std::optional<std::string> v3_authorization(const models::ConnectionConfig& config) {
  // The 3.x token is kept in v2_config as well. An empty token counts as none, so no "Bearer "
  // value without a token is produced.
  if (!config.v2_config || config.v2_config->api_token.empty()) return std::nullopt;
  return bearer_authorization(config.v2_config->api_token);
}

std::string v3_sql_body(std::string_view database, std::string_view statement,
                        std::string_view format) {
  json::Writer w;
  w.begin_object();
  w.key("db");
  w.string(database);
  w.key("q");
  w.string(statement);
  w.key("format");
  w.string(format);
  w.end_object();
  return std::move(w).str();
}

namespace {

// The view returned points into entry, so it must be copied before entry goes away, as
// v3_database_names does.
std::optional<std::string_view> v3_database_name(const boost::json::value& entry) {
  if (entry.is_string()) return std::string_view(entry.get_string());
  const auto* object = entry.if_object();
  if (object == nullptr) return std::nullopt;
  if (const auto* name = object->if_contains("iox::database"); name && name->is_string())
    return std::string_view(name->get_string());
  // Without a text under "iox::database", the first member holding a text is taken: {"count": 1,
  // "name": "b"} gives "b".
  for (const auto& member : *object)
    if (member.value().is_string()) return std::string_view(member.value().get_string());
  return std::nullopt;
}

}  // namespace

std::vector<std::string> v3_database_names(const boost::json::value& answer) {
  std::vector<std::string> names;
  const auto* rows = answer.if_array();
  if (rows == nullptr) return names;
  // Entries that name no database are skipped here; is_v3_database_list is the check that rejects
  // an answer containing one.
  for (const auto& row : *rows)
    if (const auto name = v3_database_name(row)) names.emplace_back(*name);
  return names;
}

bool is_v3_database_list(const boost::json::value& answer) {
  const auto* rows = answer.if_array();
  // all_of holds for an empty array, so "[]" is a valid list of no databases.
  return rows != nullptr && std::all_of(rows->begin(), rows->end(), [](const auto& row) {
           return v3_database_name(row).has_value();
         });
}

// Ends in one of three ways: Complete, Refused with the status and body of the answer, or
// Unreadable with the problem. In the last two, items still holds what earlier pages gave.
PagedList read_all_pages(const std::function<utils::HttpResponse(const std::string& url)>& get,
                         std::string_view base_url, std::string_view path, QueryParams params,
                         std::string_view key, std::size_t max_pages) {
  PagedList list;
  // first keeps only views, so this string has to live as long as first, which is used again for
  // each page found by offset.
  const std::string limit = std::to_string(kV2PageLimit);
  std::vector<std::pair<std::string_view, std::string_view>> first(params);
  first.emplace_back("limit", limit);
  std::string url = url_with(base_url, path, first);
  std::size_t offset = 0;
  std::string previous;
  for (std::size_t page = 0; page < max_pages; ++page) {
    utils::HttpResponse response = get(url);
    if (!response.ok()) {
      list.outcome = PagedListOutcome::Refused;
      list.status = response.status;
      list.body = std::move(response.body);
      return list;
    }
    boost::json::value answer;
    try {
      answer = json::parse_value(response.body);
    } catch (const json::JsonError& e) {
      list.outcome = PagedListOutcome::Unreadable;
      list.problem = e.what();
      return list;
    }
    const auto* top = answer.if_object();
    const auto* items = top ? top->if_contains(key) : nullptr;
    if (items == nullptr || !items->is_array()) {
      list.outcome = PagedListOutcome::Unreadable;
      list.problem = fmt::format("响应中没有 {} 数组", key);
      return list;
    }
    for (const auto& item : items->get_array())
      if (const auto* object = item.if_object()) list.items.push_back(*object);
    // Counts every element, including those skipped above for not being objects, because the
    // offset has to follow the server's numbering.
    const std::size_t count = items->get_array().size();
    offset += count;
    // A page with fewer than 100 elements is the last. With 230 elements the pages hold 100, 100
    // and 30, and the third one ends the loop without a further request.
    if (count < kV2PageLimit) return list;
    previous = std::move(url);
    if (auto next = next_link(*top)) {
      if (next->empty()) return list;
      // The link is appended as the server wrote it; encoding it again would turn its "%" signs
      // into "%25".
      url = std::string(base_url) + *next;
    } else {
      // A full page without a link: the next one by offset.
      url = url_with(base_url, path, first) + "&offset=" + std::to_string(offset);
    }
    // A link back to the page just read would fetch the same items again until max_pages ran out.
    if (url == previous) return list;
  }
  return list;
}

std::optional<std::string> organization_name(
    const std::function<utils::HttpResponse(const std::string& url)>& get,
    std::string_view base_url, std::string_view org_id) {
  // With an empty ID the URL would end in "/orgs/" and name no single organisation.
  if (org_id.empty()) return std::nullopt;
  const utils::HttpResponse response =
      get(std::string(base_url) + std::string(route::kV2Orgs) + "/" + encode_query_value(org_id));
  if (!response.ok()) return std::nullopt;
  try {
    const boost::json::value answer = json::parse_value(response.body);
    const auto* object = answer.if_object();
    const auto* name = object ? object->if_contains("name") : nullptr;
    if (name != nullptr && name->is_string()) return std::string(name->get_string());
  } catch (const json::JsonError&) {
  }
  return std::nullopt;
}

// Objects without a "name" text are left out, so the result can be shorter than items and its
// positions need not match.
std::vector<std::string> names_of(const std::vector<boost::json::object>& items) {
  std::vector<std::string> names;
  for (const auto& item : items)
    if (const auto* name = item.if_contains("name"); name && name->is_string())
      names.emplace_back(name->get_string());
  return names;
}

}  // namespace quorvanta::database::influxdb
