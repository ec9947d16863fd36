/*
 * Checks the text rules applied to statements before they are run: classifying by leading keyword,
 * refusing by permission flags and content rules, splitting into single statements, and turning
 * INSERT statements into line protocol. The common theme is that quoted text, regular expressions
 * and comments must not be read as statements, while real second statements must be found however
 * they are spaced. Refusals from validate_statement come back as an optional message, whereas the
 * line protocol functions throw StatementError. Messages are compared in full, so a change of
 * wording must be made here too.
 */
#include <gtest/gtest.h>

#include <string>

#include "services/query/validation.hpp"

namespace quorvanta::services::query {
namespace {

using models::ControllerSettings;

// Keywords are matched as prefixes after trimming and without regard to case, so "SELECTED" is a
// SELECT and "DROPX" a DROP, while the shortened "DRO" matches nothing. Within a SELECT an
// aggregate call is looked for before GROUP BY: "select count(v) from cpu group by host" has both
// and comes out as SELECT_AGGREGATE.
TEST(ClassifyStatement, LeadingKeywordTable) {
  const struct {
    const char* text;
    const char* kind;
  } cases[] = {
      {"  select mean(v) from cpu  ", "SELECT_AGGREGATE"},
      {"SELECT * FROM cpu GROUP BY host", "SELECT_GROUP"},
      {"select count(v) from cpu group by host", "SELECT_AGGREGATE"},
      {"SELECT * FROM cpu", "SELECT"},
      {"SELECTED", "SELECT"},
      {"select avg(v) from cpu", "SELECT_AGGREGATE"},
      {"insert cpu v=1", "INSERT"},
      {"DELETE FROM cpu", "DELETE"},
      {"update x", "UPDATE"},
      {"CREATE DATABASE d", "CREATE"},
      {"DROPX", "DROP"},
      {"alter retention policy", "ALTER"},
      {"SHOW", "SHOW"},
      {"shows", "SHOW"},
      {"EXPLAIN SELECT 1", "EXPLAIN"},
      {"EXPLAI", "UNKNOWN"},
      {"GRANT ALL TO u", "GRANT"},
      {"GRAN", "UNKNOWN"},
      {"REVOKE ALL FROM u", "REVOKE"},
      {"", "UNKNOWN"},
      {"DRO", "UNKNOWN"},
      {"WITH x AS (SELECT 1)", "UNKNOWN"},
      // Upper-casing maps ß to SS: the text must still be seen as a SELECT.
      {"select straße from m", "SELECT"},
  };
  // The statement itself labels a failure; the empty one prints as nothing.
  for (const auto& c : cases) EXPECT_EQ(classify_statement(c.text), c.kind) << c.text;
}

// Takes the flags in the order delete, drop, dangerous, which is also the column order of the
// controller table. Three bools in a row can be swapped without a compiler error, so keep the two
// in step.
ControllerSettings controller(bool del, bool drop, bool dangerous) {
  ControllerSettings s;
  s.allow_delete_statements = del;
  s.allow_drop_statements = drop;
  s.allow_dangerous_operations = dangerous;
  return s;
}

// Stands for "no refusal": the loops turn an empty optional into "" before comparing, so one
// string column can describe both outcomes.
constexpr const char* kPass = "";

// The flags are asked in order. The DROP flag comes first, so with dangerous operations allowed
// but DROP not, "DROP DATABASE db" gets the plain DROP refusal. Only when DROP is allowed does the
// dangerous flag decide, and then only for DATABASE and MEASUREMENT; DROP SERIES passes without
// it.
TEST(ValidateStatement, ControllerTable) {
  // Each refusal points to where its switch is: Tools › Preferences, the statement controller's
  // box of that name.
  const std::string kSteps =
      "1. 打开菜单「工具 › 首选项」（Ctrl+,）\n2. 在「语句权限控制」部分勾选";
  // kSteps stops in the middle of its second step, so the name of the box must follow it directly,
  // with no space or line break.
  const std::string kDelete =
      "DELETE语句已被禁用\n\n原因：为了保护数据安全，DELETE操作默认被禁用。\n\n解决方法：\n" +
      kSteps + "「允许 DELETE 语句」\n3. 点击「保存」后重新执行查询";
  const std::string kDrop =
      "DROP语句已被禁用\n\n原因：为了保护数据安全，DROP操作默认被禁用。\n\n解决方法：\n" + kSteps +
      "「允许 DROP 语句」\n3. 点击「保存」后重新执行查询";
  // The ending shared by both dangerous refusals. It begins with the box name because it is joined
  // to kSteps, and it adds a warning that the plain DELETE and DROP refusals don't have.
  const std::string kDangerous =
      "「允许危险操作 (DROP DATABASE / DROP MEASUREMENT)」\n3. "
      "点击「保存」后重新执行查询\n\n⚠️ "
      "警告：启用此选项后，请务必谨慎操作！";
  const std::string kDropDb =
      "DROP DATABASE 是特别危险的操作，已被禁用\n\n原因：此操作将永久删除整个数据库及其所有数据。"
      "\n\n解决方法：\n" +
      kSteps + kDangerous;
  const std::string kDropM =
      "DROP MEASUREMENT 是特别危险的操作，已被禁用\n\n原因：此操作将永久删除整个测量（表）及其所有"
      "数据。\n\n解决方法：\n" +
      kSteps + kDangerous;

  const struct {
    const char* text;
    bool del, drop, dangerous;
    std::string refusal;  // empty: passes
  } cases[] = {
      // Defaults: every allow flag off.
      {"delete from cpu where host='a'", false, false, false, kDelete},
      {"DROP MEASUREMENT cpu", false, false, false, kDrop},
      {"SELECT * FROM cpu", false, false, false, kPass},
      {"delete from cpu", true, false, false, kPass},
      {"DROP SERIES FROM cpu", false, true, false, kPass},
      // DROP allowed, dangerous operations not.
      {"DROP MEASUREMENT cpu", false, true, false, kDropM},
      {"drop database db", false, true, false, kDropDb},
      {"DROP MEASUREMENT cpu", false, true, true, kPass},
      {"DROP DATABASE db", false, true, true, kPass},
      // Dangerous allowed without DROP: the DROP flag still refuses.
      {"DROP DATABASE db", false, false, true, kDrop},
      // Every statement of the text is held to the flags, whatever the spacing or comments.
      {"SELECT * FROM m;DROP MEASUREMENT m", false, false, false, kDrop},
      {"SELECT * FROM m;\nDELETE FROM m", false, false, false, kDelete},
      {"-- tidy up\nDROP MEASUREMENT m", false, false, false, kDrop},
      {"/* note */ DELETE FROM m", false, false, false, kDelete},
      {"SELECT 1 FROM m;/*x*/DROP/**/MEASUREMENT m", false, true, false, kDropM},
      {"SELECT * FROM m;DROP\tDATABASE d", false, true, false, kDropDb},
      {"SELECT * FROM /\"/;DROP MEASUREMENT m", false, false, false, kDrop},
      // Semicolons inside strings, identifiers and regular expressions split nothing.
      {"SELECT * FROM m WHERE t = 'x;DROP MEASUREMENT m'", false, false, false, kPass},
      // Nor are the words of a quoted text a DROP: only a real one is refused.
      {"SELECT * FROM m WHERE t = 'DROP DATABASE d'", false, true, false, kPass},
      {"DROP MEASUREMENT \"x; DROP DATABASE y\"", false, true, false, kDropM},
      {"DROP SERIES FROM \"DROP MEASUREMENT\"", false, true, false, kPass},
      {"SELECT * FROM \"a;drop\"", false, false, false, kPass},
      {"SELECT * FROM m WHERE host =~ /a;drop/", false, false, false, kPass},
      {"SELECT v / 2 FROM m", false, false, false, kPass},
  };
  for (const auto& c : cases) {
    // The controller is built anew for each row from its three flags. value_or("") folds a pass
    // into the empty string, so a refusal must carry text to count as one.
    const auto refusal = validate_statement(c.text, controller(c.del, c.drop, c.dangerous));
    EXPECT_EQ(refusal.value_or(""), c.refusal)
        << c.text << " delete=" << c.del << " drop=" << c.drop << " dangerous=" << c.dangerous;
  }
}

TEST(ValidateStatement, RulesWithAndWithoutController) {
  // With each flag on, the controller has nothing left to refuse, so what remains are the rules
  // that hold regardless of settings. That is why the rows below can expect the same answer with
  // and without a controller.
  const ControllerSettings all = controller(true, true, true);
  // The TRUNCATE rule looks for the letters anywhere outside quotes, so the column name
  // truncated_at is refused while 'truncate' as a string passes. The function rules apply to
  // SELECT only, as "SHOW avg(x)" passes. In the row with three statements the middle one is found
  // although quoted text stands on both sides of it.
  const struct {
    std::string text;
    std::string refusal;
  } cases[] = {
      {"   \n\t ", "查询语句不能为空"},
      {"SELECT * FROM m; DROP DATABASE d", "查询包含潜在危险的操作: ; DROP"},
      {"select * from m; delete from m", "查询包含潜在危险的操作: ; DELETE"},
      {"SELECT truncated_at FROM m", "查询包含潜在危险的操作: TRUNCATE"},
      // A real second statement, however it is spaced or commented.
      {"SELECT 1;DROP DATABASE d", "查询包含潜在危险的操作: ; DROP"},
      {"SELECT 1 ;\n  /* then */ drop database d", "查询包含潜在危险的操作: ; DROP"},
      {"SELECT 1; -- note\nDELETE FROM m", "查询包含潜在危险的操作: ; DELETE"},
      {"SELECT 'a'; DROP DATABASE d; SELECT 'b'", "查询包含潜在危险的操作: ; DROP"},
      // Quoted text, names, regular expressions and comments hold data, not statements: the
      // server runs these as one statement.
      {"SELECT * FROM m WHERE host = 'a; DROP it'", ""},
      {"SELECT * FROM m WHERE host = 'it\\'s; DELETE x'", ""},
      {R"(SELECT * FROM "x\"; DROP MEASUREMENT \"victim")", ""},
      {R"(SHOW TAG KEYS FROM "x\"; DROP MEASUREMENT \"victim")", ""},
      {"SELECT * FROM m WHERE host =~ /a; DROP/", ""},
      {"SELECT * FROM m -- then; DROP DATABASE d", ""},
      {"SELECT * FROM m /* ; DELETE FROM m */", ""},
      {"SELECT * FROM root.sg.`a; DROP x`", ""},
      {"SELECT * FROM m WHERE note = 'truncate'", ""},
      {"SELECT * FROM m WHERE f = 'avg(x)'", ""},
      {"SELECT avg(v) FROM m",
       "AVG() 函数在 InfluxQL 中不支持，请使用 MEAN() 代替。\n建议修改：将 AVG( 替换为 MEAN("},
      {"SELECT average(v) FROM m",
       "AVERAGE() 函数在 InfluxQL 中不支持，请使用 MEAN() 代替。\n建议修改：将 AVERAGE( 替换为 "
       "MEAN("},
      {"SELECT stdev(v) FROM m",
       "STDEV() 函数在 InfluxQL 中不支持，请使用 STDDEV() 代替。\n建议修改：将 STDEV( 替换为 "
       "STDDEV("},
      {"SELECT var(v) FROM m",
       "VAR() 函数在 InfluxQL 中不支持，请使用 VARIANCE() 代替。\n建议修改：将 VAR( 替换为 "
       "VARIANCE("},
      {"SHOW avg(x)", ""},
      {"SELECT mean(v) FROM m", ""},
  };
  for (const auto& c : cases) {
    // Both calls must agree. A rule that ran only when settings are present would pass the first
    // check and fail the second.
    EXPECT_EQ(validate_statement(c.text, all).value_or(""), c.refusal) << c.text;
    EXPECT_EQ(validate_statement(c.text, std::nullopt).value_or(""), c.refusal) << c.text;
  }
  // Without a controller a DELETE or DROP passes.
  EXPECT_FALSE(validate_statement("DROP DATABASE d", std::nullopt));
  // The content rules refuse DROP and DELETE as a further statement after a semicolon, not as the
  // only statement, so it takes a controller to stop these.
  EXPECT_FALSE(validate_statement("DELETE FROM m", std::nullopt));

  // The limit counts characters, not bytes, after trimming.
  std::string chinese;
  // The character takes three bytes in UTF-8, so 10000 of them are 30000 bytes. Counting bytes
  // would refuse this text, and counting the four blanks around it would too.
  for (int i = 0; i < 10000; ++i) chinese += "字";
  EXPECT_FALSE(validate_statement("  " + chinese + "  ", all));
  // One character more is 10001, the first length that is refused, so 10000 itself is still
  // allowed.
  EXPECT_EQ(validate_statement(chinese + "字", all).value_or(""),
            "查询语句长度不能超过 10000 个字符");
}

// Pieces are trimmed and blank ones dropped, so "; ;" adds no empty statement. The semicolon in
// the line comment doesn't cut, and the one on the next line does, because the comment ends at the
// line break.
TEST(SplitStatements, CommentsQuotesAndRegex) {
  EXPECT_EQ(split_statements("SELECT 1; ;SELECT 2 -- c;x\n;"),
            (std::vector<std::string>{"SELECT 1", "SELECT 2"}));
  // The comment is replaced by one blank, not removed. With the blanks on either side of it this
  // makes the three seen before WHERE, and it keeps words that only a comment separates from
  // growing together.
  EXPECT_EQ(split_statements("SELECT 'a;b', \"c;d\" FROM /e;f/ /* g;h */ WHERE x = 1"),
            (std::vector<std::string>{"SELECT 'a;b', \"c;d\" FROM /e;f/   WHERE x = 1"}));
  // A backslash keeps the next quote from closing the string, so the semicolon is still inside it.
  // The backslash stays in the output, as splitting must not change what is sent.
  EXPECT_EQ(split_statements("SELECT 'it\\'s;' FROM m"),
            (std::vector<std::string>{"SELECT 'it\\'s;' FROM m"}));
  // A slash after an operand is a division. If it opened a regular expression here, the semicolon
  // would be swallowed and one statement returned instead of two.
  EXPECT_EQ(split_statements("SELECT a / b FROM m;SHOW x"),
            (std::vector<std::string>{"SELECT a / b FROM m", "SHOW x"}));
  // A comment that is never closed runs to the end of the text, which leaves no statement at all.
  EXPECT_TRUE(split_statements("/* only a comment").empty());
}

// Returns the line without the keyword and without the blanks around it. The keyword is accepted
// in all upper or all lower case; "Insert" is refused as unreadable. The ideographic space U+3000
// counts as a blank after the keyword, so what follows it is judged as the line's content.
TEST(LineProtocol, SingleStatements) {
  EXPECT_EQ(validate_line_protocol("  INSERT cpu,host=a usage=1.5,n=2i 1714521600000000000 "),
            "cpu,host=a usage=1.5,n=2i 1714521600000000000");
  EXPECT_EQ(validate_line_protocol("insert m s=\"a b\""), "m s=\"a b\"");
  const struct {
    const char* text;
    const char* error;
  } failures[] = {
      {"INSERT cpu", "Line Protocol格式错误：至少需要测量名和字段"},
      {"INSERT cpu usage", "字段格式错误：必须包含键值对"},
      {"Insert cpu v=1", "无法解析INSERT语句: Insert cpu v=1"},
      {"INSERT   ", "Line Protocol内容不能为空"},
      {"INSERT\u3000cpu", "Line Protocol格式错误：至少需要测量名和字段"},
      {"INSERT\u3000 ", "Line Protocol内容不能为空"},
      {"INSER", "无法解析INSERT语句: INSER"},
  };
  for (const auto& f : failures) {
    // As validate_line_protocol reports errors by throwing, coming back normally is the failure.
    // ADD_FAILURE only records it, and the loop goes on with the next row.
    try {
      validate_line_protocol(f.text);
      ADD_FAILURE() << f.text;
    } catch (const StatementError& e) {
      EXPECT_STREQ(e.what(), f.error) << f.text;
    }
  }
}

// A line has up to three sections: measurement with tags, fields, and an optional timestamp.
// Unescaped blanks part them, and in the field section blanks inside a quoted string don't count.
TEST(LineProtocol, EscapesAndQuotedStringsStayInsideTheirSection) {
  // Each line is passed as written; only the split into sections changes.
  for (const char* line : {
           R"(ins,host=my\ server v=1)",
           R"(my\ m,t=a\,b\ c f\=x=1 5)",
           R"(m f\ key=1)",
           R"(m s="a b, c=d",t="x\" y" 7)",
           R"(m,path=C:\\dir v=1)",
           R"(we"ird v=1)",
       })
    EXPECT_EQ(validate_line_protocol(std::string("INSERT ") + line), line) << line;
  // Joins both parts of the work: cutting the text into statements, then checking each one. The
  // escaped blank in the tag and the quoted blank in the field must survive both steps.
  EXPECT_EQ(convert_insert_to_line_protocol(R"(INSERT a,h=x\ y v=1; INSERT b s="p q" 2)"),
            "a,h=x\\ y v=1\nb s=\"p q\" 2");

