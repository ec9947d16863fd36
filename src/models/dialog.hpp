#pragma once
// The records of the file dialogs: filters and parameters the interface sends, the chosen file.

#include <optional>
#include <string>
#include <vector>

#include "utils/json/record.hpp"

namespace quorvanta::models {

struct DialogFileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct SaveFileDialogParams {
  std::optional<std::string> default_path;
  std::optional<std::vector<DialogFileFilter>> filters;
};

// The location the user chose.
struct FileDialogResult {
  std::string path;
  std::string name;
};

// The result for a chosen path: lossy UTF-8 text and its last plain component.
FileDialogResult file_dialog_result(const std::string& chosen);

// Debug forms for log lines.
std::string debug_form(const SaveFileDialogParams& params);
std::string debug_form(const FileDialogResult& result);

}  // namespace quorvanta::models

QV_JSON_RECORD(quorvanta::models::DialogFileFilter);
QV_JSON_RECORD(quorvanta::models::SaveFileDialogParams);
QV_JSON_RECORD(quorvanta::models::FileDialogResult);
