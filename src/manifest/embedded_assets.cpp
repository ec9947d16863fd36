/*
 * Looks a path up in the asset table and unpacks its Brotli stream into a string sized beforehand
 * from the recorded length.
 */
#include "manifest/embedded_assets.hpp"

#include <stdexcept>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace quorvanta::manifest {

std::optional<std::string> read_asset(const AssetTable& table, std::string_view path) {
  auto it = table.find(path);
  if (it == table.end()) return std::nullopt;
  const EmbeddedAsset& asset = it->second;
  std::string out(asset.size, '\0');
  // Holds the buffer's room going in and the bytes written coming out: a longer stream fails to
  // decode, a shorter one fails the comparison.
  std::size_t produced = out.size();
  auto rc = BrotliDecoderDecompress(asset.compressed.size(),
                                    reinterpret_cast<const std::uint8_t*>(asset.compressed.data()),
                                    &produced, reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || produced != asset.size)
    throw std::runtime_error(fmt::format("内嵌界面文件 {} 已损坏", path));
  return out;
}

}  // namespace quorvanta::manifest
