#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "integration/peer_support.hpp"
#include "models/connection.hpp"
#include "models/preferences.hpp"
#include "utils/http_client.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using peers::ChildProcess;
using peers::TempDir;

constexpr const char* kToken = "startup-test-token-0123456789abcdef";

struct Started {
  TempDir home;
  std::uint16_t port = peers::free_loopback_port();
  std::uint16_t video_port = 0;
  std::unique_ptr<ChildProcess> process;

  // With `split`, standard output goes to stdout.txt and standard error to stderr.txt;
  // otherwise both go to output.txt.
  void start(std::map<std::string, std::string> extra = {}, bool split = false) {
    auto env = home.home_env();
    env["QUORVANTA_BRIDGE_PORT"] = std::to_string(port);
    env["QUORVANTA_BRIDGE_TOKEN"] = kToken;
    // Keep the local servers off the fixed default ports.
    auto front = peers::free_loopback_port();
    video_port = peers::free_loopback_port();
    env["QUORVANTA_PORT_RANGE"] = std::to_string(front) + "-" + std::to_string(front);
    env["QUORVANTA_VIDEO_PORT_RANGE"] =
        std::to_string(video_port) + "-" + std::to_string(video_port);
    for (auto& [k, v] : extra) env[k] = v;
    const std::string binary = QV_BINARY_DIR "/quorvanta";
    if (split) {
      process = std::make_unique<ChildProcess>(
          std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" --headless 2>>\"$1\"", binary,
                                   (home / "stderr.txt").string()},
          env, home / "stdout.txt");
    } else {
      process = std::make_unique<ChildProcess>(std::vector<std::string>{binary, "--headless"}, env,
                                               home / "output.txt");
    }
    process->wait_for_port(port);
  }
  fs::path user() const { return home / "home"; }
  fs::path config() const { return user() / ".config/quorvanta"; }
  fs::path data() const { return user() / ".local/share/quorvanta"; }
  std::string backend_log() const { return peers::read_file(data() / "logs/backend.log"); }

  utils::HttpResponse call(const std::string& command, const std::string& args = "{}") const {
    auto client = utils::build_plain_http_client(std::chrono::seconds(30));
    utils::HttpRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/ipc/" + command;
    r.headers = {{"Authorization", std::string("Bearer ") + kToken},
                 {"Content-Type", "application/json"}};
    r.body = args;
    return client.send(r);
  }
  // The answer of a command that failed, as its text.
  std::string error_of(const utils::HttpResponse& r) const {
    EXPECT_EQ(r.status, 400) << r.body;
    try {
      return std::string(json::parse_value(r.body).as_string());
    } catch (const std::exception&) {
      return "<not a text: " + r.body + ">";
    }
  }
  // The saved connections by id.
  std::map<std::string, std::string> connections() const {
    auto r = call("get_connections");
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, std::string> out;
    const auto list = json::parse_value(r.body);
    for (const auto& c : list.as_array())
      out[std::string(c.at("id").as_string())] = std::string(c.at("name").as_string());
    return out;
  }

  int terminate() {
    ::kill(process->pid(), SIGTERM);
    auto status = process->wait_exit();
    return status.value_or(-1);
  }
};

std::string connection_arg(const std::string& id, const std::string& name) {
  models::ConnectionConfig c;
  c.id = id;
  c.name = name;
  c.host = "127.0.0.1";
  c.port = 1;
  c.password = "pw-" + id;
  return R"({"config":)" + json::write(c) + "}";
}

// A connections.json holding `count` saved connections "s0".."s<count-1>" (no secrets).
std::string saved_connections(int count) {
  boost::json::array list;
  for (int i = 0; i < count; ++i) {
    models::ConnectionConfig c;
    c.id = "s" + std::to_string(i);
    c.name = "saved " + std::to_string(i);
    c.host = "127.0.0.1";
    c.port = 8086;
    list.push_back(json::to_value(c));
  }
  boost::json::object doc;
  doc["connections"] = std::move(list);
  doc["version"] = "1.0.0";
  doc["created_at"] = "2024-01-01T00:00:00Z";
  doc["updated_at"] = "2024-01-01T00:00:00Z";
  return json::write_value(doc);
}

