// The arguments of a command read from their text without the tree of their one large member:
// the member set aside only where the text is plainly of its shape, and its rows read one at a
// time with the channel's own grammar.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "utils/json/error.hpp"
#include "utils/json/request_text.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::json {
namespace {

// The one large member is set aside only where the text is plainly of the shape; anything else
// is left to the whole parse, which answers as for any command.
TEST(RequestText, TheLargeMemberSetAsideOnlyWhenPlain) {
  struct Case {
    const char* text;
    MemberShape shape;
    std::optional<std::string> member;  // nothing: read as a whole
  } cases[] = {
      {R"({"request":{"a":1,"data":[[1,"x"],[2]],"b":"}"}})", MemberShape::Rows,
       R"([[1,"x"],[2]])"},
      {" {\n \"request\" : { \"data\" :\t[ [ \"a\\\"]\" , \"[{\" ] ] ,\"options\":{\"data\":[[9]]} "
       "} } \n",
       MemberShape::Rows, R"([ [ "a\"]" , "[{" ] ])"},
      {R"({"other":{"data":[[1]]},"request":{"d\u0061ta":[],"x":[1,{"y":"\\"}]}})",
       MemberShape::Rows, "[]"},
      {R"({"request":{"data":"a\"b\\","x":null}})", MemberShape::String, R"("a\"b\\")"},
      {R"({"request":{"rows":[[1]]}})", MemberShape::Rows, std::nullopt},
      {R"({"request":[{"data":[[1]]}]})", MemberShape::Rows, std::nullopt},
      {R"({"request":{"data":[[1],2]}})", MemberShape::Rows, std::nullopt},
      {R"({"request":{"data":{"a":[1]}}})", MemberShape::Rows, std::nullopt},
      {R"({"request":{"data":"x"}})", MemberShape::Rows, std::nullopt},
      {R"({"request":{"data":[[1]]}})", MemberShape::String, std::nullopt},
      {R"({"request":{"data":[[1]],"n":01}})", MemberShape::Rows, std::nullopt},
      {R"({"request":{"data":[[1]]}} x)", MemberShape::Rows, std::nullopt},
      {R"({"request":{"data":[[1]])", MemberShape::Rows, std::nullopt},
      {R"({"request":{"data":[["a]]}})", MemberShape::Rows, std::nullopt},
      {R"([{"request":{"data":[[1]]}}])", MemberShape::Rows, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto split = split_request(c.text, "data", c.shape, "null");
    ASSERT_EQ(split.has_value(), c.member.has_value()) << c.text;
    if (!split) continue;
    EXPECT_EQ(split->member, *c.member) << c.text;
    // The rest is the whole text parsed, the member replaced.
    auto whole = parse_value(c.text);
    whole.at("request").as_object()["data"] = nullptr;
    EXPECT_EQ(split->args, whole) << c.text;
  }
  EXPECT_EQ(decode_string(R"("a\"b\\ \u00fc\n")"), "a\"b\\ \u00fc\n");
  EXPECT_THROW(decode_string(R"("bad \x")"), JsonError);
}

// A key given twice where the member is looked for is refused, naming the key: a whole parse
// keeps only one of the two, and an import of the other would answer as if nothing were wrong.
TEST(RequestText, AKeyGivenTwiceIsRefused) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {R"({"request":{"data":[[1]],"data":[]}})", "data", "request"},
      {R"({"request":{"options":{},"data":[[1]],"options":{}}})", "options", "request"},
      {R"({"request":{"data":[[1]]},"request":{"data":[]}})", "request", ""},
      {R"({"request":{"data":"a","d\u0061ta":"b"}})", "data", "request"},
  };
  for (const auto& [text, key, in] : cases) {
    try {
      split_request(text, "data", MemberShape::Rows, "null");
      ADD_FAILURE() << text;
    } catch (const DuplicateKey& e) {
      EXPECT_EQ(e.key(), key) << text;
      EXPECT_EQ(e.in(), in) << text;
      EXPECT_EQ(std::string(e.what()), fmt::format("duplicate field `{}`", key));
    }
  }
  // A text that is no JSON is left to the whole parse, which says so.
  EXPECT_EQ(
      split_request(R"({"request":{"data":[[1]],"data":[]})", "data", MemberShape::Rows, "null"),
      std::nullopt);
}

// A string's text is taken or refused as the channel's parser takes or refuses it, and decoded
// in pieces of any size to the same value.
TEST(RequestText, AStringReadInPiecesAsTheChannelReadsItWhole) {
  const std::string accepted[] = {
      R"("")",
      R"("plain text longer than eight bytes")",
      R"("\" \\ \/ \b \f \n \r \t \u0041 \u00fc \u4e2d \ud83d\ude00")",
      "\"\u00fc\u4e2d\U0001F600 and ascii\"",
      R"("line one\nline two\\\\\"end")",
  };
  const std::string refused[] = {
      R"("a\x")",          R"("\u12")",         R"("\ud83d")",
      R"("\ude00")",       R"("\ud83d\u0041")", "\"\x01\"",
      "\"\xC3\"",          "\"\xED\xA0\x80\"",  "\"\xF5\x80\x80\x80\"",
      "\"\xC0\xAF\"",      R"("a"b")",          R"("trailing\")",
      "\"eight by\ttes\"",
  };
  for (const auto& text : accepted) {
    const std::string whole(parse_value(text).as_string());
    for (const std::size_t piece : {1u, 2u, 3u, 5u, 7u, 1000u}) {
      StringText pieces(text);
      std::string out;
      while (pieces.next(out, piece)) {
      }
      EXPECT_EQ(out, whole) << text << " in pieces of " << piece;
      EXPECT_EQ(pieces.left(), 0u);
    }
    StringText all(text);
    std::string rest;
    all.rest(rest);
    EXPECT_EQ(rest, whole);
  }
  for (const auto& text : refused) {
    EXPECT_THROW(parse_value(text), JsonError) << text;
    EXPECT_THROW(StringText{text}, JsonError) << text;
  }
}

TEST(RequestText, RowsReadOneAtATimeWithTheChannelsGrammar) {
  const std::string text =
      " [ [1, \"a\"] ,[2.50,null,true,-0, 18446744073709551615],\n[] , "
      "[\"tab\\there \\u00e9\\ud83d\\ude00\", \"\", [1,{\"k\":\"v\"}], \"x\\\\y\", \"\xC3\xA9\"] "
      "] ";
  RowText rows(std::string_view(text).substr(1));
  std::vector<Cell> cells;
  boost::json::array read;
  while (rows.next(cells)) {
    boost::json::array row;
    for (const Cell& cell : cells)
      row.push_back(cell.is_string() ? boost::json::value(cell.string) : *cell.value);
    read.push_back(std::move(row));
  }
  EXPECT_EQ(read, parse_value(text).as_array());
  EXPECT_FALSE(rows.next(cells));

  for (const char* bad :
       {"[[1],[01]]", "[[1] [2]]", "[[1],[\"\\x\"]]", "[[1],", "[[1],[1 2]]", "[[1],[nullx]]",
        "[[1],[\"a\x01\"]]", "[[1],[\"\xC3\"]]", "[[1],[\"open]]", "[[1],7]", "[[1],[1,]]"}) {
    RowText r(bad);
    ASSERT_TRUE(r.next(cells)) << bad;
    EXPECT_THROW(r.next(cells), JsonError) << bad;
  }
}

}  // namespace
}  // namespace quorvanta::json
