/*
 * Checks how connection records and their nested proxy, InfluxDB v2 and driver settings are read
 * from and written to JSON. Tables of cases go through two routes, reading the text directly and
 * converting an already parsed value, because the two can report different errors for the same
 * input. Other tests cover defaults, timestamps, the S3 client settings derived from a connection,
 * and a fixture file that must be written back byte for byte.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "models/connection.hpp"
#include "unit/models/json_outcome.hpp"
#include "utils/json/record.hpp"

namespace {

// The file form of the saved connections, for the byte-for-byte round trip.
struct ConnectionsFile {
  std::vector<quorvanta::models::ConnectionConfig> connections;
};
constexpr auto kFileFields =
    std::make_tuple(quorvanta::json::field("connections", &ConnectionsFile::connections));

}  // namespace

QV_JSON_RECORD(ConnectionsFile);
// Ties the field list to the type, so that json::read and the json::write functions accept the
// whole file as one record.
QV_JSON_RECORD_IMPL(ConnectionsFile, "ConnectionsFile", kFileFields)

namespace quorvanta::models {
namespace {

using json::JsonError;

// These six members are enough for a successful read; the rest take a default or stay absent.
constexpr const char* kMinimal =
    R"({"id":"c1","name":"Local","host":"localhost","port":8086,"ssl":false,"timeout":30})";

using test_support::text_outcome;
using test_support::value_outcome;

// The minimal record with member `key` set to raw JSON.
std::string with(std::string_view key, std::string_view raw) {
  // The raw text is parsed first, so it must be valid JSON. Assigning by key replaces an existing
  // member, which is why the duplicate-key cases are spelled out by hand instead of using this
  // helper.
  auto v = json::parse_value(kMinimal);
  v.as_object()[key] = json::parse_value(raw);
  return json::write_value(v);
}

// Builds the positional form from the first n members, in the order in which the object form is
// written. A connection has 21 members, so the 22nd item exists only to make the array too long; n
// must not exceed 22, the size of the table.
std::string array_of(int n) {
  const char* items[] = {"\"c1\"",
                         "\"Local\"",
                         "null",
                         "\"iotdb\"",
                         "\"2.x\"",
                         "\"h\"",
                         "8086",
                         "null",
                         "null",
                         "null",
                         "true",
                         "10",
                         "31",
                         "61",
                         "\"Flux\"",
                         "null",
                         "\"autogen\"",
                         "null",
                         "null",
                         "\"2024-05-01T08:30:00.5Z\"",
                         "\"2024-05-01T08:30:00Z\"",
                         "1"};
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(items[i]);
  return s + "]";
}

// One input with an expected outcome for each of the two read routes; an empty string means the
// read succeeds.
struct Case {
  std::string name;
  std::string json;
  std::string text;   // expected outcome reading JSON text
  std::string value;  // expected outcome reading a parsed value
};

constexpr const char* kDbTypes =
    "one of `influxdb`, `iotdb`, `prometheus`, `elasticsearch`, `object-storage`";

TEST(ConnectionConfigJson, ReaderOutcomes) {
  const std::string variant = std::string("unknown variant `InfluxDB`, expected ") + kDbTypes;
  // For a short array the message gives the position of the first missing member that has no
  // default, not always the array's length. With 4 elements, position 4 (version) falls back to
  // its default and position 5 (host) doesn't, hence "invalid length 5". With 19, only the two
  // timestamps are missing and the read succeeds. The routes differ on duplicate keys, which
  // parsing has already merged, and on surplus elements, which the text reader reports as trailing
  // characters. The rejected years lie just outside what signed 64-bit nanoseconds around 1970 can
  // hold.
  const Case cases[] = {
      {"minimal", kMinimal, "", ""},
      {"missing id and host", R"({"name":"n","port":1,"ssl":true,"timeout":1})",
       "missing field `id`", "missing field `id`"},
      {"missing timeout", R"({"id":"a","name":"n","host":"h","port":1,"ssl":true})",
       "missing field `timeout`", "missing field `timeout`"},
      {"dbType wrong case", with("dbType", "\"InfluxDB\""), variant, variant},
      {"dbType as map", with("dbType", R"({"object-storage":null})"), "", ""},
      {"dbType null", with("dbType", "null"), "expected value",
       "invalid type: null, expected string or map"},
      {"dbType number", with("dbType", "5"), "expected value",
       "invalid type: integer `5`, expected string or map"},
      {"dbType empty map", with("dbType", "{}"), "expected value",
       "invalid value: map, expected map with a single key"},
      {"dbType map with value", with("dbType", R"({"iotdb":1})"),
       "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
      {"port too large", with("port", "65536"), "invalid value: integer `65536`, expected u16",
       "invalid value: integer `65536`, expected u16"},
      {"port negative", with("port", "-1"), "invalid value: integer `-1`, expected u16",
       "invalid value: integer `-1`, expected u16"},
      {"port as string", with("port", "\"8086\""), "invalid type: string \"8086\", expected u16",
       "invalid type: string \"8086\", expected u16"},
      {"port zero", with("port", "0"), "", ""},
      {"timeout fraction", with("timeout", "1.5"),
       "invalid type: floating point `1.5`, expected u64",
       "invalid type: floating point `1.5`, expected u64"},
      {"timeout exponent", with("timeout", "1e2"),
       "invalid type: floating point `100.0`, expected u64",
       "invalid type: floating point `100.0`, expected u64"},
      {"timeout null", with("timeout", "null"), "invalid type: null, expected u64",
       "invalid type: null, expected u64"},
      {"ssl as number", with("ssl", "1"), "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean"},
      {"name as number", R"({"id":"a","name":7})", "invalid type: integer `7`, expected a string",
       "invalid type: integer `7`, expected a string"},
      {"created_at not a time", with("created_at", "\"yesterday\""),
       "input contains invalid characters", "input contains invalid characters"},
      {"created_at beyond 2262", with("created_at", "\"2263-01-01T00:00:00Z\""),
       "input is out of range", "input is out of range"},
      {"created_at before 1677", with("created_at", "\"1677-01-01T00:00:00Z\""),
       "input is out of range", "input is out of range"},
      {"unknown keys skipped", with("db_type", R"({"nested":[1,{"x":[]}]})"), "", ""},
      {"duplicate name",
       R"({"id":"a","name":"x","name":"x","host":"h","port":1,"ssl":true,"timeout":1})",
       "duplicate field `name`", ""},
      {"a string", "\"conn\"", "invalid type: string \"conn\", expected struct ConnectionConfig",
       "invalid type: string \"conn\", expected struct ConnectionConfig"},
      {"null", "null", "invalid type: null, expected struct ConnectionConfig",
       "invalid type: null, expected struct ConnectionConfig"},
      {"array of 21", array_of(21), "", ""},
      {"array of 19", array_of(19), "", ""},
      {"array of 18", array_of(18),
       "invalid length 18, expected struct ConnectionConfig with 21 elements",
       "invalid length 18, expected struct ConnectionConfig with 21 elements"},
      {"array of 2", array_of(2),
       "invalid length 2, expected struct ConnectionConfig with 21 elements",
       "invalid length 2, expected struct ConnectionConfig with 21 elements"},
      {"array of 4", array_of(4),
       "invalid length 5, expected struct ConnectionConfig with 21 elements",
       "invalid length 5, expected struct ConnectionConfig with 21 elements"},
      {"array of 22", array_of(22), "trailing characters",
       "invalid length 22, expected fewer elements in array"},
  };
  // Each input takes both routes, and the case name is printed on failure because the messages
  // alone don't identify the case.
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<ConnectionConfig>(c.json), c.text) << c.name;
    EXPECT_EQ(value_outcome<ConnectionConfig>(c.json), c.value) << c.name;
  }
}

TEST(ConnectionConfigJson, DefaultsNullsAndWrittenForms) {
  auto c = json::read<ConnectionConfig>(kMinimal);
  EXPECT_EQ(c.db_type, DbType::InfluxDB);
  EXPECT_EQ(c.version, "1.x");
  EXPECT_EQ(c.default_query_language, "InfluxQL");
  // A direct write follows the record's own member order and writes absent optionals as null
  // instead of leaving them out.
  EXPECT_EQ(json::write(c),
            R"({"id":"c1","name":"Local","description":null,"dbType":"influxdb","version":"1.x",)"
            R"("host":"localhost","port":8086,"username":null,"password":null,"database":null,)"
            R"("ssl":false,"timeout":30,"connectionTimeout":30,"queryTimeout":60,)"
            R"("defaultQueryLanguage":"InfluxQL","proxyConfig":null,"retentionPolicy":null,)"
            R"("v2Config":null,"driverConfig":null,"created_at":null,"updated_at":null})");
  // The value form sorts keys by byte, so v2Config comes before version because the digit 2 sorts
  // below the letter e.
  EXPECT_EQ(json::write_value(json::to_value(c)),
            R"({"connectionTimeout":30,"created_at":null,"database":null,"dbType":"influxdb",)"
            R"("defaultQueryLanguage":"InfluxQL","description":null,"driverConfig":null,)"
            R"("host":"localhost","id":"c1","name":"Local","password":null,"port":8086,)"
            R"("proxyConfig":null,"queryTimeout":60,"retentionPolicy":null,"ssl":false,)"
            R"("timeout":30,"updated_at":null,"username":null,"v2Config":null,"version":"1.x"})");

  // Present null makes an optional absent, even where a missing key has a default.
  auto n = json::read<ConnectionConfig>(with("version", "null"));
  // Since null is also what gets written, a version cleared this way doesn't turn back into "1.x"
  // on the next read.
  EXPECT_FALSE(n.version.has_value());
  EXPECT_NE(json::write(n).find(R"("version":null)"), std::string::npos);

  // In a parsed value the later of two equal keys has already won.
  auto d = json::from_value<ConnectionConfig>(json::parse_value(
      R"({"id":"a","name":"x","name":"y","host":"h","port":1,"ssl":true,"timeout":1})"));
  EXPECT_EQ(d.name, "y");

  // The array form reads the same record as the object form.
  auto a = json::read<ConnectionConfig>(array_of(21));
  // The fourth element sets the type and the seventeenth the retention policy, so a member
  // inserted in the middle of the record would shift the meaning of stored arrays.
  EXPECT_EQ(a.db_type, DbType::IoTDB);
  EXPECT_EQ(a.retention_policy, "autogen");
  // Nineteen elements stop right before created_at, which is then simply absent.
  auto a19 = json::read<ConnectionConfig>(array_of(19));
  EXPECT_FALSE(a19.created_at.has_value());
  // Writing as an object and reading that back through a parsed value must lose nothing that the
  // array supplied.
  auto o = json::from_value<ConnectionConfig>(json::parse_value(json::write(a)));
  EXPECT_EQ(json::write(o), json::write(a));
}

TEST(ConnectionConfigJson, TimestampsConvertToUtcWithMinimalFraction) {
  // The offset is taken out to reach UTC: 08:30 at -01:30 becomes 10:00. The fraction is written
  // with 3, 6 or 9 digits, the fewest that keep its value, so .5 becomes .500, .000250 keeps six
  // digits, and a zero fraction disappears.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-01T08:00:00+08:00", "2024-05-01T00:00:00Z"},
      {"2024-05-01T08:30:00.5Z", "2024-05-01T08:30:00.500Z"},
      {"2024-05-01T08:30:00.000250Z", "2024-05-01T08:30:00.000250Z"},
      {"2024-05-01T08:30:00.123456789-01:30", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T08:30:00.000Z", "2024-05-01T08:30:00Z"},
  };
  for (const auto& [in, out] : cases) {
    auto c = json::read<ConnectionConfig>(with("created_at", "\"" + std::string(in) + "\""));
    // Stops here if the time is absent, since the next line dereferences it.
    ASSERT_TRUE(c.created_at);
    EXPECT_EQ(time::format_rfc3339(*c.created_at), out) << in;
  }
}

TEST(ConnectionConfigJson, ListFailsAsAWholeNamingTheKey) {
  // The first entry is valid and the second lacks its host. No partial list comes back, and the
  // message names the key but not the entry's index.
  std::string list =
      std::string("[") + kMinimal + R"(,{"id":"b","name":"n","port":1,"ssl":true,"timeout":1}])";
  EXPECT_EQ(text_outcome<std::vector<ConnectionConfig>>(list), "missing field `host`");
  EXPECT_EQ(value_outcome<std::vector<ConnectionConfig>>(list), "missing field `host`");
}

TEST(ProxyAndV2Json, ReaderOutcomes) {
  const std::string kinds = "one of `http`, `https`, `socks5`";
  // Here proxyType has no default, so it is required in both forms: an array of 5 fails at
  // position 5, where it belongs. Keys and variant names are case-sensitive, so "ProxyType" is
  // skipped as unknown and "SOCKS5" is refused. A variant may also be written as a map with one
  // key, provided its value is null. When several members are missing, the first in record order
  // is reported.
  const Case cases[] = {
      {"four keys", R"({"enabled":true,"host":"p","port":3128,"proxyType":"http"})", "", ""},
      {"no proxyType", R"({"enabled":true,"host":"p","port":3128})", "missing field `proxyType`",
       "missing field `proxyType`"},
      {"no host nor port", R"({"enabled":true,"proxyType":"http"})", "missing field `host`",
       "missing field `host`"},
      {"capital keys ignored",
       R"({"enabled":true,"host":"p","Port":1,"port":1,"ProxyType":"http"})",
       "missing field `proxyType`", "missing field `proxyType`"},
      {"SOCKS5", R"({"enabled":true,"host":"p","port":1,"proxyType":"SOCKS5"})",
       "unknown variant `SOCKS5`, expected " + kinds,
       "unknown variant `SOCKS5`, expected " + kinds},
      {"socks", R"({"enabled":true,"host":"p","port":1,"proxyType":"socks"})",
       "unknown variant `socks`, expected " + kinds, "unknown variant `socks`, expected " + kinds},
      {"map form", R"({"enabled":true,"host":"p","port":1,"proxyType":{"https":null}})", "", ""},
      {"map with value", R"({"enabled":true,"host":"p","port":1,"proxyType":{"https":1}})",
       "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
      {"port 65536", R"({"enabled":true,"host":"p","port":65536,"proxyType":"http"})",
       "invalid value: integer `65536`, expected u16",
       "invalid value: integer `65536`, expected u16"},
      {"array of 6", R"([true,"p",8080,null,null,"socks5"])", "", ""},
      {"array of 5", R"([true,"p",8080,null,null])",
       "invalid length 5, expected struct ProxyConfig with 6 elements",
       "invalid length 5, expected struct ProxyConfig with 6 elements"},
      {"array of 7", R"([true,"p",8080,null,null,"http",1])", "trailing characters",
       "invalid length 7, expected fewer elements in array"},
      {"duplicate host", R"({"enabled":true,"host":"p","host":"p","port":1,"proxyType":"http"})",
       "duplicate field `host`", ""},
      {"boolean", "true", "invalid type: boolean `true`, expected struct ProxyConfig",
       "invalid type: boolean `true`, expected struct ProxyConfig"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<ProxyConfig>(c.json), c.text) << c.name;
    EXPECT_EQ(value_outcome<ProxyConfig>(c.json), c.value) << c.name;
  }
  auto p = json::read<ProxyConfig>(
      R"({"enabled":false,"host":"p","port":1,"username":"","proxyType":{"https":null}})");
  // The map form of the variant is written back as a plain string. An empty username stays an
  // empty string, while the missing password becomes null.
  EXPECT_EQ(
      json::write(p),
      R"({"enabled":false,"host":"p","port":1,"username":"","password":null,"proxyType":"https"})");

  // The compatibility flag is required, whereas a missing bucket, as in the last read below, is
  // accepted and written as null.
  EXPECT_EQ(text_outcome<InfluxDBV2Config>(R"({"apiToken":"t","organization":"o"})"),
            "missing field `v1CompatibilityApi`");
  // The wrong type at the first position is reported before the array's length matters.
  EXPECT_EQ(value_outcome<InfluxDBV2Config>(R"([true])"),
            "invalid type: boolean `true`, expected a string");
  auto v2 = json::read<InfluxDBV2Config>(
      R"({"apiToken":"t","organization":"o","v1CompatibilityApi":false})");
  EXPECT_EQ(json::write(v2),
            R"({"apiToken":"t","organization":"o","bucket":null,"v1CompatibilityApi":false})");
}

// Builds an array of n nulls, with the comma placed before every element but the first; n of 0
// gives an empty array.
std::string nulls(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += i ? ",null" : "null";
  return s + "]";
}

TEST(DriverConfigJson, ReaderOutcomes) {
  // The two sections follow opposite rules. Every iotdb member has a default, so an empty or short
  // array is fine, but an explicit null is refused because the members aren't optional. The s3
  // members are optional and accept null, yet the array form must hold all 25. The fetchSize case
  // of 4294967296 is one above the largest u32, while 0 is still accepted. As a positional record,
  // the driver configuration needs both of its elements, even if they are null.
  const Case cases[] = {
      {"empty", "{}", "", ""},
      {"fetchSize null", R"({"iotdb":{"fetchSize":null}})", "invalid type: null, expected u32",
       "invalid type: null, expected u32"},
      {"region null", R"({"s3":{"region":null}})", "", ""},
      {"fetchSize string", R"({"iotdb":{"fetchSize":"5000"}})",
       "invalid type: string \"5000\", expected u32",
       "invalid type: string \"5000\", expected u32"},
      {"fetchSize float", R"({"iotdb":{"fetchSize":5000.0}})",
       "invalid type: floating point `5000.0`, expected u32",
       "invalid type: floating point `5000.0`, expected u32"},
      {"fetchSize too large", R"({"iotdb":{"fetchSize":4294967296}})",
       "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32"},
      {"fetchSize zero", R"({"iotdb":{"fetchSize":0}})", "", ""},
      {"retry negative", R"({"iotdb":{"retryIntervalMs":-1}})",
       "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u64"},
      {"useSSL string", R"({"s3":{"useSSL":"true"}})",
       "invalid type: string \"true\", expected a boolean",
       "invalid type: string \"true\", expected a boolean"},
      {"useSSL number", R"({"s3":{"useSSL":1}})", "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean"},
      {"iotdb short array", R"({"iotdb":[8]})", "", ""},
      {"iotdb empty array", R"({"iotdb":[]})", "", ""},
      {"iotdb eight elements", R"({"iotdb":[1,true,"z",1,true,1,1,1]})", "trailing characters",
       "invalid length 8, expected fewer elements in array"},
      {"iotdb null element", R"({"iotdb":[null]})", "invalid type: null, expected u32",
       "invalid type: null, expected u32"},
      {"s3 of 24", "{\"s3\":" + nulls(24) + "}",
       "invalid length 24, expected struct S3Config with 25 elements",
       "invalid length 24, expected struct S3Config with 25 elements"},
      {"s3 of 25", "{\"s3\":" + nulls(25) + "}", "", ""},
      {"two nulls", "[null,null]", "", ""},
      {"one null", "[null]",
       "invalid length 1, expected struct DatabaseDriverConfig with 2 elements",
       "invalid length 1, expected struct DatabaseDriverConfig with 2 elements"},
      {"number", "5", "invalid type: integer `5`, expected struct DatabaseDriverConfig",
       "invalid type: integer `5`, expected struct DatabaseDriverConfig"},
      {"iotdb as string", R"({"iotdb":"x"})",
       "invalid type: string \"x\", expected struct IoTDBConfig",
       "invalid type: string \"x\", expected struct IoTDBConfig"},
      {"duplicate provider", R"({"s3":{"provider":"a","provider":"a"}})",
       "duplicate field `provider`", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<DatabaseDriverConfig>(c.json), c.text) << c.name;
    EXPECT_EQ(value_outcome<DatabaseDriverConfig>(c.json), c.value) << c.name;
  }

  // A section that isn't given is written as null and isn't filled with defaults.
  EXPECT_EQ(json::write(json::read<DatabaseDriverConfig>("{}")), R"({"iotdb":null,"s3":null})");
  // An empty iotdb object, by contrast, creates the section with all its defaults; the unknown key
  // Bucket is skipped and doesn't reappear.
  EXPECT_EQ(
      json::write(json::read<DatabaseDriverConfig>(R"({"iotdb":{},"Bucket":1})")),
      R"({"iotdb":{"sessionPoolSize":5,"enableCompression":true,"timeZone":"Asia/Shanghai",)"
      R"("fetchSize":10000,"enableRedirection":true,"maxRetryCount":3,"retryIntervalMs":1000},)"
      R"("s3":null})");
  // The single element sets the first member, the session pool size, and the members after it keep
  // their defaults.
  auto short_array = json::read<DatabaseDriverConfig>(R"({"iotdb":[8]})");
  EXPECT_EQ(short_array.iotdb->session_pool_size, 8u);
  EXPECT_EQ(short_array.iotdb->retry_interval_ms, 1000u);
  // A section made of nulls is still present, only with every member absent, which differs from s3
  // itself being null.
  auto all_null = json::read<DatabaseDriverConfig>("{\"s3\":" + nulls(25) + "}");
  ASSERT_TRUE(all_null.s3.has_value());
  EXPECT_FALSE(all_null.s3->provider.has_value());

  // Converted to a value, the S3 keys come out in byte order: accessKey first, useSSL last.
  auto s3 = json::read<DatabaseDriverConfig>(R"({"s3":{"useSSL":false,"accessKey":"k"}})");
  std::string sorted = json::write_value(json::to_value(s3));
  // The longer pattern starts with the shorter one, so equal positions prove that accessKey
  // directly follows the opening of the s3 section.
  EXPECT_EQ(sorted.find(R"("s3":{"accessKey":"k",)"), sorted.find("\"s3\""));
  // The first brace closes s3 and the second the whole record, so finding both right after useSSL
  // proves that it is the last key.
  EXPECT_NE(sorted.find(R"("useSSL":false}})"), std::string::npos);
}

// Settings come from the S3 section first. Keys missing there fall back to the connection's
// username and password, and the region, SSL and path style fall back to fixed defaults.
TEST(DriverConfigJson, S3ClientSettingsMapping) {
  ConnectionConfig conn;
  conn.username = "user";
  conn.password = "pass";
  S3Config empty;
  auto a = s3_client_settings(empty, conn);
  EXPECT_FALSE(a.endpoint);
  EXPECT_EQ(a.region, "us-east-1");
  EXPECT_EQ(a.access_key, "user");
  EXPECT_EQ(a.secret_key, "pass");
  EXPECT_TRUE(a.use_ssl);
  EXPECT_FALSE(a.path_style);

  S3Config set;
  // Empty strings aren't all treated alike: an empty endpoint, region or session token counts as
  // not set, but an empty access key is kept.
  set.endpoint = "";
  set.region = "";
  set.access_key = "";
  set.secret_key = "s";
  set.session_token = "";
  set.use_ssl = false;
  set.path_style = true;
  set.custom_domain = "cdn";
  // This connection is default-made, unlike the one above, so the secret key "s" can only come
  // from the S3 section.
  auto b = s3_client_settings(set, ConnectionConfig{});
  EXPECT_FALSE(b.endpoint);
  EXPECT_EQ(b.region, "us-east-1");
  EXPECT_EQ(b.access_key, "");  // present though empty: the username is not used
  EXPECT_EQ(b.secret_key, "s");
  EXPECT_FALSE(b.session_token);
  EXPECT_FALSE(b.use_ssl);
  EXPECT_TRUE(b.path_style);
  EXPECT_EQ(b.custom_domain, "cdn");
}

// Opened in binary mode so that no line endings are translated, which a byte-for-byte comparison
// depends on. If the file can't be opened, the result is an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RecordForms, ConnectionsFileRoundTripsByteForByte) {
  // The path is joined at compile time from adjacent string literals, so QV_SOURCE_DIR must expand
  // to one. Trailing newlines are removed next because the writer's output ends without any.
  std::string text = read_file(QV_SOURCE_DIR "/tests/unit/fixtures/connections.json");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto file = json::read<ConnectionsFile>(text);
  // Guards the indexing below, which is undefined when there are fewer entries.
  ASSERT_EQ(file.connections.size(), 2u);
  EXPECT_EQ(file.connections[0].proxy_config->proxy_type, ProxyType::Socks5);
  // This is the largest 64-bit unsigned value; it would come back changed if numbers passed
  // through a double on the way.
  EXPECT_EQ(file.connections[1].connection_timeout, 18446744073709551615u);
  // The fixture has to be stored in exactly the writer's layout and member order, so a change to
  // either means updating the fixture as well.
  EXPECT_EQ(json::write_pretty(file), text);
  // The compact form holds the same members.
  EXPECT_EQ(json::write_value_pretty(json::parse_value(json::write(file))),
            json::write_value_pretty(json::parse_value(text)));
}

}  // namespace
}  // namespace quorvanta::models
