// The connection commands through the dispatcher with a real connection service, without a
// server: saved configurations, argument errors, pools, the monitor's switches, start-up and
// the settings export and import of connections.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "app/setup_steps.hpp"
#include "commands/command_table.hpp"
#include "services/connections/connection_service.hpp"
#include "services/stores/page_notices.hpp"
#include "shell/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "unit/app/call_command.hpp"
#include "unit/commands/connection_harness.hpp"
#include "unit/utils/temp_home.hpp"
#include "utils/encryption.hpp"
#include "utils/json/text_document.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"

namespace quorvanta::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::write_file;

// The fixture already builds its service over this key; the alias is for MonitorConcurrency, which
// makes a service of its own.
constexpr const char* kKey = test_support::kConnectionKey;

// Log targets. The commands write under kCmd and the service under kSvc, so a check on a record
// also pins the layer that wrote it.
constexpr const char* kCmd = "Quorvanta::commands::connection";
constexpr const char* kSvc = "Quorvanta::services::connections::connection_service";

// Gives the text of a record as the harness's capture keeps it, level, target and message with one
// space between: line("WARN", kSvc, "x") is "WARN
// Quorvanta::services::connections::connection_service x".
std::string line(const char* level, const char* target, const std::string& text) {
  return std::string(level) + " " + target + " " + text;
}

// Adds direct looks into the service, past the redaction the commands apply to their answers.
struct ConnectionCommands : test_support::ConnectionHarness {
  // The stored (encrypted) record of an id.
  std::optional<models::ConnectionConfig> stored(const std::string& id) {
    // The match is returned as a copy, so a result taken before a command keeps the old values and
    // can be compared with one taken after it.
    for (auto& c : service->list_configs())
      if (c.id == id) return c;
    return std::nullopt;
  }
  fs::path file() { return service->storage_path(); }
};

// A plain configuration, as the interface sends it.
models::ConnectionConfig plain_config(const std::string& id) {
  // Sets no username, password or nested configuration, so the record holds no secret at all. The
  // loopback address keeps attempts to connect on this machine.
  models::ConnectionConfig c;
  c.id = id;
  c.name = id;
  c.host = "127.0.0.1";
  c.port = 1;
  c.timeout = 1;
  return c;
}

// A configuration with every kind of secret.
models::ConnectionConfig secret_config(const std::string& id, const std::string& password) {
  // Fills four secrets: the password, the v2 token, the proxy password and the S3 secret key. Only
  // the password varies by argument. The name differs from the id ("n-c1" for "c1"), so checks on
  // messages can tell which of the two was used.
  auto c = plain_config(id);
  c.name = "n-" + id;
  c.username = "admin";
  c.password = password;
  c.v2_config = models::InfluxDBV2Config{"tok-1", "o", std::nullopt, false};
  c.proxy_config = models::ProxyConfig{false, "p", 3, "pu", "ppw", models::ProxyType::Http};
  models::S3Config s3;
  s3.access_key = "ak";
  s3.secret_key = "sk";
  c.driver_config = models::DatabaseDriverConfig{std::nullopt, s3};
  return c;
}

// The whole argument object for commands that take one `config`.
std::string config_arg(const models::ConnectionConfig& c) {
  return R"({"config":)" + json::write(c) + "}";
}
// The bare record without the `config` wrapper, so that sync_connections tests can join several of
// them into an array.
std::string full_config(const std::string& id, const std::string& password = "pw-1") {
  return json::write(secret_config(id, password));
}

