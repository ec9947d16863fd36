// Decoding /query answers: whole and streamed reading, the written rows, and the arena the
// values live in.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "database/influxdb/v1_result.hpp"
#include "models/database_error.hpp"
#include "models/query_result.hpp"
#include "utils/json/error.hpp"
#include "utils/json/record.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::database::influxdb {
namespace {

TEST(V1Result, KeepsEveryStatementAndEverySeries) {
  // The input mixes usable parts with parts of the wrong type, to pin how the Driver reading fills
  // the gaps. Column 7 becomes an empty name, so the later columns keep their positions, and the
  // row "x" becomes an empty row, so the row count stays. The numeric tag value 7 turns into text.
  auto items =
      decode_v1_query_answer(R"({"results":[{"statement_id":0,"series":[)"
                             R"({"name":"cpu","tags":{"host":"a","n":7},"columns":["time",7,"v"],)"
                             R"("values":[["2024-05-01T00:00:00Z",null,1.5],"x",[]]},)"
                             R"({"name":"other","columns":["y"],"values":[[2]]}]},)"
                             R"({"statement_id":1,"error":"database not found: nope"},)"
                             R"({"statement_id":2,"series":[{"columns":["z"],"values":[[3]]}]},)"
                             R"({"statement_id":3},5]})");
  // Every element of "results" is one item, in order.
  EXPECT_EQ(json::write(items),
            R"([{"series":[{"name":"cpu","columns":["time","","v"],)"
            R"("values":[["2024-05-01T00:00:00Z",null,1.5],[],[]],"tags":{"host":"a","n":"7"}},)"
            R"({"name":"other","columns":["y"],"values":[[2]],"tags":null}],"error":null},)"
            R"({"series":null,"error":"database not found: nope"},)"
            R"({"series":[{"name":"","columns":["z"],"values":[[3]],"tags":null}],"error":null},)"
            R"({"series":null,"error":null},{"series":null,"error":null}])");
}

TEST(V1Result, AnswersWithoutSeriesGiveItemsWithoutSeries) {
  // An empty list, a series value that is not a list and an absent key all end as no series. An
  // error that is not a text, here 7, is dropped by this reading and does not fail the answer.
  for (const char* body : {
           R"({"results":[5]})",
           R"({"results":[{}]})",
           R"({"results":[{"statement_id":0}]})",
           R"({"results":[{"series":[]}]})",
           R"({"results":[{"series":{}}]})",
           R"({"results":[{"error":7,"series":[]}]})",
       }) {
    auto items = decode_v1_query_answer(body);
    // Checked with ASSERT because the lines below index the first item.
    ASSERT_EQ(items.size(), 1u) << body;
    EXPECT_FALSE(items[0].series) << body;
    EXPECT_FALSE(items[0].error) << body;
  }
  // No statements is a valid answer with no items, unlike a missing "results", which is an error.
  EXPECT_TRUE(decode_v1_query_answer(R"({"results":[]})").empty());
  // Values that are not a list leave a table with its columns and no rows, so only the columns are
  // required of a series.
  auto items = decode_v1_query_answer(R"({"results":[{"series":[{"columns":["a"],"values":5}]}]})");
  ASSERT_TRUE(items[0].series);
  EXPECT_EQ(items[0].series->at(0).columns, std::vector<std::string>{"a"});
  EXPECT_TRUE(items[0].series->at(0).values.empty());
}

TEST(V1Result, MalformedAnswersAreQueryErrors) {
  // The message is compared in full, as it is the text a caller gets to show. The last case has a
  // sound series before the broken one, which does not save the answer.
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"error":"x"})", "响应格式错误：缺少 results 字段"},
      {R"({"results":{}})", "响应格式错误：缺少 results 字段"},
      {R"([1])", "响应格式错误：缺少 results 字段"},
      // The error of an answer's only statement fails it; several statements keep theirs.
      {R"({"results":[{"error":"database not found: db"}]})", "database not found: db"},
      {R"({"results":[{"series":[{"name":"cpu"}]}]})", "缺少 columns 字段"},
      {R"({"results":[{"series":[7]}]})", "缺少 columns 字段"},
      {R"({"results":[{},{"series":[{"columns":["a"]},{"columns":3}]}]})", "缺少 columns 字段"},
  };
  for (const auto& c : cases) {
    try {
      decode_v1_query_answer(c.body);
      // Reached only when decoding succeeded; the body in the output tells which case it was.
      ADD_FAILURE() << c.body;
    } catch (const models::DatabaseError& e) {
      // Server errors and malformed structure share the Query kind, which sets them apart from the
      // JsonError thrown for text that is not JSON.
      EXPECT_EQ(e.kind(), models::DatabaseError::Kind::Query) << c.body;
      EXPECT_EQ(e.text(), c.message) << c.body;
    }
  }
}

