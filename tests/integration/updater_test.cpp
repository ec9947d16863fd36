// The updater against peers started by the test: a fake release feed and package server of our
// own (tests/peers/updates), tinyproxy, keys and signatures made with the openssl command line,
// and a fake installer first on PATH.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "commands/command_table.hpp"
#include "integration/influx_peers.hpp"
#include "integration/peer_support.hpp"
#include "shell/headless_shell.hpp"
#include "updater/download.hpp"
#include "updater/error.hpp"
#include "updater/feed.hpp"
#include "utils/http_client.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::json::array;
using boost::json::object;
using boost::json::value;

constexpr const char* kFeedPath = "/repos/qv/app/releases";

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Runs a program to its end; its exit status.
int run(std::vector<std::string> args, const fs::path& log) {
  peers::ChildProcess child(std::move(args), {}, log);
  return child.wait_exit().value_or(-1);
}

// Bytes that differ from one package to the next.
std::string package_bytes(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + i / 251);
  return bytes;
}

struct Event {
  std::string name;
  value payload;
};

// The fake feed and package server, the updater settings pointed at it, a dispatcher with the
// updater's commands over a headless shell whose events are recorded.
class UpdaterPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new peers::TempDir;
    for (const char* name : {"right", "wrong"}) {
      const fs::path key = *keys_ / (std::string(name) + ".pem");
      ASSERT_EQ(run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()},
                    *keys_ / "openssl.log"),
                0);
      ASSERT_EQ(run({"openssl", "pkey", "-in", key.string(), "-pubout", "-out",
                     (*keys_ / (std::string(name) + ".pub")).string()},
                    *keys_ / "openssl.log"),
                0);
    }
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
          "no_proxy", "NO_PROXY", updater::kPublicKeyVariable, updater::kInstallerVariable})
      env_.push_back(std::make_unique<peers::ScopedEnv>(name, nullptr));
    fs::create_directories(files_dir());
    server_ = std::make_unique<peers::ChildProcess>(
        std::vector<std::string>{peers::python(),
                                 QV_SOURCE_DIR "/tests/peers/updates/fake_release_server.py",
                                 "--port", std::to_string(port_), "--files", files_dir().string()},
        std::map<std::string, std::string>{}, home_ / "server.log");
    server_->wait_for_port(port_);
    set_env(updater::kFeedVariable, feed_url());

    // The fake installer records its arguments and exits with the status the test chose.
    const fs::path bin = home_ / "bin";
    fs::create_directories(bin);
    peers::write_file(bin / "qv-fake-installer",
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$QV_INSTALLER_RECORD\"\n"
                      "env > \"$QV_INSTALLER_RECORD.env\"\n"
                      "exit \"${QV_INSTALLER_STATUS:-0}\"\n");
    fs::permissions(bin / "qv-fake-installer", fs::perms::owner_all);
    set_env("PATH", bin.string() + ":" + std::getenv("PATH"));
    set_env("QV_INSTALLER_RECORD", (home_ / "installer.args").string());

    auto access = std::make_shared<app::ShellAccess>(app::ShellAccess{shell_, {}, {}});
    access->exit_after = [this](int status, std::chrono::milliseconds delay) {
      std::lock_guard lock(mutex_);
      exits_.emplace_back(status, delay);
    };
    services_.add(access);
    shell_.add_event_listener([this](std::string_view, std::string_view event, std::string_view p) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), json::parse_value(p)});
    });
    dispatcher_ = std::make_unique<app::Dispatcher>(commands::command_table(), services_, runtime_);
  }
  void TearDown() override { runtime_.shutdown(); }

  void set_env(const char* name, const std::string& v) {
    env_.push_back(std::make_unique<peers::ScopedEnv>(name, v.c_str()));
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string feed_url() const { return base() + kFeedPath; }
  fs::path files_dir() const { return home_ / "served"; }
  fs::path downloads() const { return home_ / "home/.cache/quorvanta/quorvanta_updates"; }

  app::Reply call(const std::string& name, const value& args) {
    auto promise = std::make_shared<std::promise<app::Reply>>();
    auto future = promise->get_future();
    app::Call c{name, args, "main", [promise](app::Reply r) { promise->set_value(std::move(r)); }};
    EXPECT_TRUE(dispatcher_->dispatch(std::move(c))) << name;
    return future.get();
  }
  value ok(const std::string& name, const value& args = object{}) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.json;
    return json::parse_value(r.json);
  }
  std::string fails(const std::string& name, const value& args = object{}) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << ": " << r.json;
    return json::parse_value(r.json).as_string().c_str();
  }

  void control(const value& body) {
    utils::HttpRequest r;
    r.method = "POST";
    r.url = base() + "/__control";
    r.body = json::write_value(body);
    ASSERT_EQ(utils::build_plain_http_client(5s).send(r).status, 200);
  }
  void feed(const value& latest, const value& releases) {
    control(object{{"latest", latest}, {"releases", releases}, {"clear_requests", true}});
  }
  // The requests the server saw (its hooks left out), as "path" with their headers.
  array requests() {
    auto answer = utils::build_plain_http_client(5s).get(base() + "/__requests");
    return json::parse_value(answer.body).as_array();
  }
  std::vector<std::string> request_paths() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.emplace_back(r.at("path").as_string());
    return out;
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // A package in the served folder, and its asset as the feed lists it under `route`.
  object publish(const std::string& name, const std::string& bytes,
                 const std::string& route = "files") {
    peers::write_file(files_dir() / name, bytes);
    return object{{"name", name},
                  {"browser_download_url", fmt::format("{}/{}/{}", base(), route, name)},
                  {"content_type", "application/octet-stream"},
                  {"size", bytes.size()},
                  {"digest", "sha256:" + sha256_hex(bytes)}};
  }
  static object release(const std::string& tag, array assets,
                        std::string published = "2026-05-01T00:00:00Z", bool draft = false,
                        bool prerelease = false) {
    return object{{"tag_name", tag},
                  {"name", "Quorvanta " + tag},
                  {"body", "## " + tag},
                  {"html_url", "https://example.test/r/" + tag},
                  {"published_at", published},
                  {"prerelease", prerelease},
                  {"draft", draft},
                  {"assets", std::move(assets)},
                  {"author", object{{"login", "qv"}}}};
  }
  // The feed lists one release with these assets, as latest and in the list.
  void list(const std::string& tag, array assets) {
    const object r = release(tag, std::move(assets));
    feed(object{{"status", 200}, {"body", r}}, object{{"status", 200}, {"body", array{r}}});
  }
  value download(const std::string& url, const std::string& tag = "v1.0.0") {
    return ok("download_update", object{{"downloadUrl", url}, {"version", tag}});
  }
  std::string download_fails(const std::string& url, const std::string& tag = "v1.0.0") {
    return fails("download_update", object{{"downloadUrl", url}, {"version", tag}});
  }
  void sign(const fs::path& file, const char* key = "right") {
    ASSERT_EQ(run({"openssl", "pkeyutl", "-sign", "-inkey",
                   (*keys_ / (std::string(key) + ".pem")).string(), "-rawin", "-in", file.string(),
                   "-out", file.string() + ".sig"},
                  home_ / "openssl.log"),
              0);
  }
  static std::string public_key(const char* name = "right") {
    return peers::read_file(*keys_ / (std::string(name) + ".pub"));
  }
  std::string installer_args() const { return peers::read_file(home_ / "installer.args"); }

  static peers::TempDir* keys_;
  peers::ScopedHome home_;
  std::uint16_t port_ = peers::free_loopback_port();
  std::vector<std::unique_ptr<peers::ScopedEnv>> env_;
  std::unique_ptr<peers::ChildProcess> server_;
  base::Runtime runtime_{1, 4};
  app::ServiceRegistry services_;
  shell::HeadlessShell shell_;
  std::unique_ptr<app::Dispatcher> dispatcher_;
  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::pair<int, std::chrono::milliseconds>> exits_;
};

