/*
 * Runs the context menu commands by calling their handlers straight from the command table,
 * without a dispatcher or a runtime. The fixture registers a connection service and captures the
 * log anew for each test. Its call() finds the row by name, parses the arguments, builds the
 * context and turns a CommandError into text, so answers and failures are compared the same way.
 * The tests check exact answers, argument errors and the log records the commands write.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "commands/families.hpp"
#include "services/connections/connection_service.hpp"
#include "support/log_capture.hpp"
#include "utils/json/text_document.hpp"
#include "utils/logger.hpp"

namespace quorvanta::commands {
namespace {

using test_support::LogCapture;

struct ContextMenuCommands : ::testing::Test {
  app::ServiceRegistry services;
  std::shared_ptr<LogCapture> capture =
      std::make_shared<LogCapture>(LogCapture::Form::LevelTargetMessage);

  void SetUp() override {
    auto encryption = std::make_shared<utils::EncryptionService>(
        utils::EncryptionService::create("0123456789abcdef0123456789abcdef"));
    // Never written: the menus use nothing of the service.
    services.add(std::make_shared<services::ConnectionService>(encryption, "/nonexistent/c.json"));
    // Each test has its own capture, so lines()[0] is the first record of that test. TearDown
    // takes it out of the logger again.
    log::install(*log::Filter::parse("debug"), capture);
  }
  void TearDown() override { log::reset(); }

  // The answer text, or "error: " and the error text.
  std::string call(std::string_view name, std::string_view args,
                   app::ServiceRegistry* registry = nullptr) {
    for (auto& row : context_menu_commands()) {
      if (row.name != name) continue;
      // The context gets a pointer to this value, so it has to live until the handler has
      // returned.
      auto value = json::parse_value(args);
      app::CommandContext c(name, &value, "main", registry ? *registry : services);
      try {
        return row.handler(c);
      } catch (const app::CommandError& e) {
        return std::string("error: ") + e.what();
      }
    }
    // A fatal assertion needs a void function, so this records the failure and returns an empty
    // answer.
    ADD_FAILURE() << "no command " << name;
    return {};
  }
};

TEST_F(ContextMenuCommands, GenerateSmartSql) {
  // The request gives no limit, and the SQL still ends in LIMIT 100.
  EXPECT_EQ(
      call("generate_smart_sql", R"j({"request":{"sql_type":"select_all","measurement":"cpu"}})j"),
      R"j({"sql":"SELECT * FROM \"cpu\" LIMIT 100","description":"查询测量中的所有数据"})j");
  // Types are matched with their case: "Select_All" is not "select_all".
  EXPECT_EQ(call("generate_smart_sql", R"j({"request":{"sql_type":"Select_All"}})j"),
            "error: 不支持的 SQL 类型");
  // The field is missing in the nested time range, but the error names the top-level argument,
  // `request`.
  EXPECT_EQ(call("generate_smart_sql",
                 R"j({"request":{"sql_type":"time_series","time_range":{"start":"a"}}})j"),
            "error: invalid args `request` for command `generate_smart_sql`: missing field `end`");
  EXPECT_EQ(call("generate_smart_sql", R"j({})j"),
            "error: invalid args `request` for command `generate_smart_sql`: command "
            "generate_smart_sql missing required key request");
  EXPECT_EQ(capture->lines()[0],
            "DEBUG Quorvanta::commands::context_menu 生成智能 SQL: \"select_all\"");
}

TEST_F(ContextMenuCommands, MenusLogAndAnswerTheirArrays) {
  const std::string measurement =
      call("get_measurement_context_menu",
           R"j({"connectionId":"c1","database":"db","measurement":"m"})j");
  EXPECT_EQ(json::parse_value(measurement).as_array().size(), 12u);
  const std::string field = call(
      "get_field_context_menu",
      R"j({"connectionId":"c1","database":"db","measurement":"m","field":"f","fieldType":"tag"})j");
  // For a field of type "tag" the second entry offers the tag's values.
  EXPECT_EQ(json::parse_value(field).as_array()[1].at("id"), "show_tag_values");
  EXPECT_EQ(json::parse_value(
                call("get_database_context_menu", R"j({"connectionId":"c1","database":"db"})j"))
                .as_array()
                .size(),
            7u);
  app::ServiceRegistry empty;
  // The service is required even though the menu takes nothing from it.
  EXPECT_EQ(call("get_database_context_menu", R"j({"connectionId":"c1","database":"db"})j", &empty),
            "error: shared service `connectionService` for command `get_database_context_menu` "
            "was never registered");
  EXPECT_EQ(call("get_database_context_menu", R"j({"database":"db"})j"),
            "error: invalid args `connectionId` for command `get_database_context_menu`: command "
            "get_database_context_menu missing required key connectionId");
  // Three records for five calls: the two refused ones fail before anything is logged.
  EXPECT_EQ(capture->lines(),
            (std::vector<std::string>{
                "DEBUG Quorvanta::commands::context_menu 获取测量上下文菜单: db.m",
                "DEBUG Quorvanta::commands::context_menu 获取字段上下文菜单: db.m.f (tag)",
                "DEBUG Quorvanta::commands::context_menu 获取数据库上下文菜单: db"}));
}

}  // namespace
}  // namespace quorvanta::commands
