#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "integration/extension_peers.hpp"
#include "integration/influx_peers.hpp"
#include "integration/peer_support.hpp"
#include "models/connection.hpp"
#include "models/preferences.hpp"
#include "services/query/query_history.hpp"
#include "unit/utils/wait_until.hpp"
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
  return fmt::format(R"({{"request":{{"name":"{}","layout":{{"columns":12,"rows":8,"gap":16}},)"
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
        "get_active_workspace_tab", "get_workspace_layout", "get_webhooks", "get_installed_plugins",
        "get_automation_rules"})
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
     fmt::format(
         R"({{"request":{{"dashboard_id":"{}","widget_type":"chart","title":"CPU",)"
         R"("position":[0,0,6,4],"config":{{"chart_type":"line"}},)"
         R"("query":"SELECT mean(usage_idle) FROM cpu WHERE host = '$host'","database":"telegraf"}}}})",
         dashboard));
  ok(s, "update_dashboard",
     fmt::format(
         R"({{"request":{{"id":"{}","variables":[{{"name":"host","var_type":"custom",)"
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
  for (const char* name : {"saved_queries.json", "query_history.jsonl", "dashboards.json",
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
// answered is there at the next start, and every file reads. Each round is killed once it has
// had a number of answers that varies from round to round, however fast the machine answers.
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
    std::condition_variable answered;
    int answers = 0;
    int savers = 3;
    auto saver = [&](int kind) {
      struct Done {
        std::mutex& m;
        std::condition_variable& cv;
        int& savers;
        ~Done() {
          std::lock_guard lock(m);
          --savers;
          cv.notify_all();
        }
      } done{m, answered, savers};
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
        ++answers;
        answered.notify_all();
      }
    };
    std::vector<std::thread> threads;
    for (int kind = 0; kind < 3; ++kind) threads.emplace_back(saver, kind);
    {
      // Three savers: the kill falls in the middle of their saves, at another point each round.
      std::unique_lock lock(m);
      const int wanted = 1 + (round * 7) % 12;
      answered.wait(lock, [&] { return answers >= wanted || savers == 0; });
      // A saver stops early only on a refused save, and nothing here refuses one.
      EXPECT_GE(answers, wanted) << "round " << round;
    }
    ::kill(s.process->pid(), SIGKILL);
    s.process->wait_exit();
    stop = true;
    for (auto& t : threads) t.join();
  }
  s.start();
  auto ids = [&](const std::string& command, const char* key) {
    std::set<std::string> out;
    const auto list = json::parse_value(ok(s, command));
    for (const auto& item : list.as_array()) out.insert(std::string(item.at(key).as_string()));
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

// ---- one program per configuration folder, failed saves, files that are not files ---------

// The notices the program keeps for the page, as the page takes them.
std::vector<std::string> take_notices(const Started& s) {
  std::vector<std::string> out;
  const auto taken = json::parse_value(ok(s, "take_notices"));
  for (const auto& n : taken.as_array())
    out.push_back(std::string(n.at("title").as_string()) + " | " +
                  std::string(n.at("message").as_string()));
  return out;
}

// Every file under the home folder: its bytes and its modification time.
std::map<std::string, std::pair<std::string, std::int64_t>> files_and_times(const Started& s) {
  std::map<std::string, std::pair<std::string, std::int64_t>> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(s.user(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const std::int64_t stamp = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    out[it->path().string()] = {S_ISREG(st.st_mode) ? peers::read_file(it->path()) : "", stamp};
  }
  return out;
}

std::string saved_query_arg(const std::string& name, std::size_t padding = 0) {
  return fmt::format(R"({{"name":"{}","query":"SELECT '{}'","tags":[]}})", name,
                     std::string(padding, 'x'));
}

// The names of the saved queries as listed.
std::set<std::string> saved_names(const Started& s) {
  std::set<std::string> out;
  const auto listed = json::parse_value(ok(s, "get_saved_queries"));
  for (const auto& q : listed.as_array()) out.insert(std::string(q.at("name").as_string()));
  return out;
}

std::string history_arg(const std::string& query) {
  return fmt::format(
      R"({{"query":"{}","database":"","connectionId":"c1","duration":1,"rowCount":0,"success":true}})",
      query);
}

// The statements of the history as listed, in any order.
std::set<std::string> history_queries(const Started& s) {
  std::set<std::string> out;
  const auto listed = json::parse_value(ok(s, "get_query_history", R"({"limit":20000})"));
  for (const auto& e : listed.as_array()) out.insert(std::string(e.at("query").as_string()));
  return out;
}

TEST(FolderLock, ASecondProgramOnTheSameHomeTouchesNothingAndEndsWithStatusOne) {
  Started first;
  first.start();
  ok(first, "save_query", saved_query_arg("first"));
  id_of(first, "create_dashboard", dashboard_arg("first"));
  ok(first, "create_webhook", webhook_arg("w1"));
  ok(first, "add_query_history", history_arg("SHOW DATABASES"));
  // The history follows its run within a second: on disk before the second start.
  ASSERT_TRUE(test_support::wait_until([&] {
    return peers::read_file(first.config() / "query_history.jsonl").find("SHOW DATABASES") !=
           std::string::npos;
  }));
  const auto before = files_and_times(first);

  Started second;
  auto env = first.home.home_env();
  env["QUORVANTA_BRIDGE_PORT"] = std::to_string(second.port);
  ChildProcess other({QV_BINARY_DIR "/quorvanta", "--headless"}, env, second.home / "output.txt");
  const auto status = other.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(peers::read_file(second.home / "output.txt"),
            fmt::format("Starting Quorvanta v0.9.9\n"
                        "Quorvanta startup failed: another Quorvanta (pid {}) is using {}\n",
                        first.process->pid(), first.config().string()));
  EXPECT_FALSE(peers::port_accepts(second.port));
  // Nothing of the first was touched: not a byte, not a time.
  EXPECT_EQ(files_and_times(first), before);

  // The first goes on, and keeps what it was given.
  ok(first, "save_query", saved_query_arg("after"));
  EXPECT_EQ(first.terminate(), 0) << peers::read_file(first.home / "output.txt");
  first.start();
  EXPECT_EQ(saved_names(first), (std::set<std::string>{"first", "after"}));
  EXPECT_EQ(history_queries(first), (std::set<std::string>{"SHOW DATABASES"}));
  EXPECT_EQ(json::parse_value(ok(first, "get_webhooks")).as_array().size(), 1u);

  // A killed program leaves no lock behind: the next start goes through.
  ::kill(first.process->pid(), SIGKILL);
  first.process->wait_exit();
  first.start();
  EXPECT_EQ(saved_names(first), (std::set<std::string>{"first", "after"}));
  EXPECT_EQ(first.terminate(), 0);
}

// A full disk: a save that cannot be written is answered in the system's words and is not
// listed; the history and the tabs, held back, are told to the page once and written with the
// next change once there is room again.
TEST(KeptStores, AFullHomeRefusesSavesListsNoneOfThemAndTellsThePage) {
  Started s;
  SmallFileSystem small(s.user() / ".config", "2m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  s.start();
  std::set<std::string> acknowledged;
  int refused = 0;
  for (int i = 0; i < 400 && refused < 3; ++i) {
    const std::string name = "q" + std::to_string(i);
    auto r = s.call("save_query", saved_query_arg(name, 16 * 1024));
    if (r.status == 200) {
      acknowledged.insert(name);
      continue;
    }
    EXPECT_EQ(s.error_of(r), "保存到文件失败: No space left on device");
    ++refused;
  }
  ASSERT_EQ(refused, 3) << "the file system never filled";
  ASSERT_GT(acknowledged.size(), 5u);
  EXPECT_EQ(saved_names(s), acknowledged);

  // Whatever room is left goes to a file of ours, so that every write fails.
  const fs::path ballast = s.config() / "ballast";
  {
    std::FILE* f = std::fopen(ballast.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'b');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
  }
  const auto dashboard = s.call("create_dashboard", dashboard_arg("full"));
  EXPECT_EQ(s.error_of(dashboard), "保存到文件失败: No space left on device");
  EXPECT_EQ(ok(s, "get_dashboards"), "[]");
  EXPECT_EQ(s.error_of(s.call("create_webhook", webhook_arg("w1"))),
            "保存到文件失败: No space left on device");
  EXPECT_EQ(ok(s, "get_webhooks"), "[]");
  const auto deleted = s.call(
      "delete_saved_query",
      R"({"queryId":")" +
          std::string(
              json::parse_value(ok(s, "get_saved_queries")).as_array()[0].at("id").as_string()) +
          "\"}");
  EXPECT_EQ(s.error_of(deleted), "保存到文件失败: No space left on device");
  EXPECT_EQ(saved_names(s), acknowledged);

  // The history answers (the run happened) and the page is told, once.
  ok(s, "add_query_history", history_arg("SELECT 1"));
  std::vector<std::string> told;
  ASSERT_TRUE(test_support::wait_until([&] {
    for (auto& n : take_notices(s)) told.push_back(n);
    return !told.empty();
  }));
  EXPECT_EQ(told, (std::vector<std::string>{"查询历史无法保存: No space left on device | "}));
  auto failures = [&] {
    const std::string log = s.backend_log();
    std::size_t n = 0;
    for (auto at = log.find("保存 query_history.jsonl 失败"); at != std::string::npos;
         at = log.find("保存 query_history.jsonl 失败", at + 1))
      ++n;
    return n;
  };
  ok(s, "add_query_history", history_arg("SELECT 2"));
  ASSERT_TRUE(test_support::wait_until([&] { return failures() >= 2; }));
  ok(s, "save_tabs_to_workspace",
     R"({"tabs":[{"id":"t1","title":"one","content":"SELECT 3","tabType":"query"}],"activeTabId":"t1"})");
  ASSERT_TRUE(test_support::wait_until([&] {
    for (auto& n : take_notices(s)) told.push_back(n);
    return told.size() >= 2;
  }));
  EXPECT_EQ(told[1], "工作区无法保存: No space left on device | ");
  EXPECT_EQ(told.size(), 2u) << "the history's second failure was told again";

  // Room again: the next change carries the runs that could not be written.
  fs::remove(ballast);
  ok(s, "add_query_history", history_arg("SELECT 4"));
  EXPECT_EQ(s.terminate(), 0);
  s.start();
  EXPECT_EQ(saved_names(s), acknowledged);
  EXPECT_EQ(history_queries(s), (std::set<std::string>{"SELECT 1", "SELECT 2", "SELECT 4"}));
  EXPECT_NE(ok(s, "get_workspace_tabs").find("\"id\":\"t1\""), std::string::npos);
  EXPECT_EQ(ok(s, "get_dashboards"), "[]");
  EXPECT_EQ(s.terminate(), 0);
}

// A FIFO in place of a store or settings file does not hold the start: it is moved aside as a
// corrupt file is, named to the page, and the other stores start as they were saved.
TEST(KeptStores, AFifoInPlaceOfAStoreFileIsMovedAsideAndTheStartGoesOn) {
  Started s;
  s.start();
  ok(s, "create_connection", connection_arg("c1", "kept"));
  ok(s, "save_query", saved_query_arg("kept"));
  ok(s, "add_query_history", history_arg("SHOW DATABASES"));
  id_of(s, "create_dashboard", dashboard_arg("kept"));
  ok(s, "save_tabs_to_workspace",
     R"({"tabs":[{"id":"t1","title":"one","content":"SELECT 1","tabType":"query"}],"activeTabId":"t1"})");
  ok(s, "create_webhook", webhook_arg("w1"));
  {
    auto settings = json::parse_value(ok(s, "get_app_settings"));
    settings.at("general").as_object()["theme"] = "dark";
    ok(s, "update_app_settings", R"({"newSettings":)" + json::write_value(settings) + "}");
    auto preferences = models::default_user_preferences();
    preferences.workspace.panel_sizes["left-panel"] = 31.0;
    ok(s, "update_user_preferences", R"({"preferences":)" + json::write(preferences) + "}");
  }
  ok(s, "send_notification",
     R"({"notification":{"title":"t","message":"m","notification_type":"info"}})");
  // What each file holds, as the commands answer it.
  auto answers = [&] {
    auto out = kept_answers(s);
    out["get_connections"] = ok(s, "get_connections");
    out["get_app_settings"] = ok(s, "get_app_settings");
    out["get_user_preferences"] = ok(s, "get_user_preferences");
    return out;
  };
  const auto saved = answers();
  EXPECT_EQ(s.terminate(), 0);

  // A normal start of this home, for the time a start takes here.
  auto started_in = [&] {
    const auto begin = std::chrono::steady_clock::now();
    s.start();
    return std::chrono::steady_clock::now() - begin;
  };
  const auto usual = started_in();
  EXPECT_EQ(answers(), saved);
  take_notices(s);
  EXPECT_EQ(s.terminate(), 0);

  const struct {
    const char* file;
    std::vector<const char*> emptied;  // the answers that change with it
  } cases[] = {
      {"saved_queries.json", {"get_saved_queries"}},
      {"query_history.jsonl", {"get_query_history"}},
      {"dashboards.json", {"get_dashboards"}},
      {"workspace.json", {"get_workspace_tabs", "get_active_workspace_tab"}},
      {"extensions.json", {"get_webhooks"}},
      {"notices.json", {}},
      {"app_settings.json", {"get_app_settings"}},
      {"user_preferences.json", {"get_user_preferences", "get_workspace_layout"}},
      {"connections.json", {"get_connections"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = s.config() / c.file;
    const fs::path kept = s.home / "kept";
    if (fs::exists(path)) fs::rename(path, kept);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const auto took = started_in();
    EXPECT_LT(took, usual + std::chrono::seconds(2));
    auto now = answers();
    for (const char* emptied : c.emptied) {
      EXPECT_NE(now[emptied], saved.at(emptied)) << emptied;
      now[emptied] = saved.at(emptied);
    }
    EXPECT_EQ(now, saved) << "another store changed";
    // Named to the page, with the name it was kept under.
    const auto told = take_notices(s);
    ASSERT_FALSE(told.empty());
    const bool connections = std::string(c.file) == "connections.json";
    const std::string title =
        connections ? "连接配置文件无法读取" : std::string("配置文件无法读取: ") + c.file;
    EXPECT_EQ(told.back().rfind(title + " | 已保留原文件 \"" + path.string() + ".corrupt-", 0), 0u)
        << told.back();
    if (!connections) {
      EXPECT_NE(told.back().find("not a regular file: a FIFO"), std::string::npos) << told.back();
    }
    EXPECT_EQ(s.terminate(), 0);
    int aside = 0;
    for (const auto& e : fs::directory_iterator(s.config()))
      if (e.path().filename().string().starts_with(std::string(c.file) + ".corrupt-")) {
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(e.path())));
        fs::remove(e.path());
        ++aside;
      }
    EXPECT_EQ(aside, 1);
    std::error_code ec;
    fs::remove(path, ec);
    if (fs::exists(kept)) fs::rename(kept, path);
  }

  // A notice no page took waits for the next start's page, once.
  const fs::path path = s.config() / "dashboards.json";
  fs::rename(path, s.home / "kept");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  s.start();
  EXPECT_EQ(s.terminate(), 0);
  s.start();
  const auto told = take_notices(s);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind("配置文件无法读取: dashboards.json | ", 0), 0u) << told[0];
  EXPECT_EQ(take_notices(s), std::vector<std::string>{});
  EXPECT_EQ(s.terminate(), 0);
}

// Every run acknowledged a second or more before a SIGKILL is in the history at the next start,
// a full one, with the machine and the program busy.
TEST(KeptStores, TheHistoryIsOnDiskWithinASecondThroughKillsUnderLoad) {
  Started s;
  fs::create_directories(s.config());
  {
    std::string full;
    for (int i = 0; i < 10000; ++i)
      full += json::write(services::new_history_entry(
                  fmt::format("SELECT mean(usage_idle) FROM cpu WHERE host = 'host-{}' "
                              "AND time > now() - 1h GROUP BY time(1m)",
                              i),
                  "telegraf", "c1", 12, 60, true, std::nullopt)) +
              "\n";
    peers::write_file(s.config() / "query_history.jsonl", full);
  }
  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<std::string, Clock::time_point>> previous;  // acknowledged, with when
  Clock::time_point killed{};
  std::size_t lost = 0;
  Clock::duration latest_lost{};
  // The history's writes of the run killed, as its debug log has them.
  std::string writes;
  int slowest = 0;  // ms from a change to the end of the write that carried it
  std::string slowest_line;
  // Each round is a start of the program; the kills fall at ten offsets spread over the 900 ms
  // below.
  constexpr int kRounds = 10;
  for (int round = 0; round <= kRounds; ++round) {
    s.start({{"QUORVANTA_LOG", "debug"}});
    if (round > 0) {
      const auto kept = history_queries(s);
      for (const auto& [query, when] : previous) {
        if (kept.count(query)) continue;
        ++lost;
        latest_lost = std::max(latest_lost, killed - when);
        EXPECT_LT(killed - when, std::chrono::seconds(1))
            << query << " was acknowledged "
            << std::chrono::duration_cast<std::chrono::milliseconds>(killed - when).count()
            << " ms before the kill and is lost; the writes:\n"
            << writes;
      }
    }
    if (round == kRounds) break;
    previous.clear();
    std::atomic<bool> stop{false};
    std::mutex m;
    std::condition_variable acknowledged;
    bool runner_ended = false;
    std::vector<std::thread> threads;
    // Runs, one after another, each noted once acknowledged.
    threads.emplace_back([&] {
      for (int i = 0; !stop; ++i) {
        const std::string query = fmt::format("SELECT {} -- round {}", i, round);
        bool ok = false;
        try {
          ok = s.call("add_query_history", history_arg(query)).status == 200;
        } catch (const std::exception&) {
        }
        std::lock_guard lock(m);
        if (!ok) {
          runner_ended = true;
          acknowledged.notify_all();
          return;
        }
        previous.emplace_back(query, Clock::now());
        acknowledged.notify_all();
      }
    });
    // And the load beside them: the whole history read, the tabs saved.
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&, t] {
        while (!stop) {
          try {
            if (t == 0)
              s.call("get_query_history", R"({"limit":10000})");
            else
              s.call(
                  "save_tabs_to_workspace",
                  R"({"tabs":[{"id":"t1","title":"one","content":"SELECT 1","tabType":"query"}]})");
          } catch (const std::exception&) {
            return;
          }
        }
      });
    {
      // The kill comes 1.2 to 2.1 s after the round's first acknowledged run, however slowly the
      // machine answers: some runs of the round are then older than the promised second.
      std::unique_lock lock(m);
      acknowledged.wait(lock, [&] { return !previous.empty() || runner_ended; });
      if (!previous.empty()) {
        const auto at =
            previous.front().second + std::chrono::milliseconds(1200 + (round * 137) % 900);
        acknowledged.wait_until(lock, at, [&] { return runner_ended; });
      }
      killed = Clock::now();
    }
    ::kill(s.process->pid(), SIGKILL);
    s.process->wait_exit();
    stop = true;
    for (auto& t : threads) t.join();
    writes.clear();
    std::istringstream log(s.backend_log());
    const std::regex timed(
        R"(已写入 query_history.jsonl: 变更后 (\d+) ms 开始 .*写入用时 (\d+) ms)");
    for (std::string line; std::getline(log, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, timed)) continue;
      writes += line + "\n";
      if (std::stoi(m[1]) + std::stoi(m[2]) > slowest) {
        slowest = std::stoi(m[1]) + std::stoi(m[2]);
        slowest_line = line;
      }
    }
    std::lock_guard lock(m);
    ASSERT_FALSE(previous.empty()) << "no run was acknowledged in round " << round;
  }
  std::printf(
      "runs lost to the kills: %zu, the oldest of them acknowledged %lld ms before; the slowest "
      "write ended %d ms after its first change\n",
      lost,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(latest_lost).count()),
      slowest);
  std::printf("%s\n", slowest_line.c_str());
  EXPECT_EQ(s.terminate(), 0);
}

