/*
 * Checks how 2.x and 3.x statements are routed and written as Flux, how query answers, database
 * lists and bucket lists are read, and what the client and driver refuse. The parsing tests hand
 * literal text to free functions, in place of a server's answer, and compare the rows, names or
 * error that come back. The client and driver tests start from v2_connection(), a complete
 * configuration, and change one part of it to provoke a particular error.
 */
#include "database/influxdb/plain/v2_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "database/influxdb/flux.hpp"
#include "database/influxdb/http_api.hpp"
#include "database/influxdb/v2_driver.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::database {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Kind = V2StatementKind;

// The JSON text shows how a cell was read: a number parsed to a double appears as 0.0, a cell left
// as text as "0".
std::string shown(const models::Row& row) {
  return json::write_value(boost::json::value(row));
}

// Decides whether a text is sent as a write or as a query. Surrounding blanks are ignored, the
// ideographic space U+3000 included. Leading words such as SELECT, show or Create lead to Flux in
// any letter case, even when commas and equals signs follow, but they must be whole words:
// "selectx=1" is a write. The from( of Flux counts in lower case only.
TEST(ClassifyV2Statement, RoutesWritesAndQueries) {
  struct Case {
    std::string text;
    Kind kind;
  };
  for (const Case& c : std::vector<Case>{
           {"cpu,host=a value=1", Kind::LineProtocol},
           {"  cpu,host=a value=1\n", Kind::LineProtocol},
           {"\u3000cpu value=1\u3000", Kind::LineProtocol},
           {"SELECT a, b FROM x WHERE y = 1", Kind::Flux},
           {"show tag keys", Kind::Flux},
           {"Create database x=1", Kind::Flux},
           {"drop measurement a,b", Kind::Flux},
           {"from(bucket: \"b\") |> filter(fn: (r) => r.x == \"1\")", Kind::Flux},
           {"import \"array\"\narray.from(rows: [{a: 1}])", Kind::Flux},
           {"FROM(bucket: \"b\") |> filter(fn: (r) => r.x == 1)", Kind::LineProtocol},
           {"buckets()", Kind::Flux},
           {"", Kind::Flux},
           {"selectx=1", Kind::LineProtocol},
       })
    EXPECT_EQ(classify_v2_statement(c.text), c.kind) << c.text;
}

// The whole program is compared, indentation included, so a change of layout fails here too. In a
// Flux string "${" opens an interpolation; the added backslash keeps it part of the name.
TEST(SchemaFlux, FixedTemplateWithEscapedNames) {
  EXPECT_EQ(schema_measurements_flux("b\"1"),
            "\n            import \"influxdata/influxdb/schema\"\n\n"
            "            schema.measurements(bucket: \"b\\\"1\")\n            ");
  EXPECT_EQ(schema_tag_keys_flux("b", "m${x}"),
            "\n            import \"influxdata/influxdb/schema\"\n\n"
            "            schema.tagKeys(\n"
            "                bucket: \"b\",\n"
            "                predicate: (r) => r._measurement == \"m\\${x}\"\n"
            "            )\n            ");
  EXPECT_THAT(schema_field_keys_flux("b", "m"), HasSubstr("schema.fieldKeys(\n"));
}

TEST(DriverPrograms, NamesAreFluxLiterals) {
  EXPECT_EQ(influxdb::v2_measurements_program("a\"b"),
            "import \"influxdata/influxdb/schema\"\nschema.measurements(bucket: \"a\\\"b\")");
  EXPECT_EQ(influxdb::v2_tag_keys_program("b\\", "${m}"),
            "import \"influxdata/influxdb/schema\"\nschema.tagKeys(bucket: \"b\\\\\", "
            "predicate: (r) => r._measurement == \"\\${m}\")");
  EXPECT_THAT(influxdb::v2_field_keys_program("b", "m"),
              HasSubstr("schema.fieldKeys(bucket: \"b\""));
}

