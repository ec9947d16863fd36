// The Excel writer of the export: one worksheet written row by row through libxlsxwriter into
// the export's temporary file.

#include <xlsxwriter.h>

#include <filesystem>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "services/data_transfer/exporting.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

// Turns each table into text cells of a single sheet: the constructor opens the temporary file and
// a workbook on it, columns() fills the first row, row() appends below it, and finish() closes the
// workbook, commits the file and answers its size in bytes. columns() has to come before the first
// row(), since both write at fixed or advancing positions in a sheet that only moves forward.
// Failures surface as TransferError.
QLOG_TARGET(quorvanta::log_modules::kDataExport);

namespace quorvanta::services::data_transfer {
namespace {

[[noreturn]] void fail(std::string text) {
  throw TransferError(std::move(text));
}

// The text of a cell: a string's own bytes, any other value's JSON text in `scratch`.
const char* cell_text(const boost::json::value& v, std::string& scratch) {
  if (v.is_string()) return v.get_string().c_str();
  scratch.clear();
  if (!v.is_null()) append_json_text(scratch, v);
  return scratch.c_str();
}

class ExcelRows final : public RowFileWriter {
 public:
  explicit ExcelRows(const std::string& path) : path_(path) {
    QLOG_DEBUG("开始导出Excel文件: {}", path);
    check_export_target(path, "保存Excel文件失败");
    try {
      file_.emplace(path, 0644);
    } catch (const paths::FileError& e) {
      fail(fmt::format("保存Excel文件失败: {}: {}", e.code().message(), text::quote_path(path)));
    }
    // Each row goes to disk when the next begins: memory stays flat however many rows come.
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    const std::string temp = file_->temp_path().string();
    workbook_ = workbook_new_opt(temp.c_str(), &options);
    if (!workbook_) fail("保存Excel文件失败: 无法创建工作簿");
    sheet_ = workbook_add_worksheet(workbook_, nullptr);
    header_ = workbook_add_format(workbook_);
    format_set_bold(header_);
    format_set_font_color(header_, 0xFFFFFF);
    format_set_bg_color(header_, 0x4472C4);
  }
  ~ExcelRows() override {
    // Only an abandoned export gets here with a workbook: it is dropped with its temporary file.
    if (workbook_) lxw_workbook_free(workbook_);
  }

  void columns(const std::vector<std::string>& names) override {
    if (names.empty()) return;
    for (std::size_t c = 0; c < names.size(); ++c) {
      // Checked before the cast: lxw_col_t has 16 bits, so column 65536 would wrap round to 0.
      const lxw_error e = c >= LXW_COL_MAX
                              ? LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE
                              : worksheet_write_string(sheet_, 0, static_cast<lxw_col_t>(c),
                                                       names[c].c_str(), header_);
      if (e != LXW_NO_ERROR) fail(fmt::format("写入列标题失败: {}", lxw_strerror(e)));
    }
    // Without names this is not reached and data starts at row 0.
    row_ = 1;
  }

  void row(const boost::json::array& cells) override {
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const lxw_error e = c >= LXW_COL_MAX || row_ >= LXW_ROW_MAX
                              ? LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE
                              : worksheet_write_string(sheet_, row_, static_cast<lxw_col_t>(c),
                                                       cell_text(cells[c], text_), nullptr);
      if (e != LXW_NO_ERROR) fail(fmt::format("写入数据失败: {}", lxw_strerror(e)));
    }
    // row_ is the sheet position and rows_ the data count: after a header and three rows they are
    // 4 and 3.
    ++row_;
    ++rows_;
  }

  std::uint64_t finish() override {
    lxw_workbook* workbook = workbook_;
    // workbook_close frees the workbook even when it fails, so the member is cleared first;
    // otherwise the destructor would free it again.
    workbook_ = nullptr;
    if (const lxw_error e = workbook_close(workbook); e != LXW_NO_ERROR)
      fail(fmt::format("保存Excel文件失败: {}", lxw_strerror(e)));
    try {
      // Must follow the close, which is what assembles the xlsx in the temporary file.
      file_->commit();
    } catch (const paths::FileError& e) {
      fail(fmt::format("保存Excel文件失败: {}: {}", e.code().message(), text::quote_path(path_)));
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    if (ec) fail(fmt::format("获取文件信息失败: {}", ec.message()));
    QLOG_INFO("Excel导出完成: {} 行数据导出到 {}", rows_, path_);
    return size;
  }

 private:
  std::string path_;
  std::optional<paths::AtomicFileWriter> file_;
  lxw_workbook* workbook_ = nullptr;
  lxw_worksheet* sheet_ = nullptr;
  lxw_format* header_ = nullptr;
  lxw_row_t row_ = 0;
  std::uint64_t rows_ = 0;
  std::string text_;
};

}  // namespace

std::unique_ptr<RowFileWriter> open_excel_writer(const std::string& path) {
  return std::make_unique<ExcelRows>(path);
}

}  // namespace quorvanta::services::data_transfer
