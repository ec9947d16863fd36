/*
 * Binds a plugin and its nested permission and hook records to JSON. A Plugin holds lists of the
 * other two, so each of the three types needs a table and a macro line.
 */
#include "models/plugin.hpp"

namespace {

using namespace quorvanta::models;
using quorvanta::json::field;

constexpr auto kPermissionFields = std::make_tuple(
    field("permission_type", &PluginPermission::permission_type),
    field("scope", &PluginPermission::scope), field("description", &PluginPermission::description));

// priority is signed, so a hook can have a value below the default of 0.
constexpr auto kHookFields =
    std::make_tuple(field("event", &PluginHook::event), field("handler", &PluginHook::handler),
                    field("priority", &PluginHook::priority));

// config maps free keys to JSON values of any shape, so no table describes its contents.
constexpr auto kPluginFields = std::make_tuple(
    field("id", &Plugin::id), field("name", &Plugin::name), field("version", &Plugin::version),
    field("description", &Plugin::description), field("author", &Plugin::author),
    field("enabled", &Plugin::enabled), field("config", &Plugin::config),
    field("permissions", &Plugin::permissions), field("hooks", &Plugin::hooks));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::models::PluginPermission, "PluginPermission", kPermissionFields)
QV_JSON_RECORD_IMPL(quorvanta::models::PluginHook, "PluginHook", kHookFields)
QV_JSON_RECORD_IMPL(quorvanta::models::Plugin, "Plugin", kPluginFields)
