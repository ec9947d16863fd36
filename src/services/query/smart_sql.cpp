/*
 * Builds one statement text from a request: sql_type is looked up in a fixed table, then a dialect
 * is chosen. The type "influxdb3" gets SQL in a block that returns by itself; the rest get an
 * IoTDB form where the kind has one, otherwise InfluxQL. Names, terms and time bounds go through
 * helpers for each dialect, which tell calls, numbers and now() expressions from text that must be
 * quoted. The result pairs the statement with the table's description, and an unknown sql_type
 * throws. No state is kept between calls.
 */
#include "services/query/smart_sql.hpp"

#include <fmt/format.h>

#include "database/influxdb/v1_driver.hpp"

namespace quorvanta::services {
namespace {

using database::influxdb::is_influxql_duration;
using database::influxdb::quote_identifier;

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of being read past its end.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// render_term writes an accepted name into the statement without quotes, so the test is narrow:
// ASCII letters, digits and _, not empty and not starting with a digit.
bool is_function_name(std::string_view s) {
  if (s.empty() || (s.front() >= '0' && s.front() <= '9')) return false;
  for (char c : s)
    if (!is_word_char(c)) return false;
  return true;
}

// Accepts an optional minus, digits and at most one inner dot. -1.5 loses its sign, counts two
// digits and one dot, and passes; .5, 5. and 1.2.3 fail.
bool is_number(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  std::size_t digits = 0, dots = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9')
      ++digits;
    else if (c == '.' && ++dots == 1)
      continue;
    else
      return false;
  }
  // The digit count is tested first because front() and back() need a non-empty text, and a lone
  // "-" leaves none.
  return digits > 0 && s.front() != '.' && s.back() != '.';
}

// A duration literal such as 1m or 1h30m (INF is not a length of time).
bool is_duration(std::string_view s) {
  return !s.empty() && s.front() >= '0' && s.front() <= '9' && is_influxql_duration(s);
}

// Splits NAME(a, b) into the name and its argument texts; false when the term has another form.
bool split_call(std::string_view term, std::string_view& name,
                std::vector<std::string_view>& args) {
  const std::size_t open = term.find('(');
  // The size test makes sure that "(" and ")" are two separate characters, so the subtraction
  // below cannot wrap.
  if (open == std::string_view::npos || term.size() < open + 2 || term.back() != ')') return false;
  name = term.substr(0, open);
  // For MEAN(x), open is 4 and the size is 7, so the one character between the brackets is taken.
  std::string_view inner = term.substr(open + 1, term.size() - open - 2);
  // A bracket inside the arguments makes the split fail, so a nested call such as MAX(MEAN(x)) is
  // handled by render_term as one name.
  if (!is_function_name(name) || inner.find_first_of("()") != std::string_view::npos) return false;
  args.clear();
  // Runs at least once, so args is not empty on success. "value, 95" gives value and 95. The views
  // point into term, which must outlive them.
  while (true) {
    const std::size_t comma = inner.find(',');
    args.push_back(trim_blanks(inner.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return true;
}

// name_form quotes a name in the caller's dialect, and durations says whether text like 1m counts
// as a literal. With it set, time(1m) keeps its argument as it is; without it, 1m goes to
// name_form like a name.
template <typename Name>
std::string render_term(std::string_view term, Name name_form, bool durations) {
  auto bare = [&](std::string_view s) {
    return s == "*" || is_number(s) || (durations && is_duration(s));
  };
  std::string_view function;
  std::vector<std::string_view> args;
  if (split_call(term, function, args)) {
    std::string out(function);
    out += '(';
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) out += ", ";
      out += bare(args[i]) ? std::string(args[i]) : name_form(args[i]);
    }
    out += ')';
    return out;
  }
  // Outside a call only "*" is kept as it is; a term of plain digits is passed to name_form here.
  if (term == "*") return std::string(term);
  return name_form(term);
}

std::string join(const std::vector<std::string>& items, std::string (*form)(std::string_view)) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += form(items[i]);
  }
  return out;
}

