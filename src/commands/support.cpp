/*
 * Gives command handlers a usable value or an app::CommandError they can let through. The
 * live_client overloads funnel into the one that takes a log target, which alone does the lookup
 * and turns exceptions into the error. The path readers pass what they read through refuse_nul
 * before returning it. The kept-store helpers look a writer up in the registry and accept that
 * there is none.
 */
#include "commands/support.hpp"

#include <exception>

#include <fmt/format.h>

#include "utils/logger.hpp"
#include "utils/paths_guard.hpp"

QLOG_TARGET("Quorvanta::commands::support");

namespace quorvanta::commands {

std::shared_ptr<services::ConnectionService> connection_service(app::CommandContext& c) {
  return c.service<services::ConnectionService>();
}

database::DatabaseClientHandle live_client(const services::ConnectionService& service,
                                           const std::string& id, std::string_view log_target) {
  try {
    return service.manager()->get_connection_client(id);
  } catch (const std::exception& e) {
    // Built once, so the log line and the answer carry the same text. An empty target skips only
    // the logging; the error is still thrown.
    const std::string text = fmt::format("获取连接失败: {}", e.what());
    if (!log_target.empty()) QV_LOG_AS(log_target, Error, "{}", text);
    throw app::CommandError(text);
  }
}

database::DatabaseClientHandle live_client(const services::ConnectionService& service,
                                           const std::string& id) {
  return live_client(service, id, qlog_target_);
}

database::DatabaseClientHandle live_client(app::CommandContext& c, const std::string& id) {
  return live_client(*connection_service(c), id);
}

namespace {

void refuse_nul(const app::CommandContext& c, std::string_view key, std::string_view path) {
  if (paths::holds_nul(path))
    throw app::CommandError(fmt::format("invalid args `{}` for command `{}`: {}", key, c.command(),
                                        paths::nul_refusal()));
}

}  // namespace

void refuse_protected_target(const std::string& path, std::string_view phrase) {
  try {
    paths::check_write_target(path);
  } catch (const paths::ReadRefused& e) {
    // Only a refusal is translated here; an exception of another type passes through unchanged.
    throw app::CommandError(std::string(phrase) + e.what());
  }
}

std::string path_arg(const app::CommandContext& c, std::string_view key) {
  auto path = c.arg<std::string>(key);
  refuse_nul(c, key, path);
  return path;
}

std::optional<std::string> opt_path_arg(const app::CommandContext& c, std::string_view key) {
  auto path = c.opt<std::string>(key);
  // An absent argument is valid and comes back empty; only a present one is checked.
  if (path) refuse_nul(c, key, *path);
  return path;
}

std::vector<std::string> path_list_arg(const app::CommandContext& c, std::string_view key) {
  auto list = c.arg<std::vector<std::string>>(key);
  // One bad entry refuses the whole command, so a caller never works on part of a list.
  for (const auto& path : list) refuse_nul(c, key, path);
  return list;
}

std::shared_ptr<services::StoreFile> kept_writer(app::CommandContext& c, KeptStore which) {
  auto kept = c.services().get<services::KeptStores>();
  if (!kept) return nullptr;
  // `which` is a pointer to member that selects the field. The field itself may be null, so
  // callers test the result in either case.
  return (*kept).*which;
}

void refuse_unsaved(const services::StoreFileError& e) {
  throw app::CommandError(fmt::format("保存到文件失败: {}", e.reason()));
}

void keep_later(app::CommandContext& c, KeptStore which) {
  auto kept = c.services().get<services::KeptStores>();
  if (kept && (*kept).*which) ((*kept).*which)->hold_back();
}

}  // namespace quorvanta::commands
