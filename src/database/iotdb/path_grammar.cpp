/*
 * Splits a path at dots outside backquotes and tests each piece as a plain or a backquoted name.
 * is_iotdb_path checks the pieces split_iotdb_path returns, after first refusing an odd number of
 * backquotes, since the splitter reports no error for a quote left open.
 */
#include "database/iotdb/path_grammar.hpp"

#include <cstddef>

namespace quorvanta::database::iotdb {
namespace {

bool is_plain_node(std::string_view node) {
  for (char c : node) {
    const bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // Bytes from 0x80 up pass, so UTF-8 names need no decoding.
    if (!word && static_cast<unsigned char>(c) < 0x80) return false;
  }
  return !node.empty();
}

bool is_backquoted_node(std::string_view node) {
  if (node.size() < 2 || node.front() != '`' || node.back() != '`') return false;
  node = node.substr(1, node.size() - 2);
  for (std::size_t i = 0; i < node.size(); ++i) {
    if (node[i] != '`') continue;
    if (i + 1 >= node.size() || node[i + 1] != '`') return false;
    ++i;
  }
  return !node.empty();
}

}  // namespace

bool is_iotdb_node(std::string_view node) {
  return is_plain_node(node) || is_backquoted_node(node);
}

bool is_iotdb_path(std::string_view path, bool wildcards) {
  std::size_t quotes = 0;
  for (char c : path) quotes += c == '`';
  if (quotes % 2 != 0) return false;
  for (const std::string& node : split_iotdb_path(path))
    if (!is_iotdb_node(node) && !(wildcards && (node == "*" || node == "**"))) return false;
  return true;
}

std::vector<std::string> split_iotdb_path(std::string_view path) {
  std::vector<std::string> nodes;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    // A doubled backquote flips the state twice, so a dot after it stays inside the name.
    if (i < path.size() && path[i] == '`') quoted = !quoted;
    // The end of the text closes the last node too: "a." gives "a" and an empty node, which
    // is_iotdb_node refuses.
    if (i == path.size() || (path[i] == '.' && !quoted)) {
      nodes.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return nodes;
}

}  // namespace quorvanta::database::iotdb
