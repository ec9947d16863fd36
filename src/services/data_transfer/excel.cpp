// The Excel writer of the export: one worksheet written row by row through libxlsxwriter into
// the export's temporary file.

#include <xlsxwriter.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "services/data_transfer/exporting.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

QLOG_TARGET("Quorvanta::commands::data_export");

namespace quorvanta::services::data_transfer {
namespace {

[[noreturn]] void fail(std::string text) {
  throw TransferError(std::move(text));
}

std::string cell_text(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return {};
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    default:
      return json::write_value(v);
  }
}

struct WorkbookCloser {
  lxw_workbook* workbook;
  ~WorkbookCloser() {
    // Only reached when the export failed: the workbook is dropped, its file removed with the
    // temporary file.
    if (workbook) lxw_workbook_free(workbook);
  }
};

}  // namespace

std::uint64_t write_excel_file(const std::vector<std::string>& columns,
                               const std::vector<models::Row>& rows, const std::string& path) {
  QLOG_DEBUG("开始导出Excel文件: {}", path);
  std::optional<paths::AtomicFileWriter> file;
  try {
    file.emplace(path, 0644);
  } catch (const paths::FileError& e) {
    fail(fmt::format("保存Excel文件失败: {}: {}", e.code().message(), text::quote_path(path)));
  }
  // Rows go to disk as they are written: memory stays flat however many rows there are.
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  const std::string temp = file->temp_path().string();
  WorkbookCloser guard{workbook_new_opt(temp.c_str(), &options)};
  if (!guard.workbook) fail("保存Excel文件失败: 无法创建工作簿");
  lxw_worksheet* sheet = workbook_add_worksheet(guard.workbook, nullptr);
  lxw_format* header = workbook_add_format(guard.workbook);
  format_set_bold(header);
  format_set_font_color(header, 0xFFFFFF);
  format_set_bg_color(header, 0x4472C4);

  lxw_row_t row_no = 0;
  if (!columns.empty()) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const lxw_error e = c >= LXW_COL_MAX
                              ? LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE
                              : worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c),
                                                       columns[c].c_str(), header);
      if (e != LXW_NO_ERROR) fail(fmt::format("写入列标题失败: {}", lxw_strerror(e)));
    }
    row_no = 1;
  }
  std::string text;
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      text = cell_text(row[c]);
      const lxw_error e = c >= LXW_COL_MAX || row_no >= LXW_ROW_MAX
                              ? LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE
                              : worksheet_write_string(sheet, row_no, static_cast<lxw_col_t>(c),
                                                       text.c_str(), nullptr);
      if (e != LXW_NO_ERROR) fail(fmt::format("写入数据失败: {}", lxw_strerror(e)));
    }
    ++row_no;
  }
  lxw_workbook* workbook = guard.workbook;
  guard.workbook = nullptr;
  if (const lxw_error e = workbook_close(workbook); e != LXW_NO_ERROR)
    fail(fmt::format("保存Excel文件失败: {}", lxw_strerror(e)));
  try {
    file->commit();
  } catch (const paths::FileError& e) {
    fail(fmt::format("保存Excel文件失败: {}: {}", e.code().message(), text::quote_path(path)));
  }
  QLOG_INFO("Excel导出完成: {} 行数据导出到 {}", rows.size(), path);
  return rows.size();
}

}  // namespace quorvanta::services::data_transfer