// A small tmpfs over a folder while it lives; mounted only where the process may mount.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& dir, const char* size) : dir_(dir) {
    fs::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                       (std::string("size=") + size + ",mode=0755").c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool make_read_only() {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                   nullptr) == 0;
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

TEST(Startup, FreshStartServesCommandsAndWritesNoSettingsFiles) {
  Started s;
  s.start();
  auto r = s.call("get_platform_info");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"os\":\"linux\""), std::string::npos);
  EXPECT_EQ(s.call("nope_nope_nope").status, 404);
  // The connection service is registered and nothing is saved yet.
  EXPECT_EQ(s.call("get_connections").body, "[]");

  std::string output = peers::read_file(s.home / "output.txt");
  EXPECT_EQ(output.rfind("Starting Quorvanta v0.9.9\n", 0), 0u) << output;
  EXPECT_NE(output.find("Quorvanta interface: http://127.0.0.1:" + std::to_string(s.port) +
                        "/?token=" + kToken + "\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(s.terminate(), 0);

  EXPECT_FALSE(fs::exists(s.config() / "app_settings.json"));
  EXPECT_FALSE(fs::exists(s.config() / "user_preferences.json"));
  EXPECT_FALSE(fs::exists(s.config() / "config.json"));
  EXPECT_TRUE(fs::exists(s.config() / "encryption.key"));
  EXPECT_EQ((fs::status(s.config()).permissions() & fs::perms::all), fs::perms::owner_all);
  std::string log = s.backend_log();
  EXPECT_EQ(log.rfind("\n" + std::string(80, '=') + "\n=== 后端日志会话开始 ===\n", 0), 0u);
  // The default filter keeps WARN and above: the set-up's INFO records are not written.
  EXPECT_EQ(log.find("Application setup completed"), std::string::npos);
}

// close_app answers its own call before the process ends, in order.
TEST(Startup, CloseAppAnswersBeforeTheProcessEnds) {
  Started s;
  s.start();
  auto r = s.call("close_app");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "null");
  auto status = s.process->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

// A corrupt connections.json is kept aside unchanged; the connection commands answer at once.
TEST(Startup, ACorruptConnectionsFileIsKeptAsideAndTheCommandsWork) {
  Started s;
  fs::create_directories(s.config());
  peers::write_file(s.config() / "connections.json", "{\"connections\": [");
  s.start();
  EXPECT_TRUE(s.connections().empty());
  auto created = s.call("create_connection", connection_arg("c1", "first"));
  EXPECT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(s.connections(), (std::map<std::string, std::string>{{"c1", "first"}}));
  EXPECT_EQ(s.terminate(), 0);
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(s.config()))
    if (entry.path().filename().string().starts_with("connections.json.corrupt-")) {
      ++kept;
      EXPECT_EQ(peers::read_file(entry.path()), "{\"connections\": [");
    }
  EXPECT_EQ(kept, 1);
}

TEST(Startup, UnusableSettingsFilesAreMovedAsideAndDefaultsUsed) {
  Started s;
  fs::create_directories(s.config());
  peers::write_file(s.config() / "app_settings.json", "{\"general\": not json");
  peers::write_file(s.config() / "user_preferences.json", "[]");
  s.start({{"QUORVANTA_LOG", "info"}});
  EXPECT_EQ(s.call("is_builtin_update_supported").body, "true");
  EXPECT_EQ(s.terminate(), 0);

  EXPECT_FALSE(fs::exists(s.config() / "app_settings.json"));
  EXPECT_FALSE(fs::exists(s.config() / "user_preferences.json"));
  int moved = 0;
  for (const auto& entry : fs::directory_iterator(s.config())) {
    std::string name = entry.path().filename().string();
    if (name.rfind("app_settings.json.corrupt-", 0) == 0) {
      ++moved;
      EXPECT_EQ(peers::read_file(entry.path()), "{\"general\": not json");
    }
    if (name.rfind("user_preferences.json.corrupt-", 0) == 0) ++moved;
  }
  EXPECT_EQ(moved, 2);
  std::string log = s.backend_log();
  static const std::regex warn(
      " WARN Quorvanta: src/app/setup\\.cpp:[0-9]+: 无法使用的配置文件已移至 ");
  EXPECT_TRUE(std::regex_search(log, warn)) << log;
  EXPECT_NE(log.find("INFO Quorvanta: src/app/setup.cpp"), std::string::npos);
  EXPECT_NE(log.find("Application setup completed"), std::string::npos);
}

