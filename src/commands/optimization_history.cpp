// The optimisation-history commands over their in-memory store.

#include <fmt/format.h>

#include "commands/families.hpp"
#include "commands/support.hpp"
#include "services/query/optimization_history.hpp"
#include "utils/logger.hpp"
#include "utils/uuid.hpp"

// Serves the stored query optimisations: whole-history load and save, plus adding, paging,
// deleting, rating and clearing entries. Every access to the store goes through with_history,
// which runs a small function under the store's lock. Arguments are decoded and parsed before the
// lock is taken, and errors are raised after it is released, because an exception thrown under the
// lock would poison the store. Load and page answers carry the history as text inside a JSON
// string, the same form that save accepts in `data`.
QLOG_TARGET("Quorvanta::commands::optimization_history");

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
using services::OptimizationHistory;
using services::OptimizationHistoryEntry;

constexpr const char* kNotFound = "历史记录不存在";

// Shared by all the commands, so a failed lock is reported in the same words wherever it happens.
constexpr LockTexts kHistoryLock{qlog_target_, "获取优化历史存储锁失败: {}", "存储访问失败"};

// Returns whatever fn returns. fn should report failure through its result, not by throwing, and
// should stay short, since the lock is held while it runs.
template <typename F>
auto with_history(CommandContext& c, F&& fn) {
  auto store = c.service<services::OptimizationHistoryStore>();
  return with_locked(*store, kHistoryLock, std::forward<F>(fn));
}

std::string load_optimization_history(CommandContext& c) {
  QLOG_DEBUG("加载优化历史记录");
  // Text and count are taken under one lock, so the logged number belongs to the text returned.
  auto [text, count] = with_history(c, [](OptimizationHistory& h) {
    std::optional<std::string> written;
    // Caught inside the lambda so that a failed serialisation does not leave the lock by
    // exception. The empty optional carries the failure out, and the check below turns it into an
    // error.
    try {
      written = services::write_history_text(h.entries());
    } catch (const std::exception& e) {
      QLOG_ERROR("序列化优化历史失败: {}", e.what());
    }
    return std::make_pair(std::move(written), h.entries().size());
  });
  if (!text) throw CommandError("数据序列化失败");
  QLOG_INFO("优化历史记录已加载，共 {} 条记录", count);
  // The text is already JSON and is encoded again as a string, so the caller has to parse twice.
  return json::write(*text);
}

std::string save_optimization_history(CommandContext& c) {
  auto data = c.arg<std::string>("data");
  QLOG_DEBUG("保存优化历史记录");
  std::vector<OptimizationHistoryEntry> entries;
  try {
    // Parsed in full before the store is touched: malformed data fails here and leaves the
    // existing history as it was.
    entries = services::read_history_text(data);
  } catch (const json::JsonError& e) {
    QLOG_ERROR("反序列化优化历史失败: {}", e.what());
    throw CommandError("数据格式错误");
  }
  // Counted now because the entries are moved into the store on the next line.
  std::size_t count = entries.size();
  with_history(c, [&](OptimizationHistory& h) { h.replace(std::move(entries)); });
  QLOG_INFO("优化历史记录已保存，共 {} 条记录", count);
  return "null";
}

std::string add_optimization_history(CommandContext& c) {
  OptimizationHistoryEntry entry;
  entry.connection_id = c.arg<std::string>("connectionId");
  entry.database = c.arg<std::string>("database");
  entry.original_query = c.arg<std::string>("originalQuery");
  entry.optimized_query = c.arg<std::string>("optimizedQuery");
  entry.optimization_result = c.arg<boost::json::value>("optimizationResult");
  entry.context = c.arg<boost::json::value>("context");
  // Missing performance data is stored as an empty object, so the entry does not hold a null
  // there.
  entry.performance = c.opt<boost::json::value>("performance").value_or(boost::json::object{});
  entry.tags = c.arg<std::vector<std::string>>("tags");
  entry.metadata = c.arg<boost::json::value>("metadata");
  QLOG_DEBUG("添加优化历史记录");
  // The id and the time are set here rather than taken from the caller, and only once all
  // arguments have been read.
  entry.id = utils::new_uuid_v4();
  entry.timestamp = time::now();
  // Copied first, since the entry is moved away below and the id is still needed for the log and
  // the answer.
  std::string id = entry.id;
  with_history(c, [&](OptimizationHistory& h) { h.add(std::move(entry)); });
  QLOG_INFO("优化历史记录已添加: {}", id);
  return json::write(id);
}

std::string get_optimization_history(CommandContext& c) {
  auto connection_id = c.opt<std::string>("connectionId");
  // With neither argument given, this asks for 50 entries from offset 0.
  auto limit = c.opt<std::uint64_t>("limit").value_or(50);
  auto offset = c.opt<std::uint64_t>("offset").value_or(0);
  QLOG_DEBUG("获取优化历史记录");
  auto page =
      with_history(c, [&](OptimizationHistory& h) { return h.page(connection_id, offset, limit); });
  // Written after the lock is released, so an exception here cannot poison the store and needs no
  // catch like the one in load_optimization_history.
  return json::write(services::write_history_text(page));
}

std::string delete_optimization_history(CommandContext& c) {
  auto id = c.arg<std::string>("entryId");
  QLOG_DEBUG("删除优化历史记录: {}", id);
  // Not-found is answered after the lock is released: leaving a holder by an exception would
  // poison the store.
  if (!with_history(c, [&](OptimizationHistory& h) { return h.remove(id); }))
    throw CommandError(kNotFound);
  QLOG_INFO("优化历史记录已删除: {}", id);
  return "null";
}

std::string update_optimization_feedback(CommandContext& c) {
  auto id = c.arg<std::string>("entryId");
  auto feedback = c.arg<boost::json::value>("feedback");
  QLOG_DEBUG("更新优化历史记录反馈: {}", id);
  // False means the id is unknown. As in deletion, the error is thrown only after the lock is
  // released.
  if (!with_history(c, [&](OptimizationHistory& h) { return h.set_feedback(id, feedback); }))
    throw CommandError(kNotFound);
  QLOG_INFO("优化历史记录反馈已更新: {}", id);
  return "null";
}

std::string clear_optimization_history(CommandContext& c) {
  QLOG_DEBUG("清空优化历史记录");
  with_history(c, [](OptimizationHistory& h) { h.clear(); });
  QLOG_INFO("优化历史记录已清空");
  return "null";
}

}  // namespace

std::vector<app::CommandRow> optimization_history_commands() {
  return {
      {"load_optimization_history", load_optimization_history},
      {"save_optimization_history", save_optimization_history},
      {"add_optimization_history", add_optimization_history},
      {"get_optimization_history", get_optimization_history},
      {"delete_optimization_history", delete_optimization_history},
      {"update_optimization_feedback", update_optimization_feedback},
      {"clear_optimization_history", clear_optimization_history},
  };
}

}  // namespace quorvanta::commands
