// The 1.x driver's requests as built, before anything is sent.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "database/influxdb/client.hpp"
#include "database/influxdb/plain/v1_client.hpp"
#include "database/influxdb/v1_driver.hpp"

namespace quorvanta::database::influxdb {
namespace {

// Nothing connects to this address, as the tests only build requests. User and password stay
// optional because an absent value and an empty one lead to different requests.
models::ConnectionConfig config(std::optional<std::string> user, std::optional<std::string> pass) {
  models::ConnectionConfig c;
  c.host = "127.0.0.1";
  c.port = 1;
  c.timeout = 5;
  c.username = std::move(user);
  c.password = std::move(pass);
  return c;
}

TEST(InfluxV1Driver, BasicAuthenticationOnlyWithUserAndPassword) {
  struct Case {
    std::optional<std::string> user, pass;
    bool auth;
  };
  // Presence decides, not content: two empty strings still give credentials, while a user without
  // a password, or the reverse, gives none.
  const Case cases[] = {
      {"admin", "pw", true},
      {"", "", true},
      {"admin", std::nullopt, false},
      {std::nullopt, "pw", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto driver = make_v1_driver(config(c.user, c.pass));
    // The URL is built first and then wrapped into a request, so both steps are checked without
    // any traffic.
    const auto request = driver->build_request(driver->build_query_url("SHOW DATABASES", "db"));
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url, "http://127.0.0.1:1/query?q=SHOW%20DATABASES&db=db");
    EXPECT_EQ(request.basic_auth.has_value(), c.auth);
    // Both optionals may only be dereferenced here, since auth is true just in the cases that set
    // user and password.
    if (c.auth) {
      EXPECT_EQ(*request.basic_auth, std::make_pair(*c.user, *c.pass));
    }
    // Credentials never travel in the URL.
    EXPECT_EQ(request.url.find("u="), std::string::npos);
    EXPECT_EQ(request.url.find("p="), std::string::npos);
  }
}

TEST(InfluxV1Driver, CapabilitiesAreTheFirstGenerationRecord) {
  auto driver = make_v1_driver(config(std::nullopt, std::nullopt));
  const DriverCapabilities& a = driver->capabilities();
  // Comparing addresses shows that repeated calls return the same object, so a caller can keep the
  // reference while the driver lives.
  EXPECT_EQ(&a, &driver->capabilities());
  EXPECT_EQ(a.version, "1.x");
  EXPECT_EQ(a.generation, 1);
  EXPECT_TRUE(a.supports_influxql);
  // Joined with "or", so a single flag turned on is enough to fail the check.
  EXPECT_FALSE(a.supports_flux || a.supports_sql || a.supports_flight_sql);
  EXPECT_TRUE(a.further_flag_1 && a.further_flag_2);
}

// InfluxQL text rules of the 1.x driver: identifiers, query values, durations and statements.

TEST(InfluxV1Text, QuotedIdentifiers) {
  struct Case {
    std::string name, quoted;
  };
  // A backslash and a double quote each get a backslash in front, and a line feed becomes the two
  // characters \n. Single quotes, semicolons and non-ASCII text pass unchanged, because they have
  // no meaning inside double quotes.
  const Case cases[] = {
      {"cpu", R"("cpu")"},
      {"", R"("")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"("a\\b")"},
      {R"(x\")", R"("x\\\"")"},  // a trailing backslash cannot swallow the closing quote
      {"温度 传感器", "\"温度 传感器\""},
      {"a'b;DROP", R"("a'b;DROP")"},
      {"nl\nname", R"("nl\nname")"},  // the scanner ends a quoted name at a raw line feed
  };
  for (const auto& c : cases) EXPECT_EQ(quote_identifier(c.name), c.quoted) << c.name;

  // Database and measurement are quoted separately, so special characters in either one stay
  // inside their own name.
  EXPECT_EQ(tag_keys_statement(R"(d"b)", R"(m\x)"), R"(SHOW TAG KEYS ON "d\"b" FROM "m\\x")");
  EXPECT_EQ(field_keys_statement("db", R"(we"ird)"), R"(SHOW FIELD KEYS ON "db" FROM "we\"ird")");
}

TEST(InfluxV1Text, QueryValuesAndUrls) {
  // Letters, digits and - . _ ~ stay as they are, and each other byte becomes % with two uppercase
  // hex digits. A space is %20, not +, and 温 gives three groups for its three UTF-8 bytes.
  EXPECT_EQ(encode_query_value("select * from cpu"), "select%20%2A%20from%20cpu");
  EXPECT_EQ(encode_query_value("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(encode_query_value("a&b=c;d+e/f?%#"), "a%26b%3Dc%3Bd%2Be%2Ff%3F%25%23");
  EXPECT_EQ(encode_query_value("温"), "%E6%B8%A9");
  // The explicit length is needed because a plain literal would end at the zero byte and test an
  // empty string.
  EXPECT_EQ(encode_query_value(std::string("\0\n", 2)), "%00%0A");

  EXPECT_EQ(build_v1_query_url("http://h:1", "select * from cpu", std::string("telegraf")),
            "http://h:1/query?q=select%20%2A%20from%20cpu&db=telegraf");
  EXPECT_EQ(build_v1_query_url("http://h:1", "SHOW DATABASES", std::nullopt),
            "http://h:1/query?q=SHOW%20DATABASES");
  // An empty database name still writes the db parameter, whereas nullopt leaves it out
  // altogether.
  EXPECT_EQ(build_v1_query_url("https://h:1", "x", std::string("")), "https://h:1/query?q=x&db=");

  models::ConnectionConfig c;
  c.host = "db.local";
  c.port = 8086;
  EXPECT_EQ(influx_base_url(c), "http://db.local:8086");
  c.ssl = true;
  EXPECT_EQ(influx_base_url(c), "https://db.local:8086");
}

TEST(InfluxV1Text, DurationLiterals) {
  // INF is accepted in any letter case, but units are lowercase. Parts can be chained, zeros and
  // leading zeros are fine, and the micro sign is given as its two UTF-8 bytes.
  for (const char* good : {"INF", "inf", "Inf", "0s", "30d", "1h30m", "90m", "1w", "10ns", "5u",
                           "5\xC2\xB5", "5ms", "1h0m0s", "168h0m0s", "007d", "1d2h3m4s5ms6u7ns"})
    EXPECT_TRUE(is_influxql_duration(good)) << good;
  // The whole text must match, so blanks, signs, fractions or anything after a valid start are
  // refused. 1hh fails because the second unit has no number, and either byte of the micro sign
  // alone is not a unit.
  for (const char* bad : {"",         "1",
                          "h",        "1x",
                          "1 h",      " 1h",
                          "1h ",      "1h;",
                          "-1h",      "1.5h",
                          "1H",       "1D",
                          "INFINITE", "1h DROP DATABASE x",
                          "1h\nDROP", "1h REPLICATION 1; DROP DATABASE \"x\"",
                          "1hh",      "1m-",
                          "1\xC2",    "1\xB5",
                          "0xFFh",    "1y"})
    EXPECT_FALSE(is_influxql_duration(bad)) << bad;
}

TEST(InfluxV1Text, CreateRetentionPolicyStatement) {
  RetentionPolicySpec spec;
  spec.name = R"(r"p\1)";
  spec.duration = "30d";
  // Replication was left unset and is written as 1. The shard duration and DEFAULT have no such
  // fallback and are simply absent.
  EXPECT_EQ(build_create_retention_policy(R"(d"b)", spec),
            R"(CREATE RETENTION POLICY "r\"p\\1" ON "d\"b" DURATION 30d REPLICATION 1)");

  spec.name = "one";
  spec.duration = "INF";
  spec.replication = 1;
  spec.shard_duration = "1h";
  spec.is_default = true;
  EXPECT_EQ(build_create_retention_policy("db", spec),
            "CREATE RETENTION POLICY \"one\" ON \"db\" DURATION INF REPLICATION 1 "
            "SHARD DURATION 1h DEFAULT");

  // The spec is reused, so the two optional parts have to be cleared for their clauses to
  // disappear.
  spec.replication = 3;
  spec.shard_duration.reset();
  spec.is_default = false;
  EXPECT_EQ(build_create_retention_policy("db", spec),
            "CREATE RETENTION POLICY \"one\" ON \"db\" DURATION INF REPLICATION 3");
}

TEST(InfluxV1Text, CraftedRetentionPolicyTextIsRefused) {
  struct Case {
    const char* duration;
    std::optional<std::string> shard;
    std::optional<std::uint32_t> replication;
    const char* message_start;
  };
  // Each case breaks exactly one field, so the start of the message tells which check refused it.
  // A shard duration that is empty is refused, while one that is not set is allowed.
  const Case cases[] = {
      {"1h; DROP DATABASE \"x\"", std::nullopt, std::nullopt, "保留策略时长无效: "},
      {"", std::nullopt, std::nullopt, "保留策略时长无效: "},
      {"1h REPLICATION 1 DEFAULT", std::nullopt, std::nullopt, "保留策略时长无效: "},
      {"1h", std::string("1h; DROP DATABASE x"), std::nullopt, "分片组时长无效: "},
      {"1h", std::string(""), std::nullopt, "分片组时长无效: "},
      {"1h", std::nullopt, 0u, "副本数无效"},
  };
  for (const auto& c : cases) {
    RetentionPolicySpec spec;
    spec.name = "p";
    spec.duration = c.duration;
    spec.shard_duration = c.shard;
    spec.replication = c.replication;
    try {
      build_create_retention_policy("db", spec);
      // Reached only when the builder did not throw, which would mean the text went into a
      // statement.
      ADD_FAILURE() << "accepted " << c.duration;
    } catch (const DriverError& e) {
      // Only the start is compared, because the refused text follows it in the duration messages.
      EXPECT_TRUE(std::string_view(e.what()).starts_with(c.message_start)) << e.what();
    }
  }
  // The refused text is shown quoted, control characters escaped.
  RetentionPolicySpec spec;
  spec.duration = "1h\nDROP";
  try {
    build_create_retention_policy("db", spec);
    ADD_FAILURE();
  } catch (const DriverError& e) {
    // The raw string looks for a backslash and an n, so a real line feed in the message would not
    // match.
    EXPECT_NE(std::string_view(e.what()).find(R"("1h\nDROP")"), std::string_view::npos) << e.what();
  }
}

TEST(InfluxV1Text, LossyBodies) {
  EXPECT_EQ(lossy_utf8("plain 文本"), "plain 文本");
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // The first two bytes of a three-byte character give two replacement characters, so a cut
  // sequence is replaced byte by byte and not as a unit.
  EXPECT_EQ(lossy_utf8("\xE6\xB8"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(InfluxV1Text, PlainClientMethodRule) {
  struct Case {
    const char* statement;
    bool get;
  };
  // The outcome follows uppercase SHOW or SELECT anywhere in the statement, even within a quoted
  // name: SHOWROOM and SELECTED both lead to GET. Lowercase keywords do not count.
  const Case cases[] = {
      {"SHOW DATABASES", true},
      {"show databases", false},
      {"SELECT * FROM cpu", true},
      {"select * from cpu", false},
      {"CREATE DATABASE x", false},
      {"DROP MEASUREMENT \"SHOWROOM\"", true},
      {"CREATE DATABASE \"SELECTED\"", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(InfluxQueryClient::uses_get(c.statement), c.get) << c.statement;
}

}  // namespace
}  // namespace quorvanta::database::influxdb