TEST_F(ConnectionCommands, ArgumentsAreReadBeforeTheBody) {
  // `error` is compared as a prefix, so a message may go on after it. An empty `error` marks the
  // sync row, whose check is written out in the loop.
  struct Case {
    const char* name;
    const char* args;
    std::string error;
  } cases[] = {
      {"get_connection", "{}",
       "invalid args `connectionId` for command `get_connection`: command get_connection missing "
       "required key connectionId"},
      {"delete_connection", R"({"connectionId":7})",
       "invalid args `connectionId` for command `delete_connection`: invalid type: integer `7`, "
       "expected a string"},
      {"create_connection", R"({"config":{"id":"x"}})",
       "invalid args `config` for command `create_connection`: missing field `name`"},
      {"sync_connections",
       R"({"configs":[{"id":"a","name":"a","dbType":"influxdb","host":"h",)"
       R"("port":1},{"id":"b"}]})",
       ""},
      {"start_connection_monitoring", R"({"intervalSeconds":-1})",
       "invalid args `intervalSeconds` for command `start_connection_monitoring`: invalid value: "
       "integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto error = fails(c.name, c.args);
    // The second record of the sync row has only an id. The check stops at the part that names the
    // command and the `configs` argument and leaves open which field is reported.
    if (c.error.empty())
      EXPECT_EQ(error.rfind("invalid args `configs` for command `sync_connections`: ", 0), 0u)
          << error;
    else
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name;
  }
  // Nothing of a refused call reaches the service.
  EXPECT_EQ(ok("get_connections"), "[]");
  // Saving is what creates the file, so its absence shows that none of the refused calls saved
  // anything.
  EXPECT_FALSE(fs::exists(file()));

  // The command table is complete but the registry is empty: the dispatcher can be built this way,
  // and the gap shows only when a command asks for its service.
  ServiceRegistry empty;
  Dispatcher bare(commands::command_table(), empty, runtime);
  std::promise<Reply> p;
  // The reply comes through a callback that refers to the local promise; get() below blocks until
  // it has arrived.
  bare.dispatch({"get_connections", json::parse_value("{}"), "main",
                 [&](Reply r) { p.set_value(std::move(r)); }});
  // Reply::json is JSON text, so the message carries its quotes here, while the results of fails()
  // are compared without them.
  EXPECT_EQ(p.get_future().get().json,
            "\"shared service `connectionService` for command `get_connections` was never "
            "registered\"");
}

TEST_F(ConnectionCommands, SavedConfigurationsAreListedWithoutSecrets) {
  EXPECT_EQ(ok("create_connection", R"({"config":)" + full_config("c1") + "}"), "\"c1\"");
  auto listed = value("get_connections").as_array();
  ASSERT_EQ(listed.size(), 1u);
  const auto& c = listed[0].as_object();
  EXPECT_TRUE(c.at("password").is_null());
  // The token is a plain string and not an optional one, so its removed form is "" where the other
  // secrets become null. An update has to take both forms as "not sent".
  EXPECT_EQ(c.at("v2Config").at("apiToken"), "");
  EXPECT_TRUE(c.at("proxyConfig").at("password").is_null());
  EXPECT_TRUE(c.at("driverConfig").at("s3").at("secretKey").is_null());
  // The access key and the username do not count as secrets and come back as saved.
  EXPECT_EQ(c.at("driverConfig").at("s3").at("accessKey"), "ak");
  EXPECT_EQ(c.at("username"), "admin");
  EXPECT_FALSE(c.at("created_at").is_null());

  // Both commands give the same redacted record as the listing. An unknown id is a successful null
  // and not an error.
  for (const char* name : {"get_connection", "get_connection_safe"}) {
    EXPECT_EQ(value(name, R"({"connectionId":"c1"})"), listed[0]) << name;
    EXPECT_EQ(ok(name, R"({"connectionId":"nope"})"), "null") << name;
  }
  EXPECT_EQ(ok("validate_connection_exists", R"({"connectionId":"c1"})"), "true");
  EXPECT_EQ(ok("validate_connection_exists", R"({"connectionId":"nope"})"), "false");
  // Saving builds no client.
  EXPECT_EQ(ok("get_connection_count"), "0");

  // The file keeps the secrets encrypted, never in clear.
  auto text = read_file(file());
  // The short S3 key is searched with its quotes, because the two letters alone could turn up by
  // chance inside a ciphertext or another word.
  for (const char* secret : {"pw-1", "tok-1", "ppw", "\"sk\""})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  auto s = stored("c1");
  ASSERT_TRUE(s);
  // Decrypting with the harness's own service proves that the stored values are ciphertexts under
  // that key, and not merely different from the clear text.
  EXPECT_EQ(encryption->decrypt_password(*s->password), "pw-1");
  EXPECT_EQ(encryption->decrypt_password(s->v2_config->api_token), "tok-1");
  // The record shows the name, "n-c1", and not the id.
  EXPECT_TRUE(capture->has(line("DEBUG", kCmd, "处理创建连接命令: n-c1")));
}

TEST_F(ConnectionCommands, UpdateKeepsSecretsThatComeBackEmpty) {
  ok("create_connection", R"({"config":)" + full_config("c1") + "}");
  // Taken before the update, to compare ciphertexts and time stamps with afterwards.
  auto before = stored("c1").value();

  // The interface sends back what it was given: secrets removed.
  auto redacted = value("get_connection", R"({"connectionId":"c1"})");
  // Only the name is edited. The passwords and the S3 key stay null and the token stays "", just
  // as get_connection returned them.
  redacted.as_object()["name"] = "renamed";
  auto r = call("update_connection", R"({"config":)" + json::write(redacted) + "}");
  // Registering the client may fail without a server; the merge is stored either way.
  auto after = stored("c1").value();
  EXPECT_EQ(after.name, "renamed");
  // These compare ciphertexts, not clear text. Encrypting the same password again gives another
  // ciphertext, as the import test below shows, so equality means the stored value was carried
  // over untouched.
  EXPECT_EQ(after.password, before.password);
  EXPECT_EQ(after.v2_config->api_token, before.v2_config->api_token);
  EXPECT_EQ(after.proxy_config->password, before.proxy_config->password);
  EXPECT_EQ(after.driver_config->s3->secret_key, before.driver_config->s3->secret_key);
  EXPECT_EQ(after.created_at, before.created_at);
  // Not strictly greater, because both stamps may fall in the same clock tick. Both are
  // dereferenced, so creating a record has to set updated_at as well.
  EXPECT_GE(*after.updated_at, *before.updated_at);
  if (!r.ok) {
    EXPECT_EQ(r.json.rfind("\"更新连接失败: ", 0), 0u) << r.json;
  }

  // A new password replaces the stored one.
  call("update_connection", R"({"config":)" + full_config("c1", "pw-2") + "}");
  // The merge keeps old secrets only where none was sent. "pw-2" is encrypted before it is stored,
  // and the next line checks that the file does not hold it in clear.
  EXPECT_EQ(encryption->decrypt_password(stored("c1").value().password.value()), "pw-2");
  EXPECT_EQ(read_file(file()).find("pw-2"), std::string::npos);

  // A proxy added with an empty password to a record that had none keeps it as sent.
  ok("create_connection", config_arg(plain_config("c2")));
  // The proxy has no username and an empty password, and the saved record has no proxy to take a
  // password from.
  auto with_proxy = plain_config("c2");
  with_proxy.proxy_config =
      models::ProxyConfig{false, "p", 3, std::nullopt, "", models::ProxyType::Http};
  call("update_connection", config_arg(with_proxy));
  // The empty string is neither encrypted nor turned into "no value". The absent main password
  // stays absent too.
  EXPECT_EQ(stored("c2").value().proxy_config->password, std::optional<std::string>(""));
  EXPECT_FALSE(stored("c2").value().password);

  // The file is compared as a whole before and after, so a refused update must not even rewrite
  // it: encrypting anything again would change the text.
  auto saved = read_file(file());
  EXPECT_EQ(fails("update_connection", config_arg(plain_config("ghost"))),
            "更新连接失败: 连接 'ghost' 不存在");
  EXPECT_EQ(read_file(file()), saved);
  EXPECT_TRUE(capture->has(line("ERROR", kCmd, "更新连接失败: 连接 'ghost' 不存在")));
}

TEST_F(ConnectionCommands, DeleteAndSync) {
  EXPECT_EQ(ok("sync_connections", R"({"configs":[]})"), "[]");
  // Id "a" is sent twice. The answer has one id per record sent, in the order sent, while the
  // store keeps one record per id and the later one wins: three ids come back, two records are
  // saved, and "a" has the password "pw-3".
  EXPECT_EQ(ok("sync_connections", R"({"configs":[)" + full_config("a") + "," + full_config("b") +
                                       "," + full_config("a", "pw-3") + "]}"),
            R"(["a","b","a"])");
  EXPECT_EQ(value("get_connections").as_array().size(), 2u);
  EXPECT_EQ(encryption->decrypt_password(stored("a").value().password.value()), "pw-3");
  // The count is that of the records sent, 3, and not of the 2 that remain.
  EXPECT_TRUE(capture->has(line("INFO", kCmd, "成功同步 3 个连接配置")));

  EXPECT_EQ(ok("delete_connection", R"({"connectionId":"a"})"), "null");
  EXPECT_FALSE(stored("a"));
  // The search text includes the space the file's layout puts after the colon. The search for "b"
  // further down uses the same form and does find it, which shows that the pattern fits the
  // layout.
  EXPECT_EQ(read_file(file()).find("\"id\": \"a\""), std::string::npos);
  // An id that is not saved is no failure, and the file is written again.
  fs::remove(file());
  EXPECT_EQ(ok("delete_connection", R"({"connectionId":"a"})"), "null");
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_NE(read_file(file()).find("\"id\": \"b\""), std::string::npos);

  // A folder where the file should be makes the save fail; the connection stays, in memory
  // as on disk.
  fs::remove(file());
  // The plain file has to be removed first, or no folder could be made under that name. The inner
  // folder keeps the outer one from being empty, so a simple remove of the path fails as well.
  fs::create_directories(file() / "x");
  auto error = fails("delete_connection", R"({"connectionId":"b"})");
  EXPECT_EQ(error, "删除连接失败: 保存连接配置失败: 写入连接配置文件失败");
  // The record must still be there after the failed save, otherwise it would vanish from the
  // running program and return at the next start.
  EXPECT_TRUE(stored("b"));
  // A failed creation is undone the same way: "c" is not left in memory without a copy on disk.
  EXPECT_EQ(fails("create_connection", R"({"config":)" + full_config("c") + "}"),
            "创建连接失败: 写入连接配置文件失败");
  EXPECT_FALSE(stored("c"));
  // The sync error names the failing record by its name, "n-c", so the user can tell which one it
  // was.
  EXPECT_EQ(fails("sync_connections", R"({"configs":[)" + full_config("c") + "]}"),
            "部分连接同步失败: 连接 'n-c': 写入连接配置文件失败");
  // Only "b" is left after the three failed calls, so none of them changed the list.
  EXPECT_EQ(value("get_connections").as_array().size(), 1u);
}

TEST_F(ConnectionCommands, LiveSideWithoutAServer) {
  EXPECT_EQ(ok("get_all_connection_statuses"), "{}");
  EXPECT_EQ(ok("health_check_all_connections"), "{}");
  auto snapshot = value("debug_connection_manager").as_object();
  // With nothing saved the snapshot has a zero count, an empty array and an empty object, never
  // null, so a reader can go through them without a check.
  EXPECT_EQ(snapshot.at("connection_count"), 0);
  EXPECT_EQ(snapshot.at("connections"), boost::json::array());
  EXPECT_EQ(snapshot.at("statuses"), boost::json::object());
  std::string stamp(snapshot.at("timestamp").as_string());
  // The last six characters are the offset: the stamp is in UTC and written with "+00:00", not
  // with "Z".
  EXPECT_EQ(stamp.substr(stamp.size() - 6), "+00:00");

  ok("create_connection", config_arg(plain_config("c1")));
  // A saved connection without a client has no status of its own, so the single query answers
  // null, while the list of all statuses shows the same connection as "disconnected".
  EXPECT_EQ(ok("get_connection_status", R"({"connectionId":"c1"})"), "null");
  // The answer is compared as text, so the order and the spelling of the keys count too.
  EXPECT_EQ(ok("get_all_connection_statuses"),
            R"({"c1":{"id":"c1","status":"disconnected","last_connected":null,"error":null,)"
            R"("latency":null}})");
  auto snap = value("debug_connection_manager").as_object();
  EXPECT_EQ(snap.at("connections").as_array().size(), 1u);
  EXPECT_EQ(snap.at("statuses").at("c1").at("status"), "disconnected");

  auto info = value("get_connection_info", R"({"connectionId":"c1"})").as_object();
  // Without a client the live parts are null, while the saved ones, such as dbType and port, are
  // still filled in.
  EXPECT_TRUE(info.at("serverInfo").is_null());
  EXPECT_TRUE(info.at("status").is_null());
  EXPECT_TRUE(info.at("username").is_null());
  EXPECT_EQ(info.at("dbType"), "influxdb");
  EXPECT_EQ(info.at("port"), 1);
  // Checks that createdAt is the first key and, by the quote at the end of the prefix, that its
  // value is a string and not null.
  EXPECT_EQ(json::write(boost::json::value(info)).rfind(R"({"createdAt":")", 0), 0u);

  EXPECT_EQ(fails("get_connection_info", R"({"connectionId":"nope"})"), "连接不存在: nope");
  // The id is looked up among the saved configurations first, so this error does not depend on any
  // server.
  EXPECT_EQ(fails("test_connection", R"({"connectionId":"nope"})"),
            "测试连接失败: 连接配置不存在: nope");
  EXPECT_TRUE(capture->has(line("ERROR", kCmd, "测试连接失败: 连接配置不存在: nope")));

  // Saving "c1" made no pool, so asking for its statistics is an error, although the connection
  // itself exists.
  EXPECT_EQ(fails("get_connection_pool_stats", R"({"connectionId":"c1"})"),
            "获取连接池统计信息失败: 连接池不存在: c1");
  // Disconnecting without a pool succeeds, and does so again when repeated. The missing log record
  // below shows that no pool was closed.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(ok("disconnect_from_database", R"({"connectionId":"c1"})"), "null");
  EXPECT_FALSE(capture->has(line("INFO", kSvc, "关闭连接池")));
}

TEST_F(ConnectionCommands, MonitorSwitches) {
  // Zero is a valid u64 and passes the reading of the arguments; it is refused afterwards. The -1
  // in the first test does not get that far.
  EXPECT_EQ(fails("start_connection_monitoring", R"({"intervalSeconds":0})"),
            "启动连接健康监控失败: 监控间隔必须大于 0 秒");
  EXPECT_FALSE(service->monitoring_active());

  // Without an argument the command logs None and the service falls back to 30 seconds.
  EXPECT_EQ(ok("start_connection_monitoring"), "null");
  EXPECT_TRUE(capture->has(line("DEBUG", kCmd, "启动连接健康监控，间隔: None秒")));
  EXPECT_TRUE(capture->has(line("DEBUG", kSvc, "启动健康监控，间隔: 30秒")));
  // A start while the monitor runs still answers null. Only the warning tells that nothing new
  // began, and the single "started" record below confirms that there is one loop.
  EXPECT_EQ(ok("start_connection_monitoring", R"({"intervalSeconds":5})"), "null");
  EXPECT_TRUE(capture->has(line("DEBUG", kCmd, "启动连接健康监控，间隔: Some(5)秒")));
  EXPECT_TRUE(capture->has(line("WARN", kSvc, "健康监控已经在运行")));
  EXPECT_EQ(capture->count_prefix(line("INFO", kSvc, "健康监控已启动")), 1u);

  // Stopping ends the 30-second wait at once.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("stop_connection_monitoring"), "null");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(service->monitoring_active());
  // Stopping a stopped monitor is no error and logs its record again, which is why two are
  // counted.
  EXPECT_EQ(ok("stop_connection_monitoring"), "null");
  EXPECT_EQ(capture->count_prefix(line("INFO", kSvc, "健康监控已停止")), 2u);

  // A new start after a stop runs again.
  EXPECT_EQ(ok("start_connection_monitoring", R"({"intervalSeconds":1})"), "null");
  EXPECT_TRUE(service->monitoring_active());
  EXPECT_EQ(ok("stop_connection_monitoring"), "null");
  // No client is registered: the passes log no record.
  EXPECT_EQ(capture->count_prefix(line("DEBUG", kSvc, "健康检查事件: ")), 0u);
}

TEST_F(ConnectionCommands, StartUpLoadsSavedConnectionsWithoutClients) {
  ok("create_connection", R"({"config":)" + full_config("c1") + "}");
  // Kept to show at the end of this part that loading does not rewrite the file.
  auto text = read_file(file());

  // A second core over the same folder, as at the next start.
  ServiceRegistry next;
  base::Runtime next_runtime{1, 2};
  Application app{next_runtime, next, shell, encryption, nullptr};
  setup_connection_service(app);
  auto loaded = next.get<services::ConnectionService>();
  ASSERT_TRUE(loaded);
  // The registry lists one name, although the service can also be fetched as ConnectionStore. Both
  // lookups lead to the same object; the casts to void make the two pointer types comparable.
  EXPECT_EQ(next.names(), std::vector<std::string>{"connectionService"});
  EXPECT_EQ(std::static_pointer_cast<void>(next.get<services::ConnectionStore>()),
            std::static_pointer_cast<void>(loaded));
  // The load started with the registration; the listing waits for it.
  ASSERT_EQ(loaded->list_connection_configs().size(), 1u);
  // The listing can answer before the loading task has written its log record, so the runtime is
  // shut down before the capture is read.
  next_runtime.shutdown();
  EXPECT_TRUE(capture->has(line("INFO", "Quorvanta", "✅ 已自动加载保存的连接配置")));
  EXPECT_EQ(loaded->count_connections(), 0u);
  EXPECT_EQ(read_file(file()), text);

  // An unreadable file is kept aside with one warning; the saved connections start empty and
  // answer at once.
  write_file(file(), "{");
  ServiceRegistry third;
  base::Runtime third_runtime{1, 2};
  // The shell access and the page notices go in before the set-up, because the set-up starts the
  // load and a failing load needs somewhere to report.
  third.add(std::make_shared<ShellAccess>(ShellAccess{shell, {}}));
  auto page = std::make_shared<services::PageNotices>();
  third.alias(page);
  Application broken{third_runtime, third, shell, encryption, nullptr};
  setup_connection_service(broken);
  // The first listing answers the empty list and leaves the page one notice.
  Dispatcher third_dispatcher(commands::command_table(), third, third_runtime);
  // The second call checks that the answer stays the same and that the notice is not given twice:
  // exactly one is taken below.
  for (int i = 0; i < 2; ++i) {
    auto listed = test_support::call_command(third_dispatcher, "get_connections", {});
    EXPECT_TRUE(listed.ok) << listed.json;
    EXPECT_EQ(listed.json, "[]");
  }
  third_runtime.shutdown();
  EXPECT_EQ(capture->count_prefix(
                line("WARN", "Quorvanta", "⚠️ 连接配置文件无法读取，已保留为 ")),
            1u);
  const auto notices = page->take();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "连接配置文件无法读取");
  // The end of the kept file's name is not known beforehand, so the folder is searched by the
  // prefix. The notice has to mention the name found, so the user can locate the file.
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(file().parent_path()))
    if (e.path().filename().string().starts_with("connections.json.corrupt-"))
      kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(notices[0].message.find(kept[0].filename().string()), std::string::npos)
      << notices[0].message;
  // The content is kept unchanged, even though it could not be read.
  EXPECT_EQ(read_file(kept[0]), "{");
  EXPECT_TRUE(third.get<services::ConnectionService>()->list_connection_configs().empty());

  // initialize_connections answers the same failure as an error.
  write_file(file(), "{");
  // This goes to the fixture's own service, which started before the file was spoiled. An explicit
  // load reports the failure to its caller, whereas start-up carries on with an empty list.
  auto error = fails("initialize_connections");
  EXPECT_EQ(error.rfind("加载连接配置失败: ", 0), 0u) << error;
}

