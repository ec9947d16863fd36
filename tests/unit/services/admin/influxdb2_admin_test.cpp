// The kinds the InfluxDB 2.x administration refuses before anything is sent, and the bodies it
// sends.

#include "services/admin/influxdb2_admin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "unit/services/admin/scripted_clients.hpp"
#include "utils/json/error.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::services {
namespace {

using ::testing::IsEmpty;
using namespace scripted_clients;

// The two kinds are refused with different messages, and the IoTDB client's record shows that no
// statement went out first.
TEST(InfluxDB2Gate, RefusedKindsSendNothing) {
  IoTDBFixture iotdb;
  const auto store = object_store();
  const auto refusal = [](const database::DatabaseClient& c) {
    try {
      list_influxdb2_buckets(c, std::nullopt);
    } catch (const AdminError& e) {
      return std::string(e.what());
    }
    // Reached only if nothing was thrown; the marker then fails the comparison with a readable
    // text.
    return std::string("(no error)");
  };
  EXPECT_EQ(refusal(iotdb.client), "此操作仅支持 InfluxDB 2.x/3.x");
  EXPECT_EQ(refusal(store), "此操作暂不支持对象存储");
  EXPECT_THAT(iotdb.iotdb->sent, IsEmpty());
}

TEST(InfluxDB2Bodies, KeysInByteOrder) {
  // Absent optional members are left out of the body, not written as null.
  EXPECT_EQ(create_bucket_body({"b", "0123", std::nullopt, std::nullopt}),
            R"({"name":"b","orgID":"0123"})");
  // A period of -1 is passed on unchanged as everySeconds, and the quote in the description is
  // escaped.
  EXPECT_EQ(
      create_bucket_body({"b", "0123", -1, std::string("q\"")}),
      R"({"description":"q\"","name":"b","orgID":"0123","retentionRules":[{"everySeconds":-1,"type":"expire"}]})");
  // A null period reads as absent and the unknown key is ignored.
  const auto request = json::read<CreateBucketRequest>(
      R"({"name":"n","orgId":"o","retentionPeriod":null,"extra":1})");
  EXPECT_EQ(request.name, "n");
  EXPECT_FALSE(request.retention_period);
  // A fractional period is rejected, not cut to 1.
  EXPECT_THROW(json::read<CreateBucketRequest>(R"({"name":"n","orgId":"o","retentionPeriod":1.5})"),
               json::JsonError);
}

}  // namespace
}  // namespace quorvanta::services
