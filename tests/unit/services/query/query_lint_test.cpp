/*
 * Tests the query linter, the formatter and the explain text. lint_query takes a statement and an
 * optional refusal: the refusal alone decides validity in these cases, while the text rules add
 * warnings and suggestions either way. The findings helper flattens each result list into
 * "kind|message" strings, so comparing vectors checks kind, wording and order at once. The
 * constants hold the expected strings, and changing a message or its kind in the linter means
 * changing them too.
 */
#include <gtest/gtest.h>

#include "services/query/query_lint.hpp"
#include "services/query/validation.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::services::query {
namespace {

// A finding as "<kind>|<message>"; every finding sits at line 1, column 1.
template <typename Item, typename Kind>
std::vector<std::string> findings(const std::vector<Item>& items, Kind Item::*kind) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    EXPECT_EQ(i.line, 1u);
    EXPECT_EQ(i.column, 1u);
    // The member pointer picks which kind field to read, so one helper serves errors, warnings and
    // suggestions although their kind fields have different names and types.
    out.push_back(std::string(json::enum_name(i.*kind)) + "|" + i.message);
  }
  return out;
}

const std::string kStar = "Performance|建议避免使用 SELECT *，明确指定需要的字段可以提高查询性能";
const std::string kTimeRange = "Performance|建议添加时间范围限制以提高查询性能和减少资源消耗";
const std::string kLimit = "Optimization|考虑添加 LIMIT 子句来限制返回的结果数量";
const std::string kQuotes = "Alternative|字段名包含特殊字符时使用双引号是正确的做法";
const std::string kGroup = "BestPractice|使用 GROUP BY 时通常需要配合聚合函数使用";
const std::string kTimeValue =
    "Alternative|时间值建议使用 now() 相对时间或 '2023-01-01T00:00:00Z' 格式的绝对时间";
const std::string kWhereTime =
    "Optimization|建议在 WHERE 子句中包含时间字段，这是 InfluxDB 的主要索引";
const std::string kAggregate =
    "Optimization|对于时序数据，考虑使用聚合函数如 mean(), sum(), count() 来减少返回的数据量";
const std::string kInterval =
    "Optimization|GROUP BY time() 的时间间隔应该根据数据密度和查询时间范围来选择";
// The keyword is reported in upper case even where the statement has it in lower case, as with
// "drop x".
std::string danger(const char* word) {
  return std::string("BestPractice|检测到潜在的危险操作: ") + word + "，请确认操作的安全性";
}

struct LintCase {
  const char* text;
  std::vector<std::string> warnings;
  std::vector<std::string> suggestions;
};

TEST(QueryLint, RulesFireInTheirOrder) {
  // Warnings come in rule order, not text order: the last case starts with ALTER, yet its warning
  // comes after DROP, DELETE and TRUNCATE. count(*) does not set off the SELECT * warning. The
  // aggregate suggestion is expected for each SELECT without GROUP BY time(), even one that calls
  // count or max. In the time-value case the double quotes around v do not count as the quote that
  // would silence the rule; the single quotes in the DELETE case do.
  const std::vector<LintCase> cases = {
      {"SELECT * FROM cpu", {kStar, kTimeRange}, {kLimit, kAggregate}},
      {"SELECT mean(value) FROM cpu WHERE time > now() - 1h GROUP BY time(5m) LIMIT 10",
       {},
       {kInterval}},
      // No controller here: the statement passes, the danger warning and the quote rule decide.
      {"DELETE FROM cpu WHERE time < '2020-01-01'", {danger("DELETE")}, {kLimit}},
      // Substrings, no word boundaries; upper case behaves like lower case.
      {"SELECT BACKDROP FROM CPU LIMIT 1", {kTimeRange, danger("DROP")}, {kAggregate}},
      {"select count(*) from cpu limit 5", {kTimeRange}, {kAggregate}},
      // A time bound without now() and without a quote gets the time-value suggestion.
      {"SELECT \"v\" FROM cpu WHERE time > 1600000000s LIMIT 1",
       {},
       {kQuotes, kTimeValue, kAggregate}},
      // WHERE without any time: both the range warning and the index suggestion.
      {"SELECT max(v) FROM cpu WHERE host = 'a' GROUP BY host LIMIT 1",
       {kTimeRange},
       {kWhereTime, kAggregate}},
      {"SELECT v FROM cpu GROUP BY host LIMIT 1", {kTimeRange, kGroup}, {kAggregate}},
      {"ALTER RETENTION POLICY p ON db DURATION 1d; drop x; delete y; truncate z",
       {kTimeRange, danger("DROP"), danger("DELETE"), danger("TRUNCATE"), danger("ALTER")},
       {kLimit}},
  };
  for (const auto& c : cases) {
    // Adds the statement to any failure message, since the assertions in the loop are the same for
    // each case.
    SCOPED_TRACE(c.text);
    // With no refusal passed in, even DELETE and DROP statements stay valid and only earn a
    // warning.
    auto r = lint_query(c.text, std::nullopt);
    EXPECT_TRUE(r.valid);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(findings(r.warnings, &QueryValidationWarning::warning_type), c.warnings);
    EXPECT_EQ(findings(r.suggestions, &QueryValidationSuggestion::suggestion_type), c.suggestions);
  }
}

