#include "shell/interface_files.hpp"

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

}  // namespace

std::optional<InterfaceFile> find_interface_file(const manifest::AssetTable& table,
                                                 std::string_view path) {
  if (path == "/") path = "/index.html";
  const bool bundle = under(path, "/assets/");
  if (path != "/index.html" && !bundle && !under(path, "/locales/") && !under(path, "/user-docs/"))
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
