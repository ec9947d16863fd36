/*
 * Downloads one update package and puts it under its final name once its size and SHA-256 digest
 * match the release feed. download_update_package checks the address, lets find_package look the
 * asset up in a freshly fetched feed, then gives Transfer an exclusively created ".part" file to
 * fill. Transfer hashes and writes each piece as it arrives and compares the totals at the end;
 * after that come fsync, rename and the signature file. ActiveName keeps two downloads in this
 * process from sharing a file name, and failures reach the caller as UpdateError.
 */
#include "updater/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <set>
#include <system_error>

#include <openssl/evp.h>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "updater/error.hpp"
#include "updater/feed.hpp"
#include "updater/fetch.hpp"
#include "utils/fd.hpp"
#include "utils/http_client.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

QLOG_TARGET(quorvanta::log_modules::kUpdater);

namespace quorvanta::updater {
namespace {

namespace fs = std::filesystem;
using utils::Fd;
using Clock = std::chrono::steady_clock;
using utils::http_status_text;

constexpr auto kReportEvery = std::chrono::milliseconds(500);
// 8 MiB, that is 8388608 bytes, between two early write-outs.
constexpr std::uint64_t kWritebackEvery = std::uint64_t{8} << 20;
constexpr std::size_t kMaxSideFile = 4096;  // a .sha256 or .sig asset
// The whole-transfer limit; stalls are ended much earlier by the low-speed limit.
constexpr auto kDownloadLimit = std::chrono::hours(24);

std::string system_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// What a log line may show of an address: no user information, query or fragment.
std::string loggable(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // Text that does not parse is replaced whole, since its private parts cannot be told from the
  // rest.
  if (!parsed) return "<invalid URL>";
  return fmt::format("{}://{}{}", parsed->scheme(), parsed->encoded_host_and_port(),
                     parsed->encoded_path());
}

class Sha256 {
 public:
  // If the set-up fails, ctx_ is already a complete member, so the throw still frees the context.
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      throw UpdateError("无法初始化 SHA-256 摘要");
  }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // Finalises the context, so call it once and after the last update(). Two digits per byte keep
  // leading zeros (10 becomes "0a"), which makes the 32 bytes exactly 64 characters.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &size);
    std::string out;
    for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  struct Deleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Deleter> ctx_;
};

// 64 hexadecimal digits in lower case, or nothing.
std::optional<std::string> sha256_hex(std::string_view text) {
  // Upper case is folded because run() compares the result as plain text with the lower-case
  // output of Sha256::hex().
  if (text.size() != 64) return std::nullopt;
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// One small file of the release (a checksum or a signature), kept whole.
std::string fetch_side_file(const UpdaterConfig& config, const models::GitHubAsset& asset) {
  if (!is_allowed_address(asset.browser_download_url))
    throw UpdateError(fmt::format("下载地址无效: {} 只能使用 HTTPS 地址", asset.name));
  utils::HttpRequest request;
  request.url = asset.browser_download_url;
  request.headers = {{"User-Agent", std::string(kUserAgent)}};
  request.connect_timeout = config.connect_timeout;
  std::string body;
  // The size is tested before appending, so body never grows past kMaxSideFile: with 4000 bytes
  // held, a piece of 96 fits and one of 97 is refused.
  request.on_body = [&](std::string_view piece) {
    if (body.size() + piece.size() > kMaxSideFile) return false;
    body.append(piece);
    return true;
  };
  utils::HttpResponse response;
  try {
    response =
        send_checked(utils::build_plain_http_client(config.check_timeout), std::move(request),
                     fmt::format("下载 {} 被重定向到不安全的地址（只能使用 HTTPS）", asset.name));
  } catch (const RedirectRefused& e) {
    throw UpdateError(e.what());
  } catch (const utils::HttpError& e) {
    throw UpdateError(fmt::format("下载 {} 失败: {}", asset.name,
                                  body.size() >= kMaxSideFile ? "文件过大" : e.what()));
  }
  // Without this an error page would be taken for a checksum or a signature.
  if (response.status < 200 || response.status > 299)
    throw UpdateError(fmt::format("下载 {} 失败，HTTP状态码: {}", asset.name,
                                  utils::http_status_text(response.status)));
  return body;
}

struct Package {
  models::GitHubAsset asset;
  std::string sha256;                    // lower-case hex
  std::optional<std::string> signature;  // the bytes of "<name>.sig"
};

// The asset of the release `version` the feed lists at `url`, with its digest and signature.
Package find_package(const UpdaterConfig& config, const std::string& url,
                     const std::string& version) {
  // The feed is read again for each download, so the caller's url and version count for nothing
  // unless the feed lists them together.
  const auto releases = fetch_release_list(config);
  const auto release = std::find_if(releases.begin(), releases.end(), [&](const auto& r) {
    // The tag must match exactly: "1.2.0" does not find "v1.2.0". Drafts are passed over,
    // pre-releases are not.
    return r.tag_name == version && !r.draft;
  });
  if (release == releases.end())
    throw UpdateError(fmt::format("发布源中没有版本 {}", text::debug_quote(version)));
  const auto& assets = release->assets;
  const auto named = [&](const std::string& name) {
    return std::find_if(assets.begin(), assets.end(),
                        [&](const auto& a) { return a.name == name; });
  };
  // Compared as whole text, so an address that differs just in its query is a different one.
  const auto asset = std::find_if(assets.begin(), assets.end(),
                                  [&](const auto& a) { return a.browser_download_url == url; });
  if (asset == assets.end())
    throw UpdateError(fmt::format("发布源的版本 {} 中没有该更新包", text::debug_quote(version)));
  // The size is both the limit in on_body() and the count run() demands; zero would let an empty
  // body pass both.
  if (asset->size == 0) throw UpdateError("发布源中更新包的大小为 0");

  // The asset is copied because releases ends with this function.
  Package package{*asset, {}, {}};
  // The feed's own digest comes first. If it is present but malformed the download fails; it does
  // not fall back to the ".sha256" asset.
  if (asset->digest) {
    const std::string_view digest = *asset->digest;
    auto hex = digest.starts_with("sha256:") ? sha256_hex(digest.substr(7)) : std::nullopt;
    if (!hex)
      throw UpdateError(fmt::format("发布源中更新包的摘要无效: {}", text::debug_quote(digest)));
    package.sha256 = *hex;
  } else if (auto sums = named(asset->name + ".sha256"); sums != assets.end()) {
    const std::string text = fetch_side_file(config, *sums);
    // Takes the first word, so both a bare digest and a "digest  file name" line work. Without a
    // separator end is npos and the whole text is used; leading white space gives an empty word,
    // which is refused.
    const std::size_t end = text.find_first_of(" \t\r\n");
    auto hex = sha256_hex(std::string_view(text).substr(0, end));
    if (!hex) throw UpdateError(fmt::format("{} 中没有有效的 SHA-256 摘要", sums->name));
    package.sha256 = *hex;
  } else {
    // No digest means no download: the size alone would not show altered bytes.
    throw UpdateError("发布源未提供更新包的 SHA-256 摘要，拒绝下载");
  }
  // A signature is optional at this point; its absence is logged and the package goes on without
  // one.
  if (auto sig = named(asset->name + ".sig"); sig != assets.end())
    package.signature = fetch_side_file(config, *sig);
  else
    QLOG_WARN("发布源没有更新包的签名文件: {}.sig", asset->name);
  return package;
}

// Names being downloaded in this process: a second download of one name would spoil the first.
class ActiveName {
 public:
  // The key is the file name and not the address, because two addresses ending in the same name
  // would write the same ".part" file. When the name is taken the constructor throws, so the
  // destructor does not run and the first download's entry stays.
  explicit ActiveName(std::string name) : name_(std::move(name)) {
    auto& active = all();
    utils::LockGuard lock(active.mutex);
    if (!active.names.insert(name_).second) throw UpdateError("该更新包正在下载中");
  }
  ~ActiveName() {
    auto& active = all();
    utils::LockGuard lock(active.mutex);
    active.names.erase(name_);
  }
  ActiveName(const ActiveName&) = delete;
  ActiveName& operator=(const ActiveName&) = delete;

 private:
  struct Names {
    utils::Mutex mutex;
    std::set<std::string> names QV_GUARDED_BY(mutex);
  };
  // One set for the whole process, built on first use; the language makes that first use
  // thread-safe.
  static Names& all() {
    static Names names;
    return names;
  }
  std::string name_;
};

// Writes everything, retrying interrupted and short writes; the error number or 0.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After a short write the loop goes on with the rest: if 4 of 10 bytes were taken, 6 remain.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Events just inform the windows, so an exception from the sink is logged and the download goes
// on. An empty sink is allowed and means that no events are sent.
void emit_quietly(const EventSink& emit, std::string_view event,
                  const models::UpdateProgressEvent& payload) {
  if (!emit) return;
  try {
    emit(event, payload);
  } catch (const std::exception& e) {
    QLOG_DEBUG("发送更新事件失败: {}", e.what());
  }
}

std::optional<std::uint64_t> parse_length(const std::optional<std::string>& header) {
  if (!header || header->empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), value);
  // The whole header must be a number: "12ab", "+5" and a value beyond 64 bits all give nothing,
  // the same as a missing header.
  if (ec != std::errc() || end != header->data() + header->size()) return std::nullopt;
  return value;
}

// The transfer of one package into an open ".part" file.
class Transfer {
 public:
  // Keeps references to package and emit and borrows fd without closing it; all three must outlive
  // the transfer.
  Transfer(const Package& package, int fd, const EventSink& emit)
      : package_(package), fd_(fd), emit_(emit) {}