// A record must have as many cells as the header. The second one has three instead of four, so it
// is left out and reported by its number, while reading goes on. The repeated header after the
// blank line is not taken for a row.
TEST(ReadFluxQueryCsv, HeaderThenRowsOfTheSameWidth) {
  // Plain CSV as the server writes it without annotations: each table of another schema
  // repeats its header after a blank line.
  const CsvTable t = read_flux_query_csv(
      ",result,table,_value\r\n,_result,0,1.5\r\n,_result,1\r\n,_result,0,\"x,y\"\r\n\r\n"
      ",result,table,_value\r\n,_result,2,7\r\n\r\n");
  EXPECT_THAT(t.columns, ElementsAre("", "result", "table", "_value"));
  ASSERT_EQ(t.rows.size(), 3u);
  // Numeric cells become doubles, the table index included, so 0 reads as 0.0. A quoted comma does
  // not split its cell.
  EXPECT_EQ(shown(t.rows[0]), R"(["","_result",0.0,1.5])");
  EXPECT_EQ(shown(t.rows[1]), R"(["","_result",0.0,"x,y"])");
  EXPECT_EQ(shown(t.rows[2]), R"(["","_result",2.0,7.0])");
  ASSERT_EQ(t.skipped.size(), 1u);
  EXPECT_THAT(t.skipped[0], HasSubstr("第 2 条"));
  EXPECT_FALSE(t.error.has_value());
}

// The failure arrives in the body after valid rows, as a table of its own with error and reference
// columns, so the reader has to look past the first table. The message is returned without its
// reference, and the comma inside its quotes stays.
TEST(ReadFluxQueryCsv, AnErrorTableAfterTheDataFailsTheQuery) {
  const CsvTable t = read_flux_query_csv(
      ",result,table,_value\r\n,_result,0,1\r\n\r\n"
      "#datatype,string,string\r\n#group,true,true\r\n#default,,\r\n,error,reference\r\n"
      ",\"panic: runtime error, index out of range\",897\r\n\r\n");
  ASSERT_TRUE(t.error.has_value());
  EXPECT_EQ(*t.error, "panic: runtime error, index out of range");
}

TEST(ReadFluxLines, TextCellsWithQuotedCommasWhole) {
  std::vector<std::string> columns;
  std::vector<models::Row> rows;
  // The return value is the error, so false means success. Annotation lines are skipped, and the
  // second table with the same header adds its row to the first.
  EXPECT_FALSE(read_flux_lines(
      "#datatype,string,long,string\r\n,result,table,_value\r\n,,0,cpu \r\n"
      ",,0,\"cpu,total\"\r\n\r\n#datatype,string,long,string\r\n,result,table,_value\r\n"
      ",,1,mem\r\n",
      columns, rows));
  EXPECT_THAT(columns, ElementsAre("", "result", "table", "_value"));
  ASSERT_EQ(rows.size(), 3u);
  // A name ending in a space keeps it: the server quotes only a leading space.
  EXPECT_EQ(shown(rows[0]), R"(["","","0","cpu "])");
  EXPECT_EQ(shown(rows[1]), R"(["","","0","cpu,total"])");
  EXPECT_EQ(shown(rows[2]), R"(["","","1","mem"])");
  // Picks the cells under the "_value" heading, here the last of the four, and keeps the row
  // order.
  EXPECT_THAT(influxdb::value_column_texts(columns, rows), ElementsAre("cpu ", "cpu,total", "mem"));

  // An error table is recognised without annotation lines and with an empty reference.
  const auto error = read_flux_lines(
      ",result,table,_value\r\n,,0,cpu\r\n\r\n,error,reference\r\n,schema failed,\r\n", columns,
      rows);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "schema failed");
}