TEST(V1Result, PlainReadingPassesMalformedPartsOver) {
  // The same kinds of defects as in the Driver tests, but here nothing throws. The series 7 and
  // the row "x" vanish, missing columns become an empty list, and column 5 is left out, so "b"
  // moves up to second place.
  boost::json::value answer = parse_v1_answer(
      R"({"results":[{"series":[7,{"name":"m","values":[[1],"x"]},)"
      R"({"name":"n","columns":["a",5,"b"],"values":[[1,2]]}]},{"error":{"code":1}}]})");
  auto items = take_v1_statements(answer, V1Reading::Plain);
  EXPECT_EQ(json::write(items),
            R"([{"series":[{"name":"m","columns":[],"values":[[1]],"tags":null},)"
            R"({"name":"n","columns":["a","b"],"values":[[1,2]],"tags":null}],"error":null},)"
            R"({"series":null,"error":"Unknown error"}])");
  // The error of an only statement stays in its item here, where the Driver reading would throw
  // it.
  boost::json::value single = parse_v1_answer(R"({"results":[{"error":"boom"}]})");
  EXPECT_EQ(take_v1_statements(single, V1Reading::Plain)[0].error, "boom");
  // Without "results" this reading gives an empty list, so a caller can't tell it from an answer
  // with no statements.
  boost::json::value none = parse_v1_answer(R"({"other":1})");
  EXPECT_TRUE(take_v1_statements(none, V1Reading::Plain).empty());
}

TEST(V1Result, NegativeZeroKeepsItsSign) {
  // An integer has no negative zero, so -0 has to be read as a double to keep its sign. The plain
  // 0 next to it shows that ordinary zeros remain integers.
  auto items = decode_v1_query_answer(
      R"({"results":[{"series":[{"columns":["a","b","c","d"],"values":[[-0,0,-0.0,-0e3]]}]}]})");
  const models::Row& row = items[0].series->at(0).values[0];
  // This must stop the test on failure, since get_double() on a value of another kind is undefined
  // behaviour.
  ASSERT_TRUE(row[0].is_double());
  // signbit is needed because -0.0 == 0.0 is true, so an ordinary comparison would not notice a
  // lost sign.
  EXPECT_TRUE(std::signbit(row[0].get_double()));
  EXPECT_TRUE(row[1].is_int64());
  EXPECT_EQ(json::write_value(row), "[-0.0,0,-0.0,-0.0]");
}

TEST(V1Result, TextThatIsNotJsonIsAJsonError) {
  // Besides broken structure this covers a byte that is not valid UTF-8, text after a complete
  // value and a lone minus sign. They have to surface as JsonError, not as DatabaseError.
  for (const char* body : {"", "{", R"({"results":[}])", "{\"a\":\"\xff\"}", "[1,]", "{} x", "-"})
    EXPECT_THROW(decode_v1_query_answer(body), json::JsonError) << body;
  // The brackets balance, so the nesting depth is the only reason to refuse this text.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_THROW(decode_v1_query_answer(deep), json::JsonError);
  // White space around the value is allowed, in contrast to the trailing x refused above.
  EXPECT_NO_THROW(parse_v1_answer(" {\"results\":[]} \n"));
}

// The streamed reading of /query answers against the reading of the whole parsed answer, on
// every reading and on every way of cutting the text into pieces.

// The items as text, or what was thrown.
std::string outcome(const std::function<std::vector<models::QueryResultItem>()>& read) {
  // Failures become part of the compared text, so both readings must fail with the same kind and
  // the same message, not merely both fail.
  try {
    return json::write(read());
  } catch (const models::DatabaseError& e) {
    return "DatabaseError: " + e.text();
  } catch (const json::JsonError& e) {
    return std::string("JsonError: ") + e.what();
  }
}