TEST(QueryLint, RefusalMakesTheResultInvalidAndRulesStillRun) {
  auto refusal = validate_statement("", std::nullopt);
  // Stops the test here if there is no refusal, because *refusal is read below.
  ASSERT_TRUE(refusal);
  auto r = lint_query("", refusal);
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(findings(r.errors, &QueryValidationError::error_type),
            std::vector<std::string>{"SyntaxError|" + *refusal});
  EXPECT_EQ(findings(r.warnings, &QueryValidationWarning::warning_type),
            std::vector<std::string>{kTimeRange});
  EXPECT_EQ(findings(r.suggestions, &QueryValidationSuggestion::suggestion_type),
            std::vector<std::string>{kLimit});
}

TEST(QueryLint, ResultJsonKeysAndKindNames) {
  QueryValidationResult r;
  r.valid = false;
  r.errors.push_back({1, 1, "e", QueryErrorType::ResourceError});
  r.warnings.push_back({2, 3, "w", QueryWarningType::Deprecation});
  r.suggestions.push_back({1, 1, "s", QuerySuggestionType::Completion});
  EXPECT_EQ(
      json::write(r),
      R"({"valid":false,"errors":[{"line":1,"column":1,"message":"e","error_type":"ResourceError"}],)"
      R"("warnings":[{"line":2,"column":3,"message":"w","warning_type":"Deprecation"}],)"
      R"("suggestions":[{"line":1,"column":1,"message":"s","suggestion_type":"Completion"}]})");
}

TEST(QueryFormat, TrimsLinesAndDropsBlankOnes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  SELECT *\n\nFROM cpu  \n  ", "SELECT *\nFROM cpu"},
      {"select * from cpu", "select * from cpu"},
      {"SELECT *\r\nFROM cpu\r\n", "SELECT *\nFROM cpu"},
      // Unicode white space (ideographic and no-break spaces) is trimmed too.
      {"\u3000SELECT\u00a0\n\tFROM  cpu\n", "SELECT\nFROM  cpu"},
      {"", ""},
      {" \n\r\n\t\n", ""},
  };
  // Each line is trimmed at both ends, lines left empty are dropped, and the rest are joined by a
  // single \n with none at the end. \r goes as white space. Spacing inside a line is kept, as the
  // double space in "FROM  cpu" shows, and so is letter case.
  for (const auto& [in, out] : cases) EXPECT_EQ(format_query_text(in), out) << in;
}

TEST(QueryExplain, LengthAndKind) {
  // Builds the whole expected answer; only the length and the kind vary. The three kinds used
  // below mean metadata query, data query and other operation.
  auto text = [](int length, const char* kind) {
    return "查询分析:\n- 查询长度: " + std::to_string(length) + " 字符\n- 查询类型: " + kind +
           "\n- 建议: 使用适当的时间范围和 LIMIT 子句来优化性能";
  };
  EXPECT_EQ(explain_query_text("SHOW DATABASES"), text(14, "元数据查询"));
  EXPECT_EQ(explain_query_text("select * from cpu"), text(17, "数据查询"));
  // The text is not trimmed first: the leading space counts towards the 9 and keeps SELECT from
  // being recognised at the start.
  EXPECT_EQ(explain_query_text(" SELECT 1"), text(9, "其他操作"));
  // The length is in characters, not bytes: these four take 12 bytes in UTF-8.
  EXPECT_EQ(explain_query_text("查询数据"), text(4, "其他操作"));
  EXPECT_EQ(explain_query_text(""), text(0, "其他操作"));
}

}  // namespace
}  // namespace quorvanta::services::query
