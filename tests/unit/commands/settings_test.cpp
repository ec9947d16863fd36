/*
 * Checks the settings, preferences, menu, notification, help and import/export commands against
 * memory, files, log lines and shell events together. Commands run through a dispatcher over real
 * storage in a temporary home, with a headless shell in place of windows and dialogs. Settings are
 * saved before the command answers. A preference update is written at once when it is the first of
 * its second; later ones in that second change memory and are held back by the saver until a
 * delay, a flush or the shutdown. Tests steer this by moving a fake clock, so the order of clock
 * steps and calls matters.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "commands/command_table.hpp"
#include "services/menus/shortcuts.hpp"
#include "services/stores/preferences_saver.hpp"
#include "services/stores/settings_service.hpp"
#include "services/stores/settings_transfer.hpp"
#include "shell/headless_shell.hpp"
#include "support/command_calls.hpp"
#include "support/log_capture.hpp"
#include "unit/app/call_command.hpp"
#include "unit/utils/temp_home.hpp"
#include "unit/utils/wait_until.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace quorvanta::app {
namespace {

using test_support::LogCapture;

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Saved connections kept in memory; secrets are "enc:" + clear text.
struct MemoryConnections : services::ConnectionStore {
  std::vector<models::ConnectionConfig> stored;
  // Tells a list that was replaced by an equal one from a list never touched.
  int replaced = 0;
  std::vector<models::ConnectionConfig> list_configs() override { return stored; }
  // Works on a copy, so the caller's record keeps its stored form. "enc:pw" becomes "pw"; a
  // password without the prefix counts as unreadable, is emptied and gets its label into emptied.
  // A record without a password passes through unchanged.
  services::ImportedConnection decrypt_for_import(const models::ConnectionConfig& c) override {
    services::ImportedConnection out{c, {}};
    if (auto& pw = out.plain.password) {
      if (pw->rfind("enc:", 0) == 0) {
        pw = pw->substr(4);
      } else {
        pw = "";
        out.emptied.push_back("密码");
      }
    }
    return out;
  }
  // Takes clear passwords and puts the prefix back on, the reverse of decrypt_for_import. An
  // emptied password therefore ends up as "enc:", not as an empty text.
  void replace_all(std::vector<models::ConnectionConfig> configs) override {
    for (auto& c : configs)
      if (c.password) c.password = "enc:" + *c.password;
    stored = std::move(configs);
    ++replaced;
  }
};

struct SettingsCommands : ::testing::Test, test_support::CommandCalls<SettingsCommands> {
  // Declared first, so the temporary home exists before anything asks for a path and is removed
  // after everything that uses it.
  test_support::TempHome home;
  base::Runtime runtime{1, 4};
  ServiceRegistry services;
  shell::HeadlessShell shell;
  std::shared_ptr<SettingsStorage> settings =
      std::make_shared<SettingsStorage>(models::default_app_settings());
  std::shared_ptr<PreferencesStorage> preferences =
      std::make_shared<PreferencesStorage>(models::default_user_preferences());
  std::shared_ptr<PersistenceService> persistence;
  std::shared_ptr<LogCapture> capture =
      std::make_shared<LogCapture>(LogCapture::Form::LevelMessage);
  // Seconds, as the update counter sees them. They move only when a test changes them, so "the
  // same second" does not depend on how fast the test runs.
  std::uint64_t clock = 1'000'000;
  // Read once, when SetUp creates the saver; a change after that has no effect.
  std::chrono::milliseconds save_delay{100};
  std::shared_ptr<services::PreferencesSaver> saver;
  std::unique_ptr<Dispatcher> dispatcher;
  // Each shell event as its name, a "|" and its JSON payload.
  std::vector<std::string> events;

  // The saver is given the same preferences and persistence objects that the commands use, so both
  // must exist before it is created.
  void SetUp() override {
    persistence = std::make_shared<PersistenceService>(utils::PersistenceManager::create());
    services.add(settings);
    services.add(preferences);
    services.add(persistence);
    services.add(std::make_shared<ShellAccess>(ShellAccess{shell, {}}));
    services.add(std::make_shared<services::PreferencesUpdateRate>([this] { return clock; }));
    saver = services::PreferencesSaver::create(runtime, preferences, persistence, save_delay);
    services.alias(saver);
    shell.add_event_listener([this](std::string_view, std::string_view e, std::string_view p) {
      events.push_back(std::string(e) + "|" + std::string(p));
    });
    log::install(*log::Filter::parse("debug"), capture);
    dispatcher = std::make_unique<Dispatcher>(commands::command_table(), services, runtime);
  }
  // Shutting down may still write held-back preferences, so the logger stays installed until it is
  // done.
  void TearDown() override {
    runtime.shutdown();
    log::reset();
  }

  fs::path dir() { return persistence->lock()->config_dir(); }
  // Counts writes by their log lines, since the file itself shows only the last content and not
  // how often it was written.
  std::size_t preferences_writes() {
    return capture->count_prefix("INFO 配置文件写入成功: user_preferences.json");
  }

  template <typename T>
  static void poison(utils::Guarded<T>& g) {
    // The throw unwinds through the held lock, which marks the guard as poisoned for whoever locks
    // it next.
    try {
      auto l = g.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
};

TEST_F(SettingsCommands, ChangingCommandsSaveThePrettyFile) {
  EXPECT_EQ(ok("update_editor_settings",
               R"({"editorSettings":{"font_size":18,"font_family":"x","tab_size":4,)"
               R"("word_wrap":false,"line_numbers":true,"minimap":false}})"),
            "null");
  auto expected = models::default_app_settings();
  // The values follow the order of the struct's fields and mirror the JSON sent above.
  expected.editor = {18, "x", 4, false, true, false};
  EXPECT_EQ(settings->get(), expected);
  auto file = read_file(dir() / "app_settings.json");
  EXPECT_EQ(file, json::write_pretty(expected));
  // The file ends with the closing brace, without a line break after it.
  EXPECT_EQ(file.back(), '}');
  for (const auto& e : fs::directory_iterator(dir()))
    EXPECT_FALSE(paths::is_temp_name(e.path().filename().string())) << e.path();
  EXPECT_TRUE(capture->has("INFO 编辑器设置已更新"));
  EXPECT_TRUE(capture->has("INFO 配置文件写入成功: app_settings.json"));

  // The controller alone leaves the rest of the security section.
  ok("update_security_settings",
     R"({"securitySettings":{"encrypt_connections":false,"session_timeout":60,)"
     R"("require_confirmation":false,"controller":{"allow_delete_statements":true,)"
     R"("allow_drop_statements":true,"allow_dangerous_operations":true,)"
     R"("require_confirmation_for_delete":false,"require_confirmation_for_drop":false}}})");
  // The array form gives the fields by position. The values before it were set away from their
  // defaults, so a section that got reset would show.
  ok("update_controller_settings", R"({"controllerSettings":[false,true,false,true,true]})");
  auto s = settings->get();
  EXPECT_EQ(s.security.session_timeout, 60u);
  EXPECT_FALSE(s.security.encrypt_connections);
  EXPECT_EQ(s.security.controller, (models::ControllerSettings{false, true, false, true, true}));
  EXPECT_EQ(ok("get_controller_settings"), json::write(s.security.controller));
  EXPECT_EQ(read_file(dir() / "app_settings.json"), json::write_pretty(s));

  // Unlike the updates, which answer null, the reset answers the settings now in force.
  EXPECT_EQ(ok("reset_app_settings"), json::write(models::default_app_settings()));
  EXPECT_EQ(read_file(dir() / "app_settings.json"),
            json::write_pretty(models::default_app_settings()));
}

TEST_F(SettingsCommands, LanguagePreferenceAcceptsTwoExactCodes) {
  // Wrong case, a leading space, an unsupported language and an empty text: the code has to match
  // exactly, and the message repeats it unchanged.
  for (const char* bad : {"en-us", " en-US", "EN-US", "fr-FR", ""}) {
    EXPECT_EQ(fails("save_language_preference", fmt::format(R"({{"language":"{}"}})", bad)),
              fmt::format("不支持的语言: {}", bad));
  }
  // A refused language never gets as far as a write, so the file was not even created.
  EXPECT_FALSE(fs::exists(dir() / "app_settings.json"));
  EXPECT_EQ(ok("save_language_preference", R"({"language":"en-US"})"), "null");
  EXPECT_EQ(settings->get().general.language, "en-US");
  EXPECT_NE(read_file(dir() / "app_settings.json").find("\"language\": \"en-US\""),
            std::string::npos);
}

// A failed save answers its failure and leaves memory as the file is.
TEST_F(SettingsCommands, FailedSavesLeaveMemoryAsTheFileIs) {
  ok("save_language_preference", R"({"language":"en-US"})");
  const auto saved = settings->get();
  const std::string file_before = read_file(dir() / "app_settings.json");
  // The configuration folder turns into a file: no temporary file can be made in it.
  const fs::path moved = dir().string() + ".moved";
  fs::rename(dir(), moved);
  write_file(dir(), "not a folder");
  // Only the beginning is compared, because the rest of the temporary file's name is not fixed.
  const std::string temp_lead =
      "写入临时配置文件失败: \"" + (dir() / ".app_settings.json.tmp-").string();

  struct Case {
    const char* command;
    const char* args;
  };
  // The null arguments mark the one command whose record is built below and cannot stand in this
  // constant table.
  const Case cases[] = {
      {"update_query_settings", R"({"querySettings":[1,2,true,true,true,true,3]})"},
      {"update_app_settings", nullptr},
      {"reset_app_settings", "{}"},
      {"save_language_preference", R"({"language":"zh-CN"})"},
      {"update_controller_settings", R"({"controllerSettings":[true,true,true,false,false]})"},
  };
  auto changed = models::default_app_settings();
  // Differs from what is saved; otherwise a failed update that changed memory would go unnoticed.
  changed.general.theme = "changed";
  const std::string whole = R"({"newSettings":)" + json::write(changed) + "}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::string error = fails(c.command, c.args ? c.args : whole);
    EXPECT_EQ(error.rfind("保存设置失败: " + temp_lead, 0), 0u) << error;
    // The store and the answer of the get command are both checked: neither may show the value
    // that could not be saved.
    EXPECT_EQ(settings->get(), saved);
    EXPECT_EQ(ok("get_app_settings"), json::write(saved));
  }
  EXPECT_TRUE(capture->has("INFO 查询设置已更新"));
  // One error line for each of the five commands in the table.
  EXPECT_EQ(capture->count_prefix("ERROR 保存应用设置到文件失败: 写入临时配置文件失败: "), 5u);

  const auto prefs_before = preferences->get();
  auto prefs = models::default_user_preferences();
  prefs.workspace.layout = "compact";
  // This is the first preferences update of the test, so it is saved at once and the caller gets
  // the failure. A held-back save could only log it.
  std::string error =
      fails("update_user_preferences", R"({"preferences":)" + json::write(prefs) + "}");
  EXPECT_EQ(error.rfind("保存偏好失败: 写入临时配置文件失败: \"" +
                            (dir() / ".user_preferences.json.tmp-").string(),
                        0),
            0u)
      << error;
  EXPECT_EQ(ok("get_user_preferences"), json::write(prefs_before));

  // Back to a folder: nothing of the failed calls reached the file, and the next save works.
  fs::remove(dir());
  fs::rename(moved, dir());
  EXPECT_EQ(read_file(dir() / "app_settings.json"), file_before);
  EXPECT_EQ(ok("update_query_settings", R"({"querySettings":[1,2,true,true,true,true,3]})"),
            "null");
  // The first element of the array is the timeout, so it is 1 now.
  EXPECT_EQ(settings->get().query.timeout, 1u);

  // A rename onto a folder fails after the temporary file was written; it is not left behind.
  fs::remove(dir() / "app_settings.json");
  // A folder that is not empty takes the file's name, so the temporary file can be written but
  // cannot be renamed into place.
  fs::create_directories(dir() / "app_settings.json" / "x");
  EXPECT_EQ(fails("save_language_preference", R"({"language":"zh-CN"})"),
            "保存设置失败: 重命名配置文件失败: " +
                text::quote_path((dir() / "app_settings.json").string()));
  EXPECT_EQ(settings->get().general.language, "en-US");
  // The failed rename must clean up after itself: no temporary name may be left in the folder.
  for (const auto& e : fs::directory_iterator(dir()))
    EXPECT_FALSE(paths::is_temp_name(e.path().filename().string())) << e.path();
}

TEST_F(SettingsCommands, PoisonedLocksAnswerTheirTexts) {
  // The callers get different texts for the same failed lock, depending on the command; the
  // interface may show them, so each is fixed here.
  poison(*settings);
  for (const char* name : {"get_query_settings", "get_controller_settings"})
    EXPECT_EQ(fails(name), "获取设置锁失败") << name;
  EXPECT_EQ(fails("update_controller_settings",
                  R"({"controllerSettings":[false,false,false,true,true]})"),
            "获取设置锁失败");
  for (const char* name : {"get_app_settings", "reset_app_settings", "get_monitoring_settings"})
    EXPECT_EQ(fails(name), "存储访问失败") << name;
  EXPECT_EQ(fails("save_language_preference", R"({"language":"zh-CN"})"), "存储访问失败");
  EXPECT_EQ(fails("update_menu_language", R"({"language":"zh-CN"})"), "获取设置失败");
  EXPECT_EQ(fails("export_settings"), "存储访问失败");
  EXPECT_TRUE(capture->has("ERROR 获取设置锁失败: poisoned lock: another task failed inside"));

  poison(*preferences);
  for (const char* name : {"get_user_preferences", "get_workspace_layout"})
    EXPECT_EQ(fails(name), "存储访问失败") << name;
  EXPECT_EQ(fails("add_recent_file", R"({"filePath":"/a"})"), "存储访问失败");
  // Sending looks at the preferences first. When they cannot be read, nothing is sent, which the
  // empty event list at the end confirms.
  EXPECT_EQ(fails("send_notification",
                  R"({"notification":{"title":"t","message":"m","notification_type":"x"}})"),
            "存储访问失败");
  EXPECT_TRUE(events.empty());
}

TEST_F(SettingsCommands, PoisonedPersistenceLock) {
  // Memory is readable here and only the way to the file is blocked, so the change must not stay
  // in memory alone.
  poison(*persistence);
  EXPECT_EQ(
      fails("update_monitoring_settings", R"({"monitoringSettings":["local",1,false,2,false]})"),
      "持久化管理器访问失败");
  EXPECT_EQ(settings->get(), models::default_app_settings()) << "nothing saved, nothing changed";
  EXPECT_EQ(fails("update_user_preferences",
                  R"({"preferences":)" + json::write(models::default_user_preferences()) + "}"),
            "持久化管理器访问失败");
}

TEST_F(SettingsCommands, FrequentUpdatesAreWarnedButNeverLost) {
  // The panel size is there to fix how the log prints the map.
  auto with_layout = [](const char* layout) {
    auto p = models::default_user_preferences();
    p.workspace.layout = layout;
    p.workspace.panel_sizes = {{"left", 25.0}};
    return R"({"preferences":)" + json::write(p) + "}";
  };
  ok("update_user_preferences", with_layout("a"));
  // Details are logged only together with the warning, and the first call has nothing before it to
  // be too close to.
  EXPECT_FALSE(capture->has("DEBUG 当前偏好设置: layout=a, panel_sizes={\"left\": 25.0}"));
  clock += 2;
  ok("update_user_preferences", with_layout("b"));
  EXPECT_TRUE(capture->has(
      "WARN 用户偏好更新过于频繁! 距离上次调用仅2秒，总调用次数: 2，请检查前端是否有无限循环调用"));
  EXPECT_TRUE(capture->has("DEBUG 当前偏好设置: layout=b, panel_sizes={\"left\": 25.0}"));
  ok("update_user_preferences", with_layout("c"));  // same second
  clock -= 10;                                      // clock went back
  ok("update_user_preferences", with_layout("d"));
  // The clock is unsigned and now stands 10 below the previous call. The distance is reported as 0
  // instead of wrapping round to a huge number. The calls a, b, c and d make 4.
  EXPECT_TRUE(capture->has(
      "WARN 用户偏好更新过于频繁! 距离上次调用仅0秒，总调用次数: 4，请检查前端是否有无限循环调用"));
  EXPECT_EQ(preferences->get().workspace.layout, "d");
  // "d" came in a second other than the one of the last write or was held back; waiting covers
  // both cases.
  EXPECT_TRUE(test_support::wait_until([&] {
    return read_file(dir() / "user_preferences.json").find("\"layout\": \"d\"") !=
           std::string::npos;
  }));

  // Four calls were made before, so the loop ends on the hundredth, which logs the statistics. Ten
  // seconds between calls keep the warnings out.
  for (int i = 5; i <= 100; ++i) {
    clock += 10;
    ok("update_user_preferences", with_layout("e"));
  }
  EXPECT_TRUE(capture->has("INFO 用户偏好更新统计: 总调用次数 100"));

  // The logging section takes its defaults when missing.
  auto no_logging = json::parse_value(json::write(models::default_user_preferences()));
  no_logging.as_object().erase("logging");
  // A new second, so the update is written before the command returns and the file can be read
  // below without waiting.
  clock += 10;
  ok("update_user_preferences", R"({"preferences":)" + json::write_value(no_logging) + "}");
  EXPECT_EQ(read_file(dir() / "user_preferences.json"),
            json::write_pretty(models::default_user_preferences()));
}

// Wraps a whole record as the command's argument: an update replaces all preferences, not single
// fields.
std::string preferences_arg(const models::UserPreferences& p) {
  return R"({"preferences":)" + json::write(p) + "}";
}

models::UserPreferences preferences_with_layout(std::string layout) {
  auto p = models::default_user_preferences();
  p.workspace.layout = std::move(layout);
  return p;
}

// The interface sets one thing, then another a moment later: both reach memory and the file.
TEST_F(SettingsCommands, UpdatesWithinOneSecondAreAllKeptAndSaved) {
  auto contrast = models::default_user_preferences();
  contrast.accessibility.high_contrast = true;
  // Built on top of the first change, as the interface sends whole records; the later one
  // therefore carries both changes.
  auto sized = contrast;
  sized.workspace.panel_sizes = {{"left-panel", 30.0}};
  EXPECT_EQ(ok("update_user_preferences", preferences_arg(contrast)), "null");
  EXPECT_EQ(ok("update_user_preferences", preferences_arg(sized)), "null");
  // Memory has the second update immediately, although the file may still hold the first.
  EXPECT_EQ(ok("get_user_preferences"), json::write(sized));

  const auto file = dir() / "user_preferences.json";
  EXPECT_TRUE(test_support::wait_until([&] {
    return read_file(file) == json::write_pretty(sized);
  })) << read_file(file);
  // Two writes: the first update at once, the second after the delay. Waiting on the log as well
  // makes sure that the write has been reported before the pending state is read.
  EXPECT_TRUE(test_support::wait_until([&] { return preferences_writes() == 2; }));
  EXPECT_FALSE(saver->pending());
  for (const auto& e : fs::directory_iterator(dir()))
    EXPECT_FALSE(paths::is_temp_name(e.path().filename().string())) << e.path();
  // What the next start reads.
  EXPECT_EQ(utils::PersistenceManager::create().read_json_file<models::UserPreferences>(
                "user_preferences.json"),
            sized);

  // Later in the same second, once the held-back save was written, the next one is held back
  // again and written in its turn.
  auto wide = sized;
  wide.workspace.panel_sizes["left-panel"] = 45.0;
  // The clock has not moved since the first update, so this one is held back too.
  ok("update_user_preferences", preferences_arg(wide));
  EXPECT_EQ(ok("get_user_preferences"), json::write(wide));
  EXPECT_TRUE(test_support::wait_until([&] { return read_file(file) == json::write_pretty(wide); }))
      << read_file(file);
  // The third write shows that the saver can be started again after it has finished once.
  EXPECT_TRUE(test_support::wait_until([&] { return preferences_writes() == 3; }));
}

// Held back for longer than a test runs: only a flush or the shutdown writes them.
struct HeldBackSaves : SettingsCommands {
  // The constructor runs before SetUp, which hands the delay to the saver; setting it in a test
  // body would come too late.
  HeldBackSaves() { save_delay = std::chrono::hours(1); }
  fs::path file() { return dir() / "user_preferences.json"; }
};

TEST_F(HeldBackSaves, ABurstWritesTheFileOncePerSecondAndEndsWithTheLastRecord) {
  models::UserPreferences last;
  // Five seconds of 40 calls each make 200 updates. The layout names second and call, so "4-39" is
  // the last one.
  for (int second = 0; second < 5; ++second, ++clock) {
    for (int i = 0; i < 40; ++i) {
      last = preferences_with_layout(fmt::format("{}-{}", second, i));
      ASSERT_EQ(ok("update_user_preferences", preferences_arg(last)), "null");
      // Holding back concerns only the file: memory has to follow each single call.
      ASSERT_EQ(preferences->get(), last);
    }
  }
  // The first call of each second was written at once, the others wait.
  EXPECT_EQ(preferences_writes(), 5u);
  // "4-0" opened the last second and was written; "4-1" to "4-39" exist only in memory so far.
  EXPECT_EQ(read_file(file()), json::write_pretty(preferences_with_layout("4-0")));
  // All 200 calls but the very first follow another one in the same second or the one before, and
  // each of them is warned about.
  EXPECT_EQ(capture->count_prefix("WARN 用户偏好更新过于频繁! "), 199u);
  EXPECT_TRUE(capture->has("INFO 用户偏好更新统计: 总调用次数 100"));
  EXPECT_TRUE(capture->has("INFO 用户偏好更新统计: 总调用次数 200"));

  ASSERT_TRUE(saver->pending());
  saver->flush();
  // The 39 waiting updates of the last second cost one more write, as only the latest record is
  // saved.
  EXPECT_EQ(preferences_writes(), 6u);
  EXPECT_EQ(read_file(file()), json::write_pretty(last));
  // With nothing pending, neither a second flush nor the shutdown may write the file again.
  saver->flush();
  runtime.shutdown();
  EXPECT_EQ(preferences_writes(), 6u) << "nothing is held back any more";
}

TEST_F(HeldBackSaves, ShutdownWritesWhatIsHeldBackEvenAfterAFailedSave) {
  const auto first = preferences_with_layout("first");
  const auto second = preferences_with_layout("second");
  const auto third = preferences_with_layout("third");
  ok("update_user_preferences", preferences_arg(first));
  EXPECT_EQ(ok("update_user_preferences", preferences_arg(second)), "null");
  // The second update was answered with success, yet the file still shows the first.
  EXPECT_EQ(read_file(file()), json::write_pretty(first));

  // A held-back save that fails stays held back.
  const fs::path moved = dir().string() + ".moved";
  fs::rename(dir(), moved);
  write_file(dir(), "not a folder");
  // The answer is null although the disk cannot be written: the update is only held back, so no
  // write is tried yet.
  EXPECT_EQ(ok("update_user_preferences", preferences_arg(third)), "null");
  // The flush reports the failed write in the log and keeps the record pending, so that a later
  // attempt can still save it.
  saver->flush();
  EXPECT_EQ(capture->count_prefix("ERROR 保存用户偏好到文件失败: 写入临时配置文件失败: "), 1u);
  EXPECT_TRUE(saver->pending());
  EXPECT_EQ(ok("get_user_preferences"), json::write(third));
  fs::remove(dir());
  fs::rename(moved, dir());

  // The folder is back in place, and the shutdown makes the attempt that succeeds. What it writes
  // is the latest record, not the one that was held back first.
  runtime.shutdown();
  EXPECT_EQ(read_file(file()), json::write_pretty(third));
  EXPECT_FALSE(saver->pending());
  EXPECT_EQ(utils::PersistenceManager::create().read_json_file<models::UserPreferences>(
                "user_preferences.json"),
            third);
}

TEST_F(HeldBackSaves, PreferencesCommandsInMemory) {
  // The list keeps 20 names, newest first. After /f0 to /f21 it runs from /f21 to /f2. Adding /f15
  // again only moves it to the front; /F15 counts as another name and pushes out /f2, so /f3 is
  // last.
  for (int i = 0; i < 22; ++i) ok("add_recent_file", fmt::format(R"({{"filePath":"/f{}"}})", i));
  ok("add_recent_file", R"({"filePath":"/f15"})");
  ok("add_recent_file", R"({"filePath":"/F15"})");
  auto files = preferences->get().workspace.recent_files;
  ASSERT_EQ(files.size(), 20u);
  EXPECT_EQ(files[0], "/F15");
  EXPECT_EQ(files[1], "/f15");
  EXPECT_EQ(std::count(files.begin(), files.end(), "/f15"), 1);
  EXPECT_EQ(files.back(), "/f3");

  auto ws = models::WorkspaceSettings{};
  // A saved layout is stored as given, doubles included. Adding "/a" afterwards removes both old
  // entries and puts one in front.
  ws.recent_files = {"/a", "/a"};
  ok("save_workspace_layout", R"({"workspace":)" + json::write(ws) + "}");
  EXPECT_EQ(ok("get_workspace_layout"), json::write(ws));
  ok("add_recent_file", R"({"filePath":"/a"})");
  EXPECT_EQ(preferences->get().workspace.recent_files, std::vector<std::string>{"/a"});
  // Held back: the commands change the store, the file follows later.
  EXPECT_FALSE(fs::exists(file()));
  // Even the first of these commands was held back, unlike a full preferences update, so the flush
  // is what creates the file.
  ASSERT_TRUE(saver->pending());
  saver->flush();
  EXPECT_EQ(utils::PersistenceManager::create()
                .read_json_file<models::UserPreferences>("user_preferences.json")
                .workspace.recent_files,
            std::vector<std::string>{"/a"});

  // A context that is left out is logged as None, a given one as Some with its compact JSON.
  EXPECT_EQ(ok("record_user_action", R"({"action":"open"})"), "null");
  EXPECT_TRUE(capture->has("INFO 用户操作: open None"));
  ok("record_user_action", R"({"action":"open","context":{"a":1}})");
  EXPECT_TRUE(capture->has("INFO 用户操作: open Some({\"a\":1})"));

  auto stats = json::parse_value(ok("get_app_statistics"));
  // Fixed numbers, compared as compact text so that the order of the keys is checked as well.
  EXPECT_EQ(json::write_value(stats.at("performance")),
            R"({"averageQueryTime":245,"cacheHitRate":85.2,"errorRate":1.5,"successRate":98.5})");
  std::string last = stats.at("usage").at("lastUsed").as_string().c_str();
  // The trailing Z marks the time as UTC.
  EXPECT_EQ(last.back(), 'Z');
}

TEST_F(SettingsCommands, MenuIsRebuiltInTheOtherLanguage) {
  auto labels = [&] { return shell.current_menu().menus.front().text; };
  // Collects the two language entries with + for checked and - for unchecked. An item without
  // children is wrapped in a list of its own, so entries at the top of a menu and in a submenu are
  // found by the same loop.
  auto language_checks = [&] {
    std::string out;
    for (const auto& m : shell.current_menu().menus)
      for (const auto& i : m.items)
        for (const auto& j : i.items.empty() ? std::vector<shell::MenuItem>{i} : i.items)
          if (j.id == "lang_chinese" || j.id == "lang_english")
            out += j.id + (j.checked ? "+" : "-");
    return out;
  };
  ok("save_language_preference", R"({"language":"zh-CN"})");
  auto before = read_file(dir() / "app_settings.json");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("update_menu_language", R"({"language":"en-US"})"), "null");
  // The command waits before it answers; at least 50 milliseconds must have passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(labels(), "File");
  // The labels follow the language asked for, but the check mark follows the saved preference,
  // which is still zh-CN.
  EXPECT_EQ(language_checks(), "lang_chinese+lang_english-");
  // Only the exact "en-US" gives the English menu; an empty or differently written code falls back
  // to Chinese.
  for (const char* other : {"zh-CN", "", "en-us"}) {
    ok("update_menu_language", fmt::format(R"({{"language":"{}"}})", other));
    EXPECT_EQ(labels(), "文件") << other;
  }
  // Rebuilding the menu saves nothing: the settings file is as it was.
  EXPECT_EQ(read_file(dir() / "app_settings.json"), before);
  // Saving the preference first is what moves the check mark when the menu is rebuilt.
  ok("save_language_preference", R"({"language":"en-US"})");
  ok("update_menu_language", R"({"language":"en-US"})");
  EXPECT_EQ(language_checks(), "lang_chinese-lang_english+");
}

TEST_F(SettingsCommands, ExportThenImportRestoresEverything) {
  auto connections = std::make_shared<MemoryConnections>();
  models::ConnectionConfig a;
  a.id = "a";
  a.name = "one";
  a.host = "localhost";
  a.port = 1;
  // In stored form, as the store keeps it; the export is expected to write it like this and never
  // in clear.
  a.password = "enc:secret";
  connections->stored = {a};
  // Registered under the interface type, which is what the commands ask for.
  services.add<services::ConnectionStore>(connections);

  ok("save_language_preference", R"({"language":"en-US"})");
  ok("add_recent_file", R"({"filePath":"/x.sql"})");
  auto exported_settings = settings->get();
  auto exported_prefs = preferences->get();

  auto& dialogs = shell.headless_dialogs();
  // Answers are queued for the next dialog. An empty one stands for a person who cancelled, which
  // is answered as an error of its own.
  dialogs.push_answer(std::nullopt);
  EXPECT_EQ(fails("export_settings"), "用户取消了导出操作");
  dialogs.push_answer("relative/out.json");
  EXPECT_EQ(fails("export_settings"), "无效的文件路径");
  auto out = (home.root() / "export.json").string();
  // A file of the user's with the name an export once wrote through stays as it is.
  write_file(out + ".tmp", "the user's notes");
  dialogs.push_answer(out);
  EXPECT_EQ(ok("export_settings"), "null");
  EXPECT_EQ(read_file(out + ".tmp"), "the user's notes");
  auto text = read_file(out);
  // The export holds stored passwords, so only the owner may read or write it.
  EXPECT_EQ(test_support::mode_of(out) & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(home.root()))
    EXPECT_FALSE(paths::is_temp_name(e.path().filename().string())) << e.path();
  // Compares first occurrences: a clear-text copy earlier in the file, or a password missing
  // altogether, would break the distance of 4, the length of "enc:".
  EXPECT_EQ(text.find("secret\""), text.find("enc:secret\"") + 4);  // only the stored form
  auto doc = json::parse_value(text);
  std::vector<std::string> keys;
  for (const auto& m : doc.as_object()) keys.emplace_back(m.key());
  // The sections are written in alphabetical order.
  EXPECT_EQ(keys, (std::vector<std::string>{"appSettings", "connections", "exportTime", "metadata",
                                            "userPreferences", "version"}));
  // Parsing the file and writing it again gives the same bytes, so its layout is exactly the
  // pretty writer's.
  EXPECT_EQ(text, json::write_value_pretty(doc));
  std::string time = doc.at("exportTime").as_string().c_str();
  EXPECT_EQ(time.substr(time.size() - 6), "+00:00");
  auto requests = dialogs.requests();
  EXPECT_EQ(requests.back().title, "导出配置文件");
  EXPECT_EQ(requests.back().detail.rfind("quorvanta-config-", 0), 0u);

  // Change everything, then import the file back.
  ok("reset_app_settings");
  // This file must be gone after the import, which shows that the preferences are replaced and not
  // merged.
  ok("add_recent_file", R"({"filePath":"/y.sql"})");
  connections->stored.clear();
  dialogs.push_answer(out);
  EXPECT_EQ(ok("import_settings"), json::write(exported_settings));
  EXPECT_EQ(settings->get(), exported_settings);
  EXPECT_EQ(preferences->get(), exported_prefs);
  ASSERT_EQ(connections->stored.size(), 1u);
  EXPECT_EQ(connections->stored[0].password, "enc:secret");  // decrypted, then stored again
  // The whole list was handed over once, not connection by connection.
  EXPECT_EQ(connections->replaced, 1);
  EXPECT_EQ(read_file(dir() / "app_settings.json"), json::write_pretty(exported_settings));
  EXPECT_EQ(read_file(dir() / "user_preferences.json"), json::write_pretty(exported_prefs));
  EXPECT_EQ(dialogs.requests().back().title, "导入配置文件");

  // A path the interface asked for itself: no dialog, the same checks and the same file.
  const auto shown = dialogs.requests().size();
  const auto given = (home.root() / "given.json").string();
  EXPECT_EQ(fails("export_settings", R"({"filePath":"relative/out.json"})"), "无效的文件路径");
  EXPECT_EQ(ok("export_settings", json::write_value(boost::json::object{{"filePath", given}})),
            "null");
  EXPECT_EQ(json::parse_value(read_file(given)).at("appSettings"),
            json::parse_value(json::write(exported_settings)));
  ok("reset_app_settings");
  EXPECT_EQ(fails("import_settings", R"({"filePath":"relative/in.json"})"), "无效的文件路径");
  EXPECT_EQ(ok("import_settings", json::write_value(boost::json::object{{"filePath", given}})),
            json::write(exported_settings));
  // No dialog was opened for any of the calls that brought their own path, refused ones included.
  EXPECT_EQ(dialogs.requests().size(), shown);

  // A given path gets the guard of every file a caller names for writing: a FIFO stays a FIFO,
  // a path holding U+0000 names nothing.
  const auto fifo = home.root() / "pipe";
  // Opening a FIFO for writing normally waits for a reader, so the refusal has to come before that
  // or the test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The zero byte is added as a counted string, since a literal would end at it. Passed on as a C
  // string, this path would be cut to the earlier export and overwrite it.
  for (const auto& target : {fifo.string(), given + std::string(1, '\0') + ".bak"}) {
    SCOPED_TRACE(target);
    EXPECT_THAT(
        fails("export_settings", json::write_value(boost::json::object{{"filePath", target}})),
        testing::StartsWith("写入文件失败: "));
  }
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

TEST_F(SettingsCommands, ImportFormatsAndBadFiles) {
  // Created here but registered only further down, so the first imports run without a connection
  // service.
  auto connections = std::make_shared<MemoryConnections>();
  models::ConnectionConfig kept;
  kept.id = "kept";
  kept.name = "kept";
  connections->stored = {kept};
  auto& dialogs = shell.headless_dialogs();
  auto file = home.root() / "in.json";
  // Uses call and not ok, because many of these imports are meant to fail and the tests look at
  // the reply.
  auto import = [&](std::string_view content) {
    write_file(file, content);
    dialogs.push_answer(file.string());
    return call("import_settings");
  };

  // Old format: a bare settings record; no connection service is needed.
  auto old = models::default_app_settings();
  old.general.theme = "dark";
  auto r = import(json::write_pretty(old));
  EXPECT_TRUE(r.ok) << r.json;
  EXPECT_EQ(settings->get(), old);
  // The bare record says nothing about preferences, so they stay at their defaults.
  EXPECT_EQ(preferences->get(), models::default_user_preferences());

  auto str = [](const Reply& r) {
    return std::string(json::parse_value(r.json).as_string().c_str());
  };
  // Text that cannot be parsed and JSON of the wrong shape get different messages.
  EXPECT_EQ(str(import("")), "配置文件格式无效");
  EXPECT_EQ(str(import("{\"appSettings\": 5, \"connections\": []}")), "配置文件格式错误");
  EXPECT_EQ(str(import("[1]")), "配置文件格式错误");
  // Connections without a connection service: nothing changes.
  std::string good_settings = json::write(old);
  // Even an empty connections list needs the service, because it means "replace all with nothing".
  EXPECT_EQ(str(import(R"({"appSettings":)" + good_settings + R"(,"connections":[]})")),
            "导入连接配置失败: 连接服务不可用");
  dialogs.push_answer((home.root() / "missing.json").string());
  EXPECT_EQ(str(call("import_settings")).rfind("读取文件失败: ", 0), 0u);

  services.add<services::ConnectionStore>(connections);
  // One unreadable record keeps every saved connection; a wrong preferences shape is skipped.
  auto changed = old;
  changed.general.theme = "light";
  // Bad side sections are skipped with a warning, while the settings beside them are still
  // imported. Only a wrong appSettings makes the import fail.
  r = import(R"({"appSettings":)" + json::write(changed) +
             R"(,"connections":[5],"userPreferences":7})");
  EXPECT_TRUE(r.ok) << r.json;
  EXPECT_EQ(connections->stored.size(), 1u);
  // The list was not even replaced by itself. Treating the unreadable record as an empty list
  // would have wiped the saved connection.
  EXPECT_EQ(connections->replaced, 0);
  EXPECT_TRUE(capture->has("WARN 连接配置格式错误，跳过连接配置导入"));
  EXPECT_TRUE(capture->has("WARN 用户偏好设置格式错误，跳过导入"));
  EXPECT_EQ(settings->get(), changed);

  // A secret that cannot be decrypted here is imported empty, and the user is told which
  // connections need it again.
  models::ConnectionConfig bad;
  bad.id = "b";
  bad.name = "b-name";
  // Lacks the "enc:" prefix, so the store above treats it as unreadable.
  bad.password = "from another key";
  models::ConnectionConfig good = bad;
  good.id = good.name = "g";
  good.password = "enc:pw";
  // Drops earlier events, so that the single one expected below belongs to this import.
  events.clear();
  r = import(R"({"appSettings":)" + good_settings + R"(,"connections":[)" + json::write(bad) + "," +
             json::write(good) + "]}");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(connections->replaced, 1);
  ASSERT_EQ(connections->stored.size(), 2u);
  // Emptied on import and then stored through replace_all, which puts the prefix before the empty
  // text.
  EXPECT_EQ(connections->stored[0].password, "enc:");
  EXPECT_EQ(connections->stored[1].password, "enc:pw");
  EXPECT_TRUE(capture->has("WARN 连接 'b-name' 的 密码 无法用本机密钥解密，已置空，需要重新输入"));
  ASSERT_EQ(events.size(), 1u);
  // The payload starts after the first "|", which the listener put between name and JSON.
  auto note = json::parse_value(events[0].substr(events[0].find('|') + 1));
  EXPECT_EQ(events[0].substr(0, events[0].find('|')), "notification");
  EXPECT_EQ(note.at("title").as_string(), "部分连接需要重新输入密码");
  EXPECT_NE(std::string(note.at("message").as_string()).find("b-name"), std::string::npos);
  // The connection whose password could be read must not be listed.
  EXPECT_EQ(std::string(note.at("message").as_string()).find(": g"), std::string::npos);

  // An empty list removes every saved connection.
  r = import(R"({"appSettings":)" + good_settings + R"(,"connections":[]})");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(connections->stored.empty());
}

TEST_F(SettingsCommands, FixedContent) {
  auto schema = ok("get_settings_schema");
  // Two calls give the same text byte for byte, the order of the keys included.
  EXPECT_EQ(schema, ok("get_settings_schema"));
  EXPECT_EQ(schema.rfind("{\"chart_types\":", 0), 0u);
  EXPECT_NE(schema.find("\"timeout_options\":[5000,10000,30000,60000,120000]}"), std::string::npos);
  EXPECT_EQ(json::parse_value(schema).as_object().size(), 11u);

  // Every row of the shortcut table, keys split into their parts (a "-" or "=" key kept whole).
  auto shortcuts = json::parse_value(ok("get_default_shortcuts")).as_array();
  // Compared with the table itself, so a new shortcut needs no change here.
  ASSERT_EQ(shortcuts.size(), services::shortcut_table().size());
  std::map<std::string, std::string> keys;
  for (const auto& s : shortcuts) {
    EXPECT_TRUE(s.at("enabled").as_bool());
    // Indexed by id, so the checks below do not depend on the order of the rows.
    keys[std::string(s.at("id").as_string())] = json::write_value(s.at("keys"));
  }
  EXPECT_EQ(keys["preferences"], R"(["Ctrl",","])");
  EXPECT_EQ(keys["refresh_structure"], R"(["F5"])");
  EXPECT_EQ(keys["zoom_out"], R"(["Ctrl","-"])");
  EXPECT_EQ(keys["redo"], R"(["Ctrl","Shift","Z"])");
  EXPECT_EQ(keys["execute_query"], R"(["Ctrl","Enter"])");

  // Topics match exactly. Another case, a leading space or an unknown word gets the general
  // answer, which is a success and not an error.
  for (const char* topic : {"Query", " query", "help"})
    EXPECT_EQ(ok("get_help_content", fmt::format(R"({{"topic":"{}"}})", topic)),
              R"({"content":"未找到相关帮助内容","title":"帮助"})");
  auto help = ok("get_help_content", R"({"topic":"shortcuts"})");
  EXPECT_EQ(
      help.rfind(R"({"content":"这里是键盘快捷键的帮助内容...","shortcuts":[{"category":"文件",)",
                 0),
      0u);
  EXPECT_TRUE(capture->has("DEBUG 获取默认键盘快捷键"));
  EXPECT_EQ(ok("get_user_preferences"), json::write(models::default_user_preferences()));
}

TEST_F(SettingsCommands, NotificationsFollowThePreferences) {
  // Expects success even when the preferences silence the message, so only the event list shows
  // whether it was sent.
  auto send = [&](const char* type) {
    return ok(
        "send_notification",
        fmt::format(R"({{"notification":{{"title":"T","message":"M","notification_type":"{}"}}}})",
                    type));
  };
  // The lock ends with the lambda, so it is free again before the next command reads the
  // preferences.
  auto set = [&](auto change) {
    auto l = preferences->lock();
    change(l->notifications);
  };
  set([](auto& n) { n.system_alerts = false; });
  // With system_alerts off, the type "system_alert" is silenced, but the plural "system_alerts"
  // matches no switch and goes through.
  send("system_alert");
  EXPECT_TRUE(events.empty());
  send("system_alerts");
  ASSERT_EQ(events.size(), 1u);
  // The fields left out of the request appear as null in the event.
  EXPECT_EQ(events[0],
            R"(notification|{"title":"T","message":"M","notification_type":"system_alerts",)"
            R"("duration":null,"actions":null})");
  // A desktop that cannot show the message is only logged; the event was sent and the command
  // succeeded.
  EXPECT_TRUE(capture->has("ERROR 桌面通知发送失败: 桌面通知不可用"));
  set([](auto& n) {
    // The capital letter in the type sent below keeps this switch from applying, so the second
    // event still arrives.
    n.query_completion = false;
    n.desktop = false;
  });
  send("Query_completion");
  EXPECT_EQ(events.size(), 2u);
  set([](auto& n) { n.enabled = false; });
  // The main switch silences every type, also one that has no switch of its own.
  send("other");
  EXPECT_EQ(events.size(), 2u);

  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number can hold.
  auto r = call(
      "send_notification",
      R"({"notification":{"title":"T","message":"M","notification_type":"x","duration":4294967296}})");
  EXPECT_FALSE(r.ok);
}

}  // namespace
}  // namespace quorvanta::app
