#pragma once
// Flux text and the CSV answers of InfluxDB 2.x: the string-literal escaper, cell typing and
// the annotated or plain CSV table reader.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "models/query_result.hpp"

namespace quorvanta::database::influxdb {

// The text as a Flux string literal: between double quotes, with a backslash before every
// backslash, every double quote and every "$" that opens an interpolation ("${"), so that a
// name can neither end the literal early nor be evaluated as Flux code.
std::string flux_string_literal(std::string_view text);

// A decimal floating-point number with nothing around it: an optional sign, digits with an
// optional decimal point and an optional exponent, or inf, infinity and nan in any letter
// case. Values beyond the double range are infinite. Nothing when the text is not one.
std::optional<double> parse_decimal_number(std::string_view text);

// Typing of a cell by its content: the empty text stays text; a signed 64-bit integer; a
// finite number (an infinite or not-a-number value gives 0); true or false in any letter case;
// otherwise the text. The cell is trimmed of white space first.
boost::json::value flux_cell_value(std::string_view cell);

// Typing of a cell by the column's #datatype annotation (long, unsignedLong, double, boolean,
// string, dateTime:..., duration, base64Binary). The empty cell is the empty text; a cell that
// does not fit its type, and an unknown type, fall back to flux_cell_value.
boost::json::value flux_typed_cell_value(std::string_view cell, std::string_view datatype);

// Typing of the plain client's CSV reader: any decimal number becomes a double (infinite or
// not-a-number: the integer 0), exactly "true" or "false" a boolean, anything else text.
boost::json::value csv_cell_value(std::string_view cell);

struct FluxTable {
  std::vector<std::string> columns;
  std::vector<models::Row> rows;
};

// Reads a Flux CSV answer, with or without annotations. Fields follow RFC 4180 quoting and are
// trimmed. The first line that is neither blank nor an annotation ("#...") is the header; the
// answer's tables follow, each block after a blank line starting with its own annotations and
// header, which are not rows. Cells are typed by the block's #datatype annotation when it has
// one, by content otherwise. Rows keep their own length. An answer without a header gives no
// columns and no rows.
FluxTable read_flux_csv(std::string_view text);

// The texts under the column named exactly "_value", in row order; rows without a text there
// are skipped, and without such a column the list is empty.
std::vector<std::string> value_column_texts(const std::vector<std::string>& columns,
                                            const std::vector<models::Row>& rows);

}  // namespace quorvanta::database::influxdb
