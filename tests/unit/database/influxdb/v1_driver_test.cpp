// The 1.x driver's requests as built, before anything is sent.

#include <gtest/gtest.h>

#include <cstdlib>

#include "database/influxdb/v1_driver.hpp"

namespace quorvanta::database::influxdb {
namespace {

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
  const Case cases[] = {
      {"admin", "pw", true}, {"", "", true},           {"admin", std::nullopt, false},
      {std::nullopt, "pw", false}, {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto driver = make_v1_driver(config(c.user, c.pass));
    const auto request = driver->build_request(driver->build_query_url("SHOW DATABASES", "db"));
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url, "http://127.0.0.1:1/query?q=SHOW%20DATABASES&db=db");
    EXPECT_EQ(request.basic_auth.has_value(), c.auth);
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
  EXPECT_EQ(&a, &driver->capabilities());
  EXPECT_EQ(a.version, "1.x");
  EXPECT_EQ(a.generation, 1);
  EXPECT_TRUE(a.supports_influxql);
  EXPECT_FALSE(a.supports_flux || a.supports_sql || a.supports_flight_sql);
  EXPECT_TRUE(a.further_flag_1 && a.further_flag_2);
}

}  // namespace
}  // namespace quorvanta::database::influxdb