// The two user statements run with their passwords, against a server that checks logins; the
// history shows them masked, and no file and no line of a trace log holds a password.
TEST(KeptStores, UserStatementsLeaveNoPasswordInAnyFileOrTraceLog) {
  peers::Influxd influx(true);
  Started s;
  s.start({{"QUORVANTA_LOG", "trace"}});
  auto c = influx.config("admin", peers::kInfluxAdminPassword);
  c.id = "auth";
  ok(s, "create_connection", R"({"config":)" + json::write(c) + "}");
  ok(s, "connect_to_database", R"({"connectionId":"auth"})");
  auto run = [&](const std::string& statement) {
    boost::json::object request{{"connection_id", "auth"}, {"query", statement}};
    return ok(s, "execute_query", json::write_value(boost::json::object{{"request", request}}));
  };
  run(R"(CREATE USER "bob" WITH PASSWORD 'F1rst-pa55\'word')");
  run("set password for bob = 'S3cond-pa55'");
  // The server took the passwords as typed.
  auto login = [&](const std::string& password) {
    utils::HttpRequest r;
    r.method = "GET";
    r.url = fmt::format("http://127.0.0.1:{}/query?u=bob&p={}&q=SHOW%20DATABASES", influx.port(),
                        password);
    return utils::build_plain_http_client(std::chrono::seconds(10)).send(r).status;
  };
  EXPECT_EQ(login("S3cond-pa55"), 200);
  EXPECT_EQ(login("F1rst-pa55%27word"), 401);
  EXPECT_EQ(history_queries(s),
            (std::set<std::string>{R"(CREATE USER "bob" WITH PASSWORD '********')",
                                   "set password for bob = '********'"}));
  EXPECT_EQ(s.terminate(), 0);
  const std::string log = s.backend_log();
  EXPECT_NE(log.find("WITH PASSWORD '********'"), std::string::npos) << "the trace log is on";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(s.home.path(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string text = peers::read_file(it->path());
    for (const char* secret : {"F1rst-pa55", "S3cond-pa55"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << it->path();
  }
}

// The parts of addresses the screens mask are sealed in extensions.json and in exports; an
// older file holding them in clear is written again sealed at the start; and deliveries still
// go to the whole address after a restart.
TEST(KeptStores, AddressSecretsAreSealedAndDeliveriesReachTheFullAddressAfterARestart) {
  peers::WebhookReceiver receiver("s");
  Started s;
  fs::create_directories(s.config());
  peers::write_file(
      s.config() / "extensions.json",
      fmt::format(R"({{"webhooks":[{{"id":"old","name":"Old","url":"{}","events":["alert"],)"
                  R"("headers":{{}},"secret":null,"enabled":true,"retry_policy":{{"max_retries":0,)"
                  R"("backoff_multiplier":1.0,"max_backoff_time":1}}}}]}})",
                  receiver.url("/hooks/OLDPATH?token=old123")));
  s.start();
  EXPECT_EQ(peers::read_file(s.config() / "extensions.json").find("OLDPATH"), std::string::npos);
  ok(s, "create_webhook",
     fmt::format(R"({{"webhook":{{"id":"new","name":"New","url":"{}","events":["alert"],)"
                 R"("headers":{{}},"enabled":true,"retry_policy":{{"max_retries":0,)"
                 R"("backoff_multiplier":1.0,"max_backoff_time":1}}}}}})",
                 receiver.url("/hooks/SECRETPATH?token=abc123")));
  const std::string integration = fmt::format(
      R"({{"id":"api","name":"Api","integration_type":"rest","endpoint":"{}","headers":{{}},)"
      R"("authentication":{{"auth_type":"none","credentials":{{}}}},"enabled":true}})",
      receiver.url("/status/200?format=json&key=SECRETKEY123"));
  ok(s, "create_api_integration", R"({"integration":)" + integration + "}");
  const fs::path exported = s.home / "export.json";
  ok(s, "export_settings", R"({"filePath":")" + exported.string() + "\"}");
  const std::string listed = ok(s, "get_api_integrations");
  EXPECT_EQ(s.terminate(), 0);
  for (const fs::path& file : {s.config() / "extensions.json", exported}) {
    const std::string text = peers::read_file(file);
    for (const char* secret : {"OLDPATH", "old123", "SECRETPATH", "abc123", "SECRETKEY123"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << file;
  }

  s.start();
  for (const char* id : {"old", "new"})
    ok(s, "trigger_webhook",
       fmt::format(R"({{"webhookId":"{}","event":"alert","payload":{{}}}})", id));
  EXPECT_EQ(receiver.received("OLDPATH").at(0).line, "POST /hooks/OLDPATH?token=old123 HTTP/1.1");
  EXPECT_EQ(receiver.received("SECRETPATH").at(0).line,
            "POST /hooks/SECRETPATH?token=abc123 HTTP/1.1");
  // The page tests the integration as it lists it, masked; the core puts the key back.
  const auto shown = json::parse_value(listed).as_array().at(0);
  EXPECT_EQ(shown.at("endpoint").as_string().find("SECRETKEY123"), std::string::npos);
  const auto tested = json::parse_value(
      ok(s, "test_api_integration", R"({"integration":)" + json::write_value(shown) + "}"));
  EXPECT_TRUE(tested.at("success").as_bool());
  EXPECT_EQ(receiver.received("SECRETKEY123").size(), 2u);  // when created, and now
  EXPECT_EQ(s.terminate(), 0);
}

}  // namespace
}  // namespace quorvanta
