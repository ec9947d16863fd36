// The extension commands: plugins, API integrations, webhooks, automation rules and the
// integration templates, over their four stores, kept together in extensions.json (secrets
// sealed) and written before a change is answered; a change whose write fails is taken back.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "commands/families.hpp"
#include "commands/support.hpp"
#include "models/api_integration.hpp"
#include "models/automation_rule.hpp"
#include "models/plugin.hpp"
#include "models/webhook.hpp"
#include "services/extensions/api_integrations.hpp"
#include "services/extensions/automation_rules.hpp"
#include "services/extensions/extension_store.hpp"
#include "services/extensions/integration_templates.hpp"
#include "services/extensions/webhooks.hpp"
#include "utils/http_client.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"

// Handlers here turn a command's named arguments into a change or a reading of one extension store
// and answer with JSON text, "null" where a change has nothing to report. Store calls go through
// with_store, which turns a poisoned lock into one fixed answer, and changes are made inside
// keep_now, against the kept extensions. Listing and toggling are templates over the record type,
// with a Registry supplying the texts. Records are copied out of the store before an API test or a
// webhook delivery, so network requests work on local values.
QLOG_TARGET("Quorvanta::commands::extensions");

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;

// The same answer for all four stores; the lock's own message goes to the log only.
constexpr const char* kStoreFailed = "存储访问失败";

// The texts of one registry.
struct Registry {
  // Format with one placeholder, filled with the text of the LockPoisoned exception.
  const char* lock_failed;
  // Answered as it stands, without formatting, so a placeholder here would reach the user
  // unfilled.
  const char* not_found;
  // Format with two placeholders, the id and the requested state, logged before the store is
  // asked.
  const char* toggling;
  // Takes the same two arguments, but is logged after keep_now has returned: id "p1" switched on
  // gives "插件状态已更新: p1 -> true".
  const char* toggled;
};

// The four texts are matched to the fields by position and all have the same type, so the compiler
// does not notice two that are swapped.
constexpr Registry kPlugins{"获取插件存储锁失败: {}", "插件不存在", "切换插件状态: {} -> {}",
                            "插件状态已更新: {} -> {}"};
constexpr Registry kApis{"获取 API 集成存储锁失败: {}", "API 集成不存在",
                         "切换 API 集成状态: {} -> {}", "API 集成状态已更新: {} -> {}"};
constexpr Registry kWebhooks{"获取 Webhook 存储锁失败: {}", "Webhook 不存在",
                             "切换 Webhook 状态: {} -> {}", "Webhook 状态已更新: {} -> {}"};
constexpr Registry kRules{"获取自动化存储锁失败: {}", "自动化规则不存在",
                          "切换自动化规则状态: {} -> {}", "自动化规则状态已更新: {} -> {}"};

// Runs fn on the store; a poisoned lock is logged with the registry's line and answered.
template <typename Store, typename F>
auto with_store(Store& store, const Registry& registry, F&& fn) {
  try {
    // The plain auto return type drops references, so the caller gets a value of its own and not a
    // reference into the store. Exceptions other than LockPoisoned pass through unchanged, among
    // them a CommandError thrown by fn.
    return fn(store);
  } catch (const utils::LockPoisoned& e) {
    QLOG_ERROR(fmt::runtime(registry.lock_failed), e.what());
    throw CommandError(kStoreFailed);
  }
}

template <typename Record>
std::string list_records(CommandContext& c, const Registry& registry, const char* line) {
  // The line is an argument to "{}" and not the format itself, so it may hold any characters.
  QLOG_DEBUG("{}", line);
  auto store = c.service<services::ExtensionStore<Record>>();
  auto records = with_store(*store, registry, [](auto& s) { return s.list(); });
  return json::write(records);
}

// The list answer of a registry whose records are shown through list_form.
template <typename Record, typename... Options>
std::string list_shown(CommandContext& c, const Registry& registry, const char* line,
                       Options... options) {
  QLOG_DEBUG("{}", line);
  auto store = c.service<services::ExtensionStore<Record>>();
  auto records = with_store(*store, registry, [](auto& s) { return s.list(); });
  using Shown = decltype(services::list_form(records.front(), options...));
  // Shown is worked out by decltype, which does not evaluate its operand; records.front() is
  // therefore never called and an empty list is fine. Each record type gets whatever type its
  // list_form overload returns.
  std::vector<Shown> shown;
  shown.reserve(records.size());
  // The options are passed afresh for every record, which is why they are expanded without being
  // moved.
  for (const auto& r : records) shown.push_back(services::list_form(r, options...));
  return json::write(shown);
}

