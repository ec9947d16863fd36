// The arguments of a command read from their text without the tree of their one large member:
// the member set aside only where the text is plainly of its shape, and its rows read one at a
// time with the channel's own grammar.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
      {" {\n \"request\" : { \"data\" :\t[ [ \"a\\\"]\" , \"[{\" ] ] ,\"options\":{\"data\":[[9]]} } } \n",
       MemberShape::Rows, R"([ [ "a\"]" , "[{" ] ])"},
      {R"({"other":{"data":[[1]]},"request":{"d\u0061ta":[],"x":[1,{"y":"\\"}]}})",
       MemberShape::Rows, "[]"},
      {R"({"request":{"data":"a\"b\\","x":null}})", MemberShape::String, R"("a\"b\\")"},
      {R"({"request":{"data":[[1]],"data":[[2]]}})", MemberShape::Rows, std::nullopt},
      {R"({"request":{"data":[[1]]},"request":{}})", MemberShape::Rows, std::nullopt},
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

TEST(RequestText, RowsReadOneAtATimeWithTheChannelsGrammar) {
  const std::string text = " [ [1, \"a\"] ,[2.50,null,true,-0, 18446744073709551615],\n[] ] ";
  RowText rows(std::string_view(text).substr(1));
  boost::json::value row;
  std::vector<boost::json::value> read;
  while (rows.next(row)) read.push_back(row);
  const auto whole = parse_value(text).as_array();
  EXPECT_EQ(boost::json::array(read.begin(), read.end()), whole);
  EXPECT_FALSE(rows.next(row));

  for (const char* bad : {"[[1],[01]]", "[[1] [2]]", "[[1],[\"\\x\"]]", "[[1],"}) {
    RowText r(bad);
    ASSERT_TRUE(r.next(row)) << bad;
    EXPECT_THROW(r.next(row), JsonError) << bad;
  }
}

}  // namespace
}  // namespace quorvanta::json
