// The statement commands: one statement from the editor, or a batch of them.

#include <memory>

#include <fmt/format.h>

#include "app/application.hpp"
#include "commands/families.hpp"
#include "commands/support.hpp"
#include "database/client.hpp"
#include "models/answer_lines.hpp"
#include "services/query/query_executor.hpp"
#include "services/query/query_history.hpp"
#include "utils/cancellation.hpp"
#include "utils/memory.hpp"

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;

// The one executor of the set-up (app::register_query_executor).
std::shared_ptr<const services::QueryExecutor> executor_of(CommandContext& c) {
  return c.service<services::QueryExecutor>();
}

// The history's file follows every run, however it ended.
struct HistoryFollows {
  CommandContext& c;
  ~HistoryFollows() { keep_later(c, &services::KeptStores::history); }
};

// The series form: the answer's lines go to the channel as the server's answer is read
// (models::SeriesLineWriter). A failure before the first line is an ordinary error answer;
// after it, the failed line. A channel that cannot stream gets the lines whole.
std::string execute_query_in_lines(CommandContext& c, const services::QueryExecutor& executor,
                                   const services::QueryRequest& request) {
  std::shared_ptr<shell::AnswerStream> stream;
  bool opened = false;
  std::string whole;
  models::SeriesLineWriter lines([&](std::string bytes) {
    if (!opened) {
      stream = c.open_stream("application/x-ndjson; charset=utf-8");
      opened = true;
    }
    if (stream)
      stream->write(std::move(bytes));
    else
      whole.append(bytes);
  });
  try {
    const HistoryFollows follows{c};
    const models::QueryResult summary = executor.execute_query(request, &lines);
    lines.end(summary);
  } catch (const services::QueryError& e) {
    if (!lines.started()) throw CommandError(e.what());
    try {
      lines.failed(e.what(), utils::cancellation_requested());
    } catch (const utils::Cancelled&) {
      // The caller has gone: no one reads the line.
    }
  } catch (const utils::Cancelled&) {
    // The caller went while the end line was written.
  }
  return whole;
}

std::string execute_query(CommandContext& c) {
  const auto executor = executor_of(c);
  const auto request = c.arg<services::QueryRequest>("request");
  const auto form = c.opt<std::string>("form");
  if (form && *form == "series") return execute_query_in_lines(c, *executor, request);
  if (form && *form != "full")
    throw CommandError(fmt::format("未知的应答形式: {}（可用 series、full）", *form));
  // The answer goes into a buffer an earlier large answer left, and the rows' text goes back
  // for the next one.
  std::string out = utils::take_text_buffer();
  try {
    const HistoryFollows follows{c};
    models::QueryResult result = executor->execute_query(request);
    models::serialize_query_result(result, out);
    models::give_back_written_rows(result);
  } catch (const services::QueryError& e) {
    throw CommandError(e.what());
  }
  return out;
}

std::string execute_batch_queries(CommandContext& c) {
  // The batch touches neither statistics nor history.
  const auto executor = executor_of(c);
  const auto request = c.arg<boost::json::value>("request");
  std::string out = "[";
  try {
    bool first = true;
    for (const auto& result : executor->execute_batch(request)) {
      if (!first) out.push_back(',');
      first = false;
      models::serialize_query_result(result, out);
    }
  } catch (const services::QueryError& e) {
    throw CommandError(e.what());
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::vector<app::CommandRow> query_commands() {
  return {
      {"execute_query", execute_query},
      {"execute_batch_queries", execute_batch_queries},
  };
}

}  // namespace quorvanta::commands
