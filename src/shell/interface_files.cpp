#include "shell/interface_files.hpp"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "utils/json/writer.hpp"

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
  std::error_code ec;
  const auto file = fonts_dir / std::filesystem::path(std::string(name));
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxFontBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  FontFile font{std::string(std::istreambuf_iterator<char>(in), {}), mime};
  if (in.bad()) return std::nullopt;
  return font;
}

std::optional<InterfaceFile> find_interface_file(const manifest::AssetTable& table,
                                                 std::string_view path) {
  if (path == "/") path = "/index.html";
  const bool bundle = under(path, "/assets/");
  if (path != "/index.html" && !bundle && !under(path, "/locales/") && !under(path, "/user-docs/") &&
      !under(path, "/fonts/"))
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
