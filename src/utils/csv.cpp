/*
 * Reads CSV text in one forward pass and writes records with quotes where they are needed. next()
 * skips or returns empty lines, calls read_field for each field and then consumes the line end,
 * moving the position and the line count together. The reader keeps only a view, so the caller's
 * text must outlive it. The writer appends every record to one buffer.
 */
#include "utils/csv.hpp"

#include <cstring>

namespace quorvanta::utils {
namespace {

// Counts "\r\n" once, at its "\n", and a lone "\r" on its own: "a\r\nb\rc\n" gives 3.
std::size_t count_newlines(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n')
      ++n;
    else if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))
      ++n;
  }
  return n;
}

}  // namespace

CsvReader::CsvReader(std::string_view text, CsvOptions options) : text_(text), options_(options) {}

// Reads the current character unchecked, so callers must first make sure that pos_ is inside the
// text.
bool CsvReader::at_line_end() const {
  const char c = text_[pos_];
  return c == '\n' || c == '\r';
}

// Consumes at most one line break, and does nothing at the end of the text.
void CsvReader::skip_line_end() {
  if (pos_ >= text_.size()) return;
  if (text_[pos_] == '\r') {
    ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
    ++line_;
  } else if (text_[pos_] == '\n') {
    ++pos_;
    ++line_;
  }
}

// Appends to out, which the caller must have cleared, and leaves pos_ on the delimiter, on the
// line end or at the end of the text.
void CsvReader::read_field(std::string& out) {
  const std::size_t size = text_.size();
  const char delimiter = options_.delimiter;
  if (pos_ < size && text_[pos_] == '"') {
    ++pos_;
    while (true) {
      const void* hit = std::memchr(text_.data() + pos_, '"', size - pos_);
      // Without a closing quote, all the remaining text belongs to this field, delimiters and line
      // breaks included.
      if (hit == nullptr) {
        const std::string_view rest = text_.substr(pos_);
        line_ += count_newlines(rest);
        out.append(rest);
        pos_ = size;
        return;
      }
      const std::size_t quote =
          static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
      const std::string_view chunk = text_.substr(pos_, quote - pos_);
      // Line breaks inside quotes never reach skip_line_end, so they are counted here to keep
      // later line numbers right.
      line_ += count_newlines(chunk);
      out.append(chunk);
      pos_ = quote + 1;
      // A doubled quote stands for one quote and the field stays open. The input "a""b"x gives
      // a"bx: the x after the closing quote is added by the loop below.
      if (pos_ < size && text_[pos_] == '"') {
        out.push_back('"');
        ++pos_;
        continue;
      }
      break;
    }
  }
  // Unquoted text, or what follows a closing quote, up to the delimiter or the line end.
  const std::size_t start = pos_;
  while (pos_ < size) {
    const char c = text_[pos_];
    if (c == delimiter || c == '\n' || c == '\r') break;
    ++pos_;
  }
  out.append(text_.substr(start, pos_ - start));
}

bool CsvReader::next(std::vector<std::string>& fields) {
  const std::size_t size = text_.size();
  if (options_.skip_empty_lines)
    while (pos_ < size && at_line_end()) skip_line_end();
  if (pos_ >= size) return false;
  record_line_ = line_;
  quoted_.clear();
  // Reached only when empty lines are kept, because the loop above has otherwise skipped them.
  if (at_line_end()) {
    skip_line_end();
    fields.clear();
    return true;
  }
  std::size_t n = 0;
  while (true) {
    // Strings from the previous record are cleared and reused; the resize after the loop drops
    // those a shorter record leaves over.
    if (n == fields.size()) fields.emplace_back();
    fields[n].clear();
    quoted_.push_back(pos_ < size && text_[pos_] == '"');
    read_field(fields[n]);
    ++n;
    // A delimiter always opens another field, even at the end of the text: "a," gives "a" and an
    // empty field.
    if (pos_ < size && text_[pos_] == options_.delimiter) {
      ++pos_;
      continue;
    }
    break;
  }
  skip_line_end();
  fields.resize(n);
  return true;
}

std::vector<std::vector<std::string>> read_csv(std::string_view text, CsvOptions options) {
  std::vector<std::vector<std::string>> records;
  CsvReader reader(text, options);
  std::vector<std::string> fields;
  while (reader.next(fields)) records.push_back(fields);
  return records;
}

bool csv_needs_quotes(std::string_view field, char delimiter) {
  for (const char c : field)
    if (c == delimiter || c == '"' || c == '\r' || c == '\n') return true;
  return false;
}

void append_csv_field(std::string& out, std::string_view field, char delimiter) {
  if (!csv_needs_quotes(field, delimiter)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (const char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

bool csv_needs_quotes(std::string_view field, std::string_view delimiter) {
  if (field.find_first_of("\"\r\n") != std::string_view::npos) return true;
  // An empty delimiter is ruled out first, because find would report it at position 0 of every
  // field.
  return !delimiter.empty() && field.find(delimiter) != std::string_view::npos;
}

void append_csv_field(std::string& out, std::string_view field, std::string_view delimiter) {
  if (csv_needs_quotes(field, delimiter))
    append_quoted_csv_field(out, field);
  else
    out.append(field);
}

void append_quoted_csv_field(std::string& out, std::string_view field) {
  out.push_back('"');
  for (const char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

template <typename It>
void CsvWriter::write_fields(It begin, It end) {
  // A record of one empty field would read back as an empty line.
  if (end - begin == 1 && std::string_view(*begin).empty()) {
    out_.append("\"\"");
  } else {
    for (It it = begin; it != end; ++it) {
      if (it != begin) out_.push_back(delimiter_);
      append_csv_field(out_, *it, delimiter_);
    }
  }
  // A record with no fields writes just the line end.
  out_.append(line_end_);
}

void CsvWriter::write_record(std::span<const std::string> fields) {
  write_fields(fields.begin(), fields.end());
}

void CsvWriter::write_record(std::span<const std::string_view> fields) {
  write_fields(fields.begin(), fields.end());
}

void CsvWriter::write_record(std::initializer_list<std::string_view> fields) {
  write_fields(fields.begin(), fields.end());
}

}  // namespace quorvanta::utils