peers::TempDir* UpdaterPeers::keys_ = nullptr;

TEST_F(UpdaterPeers, CheckAnswersEveryFeedAnswer) {
  const std::string deb = base() + "/files/Quorvanta_1.0.0_amd64.deb";
  const array assets = {
      object{{"name", "Quorvanta_1.0.0_amd64.deb.sha256"},
             {"browser_download_url", deb + ".sha256"},
             {"content_type", "text/plain"},
             {"size", 80}},
      object{{"name", "Quorvanta_1.0.0_arm64.deb"},
             {"browser_download_url", base() + "/files/Quorvanta_1.0.0_arm64.deb"},
             {"content_type", "x"},
             {"size", 9}},
      object{{"name", "Quorvanta_1.0.0_amd64.deb"},
             {"browser_download_url", deb},
             {"content_type", "x"},
             {"size", 9},
             {"digest", nullptr}}};
  const auto ok_with = [](const value& body) { return object{{"status", 200}, {"body", body}}; };
  const object missing{{"status", 404}, {"body", object{{"message", "Not Found"}}}};
  object no_body = release("v1.0.0", {});
  no_body["body"] = nullptr;

  struct Case {
    const char* label;
    value latest;
    value releases;
    std::optional<std::string> error;  // else the answer's latest_version
    std::vector<std::string> paths;    // the feed requests made
  };
  const std::string latest = std::string(kFeedPath) + "/latest";
  const Case cases[] = {
      {"401 on latest ends the check",
       object{{"status", 401}, {"body", object{}}},
       array{},
       "GitHub API 认证失败",
       {latest}},
      {"403 on latest",
       object{{"status", 403}, {"body", object{}}},
       array{},
       "GitHub API 访问频率超限，请稍后再试",
       {latest}},
      {"500 on latest",
       object{{"status", 500}, {"body", "boom"}},
       array{},
       "GitHub API 请求失败: HTTP 500 Internal Server Error",
       {latest}},
      {"a release without body text",
       ok_with(no_body),
       array{},
       "Failed to parse latest release JSON",
       {latest}},
      {"latest is not JSON",
       ok_with("<html>"),
       array{},
       "Failed to parse latest release JSON",
       {latest}},
      {"list answers 401",
       missing,
       object{{"status", 401}, {"body", object{}}},
       "GitHub API 请求失败: HTTP 401 Unauthorized",
       {latest, kFeedPath}},
      {"list answers 403",
       missing,
       object{{"status", 403}, {"body", object{}}},
       "GitHub API 访问被限制，请稍后再试",
       {latest, kFeedPath}},
      {"list answers 404",
       missing,
       missing,
       "GitHub 仓库不存在或未发布任何版本",
       {latest, kFeedPath}},
      {"list is not JSON",
       missing,
       ok_with("[{"),
       "Failed to parse releases JSON",
       {latest, kFeedPath}},
      {"empty list", missing, ok_with(array{}), "当前仓库尚未发布任何版本", {latest, kFeedPath}},
      {"only a draft and a pre-release",
       missing,
       ok_with(array{release("v2.0.0", {}, "2026-06-01T00:00:00Z", true),
                     release("v3.0.0", {}, "2026-06-02T00:00:00Z", false, true)}),
       "没有找到稳定版本（所有版本均为预发布或草稿）",
       {latest, kFeedPath}},
      {"the list's newest by publication text, whatever the versions",
       missing,
       ok_with(array{release("v1.0.0", {}, "2026-05-01T00:00:00Z"),
                     release("v2.0.0", {}, "2026-04-30T00:00:00Z")}),
       std::nullopt,
       {latest, kFeedPath}},
  };
  for (const auto& c : cases) {
    feed(c.latest, c.releases);
    if (c.error) {
      EXPECT_EQ(fails("check_for_app_updates"), *c.error) << c.label;
    } else {
      EXPECT_EQ(ok("check_for_app_updates").at("latest_version"), "v1.0.0") << c.label;
    }
    EXPECT_EQ(request_paths(), c.paths) << c.label;
    for (const auto& r : requests()) {
      std::vector<std::string> headers;
      for (const auto& h : r.at("headers").as_array())
        if (h.at(0) == "User-Agent" || h.at(0) == "Accept")
          headers.push_back(
              fmt::format("{}: {}", h.at(0).as_string().c_str(), h.at(1).as_string().c_str()));
      EXPECT_THAT(headers,
                  ::testing::UnorderedElementsAre("User-Agent: Quorvanta-Updater/0.1",
                                                  "Accept: application/vnd.github.v3+json"))
          << c.label;
    }
  }

  // A newer release: this platform's package, never its checksum or another architecture's.
  feed(ok_with(release("v1.0.0", assets)), array{});
  EXPECT_EQ(json::write_value(ok("check_for_app_updates")),
            json::write_value(object{{"available", true},
                                     {"current_version", "0.9.9"},
                                     {"latest_version", "v1.0.0"},
                                     {"release_notes", "## v1.0.0"},
                                     {"download_url", deb},
                                     {"release_url", "https://example.test/r/v1.0.0"},
                                     {"published_at", "2026-05-01T00:00:00Z"},
                                     {"is_skipped", false}}));
  // Skipping compares the exact text.
  ok("skip_version", object{{"version", "1.0.0"}});
  EXPECT_EQ(ok("check_for_app_updates").at("is_skipped"), false);
  ok("skip_version", object{{"version", "v1.0.0"}});
  EXPECT_EQ(ok("check_for_app_updates").at("is_skipped"), true);

  // The running version, or a draft: nothing to download, skipped or not.
  ok("skip_version", object{{"version", "v0.9.9"}});
  feed(ok_with(release("v0.9.9", assets)), array{});
  auto same = ok("check_for_app_updates");
  EXPECT_EQ(same.at("available"), false);
  EXPECT_EQ(same.at("download_url"), nullptr);
  EXPECT_EQ(same.at("is_skipped"), false);
  feed(ok_with(release("v9.0.0", assets, "2026-07-01T00:00:00Z", true)), array{});
  auto draft = ok("check_for_app_updates");
  EXPECT_EQ(draft.at("available"), false);
  EXPECT_EQ(draft.at("release_notes"), "");
  EXPECT_EQ(draft.at("release_url"), "https://example.test/r/v9.0.0");
  // No package of this platform: no address rather than another platform's.
  feed(ok_with(release("v1.0.0", {assets.at(0), assets.at(1)})), array{});
  EXPECT_EQ(ok("check_for_app_updates").at("download_url"), nullptr);
}

