#include "shell/interface_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "utils/fd.hpp"
#include "utils/json/writer.hpp"
#include "utils/paths_guard.hpp"

namespace quorvanta::shell {

namespace {

// A JSON string that is also safe inside a script element.
std::string script_string(std::string_view text) {
  std::string quoted;
  json::append_escaped(quoted, text);
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

bool under(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder);
}

std::string_view font_mime(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "ttf") return "font/ttf";
  if (ext == "otf") return "font/otf";
  if (ext == "woff") return "font/woff";
  if (ext == "woff2") return "font/woff2";
  return {};
}

constexpr std::uintmax_t kMaxFontBytes = std::uintmax_t{64} << 20;

}  // namespace

std::optional<FontFile> read_custom_font(const std::filesystem::path& fonts_dir,
                                         std::string_view path) {
  if (!under(path, kCustomFontsPath)) return std::nullopt;
  std::string_view name = path.substr(kCustomFontsPath.size());
  // One name directly in the folder: no separators, no hidden or relative names.
  if (name.front() == '.' ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return std::nullopt;
  auto mime = font_mime(name);
  if (mime.empty()) return std::nullopt;
  const auto file = fonts_dir / std::filesystem::path(std::string(name));
  // Only the folder's own regular files: a symbolic link is not followed (O_NOFOLLOW), a hard
  // link (more than one name) is not served, nor a FIFO or device (opened without waiting,
  // then refused by its type), nor ever the core's secret files.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const utils::Fd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      paths::is_core_secret_inode(st) || static_cast<std::uintmax_t>(st.st_size) > kMaxFontBytes)
    return std::nullopt;
  FontFile font{std::string(), mime};
  font.body.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < font.body.size()) {
    const ssize_t n = ::read(fd, font.body.data() + done, font.body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return font;
}

std::optional<InterfaceFile> find_interface_file(const manifest::AssetTable& table,
                                                 std::string_view path) {
  if (path == "/") path = "/index.html";
  const bool bundle = under(path, "/assets/");
  if (path != "/index.html" && !bundle && !under(path, "/locales/") &&
      !under(path, "/user-docs/") && !under(path, "/fonts/"))
    return std::nullopt;
  auto it = table.find(path);
  if (it == table.end()) return std::nullopt;
  InterfaceFile file{it->first, &it->second, "no-cache"};
  // The bundles' names carry a hash of their content; the start page names the current ones.
  if (bundle) file.cache_control = "public, max-age=31536000, immutable";
  if (path == "/index.html") file.cache_control = "no-store";
  return file;
}

std::string channel_script(std::string_view origin, std::string_view token,
                           std::string_view window) {
  return fmt::format(
      "\"use strict\";\nwindow.quorvantaChannel = Object.freeze({{origin: {}, token: {}, "
      "window: {}}});\n",
      script_string(origin), script_string(token), script_string(window));
}

std::string same_origin_channel_script() {
  return R"js("use strict";
(() => {
  const params = new URLSearchParams(location.search);
  window.quorvantaChannel = Object.freeze({origin: "", token: null,
                                           window: params.get("window") || "main"});
  // The cookie set with the page stands for the token from now on.
  if (params.has("token")) {
    params.delete("token");
    const rest = params.toString();
    history.replaceState(history.state, "",
                         location.pathname + (rest ? "?" + rest : "") + location.hash);
  }
})();
)js";
}

}  // namespace quorvanta::shell