std::string whole(std::string_view body, V1Reading reading) {
  return outcome([&] {
    // The parse reads the complete text before any statement is looked at. That is why a late
    // syntax error wins over an earlier malformed series, and the streamed reading has to match
    // this order.
    boost::json::value answer = parse_v1_answer(body);
    return take_v1_statements(answer, reading);
  });
}

std::string streamed(std::string_view body, V1Reading reading, std::size_t piece) {
  return outcome([&] {
    V1AnswerReader reader(reading);
    // The views point into body, which outlives the reader. A body of 10 bytes with a piece of 7
    // is written as 7 and then 3 bytes.
    for (std::size_t at = 0; at < body.size(); at += piece) reader.write(body.substr(at, piece));
    return reader.finish();
  });
}

// Answers with the hard cases of one and several series; the tests below read them too.
std::vector<std::string> answer_bodies() {
  const std::string long_text(3000, 'q');  // longer than the parser's own buffer
  // The order matters at the end: WrittenRowsReadBackAsValues picks the last but one body by
  // position. New bodies belong before the grid answer, or that index has to change as well.
  return {
      R"({"results":[{"statement_id":0,"series":[{"name":"cpu","tags":{"host":"a","n":7,)"
      R"("o":{"x":[1,-0]},"e":"\u00e9\"","l":[true,null]},"columns":["time",7,"v",{"c":1},[2]],)"
      R"("values":[["2024-05-01T00:00:00Z",null,1.5,{"k":[1,{"z":-0}]}],"x",{"r":1},[],5,)"
      R"([-0,18446744073709551615,-9223372036854775808,1e400,"\ud83d\ude00"]]},)"
      R"({"name":"other","columns":["y"],"values":[[2]]},7,[1],{"columns":3}]},)"
      R"({"statement_id":1,"error":"database not found: nope"},{"error":null},{"error":[1]},)"
      R"({"statement_id":2,"series":[{"columns":["z"],"values":[[3]]}]},{"statement_id":3},5,[]]})",
      // Later keys replace earlier ones, at every level.
      R"({"results":[{"error":"a"}],"results":[{"series":[{"name":"x"}],"series":[]}]})",
      R"({"results":[{"series":[{"name":"n","name":5,"columns":["a"],"columns":{},)"
      R"("values":[[1]],"values":[[2],[3]],"tags":{"t":"1"},"tags":7}]}]})",
      R"({"results":[{"series":[{"columns":["a"],"tags":{"k":"1","k":2}}]}],"other":{"results":1}})",
      R"({"results":[{"error":"first","error":"second"}]})",
      R"({"results":[{"error":"x","error":3}]})",
      R"({"results":[{"series":[7,{"columns":["a"]}]},{"series":[{"name":"m"}]}]})",
      R"({"results":[{"series":[{"columns":["a"]}],"series":[{"name":"no columns"}]}]})",
      R"({"results":[{"series":[{"name":"no columns"}],"series":[{"columns":["a"]}]}]})",
      R"({"results":[{"series":[{"columns":["a"],"values":[[1]]}]}],"results":{}})",
      R"({"results":[[{"series":[]}],{"series":{"columns":[]}},{"series":[[{"columns":[]}]]}]})",
      R"({"results":[{"error":"only"}]})",
      R"({"results":[{"error":"one"},{"error":"two"}]})",
      R"({"results":[]})",
      R"({"error":"x"})",
      R"([{"results":[]}])",
      "17",
      "\"text\"",
      fmt::format(R"({{"results":[{{"series":[{{"name":"{0}","tags":{{"{0}":"{0}"}},)"
                  R"("columns":["{0}"],"values":[["{0}","{0}\n"]]}}]}}]}})",
                  long_text),
      " \n{\"results\":[]}\t\r\n ",
      // Not JSON: the syntax error comes first, wherever the malformed parts are.
      "",
      "{",
      R"({"results":[{"series":[7]}] x)",
      R"({"results":[{"error":"only"}]} {})",
      R"({"results":[{"series":[{"name":"m"}]}],})",
      "{\"a\":\"\xff\"}",
      std::string(200, '[') + std::string(200, ']'),
      // Several series in one grid: tags, a column named like a tag or "name", Chinese and
      // escaped text, big and negative integers, doubles that are whole or out of range, rows
      // shorter and longer than the columns.
      R"({"results":[{"statement_id":0,"series":[)"
      R"({"name":"温度","tags":{"host":"主机 \"一\"","region":"north"},"columns":["time","value","host"],)"
      R"("values":[["2024-05-01T00:00:00Z",21.0,"覆盖"],["2024-05-01T00:00:01Z",-0.5],[null,1e400,"x","extra"]]},)"
      R"({"name":"cpu","tags":{"host":"b","dc":""},"columns":["time","name","value"],)"
      R"("values":[["t",9223372036854775807,18446744073709551615],["u\u0000\u001f\t",-9223372036854775808,3e-7]]},)"
      R"({"name":"cpu","columns":["time","value"],"values":[[1,2],[],[3,[4,{"b":1,"a":"</\u2028>"}]]]},)"
      R"({"name":"empty","columns":["time"],"values":[]}]},)"
      R"({"statement_id":1,"error":"measurement not found"},)"
      R"({"statement_id":2,"series":[{"name":"mem","tags":{"region":"south"},"columns":["time","used"],)"
      R"("values":[["2024-05-01T00:00:00Z",1.5e300],["2024-05-01T00:00:02Z",true]]}]}]})",
      R"({"results":[{"series":[{"name":"one","columns":["time","v"],"values":[[1,"a,b]"],[2,"\\"]]}]}]})",
  };
}

