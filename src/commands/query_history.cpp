// The query-history and saved-query commands over their two stores, both kept on disk: the
// saved queries before a change is answered (a change whose write fails is taken back), the
// history within a second.

#include <fmt/format.h>

#include "commands/families.hpp"
#include "commands/support.hpp"
#include "services/query/query_history.hpp"
#include "services/stores/saved_queries.hpp"
#include "utils/logger.hpp"

// Answers the commands that add, list, delete and clear history entries, and those that save,
// list, change and delete saved queries. Each handler reads its arguments first, then works on its
// store inside with_history or with_saved, which run one callback under that store's lock, and
// returns JSON text. The two halves reach the disk differently: a history change calls keep_later
// once the lock is released, while a saved-query change runs inside keep_now. The handlers are
// private to this file, and query_history_commands binds them to their command names.
QLOG_TARGET("Quorvanta::commands::query_history");

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
using services::QueryHistory;
using services::SavedQueries;

// Both stores answer with the same second text, so only the first one tells which of the two was
// involved.
constexpr LockTexts kHistoryLock{qlog_target_, "获取历史存储锁失败: {}", "存储访问失败"};
constexpr LockTexts kSavedLock{qlog_target_, "获取保存查询存储锁失败: {}", "存储访问失败"};

// The local store pointer keeps the service alive until the callback is done. The plain auto
// return type gives the result by value, so a callback cannot return a reference to what the lock
// guards.
template <typename F>
auto with_history(CommandContext& c, F&& fn) {
  auto store = c.service<services::QueryHistoryStore>();
  return with_locked(*store, kHistoryLock, std::forward<F>(fn));
}

// Works as with_history does, on the saved queries. It is called from within keep_now for changes
// and on its own for the listing.
template <typename F>
auto with_saved(CommandContext& c, F&& fn) {
  auto store = c.service<services::SavedQueryStore>();
  return with_locked(*store, kSavedLock, std::forward<F>(fn));
}

std::string add_query_history(CommandContext& c) {
  auto query = c.arg<std::string>("query");
  auto database = c.arg<std::string>("database");
  auto connection_id = c.arg<std::string>("connectionId");
  auto duration = c.arg<std::uint64_t>("duration");
  auto row_count = c.arg<std::uint64_t>("rowCount");
  auto success = c.arg<bool>("success");
  auto error = c.opt<std::string>("error");
  auto origin = c.opt<std::string>("origin");
  // An unknown origin is refused before an entry is built. A missing one passes, and kept_origin
  // below receives the empty optional.
  if (origin && !services::known_origin(*origin))
    throw CommandError(fmt::format("未知的运行来源: {}（可用 user、dashboard）", *origin));
  QLOG_DEBUG("添加查询历史记录");
  auto entry =
      services::new_history_entry(std::move(query), std::move(database), std::move(connection_id),
                                  duration, row_count, success, std::move(error));
  entry.origin = services::kept_origin(origin);
  // The id is copied out here because the entry is moved into the store on the next line, and both
  // the log and the answer still need it.
  std::string id = entry.id;
  with_history(c, [&](QueryHistory& h) { h.append(std::move(entry)); });
  keep_later(c, &services::KeptStores::history);
  QLOG_INFO("查询历史记录已添加: {}", id);
  return json::write(id);
}

// Beside the listing's own arguments, the page's: "newestFirst", "runBy" ("user" for the
// person's runs, "program" for the others), "search" (every word, any case) and "distinct".
std::string get_query_history(CommandContext& c) {
  services::HistoryQuery query;
  query.connection_id = c.opt<std::string>("connectionId");
  query.limit = c.opt<std::uint64_t>("limit").value_or(50);
  query.offset = c.opt<std::uint64_t>("offset").value_or(0);
  query.newest_first = c.opt<bool>("newestFirst").value_or(false);
  query.runs_by = c.opt<std::string>("runBy");
  // A missing runBy passes this check and stays empty in the query.
  if (query.runs_by && *query.runs_by != "user" && *query.runs_by != "program")
    throw CommandError(fmt::format("未知的运行者: {}（可用 user、program）", *query.runs_by));
  query.search = c.opt<std::string>("search");
  query.distinct = c.opt<bool>("distinct").value_or(false);
  QLOG_DEBUG("获取查询历史记录");
  // Only pointers are taken under the lock: a run's entry never waits for a page of 10,000
  // to be copied, nor does the file's writer.
  auto page = with_history(c, [&](QueryHistory& h) { return h.select(query); });
  // This runs after the lock is released, so the entries behind the page's pointers must neither
  // change nor go away while they are written.
  return services::write_entries(page);
}