TEST_F(UpdaterPeers, CheckTimeLimitsAndUnreachableFeeds) {
  peers::SilentListener silent;
  updater::UpdaterConfig config;
  config.check_timeout = 1s;
  config.feed_url = fmt::format("http://127.0.0.1:{}/repos/qv/app/releases", silent.port());
  const auto started = std::chrono::steady_clock::now();
  try {
    updater::check_for_updates(config, "0.9.9", "x86_64");
    ADD_FAILURE() << "a silent feed answered";
  } catch (const updater::UpdateError& e) {
    EXPECT_STREQ(e.what(), "请求超时，请检查网络连接");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  config.feed_url = fmt::format("http://127.0.0.1:{}/r", peers::free_loopback_port());
  EXPECT_THROW(
      {
        try {
          updater::check_for_updates(config, "0.9.9", "x86_64");
        } catch (const updater::UpdateError& e) {
          EXPECT_STREQ(e.what(), "无法连接到 GitHub，请检查网络或代理设置");
          throw;
        }
      },
      updater::UpdateError);

  set_env(updater::kFeedVariable, "http://example.com/repos/qv/app/releases");
  EXPECT_EQ(fails("check_for_app_updates"), "更新源地址无效: 只能使用 HTTPS 地址");
}

// The address rule holds at every hop: a redirect to a refused address is never requested.
TEST_F(UpdaterPeers, RedirectsOfTheFeedAndThePackageAreCheckedAtEveryHop) {
  const std::string name = "Quorvanta_1.0.0_amd64.deb";
  const object direct = publish(name, package_bytes(64 * 1024, 'r'));
  list("v1.0.0", {direct});

  // To an allowed address the feed is followed.
  set_env(updater::kFeedVariable, base() + "/moved" + kFeedPath);
  EXPECT_EQ(ok("check_for_app_updates").at("latest_version"), "v1.0.0");

  // To an http address of a host name it is refused before the second request.
  feed(object{{"status", 200}, {"body", release("v1.0.0", {direct})}},
       object{{"status", 200}, {"body", array{}}});
  set_env(updater::kFeedVariable, base() + "/moved-host" + kFeedPath);
  EXPECT_EQ(fails("check_for_app_updates"), "更新源被重定向到不安全的地址（只能使用 HTTPS）");
  EXPECT_EQ(request_paths(),
            std::vector<std::string>{"/moved-host" + std::string(kFeedPath) + "/latest"});

  // The package: a refused hop is not followed, an allowed one is.
  set_env(updater::kFeedVariable, feed_url());
  for (const char* route : {"redirect-host", "moved-host/files"}) {
    SCOPED_TRACE(route);
    const object moved = publish(name, package_bytes(64 * 1024, 'm'), route);
    list("v1.0.0", {moved});
    EXPECT_EQ(download_fails(std::string(moved.at("browser_download_url").as_string())),
              "下载被重定向到不安全的地址（只能使用 HTTPS）");
    for (const auto& path : request_paths()) EXPECT_FALSE(path.starts_with("/files/")) << path;
  }
  const object moved = publish(name, package_bytes(64 * 1024, 'k'), "moved/files");
  list("v1.0.0", {moved});
  EXPECT_EQ(download(std::string(moved.at("browser_download_url").as_string())),
            value((downloads() / name).string()));
  EXPECT_EQ(peers::read_file(downloads() / name), package_bytes(64 * 1024, 'k'));
}

TEST_F(UpdaterPeers, CheckGoesThroughTheSystemProxy) {
  const std::uint16_t proxy = peers::free_loopback_port();
  peers::write_file(home_ / "tinyproxy.conf",
                    fmt::format("Port {}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 10\n"
                                "MaxClients 20\nLogLevel Connect\nLogFile \"{}\"\n",
                                proxy, (home_ / "tinyproxy.log").string()));
  peers::ChildProcess tinyproxy({"tinyproxy", "-d", "-c", (home_ / "tinyproxy.conf").string()}, {},
                                home_ / "tinyproxy.out");
  tinyproxy.wait_for_port(proxy);
  set_env("http_proxy", fmt::format("http://127.0.0.1:{}", proxy));

  list("v1.0.0", {});
  EXPECT_EQ(ok("check_for_app_updates").at("latest_version"), "v1.0.0");
  const std::string log = peers::read_file(home_ / "tinyproxy.log");
  EXPECT_NE(log.find(fmt::format("GET {}/latest", feed_url())), std::string::npos) << log;
}

TEST_F(UpdaterPeers, DownloadsEveryBodyFormAndReportsProgress) {
  struct Case {
    const char* route;
    bool declares_length;
    bool progress;  // slow enough for progress events
  };
  const Case cases[] = {{"files", true, false},
                        {"nolength", false, false},
                        {"chunked", false, false},
                        {"redirect", true, false},
                        {"drip", true, true}};
  for (const auto& c : cases) {
    const std::string name = fmt::format("Quorvanta_1.0.0_{}_amd64.deb", c.route);
    const std::string bytes =
        package_bytes(c.progress ? 64 * 1024 : 3 * 1024 * 1024 + 17, c.route[0]);
    const object asset = publish(name, bytes, c.route);
    list("v1.0.0", {asset});
    clear_events();
    const auto started = std::chrono::steady_clock::now();
    const value path = download(std::string(asset.at("browser_download_url").as_string()));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(path, value((downloads() / name).string())) << c.route;
    EXPECT_EQ(peers::read_file(downloads() / name), bytes) << c.route;
    EXPECT_FALSE(fs::exists(downloads() / (name + ".part"))) << c.route;

    const auto seen = events();
    ASSERT_GE(seen.size(), 2u) << c.route;
    EXPECT_EQ(seen.front().name, "update-download-started");
    EXPECT_EQ(
        json::write_value(seen.front().payload),
        R"({"error":null,"message":"开始下载更新包...","progress":null,"status":"downloading"})");
    EXPECT_EQ(seen.back().name, "update-download-completed");
    const std::uint64_t total = c.declares_length ? bytes.size() : 0;
    EXPECT_EQ(json::write_value(seen.back().payload),
              json::write_value(object{{"status", "completed"},
                                       {"progress", object{{"downloaded", bytes.size()},
                                                           {"total", total},
                                                           {"percentage", 100.0},
                                                           {"speed", 0.0}}},
                                       {"message", "下载完成"},
                                       {"error", nullptr}}))
        << c.route;
    std::uint64_t last = 0;
    for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
      const auto& e = seen[i];
      ASSERT_EQ(e.name, "update-download-progress") << c.route;
      const auto& p = e.payload.at("progress");
      const auto downloaded = p.at("downloaded").to_number<std::uint64_t>();
      EXPECT_GE(downloaded, last);
      last = downloaded;
      EXPECT_EQ(p.at("total").to_number<std::uint64_t>(), total);
      const double percentage = p.at("percentage").to_number<double>();
      EXPECT_EQ(e.payload.at("message"), value(fmt::format("下载中... {:.1f}%", percentage)));
      EXPECT_GT(p.at("speed").to_number<double>(), 0.0);
    }
    const std::size_t progress = seen.size() - 2;
    if (c.progress) {
      EXPECT_GE(progress, 1u) << c.route;
    }
    // At most one progress event per 500 ms.
    EXPECT_LE(progress, static_cast<std::size_t>(seconds / 0.5) + 1) << c.route;
  }
}