TEST(V1AnswerReader, ReadsAsTheWholeAnswerIsRead) {
  const std::vector<std::string> bodies = answer_bodies();
  for (const V1Reading reading : {V1Reading::Driver, V1Reading::Plain}) {
    for (const std::string& body : bodies) {
      // The whole parse serves as the reference, so a new body needs no expected text of its own.
      const std::string expected = whole(body, reading);
      for (std::size_t piece :
           {std::size_t(1), std::size_t(2), std::size_t(7), std::size_t(64), body.size() + 1})
        EXPECT_EQ(streamed(body, reading, piece), expected)
            << "reading " << static_cast<int>(reading) << ", pieces of " << piece << ": " << body;
    }
  }
}

// The command answer of a result built from the statements, or what was thrown. `written`: the
// rows written as they are read, and the answer from serialize_query_result; otherwise the rows
// as values and the answer from the record's own writer.
std::string answer_text(std::string_view body, V1Reading reading, bool written, std::size_t piece) {
  try {
    // The row form is the only setting that differs between the two sides of the comparison, and
    // it must be chosen at construction, before any row is read.
    V1AnswerReader reader(reading, 0, written ? models::RowForm::Written : models::RowForm::Values);
    for (std::size_t at = 0; at < body.size(); at += piece) reader.write(body.substr(at, piece));
    // Both sides pass the same second argument, so it can't cause a difference in the text. Errors
    // thrown by finish() skip the building and are returned as text below.
    models::QueryResult result = models::build_statements_result(reader.finish(), 3);
    result.sql_type = "SELECT";
    // Rows kept as values go through the generic record writer, which makes this branch the
    // reference for serialize_query_result.
    if (!written) return json::write(result);
    std::string out;
    models::serialize_query_result(result, out);
    return out;
  } catch (const models::DatabaseError& e) {
    return "DatabaseError: " + e.text();
  } catch (const json::JsonError& e) {
    return std::string("JsonError: ") + e.what();
  }
}

TEST(V1AnswerReader, WrittenRowsGiveTheSameAnswerText) {
  for (const V1Reading reading : {V1Reading::Driver, V1Reading::Plain}) {
    for (const std::string& body : answer_bodies()) {
      // The reference uses values and a single write. A mismatch therefore comes either from the
      // written rows or from the cutting, and the piece size in the output helps to tell which.
      const std::string expected = answer_text(body, reading, false, body.size() + 1);
      for (std::size_t piece : {std::size_t(1), std::size_t(5), body.size() + 1})
        EXPECT_EQ(answer_text(body, reading, true, piece), expected)
            << "reading " << static_cast<int>(reading) << ", pieces of " << piece << ": " << body;
    }
  }
}