  // Runs once per object, as the counters and the digest are not reset. It returns normally when
  // the complete package is written and matches; any mismatch throws.
  void run(const UpdaterConfig& config, const std::string& url) {
    utils::HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", std::string(kUserAgent)}};
    request.connect_timeout = config.connect_timeout;
    request.low_speed = config.stall;
    request.on_head = [this](const utils::HttpResponse& head) { return on_head(head); };
    request.on_body = [this](std::string_view piece) { return on_body(piece); };

    // Taken before the request, so the reported speed includes the time spent connecting.
    started_ = Clock::now();
    last_report_ = started_;
    utils::HttpResponse response;
    try {
      response = send_checked(utils::build_plain_http_client(kDownloadLimit), std::move(request),
                              "下载被重定向到不安全的地址（只能使用 HTTPS）");
    } catch (const RedirectRefused& e) {
      throw UpdateError(e.what());
    } catch (const utils::HttpError& e) {
      // When a callback refused the transfer, its own reason says more than the client's error, so
      // it goes first.
      if (failure_) throw UpdateError(*failure_);
      throw UpdateError(
          fmt::format("{}: {}", head_seen_ ? "下载数据失败" : "下载请求失败", e.what()));
    }
    // Covers a response whose head never reached the callback, so its status, address and length
    // are still checked.
    if (!head_seen_ && !on_head(response)) throw UpdateError(*failure_);
    // on_body() already refuses surplus bytes, so a difference here means too few: 900 received of
    // 1000, for example.
    if (downloaded_ != package_.asset.size)
      throw UpdateError(fmt::format("更新包不完整: 收到 {} 字节，应为 {} 字节", downloaded_,
                                    package_.asset.size));
    if (sha_.hex() != package_.sha256) throw UpdateError("更新包 SHA-256 校验失败，已丢弃");
  }

