#pragma once
// What the tests of execute_query's series form share: the core behind the real command
// channel (integration/channel_core.hpp), calls to it over HTTP (chunked answers decoded) or over
// a raw socket, and the lines of an answer joined back into the full form's statements.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "app/application.hpp"
#include "integration/channel_core.hpp"
#include "support/channel_socket.hpp"
#include "utils/http_client.hpp"
#include "utils/json/answer_parse.hpp"
#include "utils/json/error.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::test_support {

inline std::string query_body(const std::string& connection, const std::string& statement,
                              const std::optional<std::string>& database,
                              const std::optional<std::string>& form = std::nullopt) {
  boost::json::object request{{"connectionId", connection}, {"query", statement}};
  if (database) request["database"] = *database;
  boost::json::object body{{"request", request}};
  if (form) body["form"] = *form;
  return json::write_value(body);
}

// The lines of a series-form answer, joined back into the full form's "results": one item per
// statement, {"series": [...] or null, "error": text or null}, each series {"name", "columns",
// "values", "tags"}.
struct JoinedLines {
  boost::json::array results;
  std::optional<boost::json::object> end;
  std::optional<boost::json::object> failed;
  std::vector<boost::json::object> errors;
  std::size_t series_lines = 0;
  std::size_t values_lines = 0;
  std::size_t widest_batch = 0;  // the most rows in one values line
  std::string problem;           // what breaks the line form, if anything
};

inline JoinedLines join_lines(const std::string& body) {
  JoinedLines out;
  const auto statement = [&](const boost::json::value& index) -> boost::json::object& {
    const auto at = index.to_number<std::size_t>();
    while (out.results.size() <= at)
      out.results.push_back(boost::json::object{{"series", nullptr}, {"error", nullptr}});
    return out.results[at].as_object();
  };
  boost::json::array* rows = nullptr;
  std::size_t from = 0;
  while (from < body.size()) {
    const std::size_t end = body.find('\n', from);
    if (end == std::string::npos) {
      out.problem = "the body does not end with a line feed";
      break;
    }
    const std::string_view line(body.data() + from, end - from);
    from = end + 1;
    if (out.end || out.failed) {
      out.problem = "a line after the last one";
      break;
    }
    boost::json::value value;
    try {
      value = json::parse_answer(line);
    } catch (const json::JsonError& e) {
      out.problem = fmt::format("not one JSON text: {}", e.what());
      break;
    }
    if (!value.is_object() || value.as_object().size() != 1) {
      out.problem = fmt::format("not an object of one member: {}", line.substr(0, 200));
      break;
    }
    const auto& [kind, content] = *value.as_object().begin();
    if (kind == "series") {
      ++out.series_lines;
      const auto& head = content.as_object();
      boost::json::object& item = statement(head.at("statement"));
      if (item["series"].is_null()) item["series"] = boost::json::array();
      auto& list = item["series"].as_array();
      list.push_back(boost::json::object{{"name", head.at("name")},
                                         {"columns", head.at("columns")},
                                         {"values", boost::json::array()},
                                         {"tags", head.at("tags")}});
      rows = &list.back().as_object()["values"].as_array();
    } else if (kind == "values") {
      ++out.values_lines;
      if (!rows) {
        out.problem = "values before any series";
        break;
      }
      const auto& batch = content.as_array();
      out.widest_batch = std::max(out.widest_batch, batch.size());
      for (const auto& row : batch) rows->push_back(row);
    } else if (kind == "error") {
      out.errors.push_back(content.as_object());
      statement(content.at("statement"))["error"] = content.at("text");
    } else if (kind == "end") {
      out.end = content.as_object();
      const auto count = content.at("statements").to_number<std::size_t>();
      if (count > 0) statement(boost::json::value(count - 1));
    } else if (kind == "failed") {
      out.failed = content.as_object();
    } else {
      out.problem = fmt::format("a line of no known kind: {}", kind);
      break;
    }
  }
  if (out.problem.empty() && !out.end && !out.failed) out.problem = "no end line";
  return out;
}