TEST(V1AnswerReader, WrittenRowsReadBackAsValues) {
  // The grid answer: several series, with the hard cells.
  const std::string body = answer_bodies().at(answer_bodies().size() - 2);
  // Both results come from the same body, reading and build step, so only the row form can make
  // them differ.
  const auto build = [&](models::RowForm form) {
    V1AnswerReader reader(V1Reading::Driver, 0, form);
    reader.write(body);
    return models::build_statements_result(reader.finish(), 3);
  };
  const models::QueryResult values = build(models::RowForm::Values);
  const models::QueryResult written = build(models::RowForm::Written);
  // Written rows stay in their series and are not copied into a merged table: the flag is set and
  // data stays empty. The checks below show that row count and columns are known all the same.
  ASSERT_TRUE(written.data_from_series);
  EXPECT_FALSE(written.data);
  EXPECT_EQ(written.row_count, values.row_count);
  EXPECT_EQ(written.columns, values.columns);
  // The first series has rows of 3, 2 and 4 cells under 3 columns. So rows is 3 and widest is 4,
  // taken from the longest row and not from the columns.
  EXPECT_EQ(written.results.at(0).series->at(0).written->rows, 3u);
  EXPECT_EQ(written.results.at(0).series->at(0).written->widest, 4u);

  // The pretty form and the conversion to a value need the cells again, so they show that the
  // written text can be read back without loss, including short rows, long rows and escaped text.
  std::string pretty_values, pretty_written;
  models::serialize_query_result_pretty(values, pretty_values);
  models::serialize_query_result_pretty(written, pretty_written);
  EXPECT_EQ(pretty_written, pretty_values);
  EXPECT_EQ(json::write_value(models::query_result_to_value(written)),
            json::write_value(models::query_result_to_value(values)));
}

TEST(V1AnswerReader, LargeAnswersInPiecesKeepEveryRow) {
  std::string body =
      R"({"results":[{"series":[{"name":"cpu","columns":["time","host","v"],"values":[)";
  // Rows here are at least 62 bytes long, which puts the body at about 2.5 million bytes. The
  // count is used again for the final size check.
  constexpr std::size_t kRows = 40000;
  // The comma goes in front of each row but the first, as JSON allows none after the last.
  for (std::size_t i = 0; i < kRows; ++i)
    body += fmt::format(R"({}["2024-05-01T00:00:{:02}Z","host {} with a long enough name",{}.25])",
                        i ? "," : "", i % 60, i % 50, i);
  body += "]}]}]}";
  // Without this guard a higher threshold would quietly turn the test into one of small answers.
  ASSERT_GE(body.size(), 2 * kV1ArenaThreshold);
  // The rows before the arena was taken and those after it, in server-sized pieces.
  EXPECT_EQ(streamed(body, V1Reading::Driver, 16384), whole(body, V1Reading::Driver));
  EXPECT_EQ(json::write(decode_v1_query_answer(body)), whole(body, V1Reading::Driver));

  // The whole body in one write is the opposite extreme to the pieces above. After finish() has
  // handed over the items, calling it again is a logic error, and the items must not be affected.
  V1AnswerReader reader;
  reader.write(body);
  auto items = reader.finish();
  EXPECT_THROW(reader.finish(), std::logic_error);
  ASSERT_EQ(items.at(0).series->at(0).values.size(), kRows);

  // Written rows in pieces are set against values from a single write, so the large size, the
  // cutting and the row form are all covered by one comparison.
  EXPECT_EQ(answer_text(body, V1Reading::Driver, true, 16384),
            answer_text(body, V1Reading::Driver, false, body.size()));
}

// Large /query answers: the arena the values live in outlasts the parse and serves copies.

std::string large_answer(std::size_t rows) {
  std::string body =
      R"({"results":[{"statement_id":0,"series":[{"name":"cpu","columns":["time","host","v"],"values":[)";
  // The row number appears in the fraction, the host name and the value, so a lost, doubled or
  // swapped row shows up. Row 15999 has second 39, as 15999 % 60 is 39, and fraction 015999.
  for (std::size_t i = 0; i < rows; ++i)
    body += fmt::format(
        R"({}["2024-05-01T00:00:{:02}.{:06}Z","a host name longer than inline {}",{}.5])",
        i ? "," : "", i % 60, i, i, i);
  body += "]}]}]}";
  return body;
}