  std::uint64_t downloaded() const { return downloaded_; }
  std::uint64_t total() const { return total_; }

 private:
  // Stores the reason for run() and answers false, so that a callback can refuse and explain in
  // one return.
  bool fail(std::string text) {
    failure_ = std::move(text);
    return false;
  }

  bool on_head(const utils::HttpResponse& head) {
    // Set before the checks, so that run() does not check a refused head a second time.
    head_seen_ = true;
    if (head.status < 200 || head.status > 299)
      return fail(fmt::format("下载失败，HTTP状态码: {}", utils::http_status_text(head.status)));
    // The starting address was checked by download_update_package; this one is the address the
    // response reports. An empty one is passed over.
    if (!head.url.empty() && !is_allowed_address(head.url))
      return fail("下载被重定向到不安全的地址（只能使用 HTTPS）");
    const auto length = parse_length(head.header("Content-Length"));
    if (length && *length != package_.asset.size)
      return fail(fmt::format("更新包大小与发布源不符: 服务器声明 {} 字节，发布源为 {} 字节",
                              *length, package_.asset.size));
    // Without a usable length total_ stays 0 and report() shows 0 percent; the size from the feed
    // still limits the body.
    total_ = length.value_or(0);
    QLOG_INFO("文件大小: {} bytes", total_);
    return true;
  }

