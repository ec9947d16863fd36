#pragma once
// The interface's files as both front ends serve them: which addresses exist, how long a browser
// may keep each, and the channel script (/channel.js).

#include <optional>
#include <string>
#include <string_view>

#include "manifest/embedded_assets.hpp"

namespace quorvanta::shell {

struct InterfaceFile {
  std::string path;  // the table's path: "/" is "/index.html"
  const manifest::EmbeddedAsset* asset = nullptr;
  std::string_view cache_control;
};

// The file a GET of `path` (without its query) serves: the start page, the built bundles under
// /assets/, the catalogues under /locales/ and the documentation under /user-docs/. Nothing for
// any other address.
std::optional<InterfaceFile> find_interface_file(const manifest::AssetTable& table,
                                                 std::string_view path);

inline constexpr std::string_view kChannelScriptPath = "/channel.js";

// /channel.js of a page the window shows: the channel's origin, its token and the window's label.
std::string channel_script(std::string_view origin, std::string_view token,
                           std::string_view window);

// /channel.js of a page the channel serves itself: the same origin, the cookie standing for the
// token, the window's label from ?window= of the page's address ("main" without one). It also
// takes the token out of the address bar.
std::string same_origin_channel_script();

}  // namespace quorvanta::shell