TEST_F(ConnectionCommands, SettingsExportThenImportKeepsWorkingSecrets) {
  // Export and import need these services beside the connections. The dispatcher was made in
  // SetUp, so it has to see entries that are added to the registry afterwards.
  services.add(std::make_shared<SettingsStorage>(models::default_app_settings()));
  services.add(std::make_shared<PreferencesStorage>(models::default_user_preferences()));
  services.add(std::make_shared<PersistenceService>(utils::PersistenceManager::create()));
  services.add(std::make_shared<ShellAccess>(ShellAccess{shell, {}}));

  // The umlauts check that text outside ASCII survives encryption, the JSON file and decryption.
  ok("create_connection", R"({"config":)" + full_config("c1", "pässwörd") + "}");
  auto out = (home.root() / "export.json").string();
  auto& dialogs = shell.headless_dialogs();
  // The answer has to be queued before the command runs, because the command asks the dialog for
  // the path and no user is there to reply.
  dialogs.push_answer(out);
  ASSERT_EQ(ok("export_settings"), "null");
  auto exported = read_file(out);
  EXPECT_EQ(exported.find("pässwörd"), std::string::npos);
  // The export carries the ciphertext just as it is stored, so its secrets can be read only with
  // the same key.
  EXPECT_NE(exported.find(stored("c1").value().password.value()), std::string::npos);

  ok("delete_connection", R"({"connectionId":"c1"})");
  // This connection is not in the export. It must be gone after the import, which replaces the
  // saved set and does not merge into it.
  ok("create_connection", R"({"config":)" + full_config("other") + "}");
  dialogs.push_answer(out);
  ok("import_settings");

  auto configs = service->list_configs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].id, "c1");
  // Checks all four secrets in clear, since comparing ciphertexts would not show that they can
  // still be used.
  auto plain = service->decrypt_secrets(configs[0]);
  EXPECT_EQ(plain.password, std::optional<std::string>("pässwörd"));
  EXPECT_EQ(plain.v2_config->api_token, "tok-1");
  EXPECT_EQ(plain.proxy_config->password, std::optional<std::string>("ppw"));
  EXPECT_EQ(plain.driver_config->s3->secret_key, std::optional<std::string>("sk"));
  // Re-encrypted on import, and saved.
  EXPECT_NE(configs[0].password,
            json::read<models::ConnectionConfig>(
                json::write(json::parse_value(exported).at("connections").as_array()[0]))
                .password);
  EXPECT_NE(read_file(file()).find("\"id\": \"c1\""), std::string::npos);
  EXPECT_EQ(read_file(file()).find("\"id\": \"other\""), std::string::npos);

  // A record whose password cannot be decrypted is kept with that password empty.
  std::vector<std::string> events;
  // Registered after the first import, so the events counted below come from the second one alone.
  shell.add_event_listener([&](std::string_view, std::string_view e, std::string_view p) {
    events.push_back(std::string(e) + "|" + std::string(p));
  });
  auto doc = json::parse_value(exported);
  // Spoils one secret and leaves the others readable, to show that each secret is judged by
  // itself: the password becomes empty while the token below is still "tok-1".
  doc.at("connections").as_array()[0].as_object()["password"] = "not-ciphertext";
  write_file(out, json::write(doc));
  dialogs.push_answer(out);
  ok("import_settings");
  ASSERT_EQ(service->list_configs().size(), 1u);
  plain = service->decrypt_secrets(service->list_configs()[0]);
  EXPECT_EQ(plain.password, std::optional<std::string>(""));
  EXPECT_EQ(plain.v2_config->api_token, "tok-1");
  // The warning names both the connection and the secret that was lost, so the user knows what to
  // enter again.
  EXPECT_TRUE(capture->has(line("WARN", "Quorvanta::commands::settings",
                                "连接 'n-c1' 的 密码 无法用本机密钥解密，已置空，需要重新输入")));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("notification|", 0), 0u) << events[0];
  EXPECT_NE(events[0].find("n-c1"), std::string::npos) << events[0];
}