TEST(InfluxV1ResultArena, RowsAndTheirCopiesOutliveTheAnswer) {
  const std::string body = large_answer(16000);
  // The lifetime checks below only concern the arena when the body is large enough to use one.
  ASSERT_GE(body.size(), kV1ArenaThreshold);

  // Both are declared outside the block so that they outlive the decoded statements, which are
  // destroyed at its closing brace.
  std::vector<models::Row> copies;
  std::unique_ptr<models::Series> table;
  {
    auto statements = decode_v1_query_answer(body);
    // The series is moved, so its rows are the decoded ones and not fresh copies. Only the move
    // keeps them in use after the statements are gone.
    table = std::make_unique<models::Series>(std::move(statements.at(0).series->at(0)));
    ASSERT_EQ(table->values.size(), 16000u);
    copies = table->values;  // copies made from the arena's values
  }
  EXPECT_EQ(table->columns, (std::vector<std::string>{"time", "host", "v"}));
  // The last row is read after the statements were destroyed, so memory released too early would
  // show here, most clearly under a memory checker.
  EXPECT_EQ(json::write_value(table->values[15999]),
            R"(["2024-05-01T00:00:39.015999Z","a host name longer than inline 15999",15999.5])");
  table.reset();  // the copies still hold the arena
  EXPECT_EQ(json::write_value(copies[1]),
            R"(["2024-05-01T00:00:01.000001Z","a host name longer than inline 1",1.5])");

  // Copies and edits from several threads at once.
  std::vector<std::thread> threads;
  // Sized before the threads start, so the outer vector never reallocates while they fill their
  // own elements.
  std::vector<std::vector<models::Row>> more(4);
  // Each thread writes only to more[t] and merely reads the shared copies. What they have in
  // common is the memory behind the rows, which must withstand copying and growing from four
  // threads. The index is captured by value because the loop goes on changing it.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      more[t].assign(copies.begin(), copies.begin() + 5000);
      // Adding a fourth cell to a row of three makes it change after the copy, so the source rows
      // must not be shared with the copies.
      for (auto& row : more[t]) row.emplace_back("appended text that is long enough");
    });
  // All threads must end before copies is cleared, as they read from it.
  for (auto& thread : threads) thread.join();
  // With the source rows gone, the rows made by the threads have to stand on their own.
  copies.clear();
  for (const auto& rows : more) {
    ASSERT_EQ(rows.size(), 5000u);
    // Row 4999 is the last one copied: three decoded cells and the appended one.
    EXPECT_EQ(rows[4999].size(), 4u);
    EXPECT_EQ(rows[4999][3].as_string(), "appended text that is long enough");
  }

  // The same answer below the threshold decodes to the same table.
  const std::string small = large_answer(50);
  // Keeps this part below the threshold, so it exercises the other way of storing the values.
  ASSERT_LT(small.size(), kV1ArenaThreshold);
  EXPECT_EQ(json::write_value(decode_v1_query_answer(small).at(0).series->at(0).values[49]),
            R"(["2024-05-01T00:00:49.000049Z","a host name longer than inline 49",49.5])");
}

// The first texts of a SHOW answer as the generic reader gives them (the first cell of each row
// of the first series of the first statement, when it is a text), or what it throws.
std::string generic_first_texts(std::string_view body) {
  try {
    const auto items = decode_v1_query_answer(body);
    std::vector<std::string> out;
    // The checks run from the outside in, so an answer without statements, series or rows gives an
    // empty list. Only cell 0 is looked at: a row whose first cell is not a text adds nothing,
    // even if a later cell is one.
    if (!items.empty() && items.front().series && !items.front().series->empty())
      for (const auto& row : items.front().series->front().values)
        if (!row.empty() && row[0].is_string()) out.emplace_back(row[0].get_string());
    return fmt::format("{}", fmt::join(out, "|"));
  } catch (const models::DatabaseError& e) {
    return "DatabaseError: " + e.text();
  } catch (const json::JsonError& e) {
    return std::string("JsonError: ") + e.what();
  }
}