  bool on_body(std::string_view piece) {
    // Tested before hashing and writing, so surplus bytes never reach the file: with 900 of 1000
    // bytes received, a piece of 200 is refused.
    if (downloaded_ + piece.size() > package_.asset.size)
      return fail(
          fmt::format("更新包大小与发布源不符: 收到的数据超过 {} 字节", package_.asset.size));
    // Each piece is hashed and written while it is still in the cache: on this path large
    // copies cost several times more than the same bytes in small pieces.
    sha_.update(piece);
    if (int error = write_all(fd_, piece); error != 0)
      return fail(fmt::format("写入文件失败: {}", system_error_text(error)));
    downloaded_ += piece.size();
    // Starts the disk writes early, so that the final fsync has little left to wait for.
    if (downloaded_ - synced_ >= kWritebackEvery) {
      ::sync_file_range(fd_, static_cast<off_t>(synced_), static_cast<off_t>(downloaded_ - synced_),
                        SYNC_FILE_RANGE_WRITE);
      // Marks where the next range starts. The call above just starts the writes and its result is
      // not needed, since the fsync in download_update_package is what the package relies on.
      synced_ = downloaded_;
    }
    const auto now = Clock::now();
    if (now - last_report_ >= kReportEvery) {
      report(now);
      last_report_ = now;
    }
    return true;
  }

  // The speed is the average since the start, not the current rate: 3000000 bytes after 1.5
  // seconds give 2000000 per second. With 250 of 1000 bytes the percentage is 25.0.
  void report(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - started_).count();
    models::DownloadProgress progress;
    progress.downloaded = downloaded_;
    progress.total = total_;
    progress.percentage =
        total_ > 0 ? static_cast<double>(downloaded_) / static_cast<double>(total_) * 100.0 : 0.0;
    progress.speed = seconds > 0 ? static_cast<double>(downloaded_) / seconds : 0.0;
    emit_quietly(emit_, kDownloadProgress,
                 {"downloading", progress, fmt::format("下载中... {:.1f}%", progress.percentage),
                  std::nullopt});
  }

  const Package& package_;
  int fd_;
  const EventSink& emit_;
  Sha256 sha_;
  std::uint64_t downloaded_ = 0;
  // Offset up to which the early write-out was started; never above downloaded_.
  std::uint64_t synced_ = 0;
  std::uint64_t total_ = 0;
  bool head_seen_ = false;
  // Why a callback refused the transfer; empty while none has.
  std::optional<std::string> failure_;
  Clock::time_point started_;
  Clock::time_point last_report_;
};

}  // namespace

std::string package_file_name(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  std::string name;
  // The segments come out decoded, so "a%2Fb" arrives as "a/b" and the test below catches it. A
  // path ending in "/" has an empty last segment and is refused as well.
  if (parsed && !parsed->segments().empty()) name = parsed->segments().back();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || !text::is_valid_utf8(name))
    throw UpdateError("下载地址不包含有效的文件名");
  return name;
}