template <typename Record>
std::string toggle_record(CommandContext& c, const Registry& registry, std::string_view id_key) {
  // The key differs by command, such as "pluginId" or "ruleId", while the state is read as
  // "enabled" for all four registries.
  auto id = c.arg<std::string>(id_key);
  auto enabled = c.arg<bool>("enabled");
  QLOG_DEBUG(fmt::runtime(registry.toggling), id, enabled);
  auto store = c.service<services::ExtensionStore<Record>>();
  keep_now(c, &services::KeptStores::extensions, [&] {
    // A false from set_enabled means the id is unknown. It is turned into an error inside the
    // change itself, so the lambda ends with an exception and does not look like a finished
    // change.
    if (!with_store(*store, registry, [&](auto& s) { return s.set_enabled(id, enabled); }))
      throw CommandError(registry.not_found);
  });
  QLOG_INFO(fmt::runtime(registry.toggled), id, enabled);
  return "null";
}

// The stored record with the same id, for putting masked secrets back; nothing when there is
// none or the store cannot be read.
template <typename Record>
std::optional<Record> stored_twin(CommandContext& c, const Registry& registry,
                                  const std::string& id) {
  // Asks the container directly and tests the result, so a store that is not there counts as
  // having no twin.
  auto store = c.services().get<services::ExtensionStore<Record>>();
  if (!store) return std::nullopt;
  // A poisoned lock leaves here as the CommandError made by with_store. create_api_integration
  // lets it end the command, while test_api_integration catches it and goes on.
  return with_store(*store, registry, [&](auto& s) { return s.find(id); });
}

// ---- plugins -----------------------------------------------------------------------------

constexpr std::array<std::string_view, 4> kPermissionTypes = {"file", "system", "network",
                                                              "database"};

std::string get_installed_plugins(CommandContext& c) {
  return list_records<models::Plugin>(c, kPlugins, "获取已安装的插件列表");
}

std::string install_plugin(CommandContext& c) {
  auto plugin = c.arg<models::Plugin>("plugin");
  QLOG_DEBUG("安装插件: {}", plugin.name);
  // All permissions are checked before the store is touched, and the first unknown type ends the
  // command. A plugin that asks for no permissions passes.
  for (const auto& permission : plugin.permissions) {
    if (std::find(kPermissionTypes.begin(), kPermissionTypes.end(), permission.permission_type) ==
        kPermissionTypes.end())
      throw CommandError(fmt::format("无效的权限类型: {}", permission.permission_type));
  }
  // Copied now because the change below moves the plugin away and the closing log line still needs
  // its name.
  std::string name = plugin.name;
  auto store = c.service<services::PluginStore>();
  keep_now(c, &services::KeptStores::extensions,
           [&] { with_store(*store, kPlugins, [&](auto& s) { s.put(std::move(plugin)); }); });
  QLOG_INFO("插件已安装: {}", name);
  return "null";
}

std::string toggle_plugin(CommandContext& c) {
  return toggle_record<models::Plugin>(c, kPlugins, "pluginId");
}

std::string uninstall_plugin(CommandContext& c) {
  auto id = c.arg<std::string>("pluginId");
  QLOG_DEBUG("卸载插件: {}", id);
  auto store = c.service<services::PluginStore>();
  // Removing an unknown id is an error, not a silent success, just as in toggle_record.
  keep_now(c, &services::KeptStores::extensions, [&] {
    if (!with_store(*store, kPlugins, [&](auto& s) { return s.remove(id); }))
      throw CommandError(kPlugins.not_found);
  });
  QLOG_INFO("插件已卸载: {}", id);
  return "null";
}

// ---- API integrations --------------------------------------------------------------------

services::ApiTestResult run_api_test(const models::APIIntegration& integration) {
  try {
    // Only HttpError gets the command's phrase; other exceptions leave unchanged. Both creating
    // and testing an integration come through here, so a failed request reads the same in both.
    return services::test_api_request(integration);
  } catch (const utils::HttpError& e) {
    throw CommandError(fmt::format("API 连接测试失败: {}", e.what()));
  }
}

