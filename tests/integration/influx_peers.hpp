#pragma once
// The InfluxDB peers of the integration tests: a real influxd (1.x) and the fake 2.x/3.x
// server of tests/peers/influx2, each on free loopback ports with its files in a temporary
// folder, stopped when the object goes.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "database/influxdb/v1_driver.hpp"
#include "integration/peer_support.hpp"
#include "models/connection.hpp"
#include "utils/http_client.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::peers {

using namespace std::chrono_literals;

// The admin of an influxd started with authentication on.
inline constexpr const char* kInfluxAdminPassword = "adm1n-Secret-pw";
// What the fake 2.x/3.x server is started with.
inline constexpr const char* kFakeToken = "qv-secret-token-7f3a";
inline constexpr const char* kFakeOrg =
    "Qv Org&Co";  // reaches the server only when percent-encoded
inline constexpr const char* kFakeBucket = "qv-bucket";

// One influxd on free loopback ports with its files in a temporary folder.
class Influxd {
 public:
  // A monitor interval ("10s") makes the server keep its own statistics in "_internal".
  explicit Influxd(bool auth, const std::string& monitor_interval = {})
      : http_(peers::free_loopback_port()), auth_(auth) {
    const std::uint16_t rpc = peers::free_loopback_port();
    const auto root = dir_ / "influxdb";
    peers::write_file(dir_ / "influxdb.conf",
                      peers::influxd_config(root, http_, rpc, auth, monitor_interval));
    process_ = std::make_unique<peers::ChildProcess>(
        std::vector<std::string>{"/usr/bin/influxd", "-config", (dir_ / "influxdb.conf").string()},
        dir_.home_env(), dir_ / "influxd.log");
    process_->wait_for_port(http_);
    if (auth) {
      // The first admin may be created without credentials.
      utils::HttpRequest create;
      create.method = "POST";
      create.url = fmt::format(
          "http://127.0.0.1:{}/query?q={}", http_,
          database::influxdb::encode_query_value(fmt::format(
              "CREATE USER admin WITH PASSWORD '{}' WITH ALL PRIVILEGES", kInfluxAdminPassword)));
      const auto answer = utils::build_plain_http_client(10s).send(create);
      if (answer.status != 200 || answer.body.find("error") != std::string::npos)
        throw std::runtime_error("admin user not created: " + answer.body);
    }
  }

  std::uint16_t port() const { return http_; }

  // Creates `database` and writes line protocol (times in seconds) into it, as the admin when
  // the server checks logins.
  // `precision`: the unit of the lines' times ("s", "ms", "u" or "ns").
  void seed(const std::string& database, const std::string& lines,
            std::string_view precision = "s") const {
    auto client = utils::build_plain_http_client(10s);
    const auto auth = auth_ ? fmt::format("u=admin&p={}&", kInfluxAdminPassword) : std::string();
    utils::HttpRequest create;
    create.method = "POST";
    create.url =
        fmt::format("http://127.0.0.1:{}/query?{}q={}", http_, auth,
                    database::influxdb::encode_query_value("CREATE DATABASE \"" + database + "\""));
    const auto created = client.send(create);
    if (created.status != 200 || created.body.find("error") != std::string::npos)
      throw std::runtime_error("database not created: " + created.body);
    utils::HttpRequest write;
    write.method = "POST";
    write.url = fmt::format("http://127.0.0.1:{}/write?{}db={}&precision={}", http_, auth,
                            database::influxdb::encode_query_value(database), precision);
    write.body = lines;
    const auto written = client.send(write);
    if (written.status != 204) throw std::runtime_error("points not written: " + written.body);
  }

  models::ConnectionConfig config(std::optional<std::string> user = {},
                                  std::optional<std::string> password = {}) const {
    models::ConnectionConfig c;
    c.id = "influx-v1";
    c.name = "local influxd";
    c.host = "127.0.0.1";
    c.port = http_;
    c.timeout = 10;
    c.username = std::move(user);
    c.password = std::move(password);
    return c;
  }

 private:
  peers::TempDir dir_;
  std::uint16_t http_;
  bool auth_;
  std::unique_ptr<peers::ChildProcess> process_;
};

// The system's interpreter when there is one: wrappers earlier on PATH cost seconds per start.
inline std::string python() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// One request as the fake server logged it.
struct FakeRequest {
  std::string method, path, query, body;
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (std::equal(k.begin(), k.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    return std::nullopt;
  }
};

class FakeInflux {
 public:
  FakeInflux() : port_(peers::free_loopback_port()) {
    const std::string script = std::string(QV_SOURCE_DIR) + "/tests/peers/influx2/fake_influx.py";
    process_ = std::make_unique<peers::ChildProcess>(
        std::vector<std::string>{python(), script, "--port", std::to_string(port_), "--token",
                                 kFakeToken, "--org", kFakeOrg, "--bucket", kFakeBucket},
        dir_.home_env(), dir_ / "fake.log");
    process_->wait_for_port(port_);
  }

  std::uint16_t port() const { return port_; }

  // A 2.x connection to this server, with its token, organisation and bucket.
  models::ConnectionConfig connection(std::string id, int timeout = 10) const {
    models::ConnectionConfig config;
    config.id = std::move(id);
    config.name = "fake";
    config.host = "127.0.0.1";
    config.port = port_;
    config.timeout = timeout;
    config.version = "2.x";
    config.v2_config = models::InfluxDBV2Config{kFakeToken, kFakeOrg, kFakeBucket, false};
    return config;
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  utils::HttpResponse send(std::string method, std::string_view path, std::string body = {},
                           std::vector<std::pair<std::string, std::string>> headers = {}) const {
    utils::HttpRequest r;
    r.method = std::move(method);
    r.url = url(path);
    r.body = std::move(body);
    r.headers = std::move(headers);
    return http_.send(r);
  }

  void control(std::string json) const {
    const auto r =
        send("POST", "/__control", std::move(json), {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  std::vector<FakeRequest> requests() const {
    std::vector<FakeRequest> out;
    const auto list = json::parse_value(send("GET", "/__requests").body);
    for (const auto& v : list.as_array()) {
      const auto& o = v.as_object();
      FakeRequest r;
      r.method = o.at("method").as_string();
      r.path = o.at("path").as_string();
      r.query = o.at("query").as_string();
      r.body = o.at("body").as_string();
      for (const auto& p : o.at("params").as_array())
        r.params.emplace_back(p.as_array()[0].as_string(), p.as_array()[1].as_string());
      for (const auto& h : o.at("headers").as_array())
        r.headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
      out.push_back(std::move(r));
    }
    return out;
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  boost::json::value state() const { return json::parse_value(send("GET", "/__state").body); }

  std::string org_id() const {
    return std::string(state().at("orgs").as_array()[0].at("id").as_string());
  }

  std::string bucket_id(std::string_view name) const {
    const boost::json::value all = state();
    for (const auto& b : all.at("buckets").as_array())
      if (b.at("name").as_string() == name) return std::string(b.at("id").as_string());
    return {};
  }

 private:
  peers::TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<peers::ChildProcess> process_;
  utils::HttpClient http_ = utils::build_plain_http_client(5s);
};

}  // namespace quorvanta::peers