TEST(Startup, AKeyFileThatCannotBeUsedEndsStartUpWithStatusOne) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"a folder in its place", [](const fs::path& key) { fs::create_directories(key); },
       "Failed to create encryption service: 读取加密密钥文件失败"},
      {"malformed", [](const fs::path& key) { peers::write_file(key, "not a key"); },
       "Failed to create encryption service: 加密密钥文件格式错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Started s;
    fs::create_directories(s.config());
    c.make(s.config() / "encryption.key");
    auto env = s.home.home_env();
    env["QUORVANTA_BRIDGE_PORT"] = std::to_string(s.port);
    ChildProcess p({QV_BINARY_DIR "/quorvanta", "--headless"}, env, s.home / "output.txt");
    auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    std::string output = peers::read_file(s.home / "output.txt");
    EXPECT_NE(output.find(std::string("Quorvanta startup failed: ") + c.reason), std::string::npos)
        << output;
    // Not a crash: no report, and the key file is left as it was.
    EXPECT_EQ(output.find("Crash Report"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(s.user() / ".quorvanta_crash.log"));
  }
}

// --help and --version answer on standard output and start nothing, wherever they stand; an
// argument the program does not know gets the usage on standard error and status 2.
TEST(Startup, HelpVersionAndUnknownArgumentsAnswerWithoutStarting) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_starts;  // empty: nothing on standard output
    std::string err_starts;  // empty: nothing on standard error
  };
  const Case cases[] = {
      {{"--version"}, 0, "Quorvanta 0.9.9\n", ""},
      {{"--headless", "--version"}, 0, "Quorvanta 0.9.9\n", ""},
      {{"--help"}, 0, "usage: quorvanta ", ""},
      {{"--bogus", "--help"}, 0, "usage: quorvanta ", ""},
      {{"--bogus"}, 2, "", "usage: quorvanta "},
      {{"--headless", "--automation"}, 2, "", "usage: quorvanta "},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    TempDir home;
    // $0 is the program, $1 where its output goes, then the program's own arguments.
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "f=\"$1\"; shift; exec \"$0\" \"$@\" 2>\"$f.err\" >\"$f.out\"",
                                  QV_BINARY_DIR "/quorvanta", (home / "std").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess p(argv, home.home_env());
    auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    const std::string out = peers::read_file(home / "std.out");
    const std::string err = peers::read_file(home / "std.err");
    for (const auto& [text, starts] : {std::pair{out, c.out_starts}, std::pair{err, c.err_starts}})
      if (starts.empty())
        EXPECT_EQ(text, "");
      else
        EXPECT_EQ(text.rfind(starts, 0), 0u) << text;
    if (c.out_starts.rfind("usage", 0) == 0) {
      EXPECT_NE(out.find("--help"), std::string::npos) << out;
      EXPECT_NE(out.find("--version"), std::string::npos) << out;
    }
    // Nothing was started: no configuration or data folder, no log.
    EXPECT_FALSE(fs::exists(home / "home/.config/quorvanta"));
    EXPECT_FALSE(fs::exists(home / "home/.local/share/quorvanta"));
  }
}

TEST(Startup, StandardOutputCarriesOnlyTheInterfaceLine) {
  Started s;
  s.start({}, true);
  EXPECT_EQ(s.call("get_platform_info").status, 200);
  EXPECT_EQ(s.terminate(), 0);
  EXPECT_EQ(peers::read_file(s.home / "stdout.txt"),
            "Quorvanta interface: http://127.0.0.1:" + std::to_string(s.port) +
                "/?token=" + kToken + "\n");
  std::string err = peers::read_file(s.home / "stderr.txt");
  EXPECT_EQ(err.rfind("Starting Quorvanta v0.9.9\n", 0), 0u) << err;
  EXPECT_NE(err.find("✅ [Logger] 日志系统初始化完成"), std::string::npos) << err;

  // What the core made under the home folder is the user's alone.
  for (const fs::path& root : {s.config(), s.data()}) {
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all) << root;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const auto mode = fs::symlink_status(e.path()).permissions() & fs::perms::all;
      if (e.is_directory())
        EXPECT_EQ(mode, fs::perms::owner_all) << e.path();
      else
        EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write) << e.path();
    }
  }
}

