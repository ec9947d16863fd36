/*
 * Turns a chosen path into the record the interface receives and makes one-line debug text of the
 * dialog records. The JSON tables at the end serve the same group of structs.
 */
#include "models/dialog.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace quorvanta::models {

FileDialogResult file_dialog_result(const std::string& chosen) {
  FileDialogResult r;
  r.path = text::to_lossy_utf8(chosen);
  // The path is taken apart from the text as chosen, and only the results are converted to UTF-8.
  std::filesystem::path p(chosen);
  auto name = p.filename().string();
  // A trailing slash leaves filename() empty: "/home/a/" then takes "a" from its parent. The root
  // "/" has no relative part, so its name stays empty.
  if (name.empty() && p.has_relative_path()) name = p.parent_path().filename().string();
  // For a path that ends in ".." the result keeps its path but has an empty name.
  if (name != "." && name != ".." && name.find('/') == std::string::npos)
    r.name = text::to_lossy_utf8(name);
  return r;
}

std::string debug_form(const SaveFileDialogParams& params) {
  std::string filters = "None";
  // An empty list prints as "Some([])", which keeps it apart from "None" for an absent one.
  if (params.filters) {
    filters = "Some([";
    for (std::size_t i = 0; i < params.filters->size(); ++i) {
      const auto& f = (*params.filters)[i];
      if (i) filters += ", ";
      filters += fmt::format("FileFilter {{ name: {}, extensions: {} }}", text::debug_quote(f.name),
                             text::debug_list(f.extensions));
    }
    filters += "])";
  }
  std::string path =
      params.default_path ? "Some(" + text::debug_quote(*params.default_path) + ")" : "None";
  return fmt::format("SaveFileDialogParams {{ default_path: {}, filters: {} }}", path, filters);
}

std::string debug_form(const FileDialogResult& result) {
  return fmt::format("FileDialogResult {{ path: {}, name: {} }}", text::debug_quote(result.path),
                     text::debug_quote(result.name));
}

}  // namespace quorvanta::models

namespace {
using quorvanta::json::field;
using namespace quorvanta::models;
constexpr auto kFilterFields = std::make_tuple(field("name", &DialogFileFilter::name),
                                               field("extensions", &DialogFileFilter::extensions));
constexpr auto kParamsFields =
    std::make_tuple(field("default_path", &SaveFileDialogParams::default_path),
                    field("filters", &SaveFileDialogParams::filters));
constexpr auto kResultFields =
    std::make_tuple(field("path", &FileDialogResult::path), field("name", &FileDialogResult::name));
}  // namespace

// The record name is "FileFilter", as in the debug text, and not the struct's own name.
QV_JSON_RECORD_IMPL(quorvanta::models::DialogFileFilter, "FileFilter", kFilterFields)
QV_JSON_RECORD_IMPL(quorvanta::models::SaveFileDialogParams, "SaveFileDialogParams", kParamsFields)
QV_JSON_RECORD_IMPL(quorvanta::models::FileDialogResult, "FileDialogResult", kResultFields)