// A cell of every row of every series blanked where `column` is named so (a column that
// differs from call to call, as a Flux range's end).
inline void blank_column(boost::json::value& results, std::string_view column) {
  for (auto& item : results.as_array()) {
    auto& series = item.as_object()["series"];
    if (!series.is_array()) continue;
    for (auto& one : series.as_array()) {
      const auto& columns = one.as_object()["columns"].as_array();
      for (std::size_t c = 0; c < columns.size(); ++c) {
        if (!columns[c].is_string() || columns[c].get_string() != column) continue;
        for (auto& row : one.as_object()["values"].as_array())
          if (c < row.as_array().size()) row.as_array()[c] = nullptr;
      }
    }
  }
}

// How the series form of a statement answers, beside its full form.
enum class LinesOutcome {
  Same,         // 200 and lines whose join equals the full form's results, ending with end
  ErrorAnswer,  // both are the same ordinary error answer
  FailedLine,   // the full form is an error answer; the lines end with failed, of its text
};

// Runs the statement in both forms and checks that they agree as `outcome` says; the lines
// joined, for further checks.
inline JoinedLines expect_same_answer(ChannelCore& core, const std::string& connection,
                                      const std::string& statement,
                                      const std::optional<std::string>& database,
                                      LinesOutcome outcome = LinesOutcome::Same,
                                      std::string_view varying_column = {}) {
  SCOPED_TRACE(statement);
  const auto full = core.post("execute_query", query_body(connection, statement, database));
  const services::QueryHistoryEntry full_run = core.newest();
  const auto lines =
      core.post("execute_query", query_body(connection, statement, database, "series"));
  const services::QueryHistoryEntry run = core.newest();
  EXPECT_EQ(run.row_count, full_run.row_count);
  EXPECT_EQ(run.success, full_run.success);
  EXPECT_EQ(run.error, full_run.error);
  EXPECT_EQ(run.status, full_run.status);
  if (outcome == LinesOutcome::ErrorAnswer) {
    EXPECT_EQ(full.status, 400) << full.body;
    EXPECT_EQ(lines.status, 400) << lines.body;
    EXPECT_EQ(lines.body, full.body);
    EXPECT_EQ(lines.header("Content-Type"), "application/json");
    return {};
  }
  EXPECT_EQ(lines.status, 200) << lines.body;
  EXPECT_EQ(lines.header("Content-Type"), "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(lines.header("Transfer-Encoding"), "chunked");
  JoinedLines joined = join_lines(lines.body);
  EXPECT_TRUE(joined.problem.empty()) << joined.problem << "\n" << lines.body.substr(0, 2000);
  if (outcome == LinesOutcome::FailedLine) {
    EXPECT_EQ(full.status, 400) << full.body;
    EXPECT_TRUE(joined.failed) << lines.body.substr(0, 2000);
    if (joined.failed) {
      EXPECT_EQ(json::write_value(joined.failed->at("text")), full.body);
      EXPECT_EQ(joined.failed->at("stopped"), false);
    }
    return joined;
  }
  EXPECT_EQ(full.status, 200) << full.body;
  EXPECT_TRUE(joined.end) << lines.body.substr(0, 2000);
  if (full.status != 200 || !joined.end) return joined;
  boost::json::value answer = json::parse_answer(full.body);
  boost::json::value results = answer.at("results");
  boost::json::value rejoined = joined.results;
  if (!varying_column.empty()) {
    blank_column(results, varying_column);
    blank_column(rejoined, varying_column);
  }
  EXPECT_EQ(json::write_value(rejoined), json::write_value(results));
  EXPECT_EQ(joined.end->at("rowCount"), answer.at("rowCount"));
  EXPECT_EQ(joined.end->at("sqlType"), answer.at("sqlType"));
  EXPECT_EQ(joined.end->at("statements"), results.as_array().size());
  EXPECT_TRUE(joined.end->at("executionTime").is_number());
  EXPECT_LE(joined.widest_batch, 10000u);
  return joined;
}

}  // namespace quorvanta::test_support
