/*
 * Checks the hand-built Thrift exchange that asks an IoTDB server for its properties. One side
 * compares the request byte for byte. The other feeds reply bodies to the checker, which must
 * return the version text, return nothing when the properties hold none, or throw when the body is
 * not a proper reply to this very call.
 */
#include "database/iotdb/properties_probe.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvanta::database::iotdb {
namespace {

// A reply frame body as a server builds it: header, method, sequence id, result struct.
std::string reply(std::uint32_t header, const std::string& method, std::int32_t seq,
                  const std::string& result) {
  std::string out;
  const auto u32 = [&](std::uint32_t v) {
    // Highest byte first, the order Thrift's binary protocol uses for its integers.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  };
  u32(header);
  u32(static_cast<std::uint32_t>(method.size()));
  out += method;
  u32(static_cast<std::uint32_t>(seq));
  out += result;
  return out;
}

TEST(IotdbPropertiesCall, IsOneStrictFramedCallWithoutArguments) {
  const std::string frame = iotdb_properties_call(7);
  // The first four bytes are the length of what follows: 4 for the header, 4 for the name length,
  // 13 for the name, 4 for the sequence id and 1 for the stop that ends the empty arguments, 26 or
  // 0x1a in all. The explicit counts are needed because the literals contain zero bytes, at which
  // a plain conversion to std::string would end.
  const std::string expected =
      std::string("\x00\x00\x00\x1a", 4) + std::string("\x80\x01\x00\x01", 4) +
      std::string("\x00\x00\x00\x0d", 4) + "getProperties" + std::string("\x00\x00\x00\x07\x00", 5);
  EXPECT_EQ(frame, expected);
}

TEST(IotdbPropertiesReply, OnlyAWellFormedReplyToTheCallPasses) {
  // {0: struct {1: "1.3.2", 2: list<string> ["A"]}} then the result's stop.
  const std::string props = std::string("\x0b\x00\x01\x00\x00\x00\x05", 7) + "1.3.2" +
                            std::string("\x0f\x00\x02\x0b\x00\x00\x00\x01\x00\x00\x00\x01", 12) +
                            "A" + std::string("\x00", 1);
  const std::string result = std::string("\x0c\x00\x00", 3) + props + std::string("\x00", 1);
  EXPECT_EQ(check_iotdb_properties_reply(reply(0x80010002, "getProperties", 3, result), 3),
            std::optional<std::string>("1.3.2"));
  // Properties that name no version (or not as a text) give none, never a made-up one.
  const std::string unnamed = std::string("\x0c\x00\x00\x08\x00\x01\x00\x00\x00\x07\x00\x00", 12);
  // The call succeeds here and only the version is absent, so this is an empty optional and not an
  // exception.
  EXPECT_EQ(check_iotdb_properties_reply(reply(0x80010002, "getProperties", 3, unnamed), 3),
            std::nullopt);

  struct Case {
    const char* what;
    std::string body;
  };
  // The sequence id passed to the checker is 3 for each case. Most bodies differ from the accepted
  // reply in a single respect, so a case that stops throwing points at the check that was lost.
  // The two oversized lengths must be refused by comparing them with the bytes left, before
  // anything of that size is reserved or read.
  for (const Case& c : std::vector<Case>{
           {"another sequence id", reply(0x80010002, "getProperties", 4, result)},
           {"another method", reply(0x80010002, "openSession", 3, result)},
           {"an exception", reply(0x80010003, "getProperties", 3, result)},
           {"not strict", reply(0x00010002, "getProperties", 3, result)},
           {"no result struct", reply(0x80010002, "getProperties", 3, std::string("\x00", 1))},
           {"truncated",
            reply(0x80010002, "getProperties", 3, result.substr(0, result.size() - 3))},
           {"trailing bytes", reply(0x80010002, "getProperties", 3, result + "x")},
           {"a list longer than the frame",
            reply(0x80010002, "getProperties", 3,
                  std::string("\x0f\x00\x01\x08\x7f\xff\xff\xff\x00", 9))},
           {"a string longer than the frame",
            reply(0x80010002, "getProperties", 3, std::string("\x0b\x00\x01\xff\xff\xff\xff", 7))},
           {"an unknown type",
            reply(0x80010002, "getProperties", 3, std::string("\x63\x00\x01", 3))},
           {"HTTP", "HTTP/1.1 400 Bad Request\r\n\r\n"},
           {"empty", ""},
       })
    EXPECT_THROW(check_iotdb_properties_reply(c.body, 3), std::runtime_error) << c.what;

  // Nesting deeper than any real answer is refused rather than followed.
  std::string deep;
  // Three bytes open one more struct and nothing closes it, so 600 bytes lead 200 levels down.
  for (int i = 0; i < 200; ++i) deep += std::string("\x0c\x00\x00", 3);
  EXPECT_THROW(check_iotdb_properties_reply(reply(0x80010002, "getProperties", 3, deep), 3),
               std::runtime_error);
}

}  // namespace
}  // namespace quorvanta::database::iotdb