std::string create_api_integration(CommandContext& c) {
  auto integration = c.arg<models::APIIntegration>("integration");
  QLOG_DEBUG("创建 API 集成: {}", integration.name);
  auto store = c.service<services::ApiIntegrationStore>();
  // Masked secrets must be put back before the test below, or the request would be sent with the
  // masks in place of the real values.
  if (auto stored = stored_twin<models::APIIntegration>(c, kApis, integration.id))
    services::restore_masked_secrets(integration, *stored);
  // Runs before the change, so an integration whose request throws is never stored. The returned
  // result is not looked at: an exception is what stops the creation.
  run_api_test(integration);
  // The id is both logged and answered after the record has been moved into the store.
  std::string id = integration.id;
  keep_now(c, &services::KeptStores::extensions,
           [&] { with_store(*store, kApis, [&](auto& s) { s.put(std::move(integration)); }); });
  QLOG_INFO("API 集成已创建: {}", id);
  return json::write(id);
}

std::string get_api_integrations(CommandContext& c) {
  return list_shown<models::APIIntegration>(c, kApis, "获取 API 集成列表");
}

std::string test_api_integration(CommandContext& c) {
  auto integration = c.arg<models::APIIntegration>("integration");
  QLOG_DEBUG("测试 API 集成: {}", integration.name);
  // Only the lookup and the restoring are guarded. After a store error the test still runs, with
  // the integration as the caller sent it.
  try {
    if (auto stored = stored_twin<models::APIIntegration>(c, kApis, integration.id))
      services::restore_masked_secrets(integration, *stored);
  } catch (const CommandError&) {
    // A test needs no store: an unreadable one only means nothing masked can be put back.
  }
  return json::write_value(run_api_test(integration).to_value());
}

std::string toggle_api_integration(CommandContext& c) {
  return toggle_record<models::APIIntegration>(c, kApis, "integrationId");
}

// ---- webhooks ----------------------------------------------------------------------------

std::string create_webhook(CommandContext& c) {
  auto webhook = c.arg<models::WebhookConfig>("webhook");
  QLOG_DEBUG("创建 Webhook: {}", webhook.name);
  auto store = c.service<services::WebhookStore>();
  // Taken before the move below; it also serves as the key for finding the stored twin.
  std::string id = webhook.id;
  keep_now(c, &services::KeptStores::extensions, [&] {
    with_store(*store, kWebhooks, [&](auto& s) {
      // Has to come before put, which moves the webhook away. An id with no stored record keeps
      // its fields as sent.
      if (auto stored = s.find(id)) services::restore_masked_secrets(webhook, *stored);
      s.put(std::move(webhook));
    });
  });
  QLOG_INFO("Webhook 已创建: {}", id);
  return json::write(id);
}

std::string get_webhooks(CommandContext& c) {
  // The addresses' paths only when the user asked to see them.
  const bool show_urls = c.opt<bool>("showUrls").value_or(false);
  // show_urls travels through the options of list_shown and reaches list_form together with each
  // webhook.
  return list_shown<models::WebhookConfig>(c, kWebhooks, "获取 Webhook 列表", show_urls);
}

std::string trigger_webhook(CommandContext& c) {
  auto id = c.arg<std::string>("webhookId");
  auto event = c.arg<std::string>("event");
  auto payload = c.arg<boost::json::value>("payload");
  QLOG_DEBUG("触发 Webhook: {} -> {}", id, event);
  auto store = c.service<services::WebhookStore>();
  auto webhook = with_store(*store, kWebhooks, [&](auto& s) { return s.find(id); });
  // An unknown id, a disabled webhook and an event it does not list are no errors: nothing is sent
  // and the answer is the same "null" as after a delivery. Event names must match exactly. The
  // null test comes first because the others read through the optional.
  if (!webhook || !webhook->enabled ||
      std::find(webhook->events.begin(), webhook->events.end(), event) == webhook->events.end())
    return "null";

  // Declared outside the try block so that the status can be judged after a delivery that did not
  // throw.
  long status = 0;
  try {
    status = services::deliver_webhook(*webhook, event, payload);
  } catch (const utils::HttpError& e) {
    QLOG_ERROR("Webhook 发送错误: {}", e.what());
    throw CommandError(fmt::format("Webhook 发送错误: {}", e.what()));
  }
  // A reply that arrives can still be a failure: 200 and 299 pass, while 199, 302 and 404 are
  // answered as errors with their status text.
  if (status < 200 || status > 299)
    throw CommandError(fmt::format("Webhook 发送失败: {}", services::status_text(status)));
  // Logs the origin and not the whole address; when no origin can be taken from the address, the
  // id stands in.
  QLOG_INFO("Webhook 发送成功: {}", utils::url_origin(webhook->url).value_or(webhook->id));
  return "null";
}