// An export made on one installation, imported on another with a key of its own: every
// connection arrives; the secrets that cannot be read here are empty and the user is told.
TEST(SettingsBetweenInstallations, ImportKeepsEveryConnection) {
  // `home` is declared first, so HOME points to its folder before the constructor asks for the
  // configuration folder, and it is destroyed after everything that uses it.
  struct Installation {
    test_support::TempHome home;
    base::Runtime runtime{1, 4};
    ServiceRegistry services;
    shell::HeadlessShell shell;
    std::unique_ptr<Dispatcher> dispatcher;
    std::vector<std::string> events;

    Installation() {
      // The key belongs to the configuration folder, and each installation has a temporary HOME of
      // its own, so the two end up with different keys.
      auto key = utils::load_encryption_key(*paths::config_dir());
      Application app{
          runtime, services, shell,
          std::make_shared<utils::EncryptionService>(utils::EncryptionService::create(key)),
          nullptr};
      setup_connection_service(app);
      services.add(std::make_shared<SettingsStorage>(models::default_app_settings()));
      services.add(std::make_shared<PreferencesStorage>(models::default_user_preferences()));
      services.add(std::make_shared<PersistenceService>(utils::PersistenceManager::create()));
      services.add(std::make_shared<ShellAccess>(ShellAccess{shell, {}}));
      shell.add_event_listener([this](std::string_view, std::string_view e, std::string_view p) {
        events.push_back(std::string(e) + "|" + std::string(p));
      });
      dispatcher = std::make_unique<Dispatcher>(commands::command_table(), services, runtime);
    }
    // Runs before the members are destroyed, so the runtime has shut down while the registry,
    // shell and dispatcher its tasks may use still exist.
    ~Installation() { runtime.shutdown(); }
    Reply call(std::string name, std::string args = "{}") {
      // The callback shares ownership of the promise, which therefore lives until both the reply
      // and this function are done with it.
      auto promise = std::make_shared<std::promise<Reply>>();
      auto future = promise->get_future();
      dispatcher->dispatch(Call{name, json::parse_value(args), "main",
                                [promise](Reply r) { promise->set_value(std::move(r)); }});
      return future.get();
    }
  };

  // Lies outside both HOME folders, because the first one is gone before the import. The process
  // id keeps test runs at the same time from sharing the file.
  const fs::path out = fs::temp_directory_path() / fmt::format("qv-export-{}.json", ::getpid());
  {
    // The block ends the first installation before the second begins. HOME belongs to the whole
    // process, so the two cannot exist side by side.
    Installation first;
    auto with_password = secret_config("p", "secret-1");
    auto without = plain_config("bare");
    without.name = "无密码";
    for (const auto& c : {with_password, without})
      ASSERT_TRUE(first.call("create_connection", R"({"config":)" + json::write(c) + "}").ok);
    first.shell.headless_dialogs().push_answer(out.string());
    ASSERT_TRUE(first.call("export_settings").ok);
  }

  Installation second;
  second.shell.headless_dialogs().push_answer(out.string());
  auto r = second.call("import_settings");
  // Removed before the result is asserted, so a failed import leaves no file behind.
  fs::remove(out);
  ASSERT_TRUE(r.ok) << r.json;
  auto service = second.services.get<services::ConnectionService>();
  std::map<std::string, models::ConnectionConfig> got;
  for (const auto& c : service->list_configs()) got[c.id] = service->decrypt_secrets(c);
  ASSERT_EQ(got.size(), 2u);
  // None of the four secrets can be read with the second key, so each becomes an empty string. The
  // username was never encrypted and arrives unchanged.
  EXPECT_EQ(got["p"].password, std::optional<std::string>(""));
  EXPECT_EQ(got["p"].v2_config->api_token, "");
  EXPECT_EQ(got["p"].proxy_config->password, std::optional<std::string>(""));
  EXPECT_EQ(got["p"].driver_config->s3->secret_key, std::optional<std::string>(""));
  EXPECT_EQ(got["p"].username, "admin");
  EXPECT_EQ(got["bare"].name, "无密码");
  // One notification covers the whole import, not one for each lost secret. It names "n-p" but not
  // the connection without secrets, which lost nothing.
  ASSERT_EQ(second.events.size(), 1u);
  EXPECT_EQ(second.events[0].rfind("notification|", 0), 0u);
  EXPECT_NE(second.events[0].find("n-p"), std::string::npos) << second.events[0];
  EXPECT_EQ(second.events[0].find("无密码"), std::string::npos) << second.events[0];

  // What the import stored is on disk: a restart of the second installation keeps it.
  auto restarted =
      std::make_shared<services::ConnectionService>(service->encryption(), service->storage_path());
  // The new service is given only the path and the encryption, so both connections it lists must
  // come from the file.
  restarted->load_connections_file();
  EXPECT_EQ(restarted->list_connection_configs().size(), 2u);
}

