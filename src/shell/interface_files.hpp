#pragma once
// The interface's files as both front ends serve them: which addresses exist, how long a browser
// may keep each, and the channel script (/channel.js).

#include <filesystem>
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

// The fonts the person imported, served to the page under this folder by their file names.
inline constexpr std::string_view kCustomFontsPath = "/custom-fonts/";

struct FontFile {
  std::string body;
  std::string_view mime;
};

// The font file that /custom-fonts/<name> (`path`, percent-decoded) names in `fonts_dir`: a
// regular file directly in that folder with a font's extension (ttf, otf, woff, woff2, any
// case), at most 64 MiB, reached without following a link and with no other name (one link),
// never one of the core's secret files. Nothing for any other path, name or file.
std::optional<FontFile> read_custom_font(const std::filesystem::path& fonts_dir,
                                         std::string_view path);

// /channel.js of a page the window shows: the channel's origin, its token and the window's label.
std::string channel_script(std::string_view origin, std::string_view token,
                           std::string_view window);

// /channel.js of a page the channel serves itself: the same origin, the cookie standing for the
// token, the window's label from ?window= of the page's address ("main" without one). It also
// takes the token out of the address bar.
std::string same_origin_channel_script();

}  // namespace quorvanta::shell