// An element may be an object naming the database under "iox::database" or "name", or a bare text.
// Others are skipped, and an answer that is not an array gives no names.
TEST(V3DatabaseNames, RowObjectsOfTheDatabaseList) {
  EXPECT_THAT(influxdb::v3_database_names(json::parse_value(
                  R"([{"iox::database":"db1"},{"other":3,"name":"db2"},7,{"n":1}])")),
              ElementsAre("db1", "db2"));
  EXPECT_TRUE(influxdb::v3_database_names(json::parse_value(R"({"data":[["db1"]]})")).empty());
  EXPECT_TRUE(influxdb::v3_database_names(json::parse_value("[]")).empty());
  EXPECT_THAT(influxdb::v3_database_names(json::parse_value(R"(["db1","db2"])")),
              ElementsAre("db1", "db2"));

  // The check is stricter than the name reader: one element without a name rules out the whole
  // list, where v3_database_names would just skip it. An empty array still passes as a list.
  const std::vector<std::pair<std::string, bool>> lists = {
      {R"([{"iox::database":"db1"},{"iox::database":"_internal"}])", true},
      {R"(["db1"])", true},
      {"[]", true},
      {"[1,2]", false},
      {R"([{"iox::database":"db1"},{"n":1}])", false},
      {R"([["db1"]])", false},
      {R"({"databases":["db1"]})", false},
  };
  for (const auto& [text, list] : lists)
    EXPECT_EQ(influxdb::is_v3_database_list(json::parse_value(text)), list) << text;
}

// The second bucket is ignored. A period of 0 is kept as a value, while the missing updatedAt
// stays absent.
TEST(BucketInfoFromAnswer, ReadsTheFirstBucket) {
  const auto info = bucket_info_from_list(json::parse_value(
      R"({"buckets":[{"id":"0a","name":"b","orgID":"0b","org":"o","description":"d",
          "createdAt":"2024-01-01T00:00:00Z","retentionRules":[{"everySeconds":0}]},
          {"id":"second"}]})"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->id, "0a");
  EXPECT_EQ(info->name, "b");
  EXPECT_EQ(info->org_id, "0b");
  EXPECT_EQ(info->org_name, "o");
  EXPECT_EQ(info->retention_period, 0);
  EXPECT_EQ(info->description, "d");
  EXPECT_EQ(info->created_at, "2024-01-01T00:00:00Z");
  EXPECT_FALSE(info->updated_at.has_value());
}

// Numbers outside the signed 64-bit range or written as a real are treated as absent, not clamped
// or rounded: 3600 is read, 3600.0 is not.
TEST(BucketInfoFromAnswer, RetentionPeriodOnlyForWholeNumbersInRange) {
  struct Case {
    std::string rules;
    std::optional<std::int64_t> period;
  };
  for (const Case& c : std::vector<Case>{
           {R"("retentionRules":[{"everySeconds":3600}])", 3600},
           {R"("retentionRules":[{"everySeconds":-5}])", -5},
           {R"("retentionRules":[{"everySeconds":9223372036854775807}])", 9223372036854775807LL},
           {R"("retentionRules":[{"everySeconds":9223372036854775808}])", std::nullopt},
           {R"("retentionRules":[{"everySeconds":3600.0}])", std::nullopt},
           {R"("retentionRules":[])", std::nullopt},
           {R"("retentionRules":["x"])", std::nullopt},
           {R"("retentionRules":[{}])", std::nullopt},
           {R"("x":1)", std::nullopt},
       }) {
    const auto info =
        bucket_info_from_list(json::parse_value(R"({"buckets":[{"id":"1",)" + c.rules + "}]}"));
    ASSERT_TRUE(info.has_value()) << c.rules;
    EXPECT_EQ(info->retention_period, c.period) << c.rules;
  }
}