// Changes asked for at once after the start, while the saved connections may still be
// loading, all reach the disk: after a restart every acknowledged change is there.
TEST(Startup, ChangesInTheFirstMomentsKeepTheSavedConnections) {
  Started s;
  fs::create_directories(s.config());
  peers::write_file(s.config() / "connections.json", saved_connections(300));
  s.start();
  std::vector<std::future<long>> answers;
  for (int i = 0; i < 10; ++i) {
    answers.push_back(std::async(std::launch::async, [&s, i] {
      return s.call("create_connection", connection_arg("n" + std::to_string(i), "new")).status;
    }));
    answers.push_back(std::async(std::launch::async, [&s, i] {
      return s.call("delete_connection", R"({"connectionId":"s)" + std::to_string(i) + "\"}")
          .status;
    }));
    answers.push_back(std::async(std::launch::async, [&s, i] {
      return s.call("update_connection", connection_arg("s" + std::to_string(100 + i), "updated"))
          .status;
    }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), 200);
  EXPECT_EQ(s.connections().size(), 300u);
  EXPECT_EQ(s.terminate(), 0);

  s.start();
  auto saved = s.connections();
  EXPECT_EQ(saved.size(), 300u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(saved.count("s" + std::to_string(i)), 0u) << i;
    EXPECT_EQ(saved["n" + std::to_string(i)], "new") << i;
    EXPECT_EQ(saved["s" + std::to_string(100 + i)], "updated") << i;
  }
  EXPECT_EQ(saved["s299"], "saved 299");
  EXPECT_EQ(s.terminate(), 0);
}

