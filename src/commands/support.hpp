#pragma once
// The lookups every command family repeats: the connection service and the live client of a
// saved connection, with the one failure text the interface knows.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command.hpp"
#include "database/client.hpp"
#include "services/connection_service.hpp"
#include "services/store_file.hpp"

namespace quorvanta::commands {

std::shared_ptr<services::ConnectionService> connection_service(app::CommandContext& c);

// The registered client of the connection; a failure is logged and answered as
// "获取连接失败: <cause>".
database::DatabaseClientHandle live_client(const services::ConnectionService& service,
                                           const std::string& id);
database::DatabaseClientHandle live_client(app::CommandContext& c, const std::string& id);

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

// Writes the store's file before the command answers (a change the user is told is saved); a
// failed write is answered "保存到文件失败: <cause>", the change staying in the store.
void keep_now(app::CommandContext& c, KeptStore which);
// The store's file follows within a second.
void keep_later(app::CommandContext& c, KeptStore which);

}  // namespace quorvanta::commands
