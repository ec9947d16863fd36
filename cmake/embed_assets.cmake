# Writes OUTPUT: a C++ source holding every file below ASSET_DIR Brotli-compressed, with the
# table manifest::embedded_interface() that finds them by absolute path.
# Each file is compressed once: its stream, as a C++ string literal, is kept in CACHE_DIR under a
# name made of the SHA-256 of the file's bytes (and of this script and the compressor), and
# OUTPUT includes it from there; a build compresses only the files that changed, and drops the
# streams no file uses any more. The same files give the same OUTPUT and streams, cached or not.
# Run as: cmake -DASSET_DIR=... -DOUTPUT=... -DBROTLI=... -DCACHE_DIR=... -P embed_assets.cmake
cmake_policy(VERSION 3.25)
file(GLOB_RECURSE files RELATIVE ${ASSET_DIR} ${ASSET_DIR}/*)
list(SORT files)
file(MAKE_DIRECTORY ${CACHE_DIR})
execute_process(COMMAND ${BROTLI} --version OUTPUT_VARIABLE brotli_version RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${BROTLI} --version failed")
endif()
file(SHA256 ${CMAKE_CURRENT_LIST_FILE} script_digest)
get_filename_component(cache_name ${CACHE_DIR} NAME)
set(body "")
set(rows "")
set(kept "")
set(index 0)
foreach(rel ${files})
  set(src ${ASSET_DIR}/${rel})
  # The entity tag: the first 16 hex digits of the file's SHA-256.
  file(SHA256 ${src} digest)
  string(SUBSTRING "${digest}" 0 16 etag)
  string(SHA256 key "${digest} ${script_digest} ${brotli_version}")
  set(stream ${CACHE_DIR}/${key}.inc)
  if(NOT EXISTS ${stream})
    set(packed ${CACHE_DIR}/${key}.br)
    execute_process(COMMAND ${BROTLI} -f -q 11 -o ${packed} ${src} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "brotli failed on ${src}")
    endif()
    file(READ ${packed} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
    file(WRITE ${stream}.tmp "\"${bytes}\"\n")
    file(RENAME ${stream}.tmp ${stream})
    file(REMOVE ${packed})
  endif()
  list(APPEND kept ${key}.inc)
  file(SIZE ${src} size)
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
  # The stream's literal ends in the NUL every string literal has, which is not part of it.
  string(APPEND body "const char kFile${index}[] =\n#include \"${cache_name}/${key}.inc\"\n    ;\n")
  string(APPEND rows "    {\"/${rel}\", {kFile${index}, sizeof kFile${index} - 1}, ${size}, \"${mime}\", \"\\\"${etag}\\\"\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(GLOB cached RELATIVE ${CACHE_DIR} ${CACHE_DIR}/*)
foreach(name ${cached})
  if(NOT name IN_LIST kept)
    file(REMOVE ${CACHE_DIR}/${name})
  endif()
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from the interface's files when the program is built.
#include \"manifest/embedded_assets.hpp\"

#include <array>

namespace quorvanta::manifest {
namespace {
${body}
// A table of constants, filled into the map by one loop: compiled in a moment, where a call per
// file took seconds.
struct Row {
  std::string_view path;
  std::string_view compressed;
  std::size_t size;
  std::string_view mime;
  std::string_view etag;
};

constexpr std::array<Row, ${index}> kRows{{
${rows}}};

}  // namespace

AssetTable embedded_interface() {
  AssetTable table;
  for (const Row& row : kRows)
    table.emplace(std::string(row.path), EmbeddedAsset{row.compressed, row.size, row.mime, row.etag});
  return table;
}

}  // namespace quorvanta::manifest
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