  // In "m v\=1" the field section is found, but its equals sign is escaped, so the second check
  // fails and not the first. In "m usage 1" the section is "usage", and the number after it is
  // read as a later section, not as a value.
  const struct {
    const char* text;
    const char* error;
  } failures[] = {
      // An escaped space does not end the measurement, so there is no field section.
      {R"(INSERT my\ m)", "Line Protocol格式错误：至少需要测量名和字段"},
      {R"(INSERT m,t=a\ v\=1)", "Line Protocol格式错误：至少需要测量名和字段"},
      // An escaped or quoted "=" is no key=value pair.
      {R"(INSERT m v\=1)", "字段格式错误：必须包含键值对"},
      {R"(INSERT m usage 1)", "字段格式错误：必须包含键值对"},
  };
  for (const auto& f : failures) {
    try {
      validate_line_protocol(f.text);
      ADD_FAILURE() << f.text;
    } catch (const StatementError& e) {
      EXPECT_STREQ(e.what(), f.error) << f.text;
    }
  }
}

// Statements are cut at semicolons and also at a new INSERT keyword with none before it. Position
// decides whether the word is a keyword: right after INSERT it is the measurement, after "t=" a
// tag value, and before "=" a field key. The results are joined with line breaks and without one
// at the end, and empty pieces from ";;" add no line.
TEST(LineProtocol, ConvertsEveryStatement) {
  const struct {
    const char* text;
    const char* lines;
  } cases[] = {
      {"INSERT cpu v=1; INSERT cpu v=2", "cpu v=1\ncpu v=2"},
      {"INSERT cpu v=1 INSERT cpu v=2", "cpu v=1\ncpu v=2"},
      {"insert cpu v=1 insert cpu v=2;;", "cpu v=1\ncpu v=2"},
      // Strings may hold ";" and the keyword; a measurement may be called insert.
      {"INSERT log msg=\"a;b\" 1", "log msg=\"a;b\" 1"},
      {"INSERT log msg=\"please insert coin\",n=1i", "log msg=\"please insert coin\",n=1i"},
      {"INSERT log msg=\"say \\\"hi; insert\\\"\"", "log msg=\"say \\\"hi; insert\\\"\""},
      {"INSERT insert v=1", "insert v=1"},
      {"INSERT m,t=insert insert=1", "m,t=insert insert=1"},
      // A letter that grows when upper-cased does not shift the cuts.
      {"INSERT straße v=1 INSERT groß v=2", "straße v=1\ngroß v=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_insert_to_line_protocol(c.text), c.lines) << c.text;

  // One bad statement fails the whole text, so the good "cpu v=1" before it is not returned. Text
  // that doesn't start with INSERT gets a general message, while a later piece that isn't an
  // INSERT is quoted in its own.
  const struct {
    const char* text;
    const char* error;
  } failures[] = {
      {"SELECT 1", "不是有效的INSERT语句"},
      {"INSERT cpu v=1; INSERT cpu", "Line Protocol格式错误：至少需要测量名和字段"},
      {"INSERT cpu v=1; select 1", "无法解析INSERT语句: select 1"},
  };
  for (const auto& f : failures) {
    try {
      convert_insert_to_line_protocol(f.text);
      ADD_FAILURE() << f.text;
    } catch (const StatementError& e) {
      EXPECT_STREQ(e.what(), f.error) << f.text;
    }
  }
}

}  // namespace
}  // namespace quorvanta::services::query
