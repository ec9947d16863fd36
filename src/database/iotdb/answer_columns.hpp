#pragma once
// Columns of an IoTDB answer found by meaning: servers of different versions name the same
// column "Storage Group", "storage_group" or "Database", so names are compared folded.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::database::iotdb {

// A column name without case, blanks and underscores: "Storage Group", "storage_group" and
// "StorageGroup" are all "storagegroup".
std::string folded_column_name(std::string_view name);

// The first column whose folded name is one of `keys` (given folded).
std::optional<std::size_t> find_answer_column(const std::vector<std::string>& columns,
                                              std::initializer_list<std::string_view> keys);

}  // namespace quorvanta::database::iotdb
