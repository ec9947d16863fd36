#pragma once
// The checks a statement passes before any server sees it: its kind by leading keyword, the
// statement controller of the settings, and the INSERT-to-line-protocol conversion.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "models/settings.hpp"

namespace quorvanta::services::query {

// An INSERT statement that cannot become line protocol; what() is the user's text.
class StatementError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The trimmed text, fully upper-cased (Unicode mapping; a letter may grow, as ß to SS).
std::string upper_statement(std::string_view statement);

// "SELECT", "SELECT_AGGREGATE", "SELECT_GROUP", "INSERT", "DELETE", "UPDATE", "CREATE", "DROP",
// "ALTER", "SHOW", "EXPLAIN", "GRANT", "REVOKE" or "UNKNOWN", from prefix tests on the
// upper-cased text.
std::string classify_statement(std::string_view statement);

// The statements of an InfluxQL text: split at every ";" outside quoted strings, quoted
// identifiers, regular expressions and comments; each comment replaced by one space, each
// statement trimmed, empty ones dropped.
std::vector<std::string> split_statements(std::string_view text);

// Nothing when the text may run; otherwise the refusal message. Without a controller only the
// length, the dangerous fragments and the unsupported function names are checked. With one,
// every statement of the text is held to its DELETE and DROP flags.
std::optional<std::string> validate_statement(
    std::string_view statement, const std::optional<models::ControllerSettings>& controller);

// One "INSERT <line>" statement (the keyword in upper or lower case) to its line; throws
// StatementError.
std::string validate_line_protocol(std::string_view statement);

// Every INSERT statement of the text to one line each, joined by "\n". Statements are split at
// ";" and before a statement-leading INSERT keyword, never inside a double-quoted string.
// Throws StatementError.
std::string convert_insert_to_line_protocol(std::string_view text);

}  // namespace quorvanta::services::query
