// The updates screen in the desktop window, driven through WebKit's WebDriver: the native
// menu's "check for updates" opens it, a package of the project's release feed is downloaded
// with the progress bar following the updater's events over the window's channel, and
// "install and restart" runs a fake installer and ends the window's program.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "base/build_info.hpp"
#include "desktop/desktop_fixture.hpp"
#include "integration/influx_peers.hpp"

namespace quorvanta::desktop_fixture {
namespace {

// Appended to the fake server's base address to form the feed address handed to the program.
constexpr const char* kFeedPath = "/repos/qv/app/releases";

// Single quotes keep spaces and other shell characters literal, so the path itself must not
// contain a single quote.
std::string shell_quote(const fs::path& p) {
  return "'" + p.string() + "'";
}

// The steps build on each other: files are signed and hashed, the fake feed is given its answers,
// and the environment is filled in, all before the window's program starts. ASSERT stops the test
// where later steps need the result; EXPECT lets it go on.
TEST(UpdatesWindow, MenuCheckDownloadWithProgressAndInstallEndsTheProgram) {
  Desktop d;
  const fs::path served = d.home / "served";
  const fs::path bin = d.home / "bin";
  fs::create_directories(served);
  fs::create_directories(bin);
  // The architecture part is arm64 on aarch64 and amd64 otherwise. The same name is used for the
  // served file, the release's assets and the path expected in the cache.
  const std::string name =
      fmt::format("Quorvanta_1.1.0_{}.deb", base::kArch == "aarch64" ? "arm64" : "amd64");

  // A key, a package of 240 KiB signed by it, and the package's digest.
  const fs::path key = d.home / "sign.pem";
  const fs::path pub = d.home / "sign.pub";
  ASSERT_EQ(run("openssl genpkey -algorithm ed25519 -out " + shell_quote(key)).first, 0);
  ASSERT_EQ(run("openssl pkey -in " + shell_quote(key) + " -pubout -out " + shell_quote(pub)).first,
            0);
  std::string bytes(240 * 1024, '\0');
  // The i / 251 term shifts the pattern, which would otherwise repeat every 256 bytes: byte 0 is
  // 0, while byte 256 is 1792 + 1, which leaves 1 in eight bits.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  peers::write_file(served / name, bytes);
  // With -rawin the package's own bytes are signed, not a digest made beforehand, so the package
  // must already be in its final form.
  ASSERT_EQ(run("openssl pkeyutl -sign -inkey " + shell_quote(key) + " -rawin -in " +
                shell_quote(served / name) + " -out " + shell_quote(served / (name + ".sig")))
                .first,
            0);
  // sha256sum prints 64 hex digits and then the file name; only the digits are kept.
  const std::string digest = run("sha256sum " + shell_quote(served / name)).second.substr(0, 64);

  const std::uint16_t feed_port = peers::free_loopback_port();
  peers::ChildProcess feed(
      {peers::python(), QV_SOURCE_DIR "/tests/peers/updates/fake_release_server.py", "--port",
       std::to_string(feed_port), "--files", served.string()},
      {}, d.home / "feed.log");
  feed.wait_for_port(feed_port);
  const std::string base = fmt::format("http://127.0.0.1:{}", feed_port);
  // Size and digest come from the package actually served, so the metadata agrees with the
  // download. The signature's size is 64 because that is the length of every Ed25519 signature.
  const boost::json::object release{
      {"tag_name", "v1.1.0"},
      {"name", "Quorvanta v1.1.0"},
      {"body", "## v1.1.0\n\nFrom the window."},
      {"html_url", "https://example.test/releases/v1.1.0"},
      {"published_at", "2026-05-01T08:00:00Z"},
      {"prerelease", false},
      {"draft", false},
      {"assets", boost::json::array{
                     boost::json::object{{"name", name},
                                         {"browser_download_url", base + "/drip/" + name},
                                         {"content_type", "application/octet-stream"},
                                         {"size", bytes.size()},
                                         {"digest", "sha256:" + digest}},
                     boost::json::object{{"name", name + ".sig"},
                                         {"browser_download_url", base + "/files/" + name + ".sig"},
                                         {"content_type", "application/octet-stream"},
                                         {"size", 64}}}}};
  // The same release answers both as the latest one and as the only entry of the list.
  ASSERT_EQ(send("POST", base + "/__control",
                 json::write_value(boost::json::object{
                     {"latest", boost::json::object{{"status", 200}, {"body", release}}},
                     {"releases", boost::json::object{{"status", 200},
                                                      {"body", boost::json::array{release}}}}}))
                .status,
            200);

  // The installer records its arguments; nothing is installed.
  const fs::path record = d.home / "installer.args";
  // Each argument goes on a line of its own, so the record also shows how many were passed.
  peers::write_file(bin / "qv-fake-installer",
                    "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$QV_INSTALLER_RECORD\"\n");
  fs::permissions(bin / "qv-fake-installer", fs::perms::owner_all);
  // The fake installer's folder comes first, and the inherited PATH stays behind it for other
  // commands. These entries must be set before d.environment() is read for the driver.
  d.extra_env["PATH"] = bin.string() + ":" + std::getenv("PATH");
  d.extra_env["QV_INSTALLER_RECORD"] = record.string();
  d.extra_env["QUORVANTA_UPDATE_FEED"] = base + kFeedPath;
  // The variable carries the key's PEM text, not the path of its file.
  d.extra_env["QUORVANTA_UPDATE_PUBLIC_KEY"] = peers::read_file(pub);
  d.extra_env["QUORVANTA_UPDATE_INSTALLER"] = "qv-fake-installer";
  // Blanked so that proxy settings from the surrounding environment do not come between the
  // program and the loopback feed.
  for (const char* proxy :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    d.extra_env[proxy] = "";

  WebDriver driver(d, d.environment());
  ASSERT_TRUE(driver.page_loaded());
  ASSERT_FALSE(driver.wait_find("button", "新建连接").empty());
  ASSERT_TRUE(driver.takes_menu_actions());

  // The native menu's item: the updates screen, with the release found.
  ASSERT_TRUE(d.click_menu("check_updates"));
  const std::string download = driver.wait_find("button", "下载");
  ASSERT_FALSE(download.empty()) << driver.script(
      "arguments[0](document.body.innerText.slice(0, 1500));");
  const auto page_text = [&] {
    return std::string(
        driver.script("arguments[0](document.body.innerText.slice(0, 3000));").as_string());
  };
  EXPECT_NE(page_text().find("新版本 v1.1.0 可用"), std::string::npos) << page_text();

  // Every share the bar takes, as the page draws it.
  driver.script(
      "const done = arguments[arguments.length - 1];"
      "window.qvProgress = [];"
      "new MutationObserver(() => {"
      "  const v = document.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow');"
      "  if (v != null && window.qvProgress.at(-1) !== v) window.qvProgress.push(v);"
      "}).observe(document.body, {subtree: true, childList: true, attributes: true,"
      " attributeFilter: ['aria-valuenow']});"
      "done(true);");
  // Clicked only once the observer is in place, so that early progress values are recorded too.
  ASSERT_TRUE(driver.click(download));
  const std::string install = driver.wait_find("button", "安装并重启", {}, 40s);
  ASSERT_FALSE(install.empty()) << page_text();
  auto seen = driver.script("arguments[0](window.qvProgress.join(' '));");
  std::vector<double> shares;
  // A text such as "0 50 100" gives three shares. The last number is read up to the end of the
  // text, which ends the loop; an empty text fails its first read and adds nothing.
  for (std::istringstream in(std::string(seen.as_string())); !in.eof();) {
    double v = -1;
    if (in >> v) shares.push_back(v);
  }
  ASSERT_GE(shares.size(), 3u) << seen;
  EXPECT_EQ(shares.back(), 100) << seen;
  // A value strictly between the ends shows that the bar moved during the download: "0 100" would
  // fail here, "0 50 100" passes.
  EXPECT_TRUE(std::any_of(shares.begin(), shares.end(), [](double v) { return v > 0 && v < 100; }))
      << seen;
  driver.settle();
  EXPECT_TRUE(d.keep_window("window-zh-CN-updates"));

  // Install and restart: the installer runs on the package, then the program ends.
  ASSERT_TRUE(driver.click(install));
  const fs::path package = d.home / "home/.cache/quorvanta/quorvanta_updates" / name;
  // Comparing the whole record proves that the installer got exactly one argument, the path of the
  // downloaded package.
  EXPECT_TRUE(wait_for([&] { return peers::read_file(record) == package.string() + "\n"; }, 30s))
      << peers::read_file(record);
  // The program counts as ended when a call yields status 0 or throws. Any real HTTP status, even
  // an error, means that it still answers, and the wait goes on for up to 15 seconds.
  EXPECT_TRUE(wait_for(
      [&] {
        try {
          return d.call("get_platform_info").status == 0;
        } catch (const std::exception&) {
          return true;
        }
      },
      15s));
}

}  // namespace
}  // namespace quorvanta::desktop_fixture