// Preference updates in quick succession, as an interface sends them, all reach the file by
// the time the process has ended, even those whose save was still held back.
TEST(Startup, QuickPreferenceUpdatesAreAllSavedByTheEnd) {
  Started s;
  s.start();
  auto preferences = models::default_user_preferences();
  for (int i = 0; i < 20; ++i) {
    preferences.workspace.panel_sizes["left-panel"] = 20.0 + i;
    auto r =
        s.call("update_user_preferences", R"({"preferences":)" + json::write(preferences) + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(s.call("get_user_preferences").body, json::write(preferences));
  EXPECT_EQ(s.terminate(), 0);
  EXPECT_EQ(peers::read_file(s.config() / "user_preferences.json"),
            json::write_pretty(preferences));

  s.start();
  EXPECT_EQ(s.call("get_user_preferences").body, json::write(preferences));
  EXPECT_EQ(s.terminate(), 0);
}

// A signal sent the moment the channel takes connections ends the run in order, however early
// it comes: exit status 0, with the interface line written.
TEST(Startup, ASignalAsSoonAsTheChannelOpensEndsTheRunInOrder) {
  for (int round = 0; round < 8; ++round) {
    Started s;
    s.start();
    EXPECT_EQ(s.terminate(), 0) << "round " << round;
    EXPECT_NE(peers::read_file(s.home / "output.txt").find("Quorvanta interface: http://"),
              std::string::npos)
        << "round " << round;
  }
}

TEST(Startup, AReadOnlyConfigurationFolderChangesNothingItCannotSave) {
  Started s;
  SmallFileSystem small(s.user() / ".config", "1m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  s.start();
  ASSERT_EQ(s.call("create_connection", connection_arg("a", "first")).status, 200);
  auto settings = json::parse_value(s.call("get_app_settings").body);
  const auto saved_settings = json::write_value(settings);
  ASSERT_TRUE(small.make_read_only());

  EXPECT_EQ(s.error_of(s.call("create_connection", connection_arg("b", "second"))),
            "创建连接失败: 写入连接配置文件失败");
  EXPECT_EQ(s.error_of(s.call("update_connection", connection_arg("a", "renamed"))),
            "更新连接失败: 写入连接配置文件失败");
  EXPECT_EQ(s.error_of(s.call("delete_connection", R"({"connectionId":"a"})")),
            "删除连接失败: 保存连接配置失败: 写入连接配置文件失败");
  EXPECT_EQ(s.connections(), (std::map<std::string, std::string>{{"a", "first"}}));
  auto changed = settings;
  changed.at("general").as_object()["theme"] = "dark";
  auto error = s.error_of(
      s.call("update_app_settings", R"({"newSettings":)" + json::write_value(changed) + "}"));
  EXPECT_EQ(error.rfind("保存设置失败: 写入临时配置文件失败: ", 0), 0u) << error;
  EXPECT_EQ(json::write_value(json::parse_value(s.call("get_app_settings").body)), saved_settings);
  EXPECT_EQ(s.terminate(), 0);

  // The folder stays read-only: the next start reads what was saved.
  s.start();
  EXPECT_EQ(s.connections(), (std::map<std::string, std::string>{{"a", "first"}}));
  EXPECT_EQ(json::write_value(json::parse_value(s.call("get_app_settings").body)), saved_settings);
  EXPECT_EQ(s.terminate(), 0);
}

TEST(Startup, AFullFileSystemLosesNoAcknowledgedConnection) {
  Started s;
  SmallFileSystem small(s.user() / ".config", "64k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  s.start();
  std::set<std::string> acknowledged;
  int failures_in_a_row = 0;
  const std::string padding(120, 'x');
  for (int i = 0; i < 400 && failures_in_a_row < 5; ++i) {
    const std::string id = "c" + std::to_string(i);
    auto r = s.call("create_connection", connection_arg(id, padding));
    if (r.status == 200) {
      acknowledged.insert(id);
      failures_in_a_row = 0;
    } else {
      EXPECT_EQ(s.error_of(r), "创建连接失败: 写入连接配置文件失败");
      ++failures_in_a_row;
    }
  }
  ASSERT_GT(acknowledged.size(), 10u);
  ASSERT_EQ(failures_in_a_row, 5) << "the file system never filled";
  auto listed = s.connections();
  EXPECT_EQ(listed.size(), acknowledged.size());

  // A delete either reaches the disk or changes nothing.
  const std::string victim = *acknowledged.begin();
  auto deleted = s.call("delete_connection", R"({"connectionId":")" + victim + "\"}");
  if (deleted.status == 200) acknowledged.erase(victim);
  EXPECT_EQ(s.connections().size(), acknowledged.size());
  EXPECT_EQ(s.terminate(), 0);

  s.start();
  std::set<std::string> after;
  for (const auto& [id, name] : s.connections()) after.insert(id);
  EXPECT_EQ(after, acknowledged);
  EXPECT_EQ(s.terminate(), 0);
}

// Any local program may open connections to the preview server: a thousand idle ones neither
// end the core nor stop it answering.
TEST(Startup, IdlePreviewConnectionsLeaveTheCoreAnswering) {
  Started s;
  s.start();
  // The preview server starts in the background: wait for its port.
  for (int i = 0; i < 200 && !peers::port_accepts(s.video_port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(peers::port_accepts(s.video_port));
  auto threads = [&] {
    std::string status = peers::read_file("/proc/" + std::to_string(s.process->pid()) + "/status");
    auto at = status.find("Threads:");
    return at == std::string::npos ? -1 : std::stoi(status.substr(at + 8));
  };
  const int before = threads();
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s.video_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      idle.push_back(fd);
    else if (fd >= 0)
      ::close(fd);
  }
  EXPECT_GE(idle.size(), 900u);
  EXPECT_EQ(s.call("get_platform_info").status, 200);
  EXPECT_LE(threads(), before + 4) << "threads grew with the connections";
  EXPECT_TRUE(s.process->running());
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(s.call("get_video_server_port").body, std::to_string(s.video_port));
  EXPECT_EQ(s.terminate(), 0);
}

// ---- what the user builds, kept across starts ---------------------------------------------

constexpr const char* kHookSecret = "hook-s3cret-9f1c";
constexpr const char* kHookToken = "Bearer hdr-t0ken-77aa";

// A webhook whose secret and Authorization header must never reach a file in clear.
std::string webhook_arg(const std::string& id) {
  return fmt::format(
      R"({{"webhook":{{"id":"{}","name":"Hook {}","url":"http://127.0.0.1:9/h","events":["alert"],)"
      R"("headers":{{"Authorization":"{}","X-Team":"ops"}},"secret":"{}","enabled":true,)"
      R"("retry_policy":{{"max_retries":1,"backoff_multiplier":1.5,"max_backoff_time":10}}}}}})",
      id, id, kHookToken, kHookSecret);
}

std::string dashboard_arg(const std::string& name) {
  return fmt::format(
      R"({{"request":{{"name":"{}","layout":{{"columns":12,"rows":8,"gap":16}},)"
      R"("refresh_interval":30,"time_range":{{"start":"now-1h","end":"now"}}}}}})",
      name);
}

// The answer of a command that must succeed.
std::string ok(const Started& s, const std::string& command, const std::string& args = "{}") {
  auto r = s.call(command, args);
  EXPECT_EQ(r.status, 200) << command << ": " << r.body;
  return r.body;
}

std::string id_of(const Started& s, const std::string& command, const std::string& args) {
  auto body = ok(s, command, args);
  try {
    return std::string(json::parse_value(body).as_string());
  } catch (const std::exception&) {
    return "<" + body + ">";
  }
}

// Every regular file under the configuration and data folders, by path.
std::map<std::string, std::string> files_under(const Started& s) {
  std::map<std::string, std::string> out;
  for (const auto& dir : {s.config(), s.data()}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) out[it->path().string()] = peers::read_file(it->path());
  }
  return out;
}

// What the list commands answer of every kept store.
std::map<std::string, std::string> kept_answers(const Started& s) {
  std::map<std::string, std::string> out;
  for (const char* command :
       {"get_saved_queries", "get_query_history", "get_dashboards", "get_workspace_tabs",
        "get_active_workspace_tab", "get_workspace_layout", "get_webhooks",
        "get_installed_plugins", "get_automation_rules"})
    out[command] = ok(s, command);
  return out;
}

TEST(KeptStores, ARestartKeepsEveryStoreAndNoSecretReachesAFile) {
  Started s;
  s.start();
  ok(s, "save_query",
     R"({"name":"cpu","description":"idle","query":"SELECT * FROM cpu","database":"telegraf","tags":["ops"]})");
  ok(s, "add_query_history",
     R"({"query":"SHOW DATABASES","database":"","connectionId":"c1","duration":4,"rowCount":2,"success":true})");
  const std::string dashboard = id_of(s, "create_dashboard", dashboard_arg("主机"));
  ok(s, "add_widget_to_dashboard",
     fmt::format(R"({{"request":{{"dashboard_id":"{}","widget_type":"chart","title":"CPU",)"
                 R"("position":[0,0,6,4],"config":{{"chart_type":"line"}},)"
                 R"("query":"SELECT mean(usage_idle) FROM cpu WHERE host = '$host'","database":"telegraf"}}}})",
                 dashboard));
  ok(s, "update_dashboard",
     fmt::format(R"({{"request":{{"id":"{}","variables":[{{"name":"host","var_type":"custom",)"
                 R"("label":"Host","default_value":"db-2","options":[{{"label":"a","value":"db-1"}},)"
                 R"({{"label":"b","value":"db-2"}}]}}]}}}})",
                 dashboard));
  ok(s, "save_tabs_to_workspace",
     R"({"tabs":[{"id":"tab-2","title":"second","content":"SHOW MEASUREMENTS","tabType":"query","connectionId":"c1","database":"telegraf"},)"
     R"({"id":"tab-1","title":"first","content":"{\"screen\":\"dashboard\"}","tabType":"screen"}],"activeTabId":"tab-2"})");
  {
    auto layout = json::parse_value(ok(s, "get_workspace_layout"));
    layout.as_object()["panel_sizes"] =
        boost::json::object{{"sidebar", 312}, {"sidebar_visible", 0}, {"statusbar_visible", 1}};
    ok(s, "save_workspace_layout", R"({"workspace":)" + json::write_value(layout) + "}");
  }
  ok(s, "create_webhook", webhook_arg("w1"));
  ok(s, "install_plugin",
     R"({"plugin":{"id":"p1","name":"P","version":"1","description":"d","author":"a","enabled":true,"config":{},"permissions":[],"hooks":[]}})");
  const auto before = kept_answers(s);
  EXPECT_NE(before.at("get_webhooks").find("\"has_secret\":true"), std::string::npos);
  // The history and the tabs may still be held back: the orderly stop writes them.
  EXPECT_EQ(s.terminate(), 0);

  EXPECT_EQ((fs::status(s.config()).permissions() & fs::perms::all), fs::perms::owner_all);
  for (const char* name : {"saved_queries.json", "query_history.json", "dashboards.json",
                           "workspace.json", "extensions.json"}) {
    ASSERT_TRUE(fs::exists(s.config() / name)) << name;
    EXPECT_EQ((fs::status(s.config() / name).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  for (const auto& [path, content] : files_under(s)) {
    EXPECT_EQ(content.find(kHookSecret), std::string::npos) << path;
    EXPECT_EQ(content.find("hdr-t0ken"), std::string::npos) << path;
  }

  s.start();
  EXPECT_EQ(kept_answers(s), before);
  EXPECT_EQ(s.terminate(), 0);
}

// A file that cannot be read is moved aside and named; the other stores start as saved.
TEST(KeptStores, AnUnreadableStoreFileIsMovedAsideAndTheOthersStart) {
  Started s;
  s.start();
  ok(s, "save_query", R"({"name":"kept","query":"SELECT 1","tags":[]})");
  EXPECT_EQ(s.terminate(), 0);
  peers::write_file(s.config() / "dashboards.json", "[{\"id\": ");
  peers::write_file(s.config() / "extensions.json", "{\"webhooks\": 7}");
  s.start();
  EXPECT_NE(ok(s, "get_saved_queries").find("\"name\":\"kept\""), std::string::npos);
  EXPECT_EQ(ok(s, "get_dashboards"), "[]");
  EXPECT_EQ(ok(s, "get_webhooks"), "[]");
  // The first save writes a new file beside the one kept aside.
  id_of(s, "create_dashboard", dashboard_arg("new"));
  EXPECT_EQ(s.terminate(), 0);
  std::map<std::string, std::string> aside;
  for (const auto& entry : fs::directory_iterator(s.config())) {
    const std::string name = entry.path().filename().string();
    if (name.find(".corrupt-") != std::string::npos)
      aside[name.substr(0, name.find(".corrupt-"))] = peers::read_file(entry.path());
  }
  EXPECT_EQ(aside, (std::map<std::string, std::string>{{"dashboards.json", "[{\"id\": "},
                                                      {"extensions.json", "{\"webhooks\": 7}"}}));
  const std::string log = s.backend_log();
  EXPECT_NE(log.find("无法使用的配置文件已移至 "), std::string::npos) << log;
  EXPECT_NE(log.find("dashboards.json.corrupt-"), std::string::npos) << log;
}

// SIGKILL while saves of saved queries, dashboards and webhooks run: every save that was
// answered is there at the next start, and every file reads.
TEST(KeptStores, KillsDuringSavesLoseNothingAcknowledged) {
  Started s;
  std::set<std::string> queries;
  std::set<std::string> dashboards;
  std::set<std::string> hooks;
  constexpr int kKills = 100;
  for (int round = 0; round < kKills; ++round) {
    s.start();
    std::atomic<bool> stop{false};
    std::mutex m;
    auto saver = [&](int kind) {
      for (int i = 0; !stop.load(); ++i) {
        const std::string tag = std::to_string(round) + "-" + std::to_string(i);
        utils::HttpResponse r;
        try {
          if (kind == 0)
            r = s.call("save_query", R"({"name":"q)" + tag + R"(","query":"SELECT 1","tags":[]})");
          else if (kind == 1)
            r = s.call("create_dashboard", dashboard_arg("d" + tag));
          else
            r = s.call("create_webhook", webhook_arg("w" + tag));
        } catch (const std::exception&) {
          return;  // the process is gone
        }
        if (r.status != 200) return;
        std::lock_guard lock(m);
        if (kind == 0) queries.insert(std::string(json::parse_value(r.body).as_string()));
        if (kind == 1) dashboards.insert(std::string(json::parse_value(r.body).as_string()));
        if (kind == 2) hooks.insert("w" + tag);
      }
    };
    std::vector<std::thread> threads;
    for (int kind = 0; kind < 3; ++kind) threads.emplace_back(saver, kind);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + (round * 7) % 60));
    ::kill(s.process->pid(), SIGKILL);
    s.process->wait_exit();
    stop = true;
    for (auto& t : threads) t.join();
  }
  ASSERT_GT(queries.size() + dashboards.size() + hooks.size(), static_cast<std::size_t>(kKills));
  s.start();
  auto ids = [&](const std::string& command, const char* key) {
    std::set<std::string> out;
    const auto list = json::parse_value(ok(s, command));
    for (const auto& item : list.as_array())
      out.insert(std::string(item.at(key).as_string()));
    return out;
  };
  auto kept_queries = ids("get_saved_queries", "id");
  auto kept_dashboards = ids("get_dashboards", "id");
  auto kept_hooks = ids("get_webhooks", "id");
  for (const auto& id : queries) EXPECT_EQ(kept_queries.count(id), 1u) << id;
  for (const auto& id : dashboards) EXPECT_EQ(kept_dashboards.count(id), 1u) << id;
  for (const auto& id : hooks) EXPECT_EQ(kept_hooks.count(id), 1u) << id;
  EXPECT_EQ(s.terminate(), 0);
  for (const auto& entry : fs::directory_iterator(s.config()))
    EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos)
        << entry.path();
}

// An export carries the saved queries, dashboards and extensions; another installation, with
// another key, takes them in and empties (and names) the secrets it cannot read.
TEST(KeptStores, ExportAndImportMoveTheStoresToAnotherKey) {
  Started a;
  a.start();
  ok(a, "save_query", R"({"name":"moved","query":"SELECT 2","tags":["t"]})");
  const std::string dashboard = id_of(a, "create_dashboard", dashboard_arg("搬家"));
  ok(a, "create_webhook", webhook_arg("w1"));
  const fs::path file = a.home / "export.json";
  ok(a, "export_settings", R"({"filePath":")" + file.string() + "\"}");
  EXPECT_EQ(a.terminate(), 0);
  const std::string exported = peers::read_file(file);
  EXPECT_EQ(exported.find(kHookSecret), std::string::npos);
  EXPECT_EQ(exported.find("hdr-t0ken"), std::string::npos);

  Started b;
  b.start();
  ok(b, "save_query", R"({"name":"already here","query":"SELECT 3","tags":[]})");
  ok(b, "import_settings", R"({"filePath":")" + file.string() + "\"}");
  auto queries = ok(b, "get_saved_queries");
  EXPECT_NE(queries.find("\"name\":\"moved\""), std::string::npos) << queries;
  EXPECT_NE(queries.find("\"name\":\"already here\""), std::string::npos) << queries;
  EXPECT_NE(ok(b, "get_dashboards").find(dashboard), std::string::npos);
  const auto hooks = json::parse_value(ok(b, "get_webhooks")).as_array();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].at("name").as_string(), "Hook w1");
  EXPECT_FALSE(hooks[0].at("has_secret").as_bool());
  EXPECT_EQ(hooks[0].at("headers").at("Authorization").as_string(), "");
  EXPECT_EQ(b.terminate(), 0);
  const std::string log = b.backend_log();
  EXPECT_NE(log.find("Webhook Hook w1: 签名密钥"), std::string::npos) << log;

  // What was imported is kept like everything else.
  b.start();
  EXPECT_NE(ok(b, "get_saved_queries").find("\"name\":\"moved\""), std::string::npos);
  EXPECT_EQ(b.terminate(), 0);
}

}  // namespace
}  // namespace quorvanta
