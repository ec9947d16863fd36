// The streamed reading of /query answers against the reading of the whole parsed answer, on
// every reading and on every way of cutting the text into pieces.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/influxdb/v1_result.hpp"
#include "models/database_error.hpp"
#include "utils/json/error.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::database::influxdb {
namespace {

// The items as text, or what was thrown.
std::string outcome(const std::function<std::vector<models::QueryResultItem>()>& read) {
  // Turning both error types into text lets one string comparison cover rows, error kind and
  // message together. An exception of another type is not caught here and fails the test that
  // called it.
  try {
    return json::write(read());
  } catch (const models::DatabaseError& e) {
    return "DatabaseError: " + e.text();
  } catch (const json::JsonError& e) {
    return std::string("JsonError: ") + e.what();
  }
}

// Parsing happens inside the callback, so a syntax error is turned into text just like an error
// thrown while the statements are taken. The answer is a mutable local because take_v1_statements
// works on it directly.
std::string whole(std::string_view body, V1Reading reading) {
  return outcome([&] {
    boost::json::value answer = parse_v1_answer(body);
    return take_v1_statements(answer, reading);
  });
}

// The step must be above zero or the loop would not end. An empty body skips the loop, so finish()
// alone has to report that there was no JSON.
std::string streamed(std::string_view body, V1Reading reading, std::size_t piece) {
  return outcome([&] {
    V1AnswerReader reader(reading);
    // substr shortens the last piece by itself. The body 17 in pieces of 1 arrives as "1" and then
    // "7", so the reader can't take the number as complete after the first write.
    for (std::size_t at = 0; at < body.size(); at += piece) reader.write(body.substr(at, piece));
    return reader.finish();
  });
}

TEST(V1AnswerReader, ReadsAsTheWholeAnswerIsRead) {
  // It is used as series name, tag key, tag value, column and cell, so every kind of text is also
  // seen split. In pieces of 64 bytes one such text spans more than 46 writes.
  const std::string long_text(3000, 'q');  // longer than the parser's own buffer
  const std::vector<std::string> bodies = {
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
  };
  for (const V1Reading reading : {V1Reading::Driver, V1Reading::Plain}) {
    for (const std::string& body : bodies) {
      // The expected text is computed from the whole parse, once for each body and reading. The
      // test therefore checks that the two paths agree, and the exact values are not spelled out
      // here.
      const std::string expected = whole(body, reading);
      // Pieces of one byte cut inside escapes, numbers, literals and multi-byte characters. The
      // last size, one more than the body, hands over the whole text in a single write.
      for (std::size_t piece :
           {std::size_t(1), std::size_t(2), std::size_t(7), std::size_t(64), body.size() + 1})
        EXPECT_EQ(streamed(body, reading, piece), expected)
            << "reading " << static_cast<int>(reading) << ", pieces of " << piece << ": " << body;
    }
  }
}

TEST(V1AnswerReader, LargeAnswersInPiecesKeepEveryRow) {
  std::string body =
      R"({"results":[{"series":[{"name":"cpu","columns":["time","host","v"],"values":[)";
  // A row takes at least 62 bytes, so 40000 rows come to roughly 2.5 million bytes or more. Fewer
  // or shorter rows could drop the body under the size asserted below.
  constexpr std::size_t kRows = 40000;
  for (std::size_t i = 0; i < kRows; ++i)
    body += fmt::format(R"({}["2024-05-01T00:00:{:02}Z","host {} with a long enough name",{}.25])",
                        i ? "," : "", i % 60, i % 50, i);
  body += "]}]}]}";
  // If the threshold is raised, this stops the test instead of letting it pass without reaching
  // the arena.
  ASSERT_GE(body.size(), 2 * kV1ArenaThreshold);
  // The rows before the arena was taken and those after it, in server-sized pieces.
  EXPECT_EQ(streamed(body, V1Reading::Driver, 16384), whole(body, V1Reading::Driver));
  // The one-call decoder has to give the same items as the Driver reading.
  EXPECT_EQ(json::write(decode_v1_query_answer(body)), whole(body, V1Reading::Driver));

  // A reader serves one answer: the first finish() hands over the items and a second one throws
  // std::logic_error. The items already taken must stay complete after that failed call.
  V1AnswerReader reader;
  reader.write(body);
  auto items = reader.finish();
  EXPECT_THROW(reader.finish(), std::logic_error);
  ASSERT_EQ(items.at(0).series->at(0).values.size(), kRows);
}

}  // namespace
}  // namespace quorvanta::database::influxdb