std::string delete_query_history(CommandContext& c) {
  auto id = c.arg<std::string>("historyId");
  QLOG_DEBUG("删除查询历史记录: {}", id);
  // Not-found is answered after the lock is released: leaving a holder by an exception would
  // poison the store.
  if (!with_history(c, [&](QueryHistory& h) { return h.remove(id); }))
    throw CommandError("历史记录不存在");
  // Reached only when an entry was removed; an unknown id has thrown by now and asks for no write.
  keep_later(c, &services::KeptStores::history);
  QLOG_INFO("查询历史记录已删除: {}", id);
  return "null";
}

// The answer is the bare count, which is valid JSON as it stands: clearing 12 entries answers 12.
// A missing connectionId is handed to the store as an empty optional.
std::string clear_query_history(CommandContext& c) {
  auto connection_id = c.opt<std::string>("connectionId");
  QLOG_DEBUG("清空查询历史记录");
  auto removed = with_history(c, [&](QueryHistory& h) {
    std::size_t n = h.clear(connection_id);
    QLOG_INFO("已清空 {} 条查询历史记录", n);
    return n;
  });
  keep_later(c, &services::KeptStores::history);
  return std::to_string(removed);
}

std::string save_query(CommandContext& c) {
  auto name = c.arg<std::string>("name");
  auto description = c.opt<std::string>("description");
  auto query = c.arg<std::string>("query");
  auto database = c.opt<std::string>("database");
  auto tags = c.arg<std::vector<std::string>>("tags");
  QLOG_DEBUG("保存查询: {}", name);
  // The lock is taken and released inside keep_now's callback, so it is no longer held once that
  // callback returns. The callback moves the strings away and can therefore run only once; after
  // it, only the id may be used.
  auto id = keep_now(c, &services::KeptStores::saved_queries, [&] {
    return with_saved(c, [&](SavedQueries& s) {
      return s.save(std::move(name), std::move(description), std::move(query), std::move(database),
                    std::move(tags));
    });
  });
  QLOG_INFO("查询已保存: {}", id);
  return json::write(id);
}

std::string get_saved_queries(CommandContext& c) {
  auto tags = c.opt<std::vector<std::string>>("tags");
  auto search = c.opt<std::string>("search");
  QLOG_DEBUG("获取保存的查询列表");
  auto list = with_saved(c, [&](SavedQueries& s) { return s.list(tags, search); });
  return json::write(list);
}

std::string update_saved_query(CommandContext& c) {
  auto id = c.arg<std::string>("queryId");
  // The values are matched to the fields by position, and the first four have the same type, so a
  // swapped pair would still compile. An argument that is not given stays an empty optional.
  services::SavedQueryChanges changes{c.opt<std::string>("name"),
                                      c.opt<std::string>("description"),
                                      c.opt<std::string>("query"),
                                      c.opt<std::string>("database"),
                                      c.opt<std::vector<std::string>>("tags"),
                                      c.opt<bool>("favorite")};
  QLOG_DEBUG("更新保存的查询: {}", id);
  keep_now(c, &services::KeptStores::saved_queries, [&] {
    // The throw comes after with_saved has returned, so the lock is free, but still inside
    // keep_now's callback. The exception leaves through keep_now, and the success record and the
    // answer below are skipped.
    if (!with_saved(c, [&](SavedQueries& s) { return s.update(id, changes); }))
      throw CommandError("保存的查询不存在");
  });
  QLOG_INFO("保存的查询已更新: {}", id);
  return "null";
}

std::string delete_saved_query(CommandContext& c) {
  auto id = c.arg<std::string>("queryId");
  QLOG_DEBUG("删除保存的查询: {}", id);
  keep_now(c, &services::KeptStores::saved_queries, [&] {
    // Removing an id that is not there is an error: of two deletes with the same id, the first
    // answers null and the second throws.
    if (!with_saved(c, [&](SavedQueries& s) { return s.remove(id); }))
      throw CommandError("保存的查询不存在");
  });
  QLOG_INFO("保存的查询已删除: {}", id);
  return "null";
}

}  // namespace

std::vector<app::CommandRow> query_history_commands() {
  return {
      {"add_query_history", add_query_history},
      {"get_query_history", get_query_history},
      {"delete_query_history", delete_query_history},
      {"clear_query_history", clear_query_history},
      {"save_query", save_query},
      {"get_saved_queries", get_saved_queries},
      {"update_saved_query", update_saved_query},
      {"delete_saved_query", delete_saved_query},
  };
}

}  // namespace quorvanta::commands
