/*
 * Binds the file, log and font records to their JSON member names, one table for each struct.
 * FontImportResult holds a list of FontImportFailure, so that type needs a binding of its own.
 */
#include "models/file_info.hpp"

namespace {
using quorvanta::json::field;
using namespace quorvanta::models;

// is_file and is_dir are separate flags, so both can be false for something that is neither.
constexpr auto kFileInfoFields =
    std::make_tuple(field("size", &FileInfo::size), field("modified", &FileInfo::modified),
                    field("created", &FileInfo::created), field("is_file", &FileInfo::is_file),
                    field("is_dir", &FileInfo::is_dir));
// The times are text here, as in FileInfo, while size is a number of 64 bits.
constexpr auto kLogFileFields =
    std::make_tuple(field("name", &LogFileInfo::name), field("path", &LogFileInfo::path),
                    field("size", &LogFileInfo::size), field("modified", &LogFileInfo::modified),
                    field("created", &LogFileInfo::created));
constexpr auto kFontFields =
    std::make_tuple(field("name", &CustomFontInfo::name), field("family", &CustomFontInfo::family),
                    field("path", &CustomFontInfo::path), field("format", &CustomFontInfo::format));
constexpr auto kFailureFields = std::make_tuple(field("path", &FontImportFailure::path),
                                                field("reason", &FontImportFailure::reason));
// success and failed are counts, not flags: two fonts copied and one refused give success 2,
// failed 1 and one entry in failures.
constexpr auto kImportFields = std::make_tuple(field("success", &FontImportResult::success),
                                               field("failed", &FontImportResult::failed),
                                               field("failures", &FontImportResult::failures));
}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::models::FileInfo, "FileInfo", kFileInfoFields)
QV_JSON_RECORD_IMPL(quorvanta::models::LogFileInfo, "LogFileInfo", kLogFileFields)
QV_JSON_RECORD_IMPL(quorvanta::models::CustomFontInfo, "CustomFontInfo", kFontFields)
QV_JSON_RECORD_IMPL(quorvanta::models::FontImportFailure, "FontImportFailure", kFailureFields)
QV_JSON_RECORD_IMPL(quorvanta::models::FontImportResult, "FontImportResult", kImportFields)