std::string read_first_texts(std::string_view body, std::size_t piece) {
  try {
    V1AnswerReader reader;
    // The mode is set before the first write, so that it applies to every row read.
    reader.keep_first_texts();
    for (std::size_t at = 0; at < body.size(); at += piece) reader.write(body.substr(at, piece));
    // The returned items are not needed, but the call is: it ends the parse and throws the errors
    // of the answer. The texts are taken only afterwards, when no later key can replace them.
    reader.finish();
    return fmt::format("{}", fmt::join(reader.take_first_texts(), "|"));
  } catch (const models::DatabaseError& e) {
    return "DatabaseError: " + e.text();
  } catch (const json::JsonError& e) {
    return std::string("JsonError: ") + e.what();
  }
}

TEST(V1AnswerReader, FirstTextsAreWhatTheRowsGive) {
  // In the body of mixed rows only ["yes",["x"]] begins with a text, so the result is "yes". Each
  // "no" marks a text that must not be picked up, such as one in a second cell or inside a nested
  // value.
  const std::vector<std::string> bodies = {
      R"({"results":[{"statement_id":0,"series":[{"name":"measurements","columns":["name"],)"
      R"("values":[["cpu"],["m\"q\\b"],["a,b c=d"],["温度"],["\u00e9\ud83d\ude00\u0000\n"],[""]]}]}]})",
      // No measurements: no series at all.
      R"({"results":[{"statement_id":0}]})",
      R"({"results":[{"statement_id":0,"series":[]}]})",
      R"({"results":[{"statement_id":0,"series":[{"name":"measurements","columns":["name"],"values":[]}]}]})",
      // Rows and cells that are not texts give nothing; nested cells are passed over whole.
      R"({"results":[{"series":[{"columns":["name","x"],"values":[[1,"no"],[],{"a":"no"},"no",)"
      R"([["no"],"no"],[{"k":["no"]},"no"],[null],["yes",["x"]],[true,"no"]]}]}]})",
      // Only the first series of the first statement counts.
      R"({"results":[{"series":[{"columns":["name"],"values":[["a"]]},{"columns":["name"],"values":[["b"]]}]},)"
      R"({"series":[{"columns":["name"],"values":[["c"]]}]}]})",
      // A repeated key keeps the later value.
      R"({"results":[{"series":[{"columns":["name"],"values":[["old"]],"values":[["new"]]}]}]})",
      R"({"results":[{"series":[{"columns":["name"],"values":[["old"]]}],"series":[{"columns":["name"],"values":[["new"]]}]}]})",
      R"({"results":[{"series":[{"columns":["name"],"values":[["old"]]}]}],"results":[{"series":[]}]})",
      R"({"results":[{"series":[{"columns":["name"],"values":[["old"]],"values":7}]}]})",
      // Server errors and malformed answers.
      R"({"results":[{"statement_id":0,"error":"database not found: nope"}]})",
      R"({"error":"error parsing query: found EOF"})",
      R"({"results":[{"series":[{"name":"measurements","values":[["cpu"]]}]}]})",
      R"({"results":{}})",
      R"({"results":[{"series":[{"columns":["name"],"values":[["cpu"]]}]}]} x)",
      R"({"results":[{"series":[{"columns":["name"],"values":[["cpu")",
  };
  for (const std::string& body : bodies) {
    // The generic reader sets the expectation, including the error text for bodies that are
    // malformed or cut off.
    const std::string expected = generic_first_texts(body);
    for (std::size_t piece : {std::size_t(1), std::size_t(3), body.size() + 1})
      EXPECT_EQ(read_first_texts(body, piece), expected) << "pieces of " << piece << ": " << body;
  }
  // A fixed result, so the test does not rest on the two readers agreeing alone. The length 9 is
  // needed for the zero byte: 2 bytes for é, 4 for the emoji, then the zero, the line feed and the
  // bar. Nothing follows that bar because the last text is empty.
  EXPECT_EQ(read_first_texts(bodies[0], 2),
            "cpu|m\"q\\b|a,b c=d|温度|" + std::string("\u00e9\U0001F600\0\n|", 9));
}

}  // namespace
}  // namespace quorvanta::database::influxdb
