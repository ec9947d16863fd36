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
// number (NaN and the infinities kept as such); true or false in any letter case;
// otherwise the text, untrimmed.
boost::json::value flux_cell_value(std::string_view cell);

// Typing of a cell by the column's #datatype annotation (long, unsignedLong, double, boolean,
// string, dateTime:..., duration, base64Binary). The empty cell is null, except under string
// and base64Binary where it is the empty text; NaN and infinities stay doubles; a cell that does
// not fit its type, and an unknown type, fall back to flux_cell_value.
boost::json::value flux_typed_cell_value(std::string_view cell, std::string_view datatype);

// Typing of the plain client's CSV reader: any decimal number becomes a double (infinite or
// not-a-number kept), exactly "true" or "false" a boolean, anything else text.
boost::json::value csv_cell_value(std::string_view cell);

// How the reader types the cells of a table.
enum class FluxCells {
  Annotated,  // by the table's #datatype annotation, by flux_cell_value where it has none
  Plain,      // by the #datatype annotation, by csv_cell_value where it has none
  Text,       // every cell a text
};

struct FluxTable {
  std::vector<std::string> columns;
  std::vector<models::Row> rows;
  // The message of an error table in the answer: the query failed, whatever rows came first.
  std::optional<std::string> error;
};

// Reads a Flux CSV answer, with or without annotations, as the server writes it: fields follow
// RFC 4180 quoting; every field, header names included, is kept as written. Each table starts
// with its own annotations (#datatype, #group, #default) and header, and ends at a blank line or
// at the next annotation. A #default value stands in for an empty cell. The columns are the
// first table's header followed by every name a later header adds; a row sits under its own
// table's names. While all tables share one header, rows keep their own length; once a later
// header differs, every row has the width of the columns, null where its table has no such
// column, and cells beyond a differing header are dropped. A table whose columns are "error" and
// "reference" is the server's report of a failure: its message becomes error. An answer
// without a header gives no columns and no rows.
FluxTable read_flux_csv(std::string_view text, FluxCells cells = FluxCells::Annotated);

// The texts under the column named exactly "_value", in row order; rows without a text there
// are skipped, and without such a column the list is empty.
std::vector<std::string> value_column_texts(const std::vector<std::string>& columns,
                                            const std::vector<models::Row>& rows);

}  // namespace quorvanta::database::influxdb