TEST_F(UpdaterPeers, AFailedDownloadKeepsThePreviousPackage) {
  const std::string name = "Quorvanta_1.0.0_amd64.deb";
  const std::string good = package_bytes(256 * 1024, 'g');
  const object asset = publish(name, good);
  list("v1.0.0", {asset});
  download(std::string(asset.at("browser_download_url").as_string()));
  clear_events();
  const auto previous = [&] { return peers::read_file(downloads() / name) == good; };

  const std::string other = package_bytes(256 * 1024, 'o');
  struct Case {
    const char* label;
    std::string route;
    std::function<void(object&)> edit;  // changes the listed asset
    std::string error;                  // the answer begins with it
  };
  const std::vector<Case> cases = {
      {"dropped mid-body", "drop", {}, "下载数据失败: "},
      {"404", "status/404", {}, "下载失败，HTTP状态码: 404 Not Found"},
      {"digest differs", "files", [&](object& a) { a["digest"] = "sha256:" + sha256_hex(good); },
       "更新包 SHA-256 校验失败"},
      {"the feed gives another size", "files", [](object& a) { a["size"] = 1000; },
       "更新包大小与发布源不符: 服务器声明 262144 字节，发布源为 1000 字节"},
      {"a longer body than the feed says", "nolength", [](object& a) { a["size"] = 1000; },
       "更新包大小与发布源不符: 收到的数据超过 1000 字节"},
      {"a shorter body than the feed says", "nolength", [](object& a) { a["size"] = 300000; },
       "更新包不完整: 收到 262144 字节，应为 300000 字节"},
      {"redirected to a host name",
       "redirect-host",
       {},
       "下载被重定向到不安全的地址（只能使用 HTTPS）"},
      {"no digest", "files", [](object& a) { a.erase("digest"); },
       "发布源未提供更新包的 SHA-256 摘要，拒绝下载"},
  };
  for (const auto& c : cases) {
    object listed = publish(name, other, c.route);
    if (c.edit) c.edit(listed);
    list("v1.0.0", {listed});
    const std::string error =
        download_fails(std::string(listed.at("browser_download_url").as_string()));
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.label << ": " << error;
    EXPECT_TRUE(previous()) << c.label;
    EXPECT_FALSE(fs::exists(downloads() / (name + ".part"))) << c.label;
    // No event is sent for a failure after the start.
    for (const auto& e : events()) EXPECT_NE(e.name, "update-download-completed") << c.label;
    clear_events();
  }

  // Only what the feed lists for that version is fetched.
  list("v1.0.0", {asset});
  EXPECT_EQ(download_fails(base() + "/files/other.deb"), "发布源的版本 \"v1.0.0\" 中没有该更新包");
  EXPECT_EQ(download_fails(std::string(asset.at("browser_download_url").as_string()), "v2.0.0"),
            "发布源中没有版本 \"v2.0.0\"");
  EXPECT_EQ(download_fails(base() + "/files/"), "下载地址不包含有效的文件名");
  for (const auto& path : request_paths()) EXPECT_EQ(path.find("other.deb"), std::string::npos);
  EXPECT_TRUE(previous());
}

