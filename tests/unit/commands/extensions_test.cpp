#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "unit/commands/extension_harness.hpp"

namespace quorvanta::test_support {
namespace {

namespace bj = boost::json;

std::string plugin_json(const std::string& id, bool enabled,
                        const std::string& permissions = "[]") {
  return fmt::format(
      R"({{"id":"{}","name":"Exporter","version":"1.0","description":"d","author":"a",)"
      R"("enabled":{},"config":{{"dir":"/tmp"}},"permissions":{},"hooks":[]}})",
      id, enabled ? "true" : "false", permissions);
}

std::string permission(const std::string& type) {
  return fmt::format(R"({{"permission_type":"{}","scope":"s","description":"d"}})", type);
}

TEST_F(ExtensionCommands, FreshStoresListNothing) {
  for (const char* list :
       {"get_installed_plugins", "get_api_integrations", "get_webhooks", "get_automation_rules"})
    EXPECT_EQ(ok(list), "[]") << list;
  EXPECT_TRUE(logged("DEBUG", "获取已安装的插件列表"));
  EXPECT_TRUE(logged("DEBUG", "获取 API 集成列表"));
  EXPECT_TRUE(logged("DEBUG", "获取 Webhook 列表"));
  EXPECT_TRUE(logged("DEBUG", "获取自动化规则列表"));
}

TEST_F(ExtensionCommands, PluginLifecycle) {
  EXPECT_EQ(ok("install_plugin", R"({"plugin":)" + plugin_json("p1", true) + "}"), "null");
  EXPECT_TRUE(logged("DEBUG", "安装插件: Exporter"));
  EXPECT_TRUE(logged("INFO", "插件已安装: Exporter"));
  EXPECT_EQ(ok("get_installed_plugins"), "[" + plugin_json("p1", true) + "]");

  EXPECT_EQ(ok("toggle_plugin", R"({"pluginId":"p1","enabled":false})"), "null");
  EXPECT_TRUE(logged("DEBUG", "切换插件状态: p1 -> false"));
  EXPECT_TRUE(logged("INFO", "插件状态已更新: p1 -> false"));
  // The same value again still answers and logs both lines.
  capture->clear();
  EXPECT_EQ(ok("toggle_plugin", R"({"pluginId":"p1","enabled":false})"), "null");
  EXPECT_TRUE(logged("INFO", "插件状态已更新: p1 -> false"));
  EXPECT_EQ(ok("get_installed_plugins"), "[" + plugin_json("p1", false) + "]");

  // A second install with the same id replaces the record, its flag included.
  ok("install_plugin", R"({"plugin":)" + plugin_json("p1", true) + "}");
  EXPECT_EQ(ok("get_installed_plugins"), "[" + plugin_json("p1", true) + "]");

  capture->clear();
  EXPECT_EQ(fails("toggle_plugin", R"({"pluginId":"nope","enabled":true})"), "插件不存在");
  EXPECT_TRUE(capture->containing("插件状态已更新").empty());

  EXPECT_EQ(ok("uninstall_plugin", R"({"pluginId":"p1"})"), "null");
  EXPECT_TRUE(logged("DEBUG", "卸载插件: p1"));
  EXPECT_TRUE(logged("INFO", "插件已卸载: p1"));
  EXPECT_EQ(fails("uninstall_plugin", R"({"pluginId":"p1"})"), "插件不存在");
  EXPECT_EQ(ok("get_installed_plugins"), "[]");
}

TEST_F(ExtensionCommands, PluginWithEmptyIdAndArrayForm) {
  ok("install_plugin", R"({"plugin":["","Array","1","d","a",true,{},[],[]]})");
  EXPECT_EQ(ok("toggle_plugin", R"({"pluginId":"","enabled":false})"), "null");
  auto list = value("get_installed_plugins").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("id"), "");
  EXPECT_EQ(list[0].at("enabled"), false);
  EXPECT_EQ(ok("uninstall_plugin", R"({"pluginId":""})"), "null");
}

TEST_F(ExtensionCommands, PluginPermissionKindsAreCheckedExactly) {
  struct Case {
    std::string permissions;
    std::string error;  // empty: accepted
  } cases[] = {
      {"[" + permission("file") + "," + permission("system") + "," + permission("network") + "," +
           permission("database") + "]",
       ""},
      {"[" + permission("File") + "]", "无效的权限类型: File"},
      {"[" + permission(" file") + "]", "无效的权限类型:  file"},
      {"[" + permission("file") + "," + permission("disk") + "," + permission("Net") + "]",
       "无效的权限类型: disk"},
  };
  for (const auto& c : cases) {
    const std::string args = R"({"plugin":)" + plugin_json("p", true, c.permissions) + "}";
    if (c.error.empty()) {
      EXPECT_EQ(ok("install_plugin", args), "null");
      ok("uninstall_plugin", R"({"pluginId":"p"})");
    } else {
      EXPECT_EQ(fails("install_plugin", args), c.error);
    }
  }
  EXPECT_EQ(ok("get_installed_plugins"), "[]");
  EXPECT_TRUE(capture->containing("插件已安装").size() == 1);
}

TEST_F(ExtensionCommands, ArgumentErrorsNameTheKeyAndChangeNothing) {
  struct Case {
    const char* command;
    std::string args;
    std::string error;
  } cases[] = {
      {"install_plugin", "{}",
       "invalid args `plugin` for command `install_plugin`: command install_plugin missing "
       "required key plugin"},
      {"install_plugin",
       R"({"plugin":{"id":"p","name":"n","version":"v","description":"d",)"
       R"("author":"a","enabled":true,"config":null,"permissions":[],"hooks":[]}})",
       "invalid args `plugin` for command `install_plugin`: invalid type: null, expected a map"},
      {"toggle_plugin", R"({"pluginId":"p","enabled":"yes"})",
       "invalid args `enabled` for command `toggle_plugin`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"create_webhook",
       R"({"webhook":{"id":"w","name":"n","url":"u","events":[],"headers":{},"enabled":true}})",
       "invalid args `webhook` for command `create_webhook`: missing field `retry_policy`"},
      {"execute_automation_rule", R"({"ruleId":"r"})",
       "invalid args `context` for command `execute_automation_rule`: command "
       "execute_automation_rule missing required key context"},
      {"trigger_webhook", R"({"webhookId":"w","event":"e"})",
       "invalid args `payload` for command `trigger_webhook`: command trigger_webhook missing "
       "required key payload"},
      {"create_automation_rule", R"({"rule":{"id":"r","name":"n","description":null}})",
       "invalid args `rule` for command `create_automation_rule`: invalid type: null, expected a "
       "string"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.command, c.args), c.error) << c.command;
  for (const char* list : {"get_installed_plugins", "get_webhooks", "get_automation_rules"})
    EXPECT_EQ(ok(list), "[]");
  EXPECT_TRUE(capture->containing("安装插件").empty());
}

TEST_F(ExtensionCommands, PoisonedStoresRefuseEveryCommand) {
  poison(*plugins);
  poison(*apis);
  poison(*webhooks);
  poison(*rules);
  const std::string rule =
      R"({"id":"r","name":"n","description":"d","trigger":{"trigger_type":"t",)"
      R"("config":{}},"conditions":[],"actions":[],"enabled":true,)"
      R"("execution_count":0})";
  const std::string hook = R"({"id":"w","name":"n","url":"http://127.0.0.1:1/","events":["e"],)"
                           R"("headers":{},"enabled":true,"retry_policy":{"max_retries":0,)"
                           R"("backoff_multiplier":1,"max_backoff_time":0}})";
  struct Case {
    const char* command;
    std::string args;
    const char* log;
  } cases[] = {
      {"get_installed_plugins", "{}", "获取插件存储锁失败: "},
      {"install_plugin", R"({"plugin":)" + plugin_json("p", true) + "}", "获取插件存储锁失败: "},
      {"toggle_plugin", R"({"pluginId":"p","enabled":true})", "获取插件存储锁失败: "},
      {"uninstall_plugin", R"({"pluginId":"p"})", "获取插件存储锁失败: "},
      {"get_api_integrations", "{}", "获取 API 集成存储锁失败: "},
      {"toggle_api_integration", R"({"integrationId":"i","enabled":true})",
       "获取 API 集成存储锁失败: "},
      {"create_webhook", R"({"webhook":)" + hook + "}", "获取 Webhook 存储锁失败: "},
      {"get_webhooks", "{}", "获取 Webhook 存储锁失败: "},
      {"toggle_webhook", R"({"webhookId":"w","enabled":true})", "获取 Webhook 存储锁失败: "},
      {"trigger_webhook", R"({"webhookId":"w","event":"e","payload":null})",
       "获取 Webhook 存储锁失败: "},
      {"create_automation_rule", R"({"rule":)" + rule + "}", "获取自动化存储锁失败: "},
      {"get_automation_rules", "{}", "获取自动化存储锁失败: "},
      {"toggle_automation_rule", R"({"ruleId":"r","enabled":true})", "获取自动化存储锁失败: "},
      {"execute_automation_rule", R"({"ruleId":"r","context":{}})", "获取自动化存储锁失败: "},
  };
  for (const auto& c : cases) {
    capture->clear();
    EXPECT_EQ(fails(c.command, c.args), "存储访问失败") << c.command;
    EXPECT_TRUE(logged("ERROR", std::string(c.log) + "poisoned lock: another task failed inside"))
        << c.command;
  }
  // The templates need no store.
  EXPECT_EQ(value("get_integration_templates").as_array().size(), 3u);
}

std::string rule_json(const std::string& id, bool enabled, const std::string& actions,
                      int count = 0) {
  return fmt::format(
      R"({{"id":"{}","name":"Rule {}","description":"d","trigger":{{"trigger_type":"schedule",)"
      R"("config":{{}}}},"conditions":[{{"condition_type":"never","operator":"<",)"
      R"("value":0,"field":"x"}}],"actions":{},"enabled":{},"execution_count":{}}})",
      id, id, actions, enabled ? "true" : "false", count);
}

TEST_F(ExtensionCommands, AutomationExecutionReportsActionsAsNotCarriedOut) {
  const std::string actions =
      R"([{"action_type":"webhook","config":{}},{"action_type":"query","config":{"q":"x"}},)"
      R"({"action_type":"notification","config":{}},{"action_type":"Webhook","config":{}}])";
  EXPECT_EQ(ok("create_automation_rule", R"({"rule":)" + rule_json("r1", true, actions) + "}"),
            R"("r1")");
  EXPECT_TRUE(logged("DEBUG", "创建自动化规则: Rule r1"));
  EXPECT_TRUE(logged("INFO", "自动化规则已创建: r1"));

  EXPECT_EQ(
      ok("execute_automation_rule", R"({"ruleId":"r1","context":null})"),
      R"({"executed":true,"execution_count":0,"results":[)"
      R"({"status":"not_executed","type":"webhook"},{"status":"not_executed","type":"query"},)"
      R"({"status":"not_executed","type":"notification"},{"status":"unknown","type":"Webhook"}]})");
  EXPECT_TRUE(logged("DEBUG", "执行自动化规则: r1"));
  EXPECT_TRUE(logged("INFO", "自动化规则执行完成: r1"));

  auto listed = value("get_automation_rules").as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("execution_count"), 1);
  ASSERT_TRUE(listed[0].at("last_executed").is_string());
  const auto executed = time::parse_rfc3339(listed[0].at("last_executed").as_string());
  EXPECT_LE(std::chrono::abs(time::now() - executed), std::chrono::minutes(1));