// A node that is_iotdb_node accepts is returned unchanged, so one already in backquotes is not
// quoted twice. Otherwise a`b becomes `a``b`.
std::string iotdb_node(std::string_view node) {
  if (is_iotdb_node(node)) return std::string(node);
  std::string out = "`";
  for (char c : node) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

// The whole bound must be now(), or now() with one sign and one duration, because
// influxql_time_bound copies an accepted bound into the statement unquoted. For "now() - 1h" the 5
// characters of now() are cut, then the sign, and 1h is tested as a duration. Only lower-case
// now() is recognised.
bool is_now_expression(std::string_view bound) {
  if (!starts_with(bound, "now()")) return false;
  std::string_view rest = trim_blanks(bound.substr(5));
  if (rest.empty()) return true;
  if (rest.front() != '-' && rest.front() != '+') return false;
  rest = trim_blanks(rest.substr(1));
  return is_duration(rest);
}

std::string quote_identifier_text(std::string_view name) {
  return quote_identifier(name);
}

// A SQL name: double quotes, a quote inside doubled.
std::string sql_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// A field term as SQL: a name quoted, "*" as it is, FUNC(name) with its name quoted (MEAN is
// AVG in SQL).
std::string sql_term(std::string_view term) {
  term = trim_blanks(term);
  if (term == "*") return "*";
  const auto open = term.find('(');
  // Some text must stand before the bracket, so "(x)" is quoted as a plain name.
  if (open != std::string_view::npos && open > 0 && term.back() == ')') {
    std::string function(trim_blanks(term.substr(0, open)));
    // Upper-casing comes first so that any spelling of mean meets the test below: "mean( value )"
    // becomes AVG("value").
    for (char& c : function) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (function == "MEAN") function = "AVG";
    const std::string_view inner = trim_blanks(term.substr(open + 1, term.size() - open - 2));
    return fmt::format("{}({})", function, inner == "*" ? std::string("*") : sql_identifier(inner));
  }
  return sql_identifier(term);
}

// A SQL text literal: single quotes, a quote inside doubled.
std::string sql_string(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// "now() - 1h" and the like as SQL intervals; any other bound as a time literal.
std::string sql_time_bound(std::string_view bound) {
  if (bound == "now()") return "now()";
  if (is_now_expression(bound)) {
    std::string_view rest = trim_blanks(bound.substr(5));
    const char sign = rest.front();
    rest = trim_blanks(rest.substr(1));
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    static constexpr std::pair<std::string_view, std::string_view> kUnits[] = {
        {"ns", "nanoseconds"},  {"u", "microseconds"}, {"µs", "microseconds"},
        {"ms", "milliseconds"}, {"s", "seconds"},      {"m", "minutes"},
        {"h", "hours"},         {"d", "days"},         {"w", "weeks"}};
    // The text after the digits must equal a unit in full, so ms is not taken for m and the order
    // of the table does not matter.
    for (const auto& [unit, word] : kUnits)
      if (digits > 0 && rest.substr(digits) == unit) {
        const std::string_view count = rest.substr(0, digits);
        // "now() - 1h" has count 1, so hours loses its s: now() - INTERVAL '1 hour'. "now() - 15m"
        // keeps the plural: INTERVAL '15 minutes'.
        return fmt::format("now() {} INTERVAL '{} {}'", sign, count,
                           count == "1" ? word.substr(0, word.size() - 1) : word);
      }
  }
  return "TIMESTAMP " + sql_string(bound);
}

struct Kind {
  std::string_view word;
  std::string_view description;
};

// The words accepted as sql_type, each with the description returned beside the statement.
// generate_smart_sql handles "aggregation" in its final else branches, so a kind added here
// without a branch of its own would produce an aggregation statement.
constexpr Kind kKinds[] = {
    {"select_all", "查询测量中的所有数据"},
    {"select_fields", "查询指定字段的数据"},
    {"count_records", "统计记录总数"},
    {"show_measurements", "显示数据库中的所有测量"},
    {"show_tag_keys", "显示测量中的所有标签键"},
    {"show_tag_values", "显示指定标签的所有值"},
    {"show_field_keys", "显示测量中的所有字段键"},
    {"describe_measurement", "描述测量的结构信息"},
    {"time_series", "查询指定时间范围的时序数据"},
    {"aggregation", "执行聚合查询"},
};

}  // namespace

std::string influxql_term(std::string_view term) {
  return render_term(term, quote_identifier_text, true);
}

std::string influxql_time_bound(std::string_view bound) {
  if (is_now_expression(bound)) return std::string(bound);
  std::string out = "'";
  for (char c : bound) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// Walks the path once and cuts it at dots outside backquotes. root.sg.`a.b` gives root, sg and
// `a.b`, because the third dot is met while quoted is true. A doubled backquote flips the flag
// twice and so leaves it as it was.
std::string iotdb_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  bool quoted = false;
  // The extra step at i == path.size() writes the last node, which has no dot after it.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] == '`') quoted = !quoted;
    if (i == path.size() || (path[i] == '.' && !quoted)) {
      // start is 0 only for the first node, so each later node is preceded by its dot.
      if (start) out += '.';
      std::string_view node = path.substr(start, i - start);
      out += node.empty() ? std::string() : iotdb_node(node);
      start = i + 1;
    }
  }
  return out;
}

