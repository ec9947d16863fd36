/*
 * Finds a column of a server's answer by its folded name, so spellings that differ in case, blanks
 * or underscores meet in one lookup.
 */
#include "database/iotdb/answer_columns.hpp"

#include "utils/text.hpp"

namespace quorvanta::database::iotdb {

std::string folded_column_name(std::string_view name) {
  std::string out;
  for (const char c : text::to_lower(name))
    if (c != ' ' && c != '_') out.push_back(c);
  return out;
}

std::optional<std::size_t> find_answer_column(const std::vector<std::string>& columns,
                                              std::initializer_list<std::string_view> keys) {
  // Column order decides, not key order: for columns "Database", "Storage Group" and both keys,
  // index 0 is returned.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string name = folded_column_name(columns[i]);
    for (const std::string_view key : keys)
      if (name == key) return i;
  }
  return std::nullopt;
}

}  // namespace quorvanta::database::iotdb
