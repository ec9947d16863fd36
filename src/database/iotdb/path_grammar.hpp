#pragma once
// IoTDB's path grammar, as statements built from names taken from a caller must follow it.

#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::database::iotdb {

// One node: a plain name (letters, digits, _ and non-ASCII characters) or a name between
// backquotes with every inner backquote doubled.
bool is_iotdb_node(std::string_view node);
// A path of such nodes split at dots outside backquotes; with `wildcards` a node may also be
// * or **.
bool is_iotdb_path(std::string_view path, bool wildcards);
// The nodes of a path, split at dots outside backquotes; a backquoted node keeps its quotes.
std::vector<std::string> split_iotdb_path(std::string_view path);

}  // namespace quorvanta::database::iotdb
