#pragma once
// The lookups every command family repeats: the connection service and the live client of a
// saved connection, with the one failure text the interface knows, and a locked store.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/command.hpp"
#include "database/client.hpp"
#include "services/connections/connection_service.hpp"
#include "services/stores/store_file.hpp"
#include "utils/guarded.hpp"
#include "utils/logger.hpp"

namespace quorvanta::commands {

std::shared_ptr<services::ConnectionService> connection_service(app::CommandContext& c);

// The registered client of the connection; a failure is answered as "获取连接失败: <cause>"
// and logged as such under `log_target` (the caller's QLOG_TARGET; nothing when it is empty).
database::DatabaseClientHandle live_client(const services::ConnectionService& service,
                                           const std::string& id, std::string_view log_target);
// The same, logged under this file's target.
database::DatabaseClientHandle live_client(const services::ConnectionService& service,
                                           const std::string& id);
database::DatabaseClientHandle live_client(app::CommandContext& c, const std::string& id);

// What a store whose lock was poisoned logs (under the caller's target, a format taking the
// cause) and answers.
struct LockTexts {
  std::string_view log_target;
  const char* log;
  const char* answer;
};

// Runs fn on what the store guards; a poisoned lock is logged and answered with `texts`.
template <typename T, typename F>
auto with_locked(utils::Guarded<T>& store, const LockTexts& texts, F&& fn) {
  try {
    auto value = store.lock();
    return fn(*value);
  } catch (const utils::LockPoisoned& e) {
    QV_LOG_AS(texts.log_target, Error, fmt::runtime(texts.log), e.what());
    throw app::CommandError(texts.answer);
  }
}

// A path argument; a text holding U+0000, which would name another file than the one shown, is
// refused before anything is opened.
std::string path_arg(const app::CommandContext& c, std::string_view key);
std::optional<std::string> opt_path_arg(const app::CommandContext& c, std::string_view key);
std::vector<std::string> path_list_arg(const app::CommandContext& c, std::string_view key);

// Refuses a file to be written that paths::check_write_target refuses (U+0000, the core's
// secret files, a special file); the text of the refusal is prefixed with `phrase`.
void refuse_protected_target(const std::string& path, std::string_view phrase);

// Which kept store a command changed.
using KeptStore = std::shared_ptr<services::StoreFile> services::KeptStores::*;

// The writer of a kept store; nothing when the registry has none (a test's registry).
std::shared_ptr<services::StoreFile> kept_writer(app::CommandContext& c, KeptStore which);
// Answers a failed write of a kept store: "保存到文件失败: <the system's reason>".
[[noreturn]] void refuse_unsaved(const services::StoreFileError& e);

// Applies `change` to the store and writes its file before the command answers (a change the
// user is told is saved). When the write fails the store is put back as it was and the command
// answers "保存到文件失败: <the system's reason>"; what `change` throws is passed on, nothing
// written. Answers what `change` answers.
template <typename Change>
auto keep_now(app::CommandContext& c, KeptStore which, Change&& change) {
  auto writer = kept_writer(c, which);
  if (!writer) return change();
  try {
    return writer->commit(std::forward<Change>(change));
  } catch (const services::StoreFileError& e) {
    refuse_unsaved(e);
  } catch (const utils::LockPoisoned&) {
    // The store could not be copied before the change.
    throw app::CommandError("存储访问失败");
  }
}
// The store's file follows within a second.
void keep_later(app::CommandContext& c, KeptStore which);

}  // namespace quorvanta::commands
