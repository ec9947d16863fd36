#pragma once
// The one CSV reader and writer: RFC 4180 quoting with double quotes, records as lists of texts.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::utils {

struct CsvOptions {
  char delimiter = ',';
  // When false, an empty line is returned as a record with no fields.
  bool skip_empty_lines = true;
};

// Reads records one at a time from text held by the caller. Records end at "\n", "\r\n" or
// "\r" outside quotes. A quoted field may hold delimiters, line breaks and doubled quotes; a
// quote inside an unquoted field, text after a closing quote and an unclosed quote are read
// leniently as literal text, so reading never fails.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text, CsvOptions options = {});

  // The next record, reusing the strings already in fields; false at the end of the text.
  bool next(std::vector<std::string>& fields);
  // The 1-based line on which the last record began.
  std::size_t line() const { return record_line_; }
  // Whether each field of the last record began with a double quote.
  const std::vector<bool>& quoted() const { return quoted_; }

 private:
  bool at_line_end() const;
  void skip_line_end();
  void read_field(std::string& out);

  std::string_view text_;
  CsvOptions options_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t record_line_ = 0;
  std::vector<bool> quoted_;
};

// Every record of the text, the header first.
std::vector<std::vector<std::string>> read_csv(std::string_view text, CsvOptions options = {});

// True when the field must be quoted: it holds the delimiter, a double quote, "\r" or "\n".
bool csv_needs_quotes(std::string_view field, char delimiter = ',');
// Appends the field, between double quotes with inner quotes doubled when it needs them.
void append_csv_field(std::string& out, std::string_view field, char delimiter = ',');
// The same for a delimiter of any length; an empty delimiter matches nothing.
bool csv_needs_quotes(std::string_view field, std::string_view delimiter);
void append_csv_field(std::string& out, std::string_view field, std::string_view delimiter);
// Appends the field between double quotes with inner quotes doubled, whatever it holds.
void append_quoted_csv_field(std::string& out, std::string_view field);

// Builds CSV text record by record; a header is written like any other record.
class CsvWriter {
 public:
  explicit CsvWriter(char delimiter = ',', std::string_view line_end = "\n")
      : delimiter_(delimiter), line_end_(line_end) {}

  void write_record(std::span<const std::string> fields);
  void write_record(std::span<const std::string_view> fields);
  void write_record(std::initializer_list<std::string_view> fields);

  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }
  std::string& buffer() { return out_; }

 private:
  template <typename It>
  void write_fields(It begin, It end);

  char delimiter_;
  std::string line_end_;
  std::string out_;
};

}  // namespace quorvanta::utils
