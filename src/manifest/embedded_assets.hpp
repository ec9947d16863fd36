#pragma once
// The embedded interface: files compiled into the program, Brotli-compressed, looked up by
// their absolute path ("/index.html").

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanta::manifest {

struct EmbeddedAsset {
  std::string_view compressed;  // Brotli stream
  std::size_t size = 0;         // bytes once decompressed
  std::string_view mime;        // Content-Type
  std::string_view etag;        // quoted entity tag of the decompressed bytes
};

using AssetTable = std::map<std::string, EmbeddedAsset, std::less<>>;

// The table generated from the interface's files when the program is built.
AssetTable embedded_interface();

// The file's bytes; nothing when the table has no such path. Throws std::runtime_error when
// the stored stream is damaged.
std::optional<std::string> read_asset(const AssetTable& table, std::string_view path);

}  // namespace quorvanta::manifest