TEST_F(UpdaterPeers, ChecksumAndSignatureAssetsTravelWithThePackage) {
  const std::string name = "Quorvanta_1.0.0_amd64.deb";
  const std::string bytes = package_bytes(100 * 1024, 's');
  object asset = publish(name, bytes);
  asset.erase("digest");
  // The file name is the path's last segment; the query stays out of it.
  asset["browser_download_url"] = base() + "/files/" + name + "?token=abc";
  peers::write_file(files_dir() / (name + ".sha256"), sha256_hex(bytes) + "  " + name + "\n");
  sign(files_dir() / name);
  const object sums{{"name", name + ".sha256"},
                    {"browser_download_url", base() + "/files/" + name + ".sha256"},
                    {"content_type", "text/plain"},
                    {"size", 100}};
  const object sig{{"name", name + ".sig"},
                   {"browser_download_url", base() + "/files/" + name + ".sig"},
                   {"content_type", "application/octet-stream"},
                   {"size", 64}};
  list("v1.0.0", {sums, asset, sig});
  EXPECT_EQ(download(base() + "/files/" + name + "?token=abc"),
            value((downloads() / name).string()));
  EXPECT_EQ(peers::read_file(downloads() / (name + ".sig")),
            peers::read_file(files_dir() / (name + ".sig")));
  EXPECT_EQ(fs::status(downloads()).permissions() & fs::perms::all, fs::perms::owner_all);

  // A wrong checksum file refuses the package.
  peers::write_file(files_dir() / (name + ".sha256"), std::string(64, 'a') + "\n");
  EXPECT_EQ(download_fails(base() + "/files/" + name + "?token=abc"),
            "更新包 SHA-256 校验失败，已丢弃");
  peers::write_file(files_dir() / (name + ".sha256"), "not a digest\n");
  EXPECT_EQ(download_fails(base() + "/files/" + name + "?token=abc"),
            "Quorvanta_1.0.0_amd64.deb.sha256 中没有有效的 SHA-256 摘要");
}