  EXPECT_EQ(value("execute_automation_rule", R"({"ruleId":"r1","context":{"any":[1]}})")
                .at("execution_count"),
            1);
}

TEST_F(ExtensionCommands, AutomationDisabledUnknownAndEmptyRules) {
  ok("create_automation_rule", R"({"rule":)" + rule_json("off", false, "[]", 5) + "}");
  EXPECT_EQ(fails("execute_automation_rule", R"({"ruleId":"off","context":{}})"),
            "自动化规则已禁用");
  EXPECT_EQ(value("get_automation_rules").as_array()[0].at("execution_count"), 5);
  EXPECT_TRUE(value("get_automation_rules").as_array()[0].at("last_executed").is_null());

  ok("toggle_automation_rule", R"({"ruleId":"off","enabled":true})");
  EXPECT_TRUE(logged("INFO", "自动化规则状态已更新: off -> true"));
  EXPECT_EQ(ok("execute_automation_rule", R"({"ruleId":"off","context":{}})"),
            R"({"executed":true,"execution_count":5,"results":[]})");
  EXPECT_EQ(value("get_automation_rules").as_array()[0].at("execution_count"), 6);

  EXPECT_EQ(fails("execute_automation_rule", R"({"ruleId":"none","context":{}})"),
            "自动化规则不存在");
  EXPECT_EQ(fails("toggle_automation_rule", R"({"ruleId":"none","enabled":true})"),
            "自动化规则不存在");

  // A create with the same id replaces count and time as well.
  ok("create_automation_rule", R"({"rule":)" + rule_json("off", true, "[]", 0) + "}");
  auto rule = value("get_automation_rules").as_array()[0];
  EXPECT_EQ(rule.at("execution_count"), 0);
  EXPECT_TRUE(rule.at("last_executed").is_null());
}

