// The custom font commands: import font files, list them and delete one by name.

#include <fmt/format.h>

#include "commands/families.hpp"
#include "commands/support.hpp"
#include "services/files/custom_fonts.hpp"
#include "utils/json/record.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"

// Serves the fonts kept under the application's data directory: copying files in, listing them and
// deleting one. Handlers go through fonts_dir for the folder before they call the fonts service. A
// FontError becomes a CommandError with the same text at each of those calls.
QLOG_TARGET("Quorvanta::commands::custom_fonts");

namespace fs = std::filesystem;

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
namespace fonts = services::fonts;

// Resolves the folder anew on each call, so the ensure step also runs before a listing or a
// deletion. A missing data directory ends in a CommandError here and not in an empty path for the
// handlers.
fs::path fonts_dir() {
  auto data = paths::data_dir();
  if (!data) throw CommandError("Failed to get app data dir: 无法确定用户主目录");
  try {
    return fonts::ensure_fonts_dir(*data);
  } catch (const fonts::FontError& e) {
    throw CommandError(e.what());
  }
}

std::string import_custom_fonts(CommandContext& c) {
  auto font_paths = path_list_arg(c, "fontPaths");
  QLOG_INFO("开始导入 {} 个字体文件", font_paths.size());
  fs::path dir = fonts_dir();
  models::FontImportResult result;
  try {
    // The callback only logs what happened to a file; the counts in the answer come from the
    // returned result. FontError is left for what import_fonts throws instead of reporting as an
    // event.
    result = fonts::import_fonts(dir, font_paths, [](const fonts::ImportEvent& e) {
      using Kind = fonts::ImportEvent::Kind;
      switch (e.kind) {
        case Kind::Missing:
          QLOG_WARN("字体文件不存在: {}", e.subject);
          break;
        case Kind::Unsupported:
          QLOG_WARN("不支持的字体格式: {}", e.subject);
          break;
        case Kind::CopyFailed:
          QLOG_ERROR("复制字体文件失败 {}: {}", e.subject, e.error);
          break;
        case Kind::Imported:
          QLOG_INFO("成功导入字体: {}", e.subject);
          break;
      }
    });
  } catch (const fonts::FontError& e) {
    throw CommandError(e.what());
  }
  QLOG_INFO("字体导入完成: 成功 {}, 失败 {}", result.success, result.failed);
  return json::write(result);
}

std::string get_custom_fonts(CommandContext&) {
  fs::path dir = fonts_dir();
  try {
    return json::write(fonts::list_fonts(dir));
  } catch (const fonts::FontError& e) {
    throw CommandError(e.what());
  }
}

std::string delete_custom_font(CommandContext& c) {
  auto name = path_arg(c, "fontName");
  fs::path dir = fonts_dir();
  try {
    fonts::delete_font(dir, name);
  } catch (const fonts::FontError& e) {
    throw CommandError(e.what());
  }
  QLOG_INFO("已删除自定义字体: {}", name);
  // Reached only when delete_font returned without throwing, so this JSON literal means success.
  return "true";
}

}  // namespace

std::vector<app::CommandRow> custom_fonts_commands() {
  return {
      {"import_custom_fonts", import_custom_fonts},
      {"get_custom_fonts", get_custom_fonts},
      {"delete_custom_font", delete_custom_font},
  };
}

}  // namespace quorvanta::commands