TEST_F(UpdaterPeers, AStalledDownloadEndsWithAnError) {
  const std::string name = "Quorvanta_1.0.0_amd64.deb";
  const object asset = publish(name, package_bytes(512 * 1024, 't'), "stall");
  list("v1.0.0", {asset});
  updater::UpdaterConfig config = updater::UpdaterConfig::from_environment();
  config.stall = {1024, 2s};
  const auto started = std::chrono::steady_clock::now();
  try {
    updater::download_update_package(
        config, std::string(asset.at("browser_download_url").as_string()), "v1.0.0", {});
    ADD_FAILURE() << "a stalled download finished";
  } catch (const updater::UpdateError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("下载数据失败: ", 0), 0u) << e.what();
  }
  // The low-speed window starts once the rate measured over the last seconds has fallen.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_FALSE(fs::exists(downloads() / name));
  EXPECT_FALSE(fs::exists(downloads() / (name + ".part")));
}

// A loopback listener whose accept queue is full: further connection attempts get no answer.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("listener not set up");
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 3; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(UpdaterPeers, AConnectionThatIsNeverAcceptedEndsAtTheConnectLimit) {
  FullListener full;
  object asset = publish("Quorvanta_1.0.0_amd64.deb", "x");
  asset["browser_download_url"] =
      fmt::format("http://127.0.0.1:{}/files/Quorvanta_1.0.0_amd64.deb", full.port());
  list("v1.0.0", {asset});
  updater::UpdaterConfig config = updater::UpdaterConfig::from_environment();
  config.connect_timeout = 1s;
  const auto started = std::chrono::steady_clock::now();
  try {
    updater::download_update_package(
        config, std::string(asset.at("browser_download_url").as_string()), "v1.0.0", {});
    ADD_FAILURE() << "a connection that is never accepted downloaded something";
  } catch (const updater::UpdateError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("下载请求失败: ", 0), 0u) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(UpdaterPeers, InstallsOnlySignedPackagesOfTheDownloadFolder) {
  set_env(updater::kPublicKeyVariable, public_key());
  set_env(updater::kInstallerVariable, "qv-fake-installer --from-test");
  fs::create_directories(downloads());
  const fs::path package = downloads() / "Quorvanta 1.0.0_amd64.deb";  // a space in the name
  peers::write_file(package, package_bytes(40 * 1024, 'i'));
  sign(package);
  const auto install = [&](const fs::path& p) {
    return call("install_update", object{{"filePath", p.string()}, {"silent", true}});
  };

  clear_events();
  // The installer does not inherit the core's secrets.
  set_env("QUORVANTA_ENCRYPTION_KEY", "qv-key-in-env");
  set_env("QUORVANTA_BRIDGE_TOKEN", "qv-token-in-env");
  auto r = install(package);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(installer_args(), "--from-test\n" + package.string() + "\n");
  const std::string environment = peers::read_file(home_ / "installer.args.env");
  EXPECT_NE(environment.find("QV_INSTALLER_RECORD="), std::string::npos);
  EXPECT_EQ(environment.find("qv-key-in-env"), std::string::npos);
  EXPECT_EQ(environment.find("qv-token-in-env"), std::string::npos);
  std::vector<std::string> messages;
  for (const auto& e : events()) {
    EXPECT_EQ(e.name, "update-install-started");
    EXPECT_EQ(e.payload.at("status"), "installing");
    EXPECT_EQ(e.payload.at("progress"), nullptr);
    messages.emplace_back(e.payload.at("message").as_string());
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"开始安装更新...", "安装程序已启动"}));

  // A failing installer is a failure.
  {
    peers::ScopedEnv status("QV_INSTALLER_STATUS", "1");
    EXPECT_EQ(fails("install_update", object{{"filePath", package.string()}, {"silent", false}}),
              "安装程序执行失败: 退出状态 1");
  }

  const auto refused = [&](const fs::path& p, const std::string& error) {
    fs::remove(home_ / "installer.args");
    EXPECT_EQ(fails("install_update", object{{"filePath", p.string()}, {"silent", false}}), error)
        << p;
    EXPECT_FALSE(fs::exists(home_ / "installer.args")) << p;
  };
  // Signed by another key, or one byte changed after signing.
  sign(package, "wrong");
  refused(package, "启动安装程序失败: 更新包签名验证失败");
  sign(package);
  std::string flipped = peers::read_file(package);
  flipped[flipped.size() / 2] ^= 0x01;
  peers::write_file(package, flipped);
  refused(package, "启动安装程序失败: 更新包签名验证失败");
  fs::remove(package.string() + ".sig");
  refused(package, "启动安装程序失败: 更新包没有签名文件");

  // A signed package outside the folder, or reached through a link, is not installed.
  const fs::path outside = home_ / "Quorvanta_1.0.0_amd64.deb";
  peers::write_file(outside, "x");
  sign(outside);
  refused(outside, "启动安装程序失败: 只能安装更新下载目录中的更新包");
  fs::create_symlink(outside, downloads() / "link_amd64.deb");
  fs::copy_file(outside.string() + ".sig", downloads() / "link_amd64.deb.sig");
  refused(downloads() / "link_amd64.deb", "启动安装程序失败: 只能安装更新下载目录中的更新包");

  // Types this platform does not install answer before any check; the event still goes out.
  for (const auto& [file, error] : std::vector<std::pair<std::string, std::string>>{
           {"Update.zip", "不支持的安装文件类型: zip"},
           {"Update", "不支持的安装文件类型: "},
           {"Update.PKG", "PKG 格式仅支持 macOS 平台"},
           {"Update.dmg", "DMG 格式仅支持 macOS 平台"},
           {"Update.msi", "MSI 格式仅支持 Windows 平台"}}) {
    peers::write_file(downloads() / file, "x");
    clear_events();
    refused(downloads() / file, error);
    ASSERT_EQ(events().size(), 1u) << file;
    EXPECT_EQ(events()[0].payload.at("message"), "开始安装更新...");
  }
  clear_events();
  refused(downloads() / "missing.deb", "安装文件不存在");
  EXPECT_TRUE(events().empty());

  // Without a key or an installer nothing is installed.
  peers::write_file(package, "signed again");
  sign(package);
  {
    peers::ScopedEnv no_key(updater::kPublicKeyVariable, nullptr);
    refused(package,
            "启动安装程序失败: 未设置更新签名公钥（QUORVANTA_UPDATE_PUBLIC_KEY），拒绝安装");
  }
  {
    peers::ScopedEnv bad_key(updater::kPublicKeyVariable, "bm90IGEga2V5");
    refused(package, "启动安装程序失败: 更新签名公钥无效（需要 Ed25519 公钥）");
  }
  {
    peers::ScopedEnv no_installer(updater::kInstallerVariable, nullptr);
    refused(package, "启动安装程序失败: 未设置安装程序命令（QUORVANTA_UPDATE_INSTALLER）");
  }
  {
    peers::ScopedEnv no_program(updater::kInstallerVariable, "qv-no-such-installer");
    refused(package, "启动安装程序失败: No such file or directory");
  }

  // install_update_and_exit sends no event, checks the installer's status and then asks for
  // the end half a second later.
  clear_events();
  {
    peers::ScopedEnv status("QV_INSTALLER_STATUS", "3");
    EXPECT_EQ(fails("install_update_and_exit", object{{"filePath", package.string()}}),
              "安装程序执行失败: 退出状态 3");
  }
  EXPECT_TRUE(exits_.empty());
  EXPECT_EQ(ok("install_update_and_exit", object{{"filePath", package.string()}}), nullptr);
  EXPECT_TRUE(events().empty());
  ASSERT_EQ(exits_.size(), 1u);
  EXPECT_EQ(exits_[0], std::make_pair(0, std::chrono::milliseconds(500)));
}

