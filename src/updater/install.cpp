#include "updater/install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "updater/error.hpp"
#include "updater/signature.hpp"
#include "utils/child_environment.hpp"
#include "utils/fd.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

QLOG_TARGET(quorvanta::log_modules::kUpdater);

namespace quorvanta::updater {
namespace {

namespace fs = std::filesystem;
using utils::Fd;

constexpr std::size_t kMaxSignatureFile = 4096;

std::string system_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

[[noreturn]] void refuse_start(std::string_view reason) {
  throw UpdateError(fmt::format("启动安装程序失败: {}", reason));
}

// Why a type is not installed here; nothing for the types the installer command takes.
std::optional<std::string> refusal(const std::string& type) {
  if (type == "deb" || type == "rpm" || type == "appimage" || type == "tar.gz") return std::nullopt;
  if (type == "pkg") return "PKG 格式仅支持 macOS 平台";
  if (type == "dmg") return "DMG 格式仅支持 macOS 平台";
  if (type == "msi") return "MSI 格式仅支持 Windows 平台";
  if (type == "exe") return "EXE 格式仅支持 Windows 平台";
  return fmt::format("不支持的安装文件类型: {}", type);
}

// The package's real path when it is a regular file directly inside the download folder.
fs::path package_in_download_folder(const std::string& path) {
  auto folder = paths::update_downloads_dir();
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (!folder || ec) refuse_start("只能安装更新下载目录中的更新包");
  const fs::path root = fs::canonical(*folder, ec);
  if (ec || resolved.parent_path() != root || !fs::is_regular_file(resolved, ec))
    refuse_start("只能安装更新下载目录中的更新包");
  return resolved;
}

std::string read_signature(const fs::path& package) {
  const fs::path sig = package.string() + ".sig";
  Fd fd(::open(sig.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    refuse_start("更新包没有签名文件");
  if (static_cast<std::size_t>(st.st_size) > kMaxSignatureFile) refuse_start("更新包签名格式无效");
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) refuse_start("读取签名文件失败");
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The package's bytes verified against the signature beside it.
void verify_package(const fs::path& package, const std::string& public_key) {
  const std::string signature = read_signature(package);
  Fd fd(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
    refuse_start(fmt::format("无法读取更新包: {}", system_error_text(errno)));
  const auto size = static_cast<std::size_t>(st.st_size);
  void* bytes = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (bytes == MAP_FAILED)
    refuse_start(fmt::format("无法读取更新包: {}", system_error_text(errno)));
  bool verified = false;
  try {
    verified = verify_ed25519(std::string_view(static_cast<const char*>(bytes), size), signature,
                              public_key);
  } catch (const UpdateError& e) {
    ::munmap(bytes, size);
    refuse_start(e.what());
  }
  ::munmap(bytes, size);
  if (!verified) refuse_start("更新包签名验证失败");
}

// Starts the installer with the package as its last argument; its process id.
pid_t spawn_installer(const std::vector<std::string>& command, const fs::path& package) {
  std::vector<std::string> args = command;
  args.push_back(package.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Only the standard streams are handed down; the signals start as a fresh process has them.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  utils::ChildEnvironment environment;
  const int error =
      ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environment.envp());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) refuse_start(system_error_text(error));
  return pid;
}

void wait_for_installer(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) throw UpdateError(fmt::format("安装程序执行失败: {}", system_error_text(errno)));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  const std::string how = WIFEXITED(status) ? fmt::format("退出状态 {}", WEXITSTATUS(status))
                                            : fmt::format("被信号 {} 终止", WTERMSIG(status));
  QLOG_ERROR("安装程序执行失败: {}", how);
  throw UpdateError(fmt::format("安装程序执行失败: {}", how));
}

void emit_install(const EventSink& emit, std::string message) {
  if (!emit) return;
  try {
    emit(kInstallStarted, {"installing", std::nullopt, std::move(message), std::nullopt});
  } catch (const std::exception& e) {
    QLOG_DEBUG("发送更新事件失败: {}", e.what());
  }
}

}  // namespace

std::string install_file_type(std::string_view file_name) {
  if (!text::is_valid_utf8(file_name)) return {};
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string type(file_name.substr(dot + 1));
  for (char& c : type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (type == "gz") {
    std::string stem(file_name.substr(0, dot));
    for (char& c : stem)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (stem.ends_with(".tar") && stem.size() > 4) return "tar.gz";
  }
  return type;
}

void install_update_package(const UpdaterConfig& config, const std::string& path, InstallMode mode,
                            const EventSink& emit) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) throw UpdateError("安装文件不存在");
  const std::string type = install_file_type(fs::path(path).filename().string());
  const bool stay = mode == InstallMode::KeepRunning;
  if (stay) {
    QLOG_INFO("开始安装更新: {}, 文件类型: {}", text::quote_path(path), type);
    emit_install(emit, "开始安装更新...");
  } else {
    QLOG_INFO("准备安装更新并退出应用: {}", text::quote_path(path));
  }
  if (auto text = refusal(type)) throw UpdateError(*text);

  const fs::path package = package_in_download_folder(path);
  if (config.public_key.empty())
    refuse_start(fmt::format("未设置更新签名公钥（{}），拒绝安装", kPublicKeyVariable));
  if (config.installer.empty())
    refuse_start(fmt::format("未设置安装程序命令（{}）", kInstallerVariable));
  verify_package(package, config.public_key);

  QLOG_INFO("启动安装程序: {} {}", fmt::join(config.installer, " "),
            text::quote_path(package.string()));
  const pid_t pid = spawn_installer(config.installer, package);
  if (stay) {
    QLOG_INFO("安装程序已启动");
    emit_install(emit, "安装程序已启动");
  }
  wait_for_installer(pid);
  if (stay)
    QLOG_INFO("安装程序已完成");
  else
    QLOG_INFO("安装程序已完成，准备退出应用");
}

}  // namespace quorvanta::updater