TEST_F(ExtensionCommands, ConcurrentExecutionsEachCount) {
  ok("create_automation_rule", R"({"rule":)" + rule_json("r", true, "[]") + "}");
  constexpr int kRuns = 16;
  std::vector<std::future<app::Reply>> replies;
  for (int i = 0; i < kRuns; ++i)
    replies.push_back(std::async(std::launch::async, [this] {
      return call("execute_automation_rule", R"({"ruleId":"r","context":{}})");
    }));
  std::vector<std::uint64_t> counts;
  for (auto& f : replies) {
    auto reply = f.get();
    ASSERT_TRUE(reply.ok) << reply.json;
    counts.push_back(
        json::parse_value(reply.json).at("execution_count").to_number<std::uint64_t>());
  }
  EXPECT_EQ(value("get_automation_rules").as_array()[0].at("execution_count"), kRuns);
  std::sort(counts.begin(), counts.end());
  EXPECT_LT(counts.front(), static_cast<std::uint64_t>(kRuns));
}

TEST_F(ExtensionCommands, IntegrationTemplatesAreFixed) {
  const std::string first = ok("get_integration_templates");
  EXPECT_EQ(ok("get_integration_templates"), first);
  EXPECT_TRUE(first.starts_with(
      R"([{"config":{"events":["query_completed","alert_triggered"],"url":"https://)"))
      << first;
  EXPECT_TRUE(logged("DEBUG", "获取集成模板"));
  auto list = json::parse_value(first).as_array();
  ASSERT_EQ(list.size(), 3u);
  const char* ids[] = {"slack_notifications", "email_reports", "grafana_dashboard"};
  const char* types[] = {"webhook", "automation", "api"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].at("id"), ids[i]);
    EXPECT_EQ(list[i].at("type"), types[i]);
  }
  EXPECT_EQ(json::write_value(list[1].at("config")),
            R"({"action":"send_email","schedule":"0 9 * * 1","trigger":"schedule"})");
  const auto& grafana = list[2].at("config");
  EXPECT_EQ(grafana.at("auth_type"), "bearer");
  EXPECT_TRUE(std::string(grafana.at("endpoint").as_string())
                  .ends_with(":3000/api/datasources/proxy/1/write"));
  EXPECT_TRUE(std::string(list[0].at("config").at("url").as_string()).ends_with("/services/..."));
  EXPECT_EQ(first.find("token"), std::string::npos);
}