std::string iotdb_term(std::string_view term) {
  return render_term(term, iotdb_path, false);
}

SqlGenerationResult generate_smart_sql(const SqlGenerationRequest& r) {
  const Kind* kind = nullptr;
  // kind points into the static table, so the views taken from it below stay valid.
  for (const Kind& k : kKinds)
    if (k.word == r.sql_type) kind = &k;
  if (!kind) throw SmartSqlError("不支持的 SQL 类型");

  // 100 stands in for an absent limit only; a limit of 0 in the request is written as 0.
  const std::uint32_t limit = r.limit.value_or(100);
  const std::string database = r.database.value_or("");
  const std::string measurement = r.measurement.value_or("");
  const std::string_view type = kind->word;

  // An explicit database_type decides alone. Without one, a "root." prefix on either name selects
  // IoTDB for the SELECT kinds, which read from the joined path.
  const bool iotdb_by_path =
      r.database_type ? *r.database_type == "iotdb"
                      : starts_with(database, "root.") || starts_with(measurement, "root.");
  // The key listings put the database first in their path, so without a database_type only the
  // database name is examined. An empty database with measurement root.sg.d1 gives an IoTDB
  // select_all but an InfluxQL show_tag_keys.
  const bool iotdb_by_database =
      r.database_type ? *r.database_type == "iotdb" : starts_with(database, "root.");
  // A measurement that already begins with the database name is not prefixed again: root.sg with
  // d1 gives root.sg.d1, and root.sg with root.sg.d1 gives the same.
  const std::string path = (database.empty() || starts_with(measurement, database))
                               ? measurement
                               : database + "." + measurement;

  // The caller supplies the text for an absent list, since a plain SELECT falls back to "*" and an
  // aggregation to COUNT(*).
  auto fields = [&](std::string (*form)(std::string_view), const char* missing) {
    return r.fields ? join(*r.fields, form) : std::string(missing);
  };
  const std::string m = quote_identifier(measurement);
  const std::string db = quote_identifier(database);

  // A 3.x table speaks SQL: names in double quotes with "" for a quote inside, the schema
  // from information_schema.
  if (r.database_type && *r.database_type == "influxdb3") {
    // The statements of this block name the table alone; the request's database does not enter
    // them.
    const std::string table = sql_identifier(measurement);
    const std::string fields_sql = r.fields ? join(*r.fields, sql_term) : std::string("*");
    std::string sql;
    if (type == "select_all") {
      sql = fmt::format("SELECT * FROM {} LIMIT {}", table, limit);
    } else if (type == "select_fields") {
      sql = fmt::format("SELECT {} FROM {} LIMIT {}", fields_sql, table, limit);
    } else if (type == "count_records") {
      sql = fmt::format("SELECT COUNT(*) FROM {}", table);
    } else if (type == "show_measurements") {
      sql = "SELECT table_name FROM information_schema.tables WHERE table_schema = 'iox'";
    } else if (type == "show_tag_keys" || type == "show_field_keys" ||
               type == "describe_measurement") {
      // Three kinds share one query on the column list and differ in the last condition. Tags are
      // the columns of the dictionary type, fields are the others except time, and
      // describe_measurement adds no condition and lists them all.
      sql = fmt::format(
          "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = "
          "'iox' AND table_name = {}{}",
          sql_string(measurement),
          type == "show_tag_keys" ? " AND data_type = 'Dictionary(Int32, Utf8)'"
          : type == "show_field_keys"
              ? " AND column_name <> 'time' AND data_type <> 'Dictionary(Int32, Utf8)'"
              : "");
    } else if (type == "show_tag_values") {
      const std::string tag = r.tags && !r.tags->empty() ? r.tags->front() : std::string();
      // {0} is used twice so that the sort column is the selected one. Only the first tag of the
      // request is used.
      sql = fmt::format("SELECT DISTINCT {0} FROM {1} ORDER BY {0}", sql_identifier(tag), table);
    } else if (type == "time_series") {
      sql = r.time_range ? fmt::format("SELECT * FROM {} WHERE time >= {} AND time <= {} LIMIT {}",
                                       table, sql_time_bound(r.time_range->start),
                                       sql_time_bound(r.time_range->end), limit)
                         : fmt::format(
                               "SELECT * FROM {} WHERE time >= now() - INTERVAL '1 hour' "
                               "LIMIT {}",
                               table, limit);
    } else {
      // fields_sql already holds "*" for an absent list, so the list itself is tested again to
      // fall back to COUNT(*) instead.
      sql =
          fmt::format("SELECT {} FROM {}", r.fields ? fields_sql : std::string("COUNT(*)"), table);
      if (r.group_by && !r.group_by->empty())
        sql += " GROUP BY " + join(*r.group_by, sql_identifier);
    }
    return {std::move(sql), std::string(kind->description)};
  }

  std::string sql;
  if (type == "select_all") {
    sql = iotdb_by_path ? fmt::format("SELECT * FROM {} LIMIT {}", iotdb_path(path), limit)
                        : fmt::format("SELECT * FROM {} LIMIT {}", m, limit);
  } else if (type == "select_fields") {
    sql = iotdb_by_path
              ? fmt::format("SELECT {} FROM {} LIMIT {}", fields(iotdb_term, "*"), iotdb_path(path),
                            limit)
              : fmt::format("SELECT {} FROM {} LIMIT {}", fields(influxql_term, "*"), m, limit);
  } else if (type == "count_records") {
    sql = iotdb_by_path ? fmt::format("SELECT COUNT(*) FROM {}", iotdb_path(path))
                        : fmt::format("SELECT COUNT(*) FROM {}", m);
  } else if (type == "show_measurements") {
    // This kind, show_tag_values, describe_measurement, time_series and aggregation have no IoTDB
    // form here and come out as InfluxQL whatever the two flags say.
    sql = database.empty() ? "SHOW MEASUREMENTS" : fmt::format("SHOW MEASUREMENTS ON {}", db);
  } else if (type == "show_tag_keys" || type == "show_field_keys") {
    const bool tags = type == "show_tag_keys";
    if (iotdb_by_database) {
      // The wildcards are appended after iotdb_path has run, because inside its argument they
      // would be put in backquotes as names. For root.sg and d1 the results are SHOW DEVICES
      // root.sg.d1 and SHOW TIMESERIES root.sg.d1.*; without a measurement the path ends in .**
      // instead.
      sql = measurement.empty()
                ? fmt::format("{} {}.**", tags ? "SHOW DEVICES" : "SHOW TIMESERIES",
                              iotdb_path(database))
                : fmt::format("{} {}.{}{}", tags ? "SHOW DEVICES" : "SHOW TIMESERIES",
                              iotdb_path(database), iotdb_path(measurement), tags ? "" : ".*");
    } else {
      const char* head = tags ? "SHOW TAG KEYS ON" : "SHOW FIELD KEYS ON";
      sql = measurement.empty() ? fmt::format("{} {}", head, db)
                                : fmt::format("{} {} FROM {}", head, db, m);
    }
  } else if (type == "show_tag_values") {
    sql = fmt::format("SHOW TAG VALUES ON {}", db);
    if (!measurement.empty()) sql += fmt::format(" FROM {}", m);
    if (r.tags && !r.tags->empty())
      sql += fmt::format(" WITH KEY = {}", quote_identifier(r.tags->front()));
  } else if (type == "describe_measurement") {
    sql = fmt::format("SHOW SERIES FROM {} LIMIT 1", m);
  } else if (type == "time_series") {
    // Both ends are inclusive. Each bound is rendered on its own, so a now() start can be paired
    // with a quoted date as the end. Without a range the last hour is read.
    sql = r.time_range
              ? fmt::format("SELECT * FROM {} WHERE time >= {} AND time <= {} LIMIT {}", m,
                            influxql_time_bound(r.time_range->start),
                            influxql_time_bound(r.time_range->end), limit)
              : fmt::format("SELECT * FROM {} WHERE time >= now() - 1h LIMIT {}", m, limit);
  } else {
    sql = fmt::format("SELECT {} FROM {}", fields(influxql_term, "COUNT(*)"), m);
    // Grouping terms go through influxql_term rather than plain quoting, so time(5m) stays a call
    // while host is treated as a name.
    if (r.group_by && !r.group_by->empty()) sql += " GROUP BY " + join(*r.group_by, influxql_term);
  }
  return {std::move(sql), std::string(kind->description)};
}

}  // namespace quorvanta::services