fs::path update_folder() {
  auto dir = paths::update_downloads_dir();
  if (!dir) throw UpdateError("创建下载目录失败: 无法获取缓存目录");
  try {
    paths::ensure_dir(*dir);
  } catch (const std::system_error& e) {
    throw UpdateError(fmt::format("创建下载目录失败: {}", e.what()));
  }
  struct stat st {};
  // lstat() does not follow links, so a link in place of the folder fails the S_ISDIR test even
  // when it leads to a directory.
  if (::lstat(dir->c_str(), &st) != 0)
    throw UpdateError(fmt::format("创建下载目录失败: {}", system_error_text(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw UpdateError(
        fmt::format("创建下载目录失败: {} 不是本用户的目录", text::quote_path(dir->string())));
  // 077 covers the rights of group and others: an existing 0755 folder is narrowed to 0700, a 0700
  // one is left as it is.
  if ((st.st_mode & 077) != 0 && ::chmod(dir->c_str(), 0700) != 0)
    throw UpdateError(fmt::format("创建下载目录失败: {}", system_error_text(errno)));
  return *dir;
}

std::string download_update_package(const UpdaterConfig& config, const std::string& url,
                                    const std::string& version, const EventSink& emit) {
  if (url.empty()) throw UpdateError("下载URL不能为空");
  if (!is_allowed_address(url)) throw UpdateError("下载地址无效: 只能使用 HTTPS 地址");
  // The name is checked before the feed is asked, and the feed before the folder is touched, so a
  // refused request leaves the disk unchanged.
  const std::string name = package_file_name(url);
  const Package package = find_package(config, url, version);
  const fs::path folder = update_folder();
  // Declared before the descriptors, so they are closed before the name is free for another
  // download.
  const ActiveName active(name);
  const fs::path target = folder / name;
  const std::string part = name + ".part";
  const std::string sig = name + ".sig";

  QLOG_INFO("开始下载更新包: {} -> {}", loggable(url), text::quote_path(target.string()));
  emit_quietly(emit, kDownloadStarted,
               {"downloading", std::nullopt, "开始下载更新包...", std::nullopt});

  // The part file, the removals and the rename all go through this descriptor, so they stay in one
  // folder even if its path changes meanwhile.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) throw UpdateError(fmt::format("创建文件失败: {}", system_error_text(errno)));
  // A part file left by an interrupted run would make O_EXCL fail. ENOENT is the usual case.
  if (::unlinkat(dir.get(), part.c_str(), 0) != 0 && errno != ENOENT)
    throw UpdateError(fmt::format("创建文件失败: {}", system_error_text(errno)));
  Fd file(::openat(dir.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600));
  if (file.get() < 0) throw UpdateError(fmt::format("创建文件失败: {}", system_error_text(errno)));

  Transfer transfer(package, file.get(), emit);
  try {
    transfer.run(config, url);
    // The data must be on disk before the rename; otherwise a crash could leave the final name on
    // incomplete content.
    if (::fsync(file.get()) != 0)
      throw UpdateError(fmt::format("写入文件失败: {}", system_error_text(errno)));
    file.reset();
    // An earlier signature goes before the new package takes the name, so the new package never
    // stands beside a signature made for the old one.
    if (::unlinkat(dir.get(), sig.c_str(), 0) != 0 && errno != ENOENT)
      throw UpdateError(fmt::format("保存更新包失败: {}", system_error_text(errno)));
    if (::renameat(dir.get(), part.c_str(), dir.get(), name.c_str()) != 0)
      throw UpdateError(fmt::format("保存更新包失败: {}", system_error_text(errno)));
  } catch (...) {
    // Reached on any failure up to and including the rename: the part file is removed and the
    // exception passes on unchanged.
    file.reset();
    ::unlinkat(dir.get(), part.c_str(), 0);
    throw;
  }
  ::fsync(dir.get());
  if (package.signature) {
    try {
      paths::atomic_write_file(folder / sig, *package.signature, 0600);
    } catch (const paths::FileError& e) {
      throw UpdateError(fmt::format("保存签名文件失败: {}: {}", e.what(), e.code().message()));
    }
  }

  QLOG_INFO("下载完成: {}, 大小: {} bytes", text::quote_path(target.string()),
            transfer.downloaded());
  // The percentage is set to 100 outright, because total() is 0 when the server declared no
  // length.
  models::DownloadProgress done{transfer.downloaded(), transfer.total(), 100.0, 0.0};
  emit_quietly(emit, kDownloadCompleted, {"completed", done, "下载完成", std::nullopt});
  return target.string();
}

}  // namespace quorvanta::updater