// The whole road through the headless program: check, download, install, and the end of the
// process half a second after the answer.
TEST_F(UpdaterPeers, HeadlessProgramUpdatesAndEnds) {
  const std::string name = "Quorvanta_1.0.0_amd64.deb";
  const std::string bytes = package_bytes(2 * 1024 * 1024, 'h');
  object asset = publish(name, bytes);
  sign(files_dir() / name);
  const object sig{{"name", name + ".sig"},
                   {"browser_download_url", base() + "/files/" + name + ".sig"},
                   {"content_type", "application/octet-stream"},
                   {"size", 64}};
  list("v1.0.0", {asset, sig});

  peers::TempDir run_home;
  auto env = run_home.home_env();
  const std::uint16_t bridge = peers::free_loopback_port();
  const std::uint16_t front = peers::free_loopback_port();
  const std::uint16_t video = peers::free_loopback_port();
  env["QUORVANTA_BRIDGE_PORT"] = std::to_string(bridge);
  env["QUORVANTA_BRIDGE_TOKEN"] = "updater-test-token-0123456789";
  env["QUORVANTA_PORT_RANGE"] = fmt::format("{}-{}", front, front);
  env["QUORVANTA_VIDEO_PORT_RANGE"] = fmt::format("{}-{}", video, video);
  env[updater::kFeedVariable] = feed_url();
  env[updater::kPublicKeyVariable] = public_key();
  env[updater::kInstallerVariable] = "qv-fake-installer";
  peers::ChildProcess program({QV_BINARY_DIR "/quorvanta", "--headless"}, env,
                              run_home / "output.txt");
  program.wait_for_port(bridge);
  const auto ipc = [&](const std::string& command, const value& args) {
    utils::HttpRequest r;
    r.method = "POST";
    r.url = fmt::format("http://127.0.0.1:{}/ipc/{}", bridge, command);
    r.headers = {{"Authorization", "Bearer updater-test-token-0123456789"},
                 {"Content-Type", "application/json"}};
    r.body = json::write_value(args);
    return utils::build_plain_http_client(30s).send(r);
  };

  auto check = ipc("check_for_app_updates", object{});
  ASSERT_EQ(check.status, 200) << check.body;
  const value info = json::parse_value(check.body);
  EXPECT_EQ(info.at("available"), true);
  auto saved = ipc("download_update",
                   object{{"downloadUrl", info.at("download_url")}, {"version", "v1.0.0"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const fs::path path(std::string(json::parse_value(saved.body).as_string()));
  EXPECT_EQ(path, run_home / "home/.cache/quorvanta/quorvanta_updates" / name);
  EXPECT_EQ(peers::read_file(path), bytes);

  const auto asked = std::chrono::steady_clock::now();
  auto installed = ipc("install_update_and_exit", object{{"filePath", path.string()}});
  EXPECT_EQ(installed.status, 200);
  EXPECT_EQ(installed.body, "null");
  EXPECT_EQ(program.wait_exit(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 500ms);
  EXPECT_EQ(installer_args(), path.string() + "\n");
}

}  // namespace
}  // namespace quorvanta
