/*
 * Imports, lists and deletes font files in one folder, with the folder itself as the only record
 * of what is there. An import handles its paths one by one: it checks that the source exists, then
 * its extension, whether it already is the target, its file type and its first bytes, and only
 * then copies. A refused path is reported, counted and skipped, so the rest still go in. Listing
 * and deleting split names the same way as importing, so a listed name can be handed to
 * delete_font.
 */
#include "services/files/custom_fonts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "services/files/file_access.hpp"
#include "utils/paths_guard.hpp"
#include "utils/text.hpp"

namespace fs = std::filesystem;

namespace quorvanta::services::fonts {
namespace {

// Extension after the last dot unless that dot starts the name; stem is the rest.
void split_name(const std::string& name, std::string& stem, std::string& ext, bool& has_ext) {
  // "a.b.ttf" gives the stem "a.b" and the extension "ttf"; ".ttf" has no extension and is its own
  // stem; "a." has an extension that is empty.
  auto dot = name.rfind('.');
  has_ext = dot != std::string::npos && dot != 0;
  stem = has_ext ? name.substr(0, dot) : name;
  ext = has_ext ? name.substr(dot + 1) : std::string();
}

bool font_extension(const std::string& ext) {
  std::string e = text::to_lower(ext);
  return e == "ttf" || e == "otf" || e == "woff" || e == "woff2";
}

// The first four bytes of a TrueType (or Apple "true"), OpenType CFF, font collection, WOFF or
// WOFF2 file.
bool font_signature(std::string_view head) {
  // The length is given because the literal starts with a zero byte, at which a view made without
  // it would end, leaving it empty.
  return head == std::string_view("\x00\x01\x00\x00", 4) || head == "true" || head == "OTTO" ||
         head == "ttcf" || head == "wOFF" || head == "wOF2";
}

}  // namespace

fs::path ensure_fonts_dir(const fs::path& data_dir) {
  fs::path dir = data_dir / "custom_fonts";
  if (!files::exists(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      throw FontError(fmt::format("Failed to create fonts directory: {}", files::describe(ec)));
  }
  return dir;
}

models::FontImportResult import_fonts(const fs::path& dir, const std::vector<std::string>& paths,
                                      const std::function<void(const ImportEvent&)>& report) {
  models::FontImportResult result;
  // Keeps the failed count and the list of reasons in step; every refusal goes through here.
  auto refuse = [&](const std::string& path, std::string reason) {
    ++result.failed;
    result.failures.push_back({path, std::move(reason)});
  };
  for (const auto& source_text : paths) {
    fs::path source(source_text);
    struct stat src {};
    // stat follows links, so a link to a font is accepted and a dangling link counts as missing.
    if (::stat(source.c_str(), &src) != 0) {
      report({ImportEvent::Kind::Missing, source_text, {}});
      refuse(source_text, "字体文件不存在");
      continue;
    }
    std::string name = source.filename().string(), stem, ext;
    bool has_ext = false;
    split_name(name, stem, ext, has_ext);
    if (!has_ext || !text::is_valid_utf8(ext) || !font_extension(ext)) {
      report({ImportEvent::Kind::Unsupported, ext, {}});
      refuse(source_text, "不支持的字体格式，可导入 ttf、otf、woff 和 woff2 文件");
      continue;
    }
    // Unlike the refusals, this ends the whole import; fonts copied before it stay in the folder.
    if (name.empty() || !text::is_valid_utf8(name)) throw FontError("Invalid file name");
    fs::path target = dir / name;
    struct stat dst {};
    // Importing a font from the folder itself must be caught before the copy, since copy_file
    // reports an error when source and target are the same file.
    if (::stat(target.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino &&
        S_ISREG(src.st_mode)) {
      report({ImportEvent::Kind::Imported, name, {}});
      ++result.success;
      continue;
    }
    std::error_code ec;
    if (!S_ISREG(src.st_mode)) {
      report({ImportEvent::Kind::CopyFailed, name,
              "the source path is neither a regular file nor a symlink to a regular file"});
      refuse(source_text, "不是普通文件");
      continue;
    }
    try {
      const paths::GuardedFile file = paths::open_guarded(source, UINT64_MAX);
      // The name says font; the first bytes must too, before anything is copied.
      char head[4] = {};
      std::size_t got = 0;
      // pread may return fewer bytes than asked for, so it is repeated until four are in; an
      // interrupted call is tried again. A file of three bytes ends the loop with got at 3 and is
      // refused below.
      while (got < sizeof head) {
        const ssize_t n =
            ::pread(file.fd(), head + got, sizeof head - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got < sizeof head || !font_signature(std::string_view(head, sizeof head))) {
        report({ImportEvent::Kind::CopyFailed, name,
                "the file is not a font (TrueType, OpenType, WOFF or WOFF2)"});
        refuse(source_text, "文件内容不是字体（TrueType、OpenType、WOFF 或 WOFF2）");
        continue;
      }
    } catch (const std::exception& e) {
      report({ImportEvent::Kind::CopyFailed, name, e.what()});
      refuse(source_text, fmt::format("读取字体文件失败: {}", e.what()));
      continue;
    }
    // A font of the same file name already in the folder is replaced.
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      report({ImportEvent::Kind::CopyFailed, name, files::describe(ec)});
      refuse(source_text, fmt::format("复制字体文件失败: {}", files::describe(ec)));
    } else {
      report({ImportEvent::Kind::Imported, name, {}});
      ++result.success;
    }
  }
  return result;
}

std::vector<models::CustomFontInfo> list_fonts(const fs::path& dir) {
  std::vector<models::CustomFontInfo> out;
  // A folder that was never created is an empty list, not an error.
  if (!files::exists(dir)) return out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw FontError(fmt::format("Failed to read fonts directory: {}", files::describe(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // If reading fails partway, the fonts found so far are still returned.
    if (ec) break;
    fs::path p = it->path();
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string stem, ext;
    bool has_ext = false;
    split_name(p.filename().string(), stem, ext, has_ext);
    if (!has_ext || !text::is_valid_utf8(ext) || !font_extension(ext) || !text::is_valid_utf8(stem))
      continue;
    // The stem and the extension are valid UTF-8 by now, but the folder part of the path need not
    // be, hence the lossy conversion.
    out.push_back({stem, stem, text::to_lossy_utf8(p.string()), ext});
  }
  return out;
}

// The name is compared with the entries found and never joined to a path, so a name such as "../x"
// cannot reach outside the folder. With "a.ttf" and "a.otf" both present, one call removes
// whichever the directory yields first.
void delete_font(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw FontError(fmt::format("Failed to read fonts directory: {}", files::describe(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string stem, ext;
    bool has_ext = false;
    split_name(it->path().filename().string(), stem, ext, has_ext);
    if (!text::is_valid_utf8(stem) || stem != name) continue;
    try {
      files::remove_file(it->path());
    } catch (const std::exception& e) {
      throw FontError(fmt::format("Failed to delete font: {}", e.what()));
    }
    return;
  }
  throw FontError(fmt::format("Font not found: {}", name));
}

}  // namespace quorvanta::services::fonts
