// Arbitrary text through the JSON readers of the record family and the /query decoder. A
// reader may refuse the text with its error; anything it accepts must write out and read back
// to the same text, in compact and in pretty form.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "database/influxdb/v1_result.hpp"
#include "models/connection.hpp"
#include "models/database_error.hpp"
#include "models/query_result.hpp"
#include "utils/json/error.hpp"
#include "utils/json/record.hpp"

namespace {

namespace json = quorvanta::json;
namespace models = quorvanta::models;

// Ends the run through abort(), which the fuzzer records as a crash together with the input. The
// views need not end in a null byte, so each is printed with its length as an int precision;
// printing stops early at an embedded null, while the byte count still gives the full size.
[[noreturn]] void finding(const char* what, std::string_view detail, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n--- text (%zu bytes):\n%.*s\n", what,
               static_cast<int>(detail.size()), detail.data(), text.size(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

// `once` is the compact writing and the yardstick for both forms: an input of { "a" : 1 } is
// written as {"a":1}, and its pretty form must also come back as {"a":1}. The fuzzer's own text is
// not compared, since its spacing may differ.
template <typename Read, typename Write>
void check_rewrite(std::string_view label, const std::string& once, const std::string& pretty,
                   Read read, Write write) {
  for (const std::string* text : {&once, &pretty}) {
    std::string again;
    try {
      again = write(read(*text));
    } catch (const std::exception& e) {
      finding("written text does not read back", std::string(label) + ": " + e.what(), *text);
    }
    if (again != once)
      finding("written text reads back differently", std::string(label) + ", rewritten: " + again,
              *text);
  }
}

// Only JsonError counts as a refusal; another exception type leaves the fuzz target uncaught and
// ends the run.
template <typename T>
void check_record(std::string_view label, std::string_view text) {
  T value;
  try {
    value = json::read<T>(text);
  } catch (const json::JsonError&) {
    return;
  }
  check_rewrite(
      label, json::write(value), json::write_pretty(value),
      [](const std::string& t) { return json::read<T>(t); },
      [](const T& v) { return json::write(v); });
}

void check_free_value(std::string_view text) {
  boost::json::value value;
  try {
    value = json::parse_value(text);
  } catch (const json::JsonError&) {
    return;
  }
  check_rewrite(
      "free value", json::write_value(value), json::write_value_pretty(value),
      [](const std::string& t) { return json::parse_value(t); },
      [](const boost::json::value& v) { return json::write_value(v); });
}

// The answer is not written back in its own format: the decoded statements are moved into one
// QueryResult, and that record makes the round trip.
void check_query_answer(std::string_view text) {
  std::vector<models::QueryResultItem> statements;
  try {
    statements = quorvanta::database::influxdb::decode_v1_query_answer(text);
  } catch (const json::JsonError&) {
    return;
  } catch (const models::DatabaseError&) {
    return;
  }
  auto result = models::build_statements_result(std::move(statements), 1);
  check_rewrite(
      "query answer", json::write(result), json::write_pretty(result),
      [](const std::string& t) { return json::read<models::QueryResult>(t); },
      [](const models::QueryResult& v) { return json::write(v); });
}

}  // namespace

// Each check handles its own refusal and returns, so the same bytes reach every reader even when
// an earlier one rejects them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_free_value(text);
  check_record<models::ConnectionConfig>("ConnectionConfig", text);
  check_record<std::vector<models::ConnectionConfig>>("Vec<ConnectionConfig>", text);
  check_record<models::QueryResult>("QueryResult", text);
  check_query_answer(text);
  return 0;
}
