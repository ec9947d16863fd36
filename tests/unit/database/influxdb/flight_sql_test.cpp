// The GetFlightInfo request of a statement, byte for byte as the published Flight and Flight SQL
// schemas lay it out: FlightDescriptor { type = CMD (1, varint 2), cmd (2, bytes) = Any {
// type_url (1), value (2) = CommandStatementQuery { query (1) } } }.

#include <string>

#include <gtest/gtest.h>

#include "database/influxdb/flight_sql.hpp"

namespace quorvanta::database::influxdb {
namespace {

const std::string kTypeUrl = "type.googleapis.com/arrow.flight.protocol.sql.CommandStatementQuery";

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

TEST(FlightSqlRequest, DescriptorMatchesTheSchemaByteForByte) {
  ASSERT_EQ(kTypeUrl.size(), 67u);
  // "SELECT 1": query 10 bytes, Any 81 bytes, descriptor 85 bytes.
  const std::string short_query = bytes({0x08, 0x02, 0x12, 0x51}) + bytes({0x0a, 0x43}) + kTypeUrl +
                                  bytes({0x12, 0x0a}) + bytes({0x0a, 0x08}) + "SELECT 1";
  EXPECT_EQ(statement_descriptor_bytes("SELECT 1"), short_query);

  // 200 bytes of text: two-byte lengths everywhere (200 = c8 01, 203 = cb 01, 275 = 93 02).
  const std::string text(200, 'x');
  const std::string long_query = bytes({0x08, 0x02, 0x12, 0x93, 0x02}) + bytes({0x0a, 0x43}) +
                                 kTypeUrl + bytes({0x12, 0xcb, 0x01}) + bytes({0x0a, 0xc8, 0x01}) +
                                 text;
  EXPECT_EQ(statement_descriptor_bytes(text), long_query);

  // An empty statement: proto3 leaves out the empty query and then the empty value.
  const std::string empty = bytes({0x08, 0x02, 0x12, 0x45}) + bytes({0x0a, 0x43}) + kTypeUrl;
  EXPECT_EQ(statement_descriptor_bytes(""), empty);
}

}  // namespace
}  // namespace quorvanta::database::influxdb