// The first element must itself be an object, so [1] gives nothing. Once it is an object a record
// is returned, even if its keys have unexpected types.
TEST(BucketInfoFromAnswer, NothingWithoutAFirstBucketObject) {
  for (const char* text :
       {R"({"buckets":[]})", R"({"buckets":{}})", R"({"buckets":[1]})", R"({})", "[]"})
    EXPECT_FALSE(bucket_info_from_list(json::parse_value(text)).has_value()) << text;
  // Keys of other types give empty texts and absent options.
  const auto info =
      bucket_info_from_list(json::parse_value(R"({"buckets":[{"id":1,"description":2}]})"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->id, "");
  EXPECT_FALSE(info->description.has_value());
}

// The addresses lack a port, a host, a closing bracket or the colon after the bracket, or have
// extra text after the port. The answer must be false; an exception would fail the test.
TEST(TcpReachable, RefusesAddressesThatDoNotParse) {
  using namespace std::chrono_literals;
  for (const char* address : {"", "host", "h:9999:8087x", "[::1", ":80", "[::1]80"})
    EXPECT_FALSE(tcp_reachable(address, 200ms)) << address;
}

// A complete configuration, returned by value, so each test can spoil its own copy.
models::ConnectionConfig v2_connection() {
  models::ConnectionConfig c;
  c.id = "c";
  c.host = "127.0.0.1";
  c.port = 8086;
  c.version = "2.x";
  c.v2_config = models::InfluxDBV2Config{"token", "org", std::nullopt, false};
  return c;
}

TEST(CreateInfluxDB2xClient, NeedsV2ConfigAndAValidAddress) {
  models::ConnectionConfig c = v2_connection();
  c.v2_config.reset();
  try {
    create_influxdb2x_client(c);
    FAIL() << "no error";
  } catch (const InfluxDB2xError& e) {
    EXPECT_STREQ(e.what(), "缺少 InfluxDB 2.x/3.x 配置 (v2_config)");
  }
  // Each host would be misread inside a URL: as user information, with a blank, as the start of a
  // path, or as nothing.
  for (const char* host : {"user:secret@db", "a b", "db/path", ""}) {
    c = v2_connection();
    c.host = host;
    try {
      create_influxdb2x_client(c);
      FAIL() << host;
    } catch (const InfluxDB2xError& e) {
      // The host may carry a password before the "@", so the message must not repeat it.
      EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("secret"))) << host;
    }
  }
  const InfluxDB2xClient client = create_influxdb2x_client(v2_connection());
  EXPECT_EQ(client.base_url(), "http://127.0.0.1:8086");
}

TEST(InfluxDBV2Driver, RefusalsThatSendNothing) {
  // Nothing listens on port 9 of the loopback here; a request would fail differently.
  models::ConnectionConfig c = v2_connection();
  c.port = 9;
  c.timeout = 5;
  const auto driver = influxdb::make_v2_driver(c);
  influxdb::DriverQuery q;
  q.query = "SELECT 1";
  q.language = influxdb::QueryLanguage::SQL;
  // The exact message matters: it shows that the language was refused before a request was tried,
  // since a failed connection would read differently.
  try {
    driver->query(q);
    FAIL() << "no error";
  } catch (const influxdb::DriverError& e) {
    EXPECT_STREQ(e.what(), "InfluxDB 2.x 不支持 SQL 查询语言");
  }
  // Listing answers with an empty list, whereas creating and dropping a policy throw.
  EXPECT_TRUE(driver->list_retention_policies("b").empty());
  const char* no_rp = "InfluxDB 2.x 不支持传统的保留策略，请使用存储桶的保留规则";
  try {
    driver->create_retention_policy("b", {"rp", "1d", std::nullopt, std::nullopt, false});
    FAIL() << "no error";
  } catch (const influxdb::DriverError& e) {
    EXPECT_STREQ(e.what(), no_rp);
  }
  try {
    driver->drop_retention_policy("b", "rp");
    FAIL() << "no error";
  } catch (const influxdb::DriverError& e) {
    EXPECT_STREQ(e.what(), no_rp);
  }
  // Equal addresses show that both calls return a reference to the same object.
  EXPECT_EQ(&driver->capabilities(), &driver->capabilities());
  EXPECT_TRUE(driver->capabilities().supports_flux);
  EXPECT_FALSE(driver->capabilities().supports_sql);
  EXPECT_EQ(driver->capabilities().generation, 2);

  c.v2_config.reset();
  // The missing configuration is reported when the driver is made, not at its first query.
  EXPECT_THROW(influxdb::make_v2_driver(c), influxdb::DriverError);
}

// Query values are encoded byte by byte: a blank becomes %20, not a plus sign, and é becomes its
// two UTF-8 bytes, %C3%A9. An unencoded "&" would end the org value early. An empty value keeps
// its key as "name=".
TEST(InfluxDBV2Driver, UrlValuesArePercentEncoded) {
  const auto driver = influxdb::make_v2_driver(v2_connection());
  EXPECT_EQ(driver->url("/api/v2/buckets", {{"org", "A b&c=d/é"}, {"name", ""}}),
            "http://127.0.0.1:8086/api/v2/buckets?org=A%20b%26c%3Dd%2F%C3%A9&name=");
}

}  // namespace
}  // namespace quorvanta::database
