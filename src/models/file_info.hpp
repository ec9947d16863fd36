#pragma once
// What the file, log and font commands tell the interface about files on disk.

#include <cstdint>
#include <string>
#include <vector>

#include "utils/json/record.hpp"

namespace quorvanta::models {

// One path's type, size and times (RFC 3339 with +00:00).
struct FileInfo {
  std::uint64_t size = 0;
  std::string modified;
  std::string created;
  bool is_file = false;
  bool is_dir = false;
};

// One file of the logs folder.
struct LogFileInfo {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::string modified;
  std::string created;
};

// One font file of the custom fonts folder.
struct CustomFontInfo {
  std::string name;
  std::string family;
  std::string path;
  std::string format;
};

// A font file that was not imported, and why (the program's words, a system's description
// after them).
struct FontImportFailure {
  std::string path;
  std::string reason;
};

// How many of the given font files were copied, and why each of the others was not.
struct FontImportResult {
  std::uint32_t success = 0;
  std::uint32_t failed = 0;
  std::vector<FontImportFailure> failures;
};

}  // namespace quorvanta::models

QV_JSON_RECORD(quorvanta::models::FileInfo);
QV_JSON_RECORD(quorvanta::models::LogFileInfo);
QV_JSON_RECORD(quorvanta::models::CustomFontInfo);
QV_JSON_RECORD(quorvanta::models::FontImportFailure);
QV_JSON_RECORD(quorvanta::models::FontImportResult);
