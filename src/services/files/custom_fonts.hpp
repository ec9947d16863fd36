#pragma once
// The custom fonts folder: font files the user imported, described by their names.

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/file_info.hpp"

namespace quorvanta::services::fonts {

// A failed font operation; what() is the answer text.
class FontError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `data_dir`/custom_fonts, created when missing; throws FontError
// ("Failed to create fonts directory: {}").
std::filesystem::path ensure_fonts_dir(const std::filesystem::path& data_dir);

// What happened to one path of an import, for the caller's log.
struct ImportEvent {
  enum class Kind { Missing, Unsupported, CopyFailed, Imported };
  Kind kind;
  std::string subject;  // the path, the extension or the file name
  std::string error;    // CopyFailed: the system's description
};

// Copies each font file into `dir`; a file that already is the target (same device and inode)
// counts as imported without a copy. Throws FontError("Invalid file name").
models::FontImportResult import_fonts(const std::filesystem::path& dir,
                                      const std::vector<std::string>& font_paths,
                                      const std::function<void(const ImportEvent&)>& report);

// The font files in `dir`, in listing order; throws FontError.
std::vector<models::CustomFontInfo> list_fonts(const std::filesystem::path& dir);

// Removes the first entry whose stem is `name`; throws FontError ("Font not found: {}", ...).
void delete_font(const std::filesystem::path& dir, const std::string& name);

}  // namespace quorvanta::services::fonts