std::string toggle_webhook(CommandContext& c) {
  return toggle_record<models::WebhookConfig>(c, kWebhooks, "webhookId");
}

// ---- automation rules --------------------------------------------------------------------

std::string create_automation_rule(CommandContext& c) {
  auto rule = c.arg<models::AutomationRule>("rule");
  QLOG_DEBUG("创建自动化规则: {}", rule.name);
  auto store = c.service<services::AutomationStore>();
  std::string id = rule.id;
  keep_now(c, &services::KeptStores::extensions,
           [&] { with_store(*store, kRules, [&](auto& s) { s.put(std::move(rule)); }); });
  QLOG_INFO("自动化规则已创建: {}", id);
  return json::write(id);
}

std::string get_automation_rules(CommandContext& c) {
  return list_records<models::AutomationRule>(c, kRules, "获取自动化规则列表");
}

std::string execute_automation_rule(CommandContext& c) {
  auto id = c.arg<std::string>("ruleId");
  c.arg<boost::json::value>("context");
  QLOG_DEBUG("执行自动化规则: {}", id);
  auto store = c.service<services::AutomationStore>();
  auto rule = with_store(*store, kRules, [&](auto& s) { return s.find(id); });
  // Unlike trigger_webhook, a missing or disabled rule is an error here, each with its own text.
  if (!rule) throw CommandError(kRules.not_found);
  if (!rule->enabled) throw CommandError("自动化规则已禁用");
  // Worked out from the copy found above, before the execution is recorded, so the answer
  // describes the rule as it was found.
  auto answer = services::execution_answer(*rule);
  keep_now(c, &services::KeptStores::extensions, [&] {
    with_store(*store, kRules, [&](auto& s) {
      // The record is changed in place through its id, not by putting back the copy, so the
      // earlier copy does not overwrite the stored rule.
      s.update(id, [](models::AutomationRule& r) { services::record_execution(r, time::now()); });
    });
  });
  QLOG_INFO("自动化规则执行完成: {}", id);
  return json::write_value(answer);
}

std::string toggle_automation_rule(CommandContext& c) {
  return toggle_record<models::AutomationRule>(c, kRules, "ruleId");
}

// ---- templates ---------------------------------------------------------------------------

std::string get_integration_templates(CommandContext&) {
  // Needs neither arguments nor a store, hence the unnamed context parameter.
  QLOG_DEBUG("获取集成模板");
  return json::write_value(services::integration_templates());
}

}  // namespace

// A handler can be reached only through its row here, since the functions themselves sit in an
// unnamed namespace. The templates row is the one that names how it runs; the others take the
// default of CommandRow.
std::vector<app::CommandRow> extension_commands() {
  return {
      {"get_installed_plugins", get_installed_plugins},
      {"install_plugin", install_plugin},
      {"toggle_plugin", toggle_plugin},
      {"uninstall_plugin", uninstall_plugin},
      {"create_api_integration", create_api_integration},
      {"get_api_integrations", get_api_integrations},
      {"test_api_integration", test_api_integration},
      {"toggle_api_integration", toggle_api_integration},
      {"create_webhook", create_webhook},
      {"get_webhooks", get_webhooks},
      {"trigger_webhook", trigger_webhook},
      {"toggle_webhook", toggle_webhook},
      {"create_automation_rule", create_automation_rule},
      {"get_automation_rules", get_automation_rules},
      {"execute_automation_rule", execute_automation_rule},
      {"toggle_automation_rule", toggle_automation_rule},
      {"get_integration_templates", get_integration_templates, app::Runs::Lane},
  };
}

}  // namespace quorvanta::commands
