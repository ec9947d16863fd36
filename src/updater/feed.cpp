/*
 * Reads the release feed, picks a release and finds the asset that suits this machine. feed_client
 * checks the address, feed_get sends one request with a size limit, and its callers turn
 * transport, status and JSON errors into UpdateError. check_for_updates asks for the latest
 * release, falls back to the full list when there is none, compares versions and then chooses an
 * asset. fetch_release_list gives the downloader the same list through the same checks.
 */
#include "updater/feed.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "updater/error.hpp"
#include "updater/fetch.hpp"
#include "updater/settings.hpp"
#include "utils/http_client.hpp"
#include "utils/logger.hpp"

QLOG_TARGET(quorvanta::log_modules::kUpdater);

namespace quorvanta::updater {
namespace {

using utils::http_status_text;

// 16 MiB, that is 16777216 bytes.
constexpr std::size_t kMaxFeedAnswer = std::size_t{16} << 20;

// Logs and throws; being noreturn, it can end a branch of a function that must return a value.
[[noreturn]] void fail(const std::string& text) {
  QLOG_ERROR("{}", text);
  throw UpdateError(text);
}

// One GET of the feed with the feed's headers; the body is kept up to kMaxFeedAnswer.
utils::HttpResponse feed_get(const utils::HttpClient& client, const UpdaterConfig& config,
                             const std::string& url) {
  utils::HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", std::string(kUserAgent)},
                     {"Accept", "application/vnd.github.v3+json"}};
  request.connect_timeout = config.connect_timeout;
  std::string body;
  // Tells a refusal by the size limit from other transport errors, as both arrive as HttpError.
  bool too_large = false;
  request.on_body = [&](std::string_view piece) {
    if (body.size() + piece.size() > kMaxFeedAnswer) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  try {
    utils::HttpResponse response =
        send_checked(client, std::move(request), "更新源被重定向到不安全的地址（只能使用 HTTPS）");
    // The callback collected the body, so it is put into the response here for the JSON readers.
    response.body = std::move(body);
    return response;
  } catch (const RedirectRefused& e) {
    // A refused redirect leaves as UpdateError and so passes the callers' HttpError handlers,
    // which would replace its text.
    fail(e.what());
  } catch (const utils::HttpError& e) {
    if (too_large)
      throw utils::HttpError(utils::HttpError::Kind::Other,
                             fmt::format("发布源的回答超过 {} 字节", kMaxFeedAnswer));
    throw;
  }
}

utils::HttpClient feed_client(const UpdaterConfig& config) {
  if (!is_allowed_address(config.feed_url)) fail("更新源地址无效: 只能使用 HTTPS 地址");
  try {
    return utils::build_plain_http_client(config.check_timeout);
  } catch (const utils::HttpError&) {
    fail("Failed to create HTTP client");
  }
}

// Groups the error kinds by what the user can do about them; a TLS failure leaves the switch for
// the general text.
std::string transport_text(const utils::HttpError& e) {
  switch (e.kind()) {
    case utils::HttpError::Kind::Timeout:
      return "请求超时，请检查网络连接";
    case utils::HttpError::Kind::Connect:
    case utils::HttpError::Kind::Refused:
    case utils::HttpError::Kind::Unreachable:
    case utils::HttpError::Kind::Resolve:
    case utils::HttpError::Kind::Proxy:
      return "无法连接到 GitHub，请检查网络或代理设置";
    case utils::HttpError::Kind::Other:
    case utils::HttpError::Kind::TooLarge:
      return fmt::format("请求错误: {}", e.what());
    case utils::HttpError::Kind::Tls:
      break;
  }
  return fmt::format("网络错误: {}", e.what());
}

std::vector<models::GitHubRelease> list_releases(const utils::HttpClient& client,
                                                 const UpdaterConfig& config) {
  utils::HttpResponse response;
  try {
    response = feed_get(client, config, config.feed_url);
  } catch (const utils::HttpError& e) {
    QLOG_ERROR("获取 releases 列表失败: {}", e.what());
    fail("Failed to fetch all releases");
  }
  // The status is tested before parsing, so an error answer is not reported as bad JSON.
  if (!response.ok()) {
    if (response.status == 403) fail("GitHub API 访问被限制，请稍后再试");
    if (response.status == 404) fail("GitHub 仓库不存在或未发布任何版本");
    fail(fmt::format("GitHub API 请求失败: HTTP {}", utils::http_status_text(response.status)));
  }
  try {
    return json::read<std::vector<models::GitHubRelease>>(response.body);
  } catch (const json::JsonError& e) {
    QLOG_ERROR("解析 releases 列表失败: {}", e.what());
    fail("Failed to parse releases JSON");
  }
}

// The newest release that is neither a draft nor a pre-release, by publication text; of two
// equal ones the later in the list.
models::GitHubRelease newest_stable(std::vector<models::GitHubRelease> releases) {
  if (releases.empty()) {
    QLOG_WARN("仓库尚未发布任何版本");
    // Thrown directly and not through fail(), because an empty repository is logged as a warning,
    // not as an error.
    throw UpdateError("当前仓库尚未发布任何版本");
  }
  const models::GitHubRelease* best = nullptr;
  for (const auto& release : releases) {
    if (release.draft || release.prerelease) continue;
    // The dates are compared as text, which follows time as long as all are written in the same
    // format.
    if (best == nullptr || release.published_at >= best->published_at) best = &release;
  }
  if (best == nullptr) fail("没有找到稳定版本（所有版本均为预发布或草稿）");
  QLOG_INFO("从所有 releases 中找到最新稳定版本: {}", best->tag_name);
  // Copied out, since best points into the parameter, which ends with the call.
  return *best;
}

// Folds just A to Z, whatever the locale; other bytes, such as those of UTF-8 letters, stay as
// they are.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

struct Pattern {
  // Matched against the end of the name in lower case, so it must be written in lower case too.
  std::string_view suffix;
  bool needs_linux_word = false;  // a generic archive is only taken when it says "linux"
};

struct Platform {
  std::string_view arch;
  // In order of preference: choose_asset tries a pattern on all assets before it goes to the next.
  std::vector<Pattern> patterns;
  // Words that name another architecture or system; a name holding one is not for us.
  std::vector<std::string_view> foreign;
};

// Searched anywhere in the lower-case name, so entries must be in lower case.
const std::vector<std::string_view> kForeignSystems = {
    "darwin", "macos", "osx", "windows", "win32", "win64", ".app.", ".dmg", ".exe", ".msi", ".pkg"};

// The architecture must be spelled exactly as in the table; an unknown one gives null. The pointer
// leads into a static table and stays valid.
const Platform* platform(std::string_view arch) {
  static const std::array<Platform, 2> platforms = {{
      {"x86_64",
       {{"_amd64.deb"},
        {"_x86_64.appimage"},
        {"_amd64.appimage"},
        {"_x86_64.tar.gz"},
        {"_amd64.tar.gz"},
        {".appimage"},
        {".tar.gz", true}},
       {"aarch64", "arm64", "armhf", "armv7", "i386", "i686"}},
      {"aarch64",
       {{"_arm64.deb"},
        {"_aarch64.appimage"},
        {"_arm64.appimage"},
        {"_aarch64.tar.gz"},
        {"_arm64.tar.gz"},
        {".appimage"},
        {".tar.gz", true}},
       {"x86_64", "amd64", "x64", "armhf", "armv7", "i386", "i686"}},
  }};
  for (const auto& p : platforms)
    if (p.arch == arch) return &p;
  return nullptr;
}

// Needed for the general suffixes: on x86_64, "app-aarch64.appimage" ends in ".appimage" and is
// kept out just by the word "aarch64".
bool names_foreign(const Platform& p, std::string_view name) {
  const auto holds = [&](std::string_view word) { return name.find(word) != std::string::npos; };
  return std::any_of(p.foreign.begin(), p.foreign.end(), holds) ||
         std::any_of(kForeignSystems.begin(), kForeignSystems.end(), holds);
}

}  // namespace

// Gives one number per piece between dots, so the result is never empty: "v1.10" gives {1, 10} and
// "" gives {0}. A piece that is not all digits counts as 0, so "1..2" gives {1, 0, 2} and "1.2.x"
// gives {1, 2, 0}.
std::vector<std::uint32_t> parse_version_parts(std::string_view version) {
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  std::vector<std::uint32_t> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = version.find('.', start);
    std::string_view piece =
        version.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint32_t value = 0;
    const bool digits = !piece.empty() && std::all_of(piece.begin(), piece.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      // A number beyond 32 bits, such as 4294967296, counts as 0 too.
      if (ec != std::errc() || end != piece.data() + piece.size()) value = 0;
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Compares the first three parts as numbers, with missing ones as 0: "1.10.0" is above "1.9.0",
// "1.2" equals "1.2.0", and a fourth part has no effect.
int compare_versions(std::string_view a, std::string_view b) {
  const auto pa = parse_version_parts(a);
  const auto pb = parse_version_parts(b);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint32_t x = i < pa.size() ? pa[i] : 0;
    const std::uint32_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::optional<std::size_t> choose_asset(const std::vector<models::GitHubAsset>& assets,
                                        std::string_view arch) {
  if (assets.empty()) {
    QLOG_ERROR("No assets found in release");
    return std::nullopt;
  }
  const Platform* p = platform(arch);
  if (p != nullptr) {
    std::vector<std::string> names;
    // Kept in the order of assets, so that one index serves both lists.
    for (const auto& asset : assets) names.push_back(lower(asset.name));
    // Patterns form the outer loop, so preference beats list order: on x86_64, "a_x86_64.AppImage"
    // followed by "a_amd64.deb" gives index 1, as the ".deb" pattern comes first.
    for (const auto& pattern : p->patterns) {
      for (std::size_t i = 0; i < assets.size(); ++i) {
        const std::string& name = names[i];
        if (!name.ends_with(pattern.suffix) || names_foreign(*p, name)) continue;
        // "tool.tar.gz" may be anything, source code included, and is skipped; "tool-linux.tar.gz"
        // is taken.
        if (pattern.needs_linux_word && name.find("linux") == std::string::npos) continue;
        QLOG_INFO("Found matching asset for platform {}: {} -> {}", "linux", pattern.suffix,
                  assets[i].name);
        return i;
      }
    }
  }
  QLOG_WARN("No platform-specific asset found for {} {}", "linux", arch);
  return std::nullopt;
}

models::GitHubRelease fetch_latest_release(const UpdaterConfig& config) {
  const utils::HttpClient client = feed_client(config);
  QLOG_INFO("正在检查更新，请求 GitHub API: {}/latest", config.feed_url);
  utils::HttpResponse response;
  try {
    response = feed_get(client, config, config.feed_url + "/latest");
  } catch (const utils::HttpError& e) {
    const std::string text = transport_text(e);
    QLOG_ERROR("GitHub API 请求失败: {}", text);
    throw UpdateError(text);
  }
  QLOG_DEBUG("GitHub API 响应状态: {}", response.status);
  // A 404 here need not mean that the repository is missing: "/latest" also has no answer when no
  // stable release exists. The full list settles which it is.
  if (response.status == 404) {
    QLOG_INFO("latest release 不存在，尝试获取所有 releases");
    return newest_stable(list_releases(client, config));
  }
  if (response.status == 401) fail("GitHub API 认证失败");
  if (response.status == 403) fail("GitHub API 访问频率超限，请稍后再试");
  if (!response.ok())
    fail(fmt::format("GitHub API 请求失败: HTTP {}", utils::http_status_text(response.status)));
  try {
    auto release = json::read<models::GitHubRelease>(response.body);
    QLOG_INFO("获取到最新版本: {}", release.tag_name);
    return release;
  } catch (const json::JsonError& e) {
    QLOG_ERROR("解析最新版本失败: {}", e.what());
    fail("Failed to parse latest release JSON");
  }
}

std::vector<models::GitHubRelease> fetch_release_list(const UpdaterConfig& config) {
  return list_releases(feed_client(config), config);
}

// Fills the result in stages and returns early, so fields not reached keep their defaults. The
// version, page and date are set for every release found, the notes once it is neither a draft nor
// a pre-release.
models::UpdateInfo check_for_updates(const UpdaterConfig& config, std::string_view current_version,
                                     std::string_view arch) {
  QLOG_INFO("开始检查更新，当前版本: {}", current_version);
  models::GitHubRelease release;
  try {
    release = fetch_latest_release(config);
  } catch (const UpdateError& e) {
    QLOG_ERROR("检查更新失败: {}", e.what());
    throw;
  }
  models::UpdateInfo info;
  info.current_version = std::string(current_version);
  info.latest_version = release.tag_name;
  info.release_url = release.html_url;
  info.published_at = release.published_at;
  if (release.draft || release.prerelease) return info;

  info.release_notes = release.body;
  // Strictly newer: an equal or older release is not offered.
  info.available = compare_versions(release.tag_name, current_version) > 0;
  if (!info.available) return info;
  // A skipped version is just marked; it still counts as available and gets its download address.
  info.is_skipped = is_version_skipped(release.tag_name);
  // With no suitable asset the update still counts as available, and download_url keeps its
  // default.
  if (auto chosen = choose_asset(release.assets, arch))
    info.download_url = release.assets[*chosen].browser_download_url;
  return info;
}

}  // namespace quorvanta::updater