namespace quorvanta::json {
namespace {
using services::SqlGenerationRequest;
using services::SqlGenerationResult;
using services::SqlOrderBy;
using services::SqlTimeRange;

constexpr auto kTimeRangeFields =
    std::make_tuple(field("start", &SqlTimeRange::start), field("end", &SqlTimeRange::end));
constexpr auto kOrderByFields =
    std::make_tuple(field("field", &SqlOrderBy::field), field("direction", &SqlOrderBy::direction));
// The keys match the member names one for one. Members held in std::optional are the ones
// generate_smart_sql can do without; sql_type has no such default.
constexpr auto kRequestFields = std::make_tuple(
    field("sql_type", &SqlGenerationRequest::sql_type),
    field("database", &SqlGenerationRequest::database),
    field("measurement", &SqlGenerationRequest::measurement),
    field("fields", &SqlGenerationRequest::fields), field("tags", &SqlGenerationRequest::tags),
    field("time_range", &SqlGenerationRequest::time_range),
    field("limit", &SqlGenerationRequest::limit),
    field("group_by", &SqlGenerationRequest::group_by),
    field("order_by", &SqlGenerationRequest::order_by),
    field("database_type", &SqlGenerationRequest::database_type));
constexpr auto kResultFields =
    std::make_tuple(field("sql", &SqlGenerationResult::sql),
                    field("description", &SqlGenerationResult::description));
}  // namespace
}  // namespace quorvanta::json

QV_JSON_RECORD_IMPL(quorvanta::services::SqlTimeRange, "TimeRange", kTimeRangeFields)
QV_JSON_RECORD_IMPL(quorvanta::services::SqlOrderBy, "OrderBy", kOrderByFields)
QV_JSON_RECORD_IMPL(quorvanta::services::SqlGenerationRequest, "SqlGenerationRequest",
                    kRequestFields)
QV_JSON_RECORD_IMPL(quorvanta::services::SqlGenerationResult, "SqlGenerationResult", kResultFields)