std::string webhook_json(const std::string& id, const std::string& url,
                         const std::string& secret_member = R"("secret":"s3cr3t-value",)") {
  return fmt::format(R"({{"id":"{}","name":"Alerts","url":"{}","events":["alert"],)"
                     R"("headers":{{"Authorization":"Bearer hdr-t0ken","X-Trace":"7"}},{})"
                     R"("enabled":true,"retry_policy":{{"max_retries":3,"backoff_multiplier":2,)"
                     R"("max_backoff_time":60}}}})",
                     id, url, secret_member);
}

TEST_F(ExtensionCommands, WebhookListHidesSecretsAndASentBackMaskKeepsThem) {
  const std::string url = "http://hook-user:hook-pass@127.0.0.1:9/in?k=1";
  EXPECT_EQ(ok("create_webhook", R"({"webhook":)" + webhook_json("w1", url) + "}"), R"("w1")");
  EXPECT_TRUE(logged("DEBUG", "创建 Webhook: Alerts"));
  EXPECT_TRUE(logged("INFO", "Webhook 已创建: w1"));
  ok("create_webhook", R"({"webhook":)" + webhook_json("w2", "http://127.0.0.1:9/", "") + "}");

  const std::string listed = ok("get_webhooks");
  for (const char* secret : {"s3cr3t-value", "hdr-t0ken", "hook-pass", "hook-user"})
    EXPECT_EQ(listed.find(secret), std::string::npos) << secret;
  const auto listed_value = json::parse_value(listed);
  for (const auto& v : listed_value.as_array()) {
    if (v.at("id") == "w1") {
      EXPECT_EQ(
          json::write_value(v),
          R"({"enabled":true,"events":["alert"],"has_secret":true,)"
          R"("headers":{"Authorization":"********","X-Trace":"7"},"id":"w1","name":"Alerts",)"
          R"("retry_policy":{"backoff_multiplier":2.0,"max_backoff_time":60,"max_retries":3},)"
          R"("secret":"********","url":"http://***@127.0.0.1:9/********"})");
    } else {
      EXPECT_TRUE(v.at("secret").is_null());
      EXPECT_EQ(v.at("has_secret"), false);
    }
  }

  // Asked for, the path and the harmless query are shown; user information never is.
  const std::string shown_urls = ok("get_webhooks", R"({"showUrls":true})");
  EXPECT_NE(shown_urls.find(R"("url":"http://***@127.0.0.1:9/in?k=1")"), std::string::npos)
      << shown_urls;

  // The interface sends the listed record back with one change: the stored secrets stay.
  auto shown = json::parse_value(listed).as_array();
  for (auto& v : shown) {
    if (v.at("id") != "w1") continue;
    v.as_object()["name"] = "Renamed";
    ok("create_webhook", R"({"webhook":)" + json::write_value(v) + "}");
  }
  auto stored = webhooks->find("w1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Renamed");
  EXPECT_EQ(stored->secret, "s3cr3t-value");
  EXPECT_EQ(stored->url, url);
  EXPECT_EQ(stored->headers.at("Authorization"), "Bearer hdr-t0ken");

  // Sent to another address, the masks are taken as typed.
  ok("create_webhook",
     R"({"webhook":)" + webhook_json("w1", "http://127.0.0.2:9/", R"("secret":"********",)") + "}");
  EXPECT_EQ(webhooks->find("w1")->secret, "********");
}

TEST_F(ExtensionCommands, TriggerWithoutAMatchingWebhookSendsNothing) {
  ok("create_webhook", R"({"webhook":)" + webhook_json("w", "http://127.0.0.1:1/") + "}");
  for (const char* args : {R"({"webhookId":"missing","event":"alert","payload":1})",
                           R"({"webhookId":"w","event":"Alert","payload":1})",
                           R"({"webhookId":"w","event":"other","payload":1})"})
    EXPECT_EQ(ok("trigger_webhook", args), "null") << args;
  ok("toggle_webhook", R"({"webhookId":"w","enabled":false})");
  EXPECT_TRUE(logged("INFO", "Webhook 状态已更新: w -> false"));
  EXPECT_EQ(ok("trigger_webhook", R"({"webhookId":"w","event":"alert","payload":1})"), "null");
  EXPECT_TRUE(logged("DEBUG", "触发 Webhook: w -> alert"));
  EXPECT_TRUE(capture->containing("Webhook 发送").empty());
  EXPECT_EQ(fails("toggle_webhook", R"({"webhookId":"x","enabled":false})"), "Webhook 不存在");
}

TEST_F(ExtensionCommands, ApiTestsThatCannotBeSentStoreNothing) {
  const auto integration = [](const std::string& endpoint, const std::string& headers) {
    return fmt::format(
        R"({{"id":"i","name":"Push","integration_type":"rest","endpoint":"{}",)"
        R"("authentication":{{"auth_type":"none","credentials":{{}}}},"headers":{},"enabled":true}})",
        endpoint, headers);
  };
  struct Case {
    std::string integration;
    std::string error;
  } cases[] = {
      {integration("127.0.0.1:1/write", "{}"), "API 连接测试失败: invalid request URL"},
      {integration("ftp://127.0.0.1:1/write", "{}"),
       "API 连接测试失败: unsupported URL scheme \"ftp\""},
      {integration("http://127.0.0.1:1/", R"({"X Bad":"1"})"),
       "API 连接测试失败: invalid HTTP header \"X Bad\""},
      {integration("http://127.0.0.1:1/", R"({"X-Bad":"a\r\nInjected: 1"})"),
       "API 连接测试失败: invalid HTTP header \"X-Bad\""},
      {integration("http://127.0.0.1:1/", R"({"X-Bad":"a\u0000b"})"),
       "API 连接测试失败: invalid HTTP header \"X-Bad\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fails("create_api_integration", R"({"integration":)" + c.integration + "}"), c.error);
    EXPECT_EQ(fails("test_api_integration", R"({"integration":)" + c.integration + "}"), c.error);
  }
  EXPECT_EQ(ok("get_api_integrations"), "[]");
  EXPECT_TRUE(logged("DEBUG", "创建 API 集成: Push"));
  EXPECT_TRUE(logged("DEBUG", "测试 API 集成: Push"));
  EXPECT_TRUE(capture->containing("API 集成已创建").empty());
  EXPECT_EQ(fails("toggle_api_integration", R"({"integrationId":"i","enabled":true})"),
            "API 集成不存在");
}

}  // namespace
}  // namespace quorvanta::test_support