// Starts and stops racing from several threads never leave a second loop or a loop that
// cannot be stopped.
TEST(MonitorConcurrency, StartsAndStopsFromManyThreads) {
  test_support::TempHome home;
  auto encryption =
      std::make_shared<utils::EncryptionService>(utils::EncryptionService::create(kKey));
  services::ConnectionService service(encryption, home.root() / "connections.json");
  // Declared after the service and so destroyed before it: the monitor's loop runs on this runtime
  // and uses the service.
  base::Runtime runtime{1, 4};
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Neighbouring threads are out of step: at i = 0 threads 0 and 2 start while 1 and 3 stop.
        // Each thread makes 20 starts and 20 stops.
        if ((i + t) % 2 == 0) {
          // A start returns true only if it began a loop, so refused ones are not counted. How
          // many succeed depends on timing; at least one has to.
          if (service.start_connection_monitoring(runtime, 1)) ++started;
        } else {
          service.stop_connection_monitoring();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(started.load(), 0);
  // The loop may still be running here: in the last round, i = 39, threads 1 and 3 start. One stop
  // must be enough to end it.
  service.stop_connection_monitoring();
  EXPECT_FALSE(service.monitoring_active());
  // After the race the monitor must behave as new: the first start is accepted, the second
  // refused, and one stop ends it.
  EXPECT_TRUE(service.start_connection_monitoring(runtime, 1));
  EXPECT_FALSE(service.start_connection_monitoring(runtime, 1));
  service.stop_connection_monitoring();
  EXPECT_FALSE(service.monitoring_active());
}

}  // namespace
}  // namespace quorvanta::app
