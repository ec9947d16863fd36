# Writes OUTPUT: a C++ source holding every file below ASSET_DIR Brotli-compressed, with the
# table manifest::embedded_interface() that finds them by absolute path.
# Run as: cmake -DASSET_DIR=... -DOUTPUT=... -DBROTLI=... -P embed_assets.cmake
file(GLOB_RECURSE files RELATIVE ${ASSET_DIR} ${ASSET_DIR}/*)
list(SORT files)
set(body "")
set(rows "")
set(index 0)
get_filename_component(work ${OUTPUT} DIRECTORY)
foreach(rel ${files})
  set(src ${ASSET_DIR}/${rel})
  set(packed ${work}/embedded_${index}.br)
  execute_process(COMMAND ${BROTLI} -f -q 11 -o ${packed} ${src} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${src}")
  endif()
  file(SIZE ${src} size)
  file(READ ${packed} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  get_filename_component(ext ${rel} LAST_EXT)
  string(TOLOWER "${ext}" ext)
  set(mime "application/octet-stream")
  if(ext STREQUAL ".html")
    set(mime "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(mime "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(mime "text/css; charset=utf-8")
  elseif(ext STREQUAL ".json")
    set(mime "application/json")
  elseif(ext STREQUAL ".md")
    set(mime "text/markdown; charset=utf-8")
  elseif(ext STREQUAL ".txt")
    set(mime "text/plain; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(mime "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(mime "image/png")
  elseif(ext STREQUAL ".jpg" OR ext STREQUAL ".jpeg")
    set(mime "image/jpeg")
  elseif(ext STREQUAL ".webp")
    set(mime "image/webp")
  elseif(ext STREQUAL ".ico")
    set(mime "image/x-icon")
  elseif(ext STREQUAL ".woff2")
    set(mime "font/woff2")
  elseif(ext STREQUAL ".woff")
    set(mime "font/woff")
  elseif(ext STREQUAL ".ttf")
    set(mime "font/ttf")
  elseif(ext STREQUAL ".wasm")
    set(mime "application/wasm")
  endif()
  # The entity tag: the first 16 hex digits of the file's SHA-256.
  file(SHA256 ${src} digest)
  string(SUBSTRING "${digest}" 0 16 etag)
  string(APPEND body "const char kFile${index}[] = {${bytes}};\n")
  string(APPEND rows "  table.emplace(\"/${rel}\", EmbeddedAsset{std::string_view(kFile${index}, sizeof kFile${index}), ${size}, \"${mime}\", \"\\\"${etag}\\\"\"});\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from the interface's files when the program is built.
#include \"manifest/embedded_assets.hpp\"

namespace quorvanta::manifest {
namespace {
${body}}  // namespace

AssetTable embedded_interface() {
  AssetTable table;
${rows}  return table;
}

}  // namespace quorvanta::manifest
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
