#pragma once
// The object-storage peers of the integration tests: a real s3rver (npm, tests/peers) and the
// recording fake of tests/peers/s3fake, each on a free loopback port with its files in a
// temporary folder, and a core with the object-storage commands behind its dispatcher.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "app/dispatcher.hpp"
#include "app/service_registry.hpp"
#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "database/s3/registry.hpp"
#include "integration/peer_support.hpp"
#include "utils/http_client.hpp"
#include "utils/json/record.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::peers {

using namespace std::chrono_literals;

// The one key pair s3rver knows.
inline constexpr const char* kS3rverKey = "S3RVER";
// The access key id the fake accepts (it checks no signature).
inline constexpr const char* kFakeS3Key = "AKFAKE";

inline std::string python3() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// s3rver on 127.0.0.1 with "localhost" as its service domain, so that "<bucket>.s3.localhost"
// reaches a bucket in virtual-hosted style.
class S3rver {
 public:
  S3rver() : port_(free_loopback_port()) {
    const std::string bin =
        std::string(QV_SOURCE_DIR) + "/tests/peers/node_modules/s3rver/bin/s3rver.js";
    if (!std::filesystem::exists(bin))
      throw std::runtime_error("s3rver is not installed: run scripts/install-deps");
    std::filesystem::create_directories(dir_ / "data");
    process_ = std::make_unique<ChildProcess>(
        // s3rver's continuation tokens use DES, which OpenSSL 3 keeps in its legacy provider.
        std::vector<std::string>{"/usr/bin/node", "--openssl-legacy-provider", bin, "-d",
                                 (dir_ / "data").string(), "-a", "127.0.0.1", "-p",
                                 std::to_string(port_), "-s", "--service-endpoint", "localhost"},
        dir_.home_env(), dir_ / "s3rver.log");
    process_->wait_for_port(port_);
  }
  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Where it keeps buckets, objects and the parts of multipart uploads.
  std::filesystem::path data_dir() const { return dir_ / "data"; }

  // Makes `bucket` holding `keys` (each with the text "content"), through a client of its own.
  void seed(const std::string& bucket, const std::vector<std::string>& keys) const {
    database::S3ClientManager seeder;
    models::S3ConnectionConfig settings;
    settings.endpoint = endpoint();
    settings.access_key = settings.secret_key = kS3rverKey;
    settings.use_ssl = false;
    settings.path_style = true;
    seeder.create_s3_client("seed", settings);
    seeder.create_s3_bucket("seed", bucket, std::nullopt);
    for (const auto& key : keys)
      seeder.upload_s3_object("seed", bucket, key, "content", std::nullopt);
  }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

// The recording fake of tests/peers/s3fake.
class FakeS3 {
 public:
  FakeS3() : port_(free_loopback_port()) {
    const std::string script = std::string(QV_SOURCE_DIR) + "/tests/peers/s3fake/fake_s3.py";
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{python3(), script, "--port", std::to_string(port_)},
        dir_.home_env(), dir_ / "fake.log");
    process_->wait_for_port(port_);
  }
  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

  void control(const std::string& body) const {
    utils::HttpRequest r;
    r.method = "POST";
    r.url = endpoint() + "/__control";
    r.body = body;
    const auto answer = utils::build_plain_http_client(10s).send(r);
    if (answer.status != 200) throw std::runtime_error("fake control failed: " + answer.body);
  }
  // The requests received so far (method, path, query, headers, body).
  boost::json::array requests() const {
    const auto answer = utils::build_plain_http_client(10s).get(endpoint() + "/__requests");
    return json::parse_value(answer.body).as_array();
  }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

// A dispatcher over the command table with a shared S3 registry of short time limits.
struct S3Core {
  base::Runtime runtime{1, 8};
  app::ServiceRegistry services;
  std::shared_ptr<database::S3ClientManager> s3;
  std::unique_ptr<app::Dispatcher> dispatcher;

  explicit S3Core(database::s3::Limits limits = {2000ms, 2s, 20000ms})
      : s3(std::make_shared<database::S3ClientManager>(limits)) {
    services.add(s3);
    dispatcher = std::make_unique<app::Dispatcher>(commands::command_table(), services, runtime);
  }
  ~S3Core() { runtime.shutdown(); }

  std::future<app::Reply> start(const std::string& name, const std::string& args) {
    auto promise = std::make_shared<std::promise<app::Reply>>();
    auto future = promise->get_future();
    app::Call c{name, json::parse_value(args), "main",
                [promise](app::Reply r) { promise->set_value(std::move(r)); }};
    EXPECT_TRUE(dispatcher->dispatch(std::move(c))) << name;
    return future;
  }
  app::Reply call(const std::string& name, const std::string& args) {
    return start(name, args).get();
  }
  std::string ok(const std::string& name, const std::string& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args.substr(0, 300) << ": " << r.json;
    return r.json;
  }
  boost::json::value value(const std::string& name, const std::string& args) {
    return json::parse_value(ok(name, args));
  }
  std::string fails(const std::string& name, const std::string& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << ": " << r.json.substr(0, 300);
    if (!r.ok) return std::string(json::parse_value(r.json).as_string());
    return {};
  }

  // s3_connect with these settings; the answer text (true or the failure).
  std::string connect(const std::string& id, const std::string& endpoint, const std::string& key,
                      bool path_style = true) {
    boost::json::object config;
    config["endpoint"] = endpoint;
    config["access_key"] = key;
    config["secret_key"] = key;
    config["use_ssl"] = false;
    config["path_style"] = path_style;
    boost::json::object args;
    args["connectionId"] = id;
    args["config"] = std::move(config);
    auto r = call("s3_connect", json::write_value(args));
    return r.ok ? r.json : std::string(json::parse_value(r.json).as_string());
  }
};

// {"connectionId": id, ...more}: the named arguments as JSON text.
inline std::string named(std::initializer_list<std::pair<const char*, boost::json::value>> args) {
  boost::json::object o;
  for (const auto& [k, v] : args) o[k] = v;
  return json::write_value(o);
}
// {"request": {...}}.
inline std::string request(
    std::initializer_list<std::pair<const char*, boost::json::value>> fields) {
  boost::json::object o;
  for (const auto& [k, v] : fields) o[k] = v;
  boost::json::object args;
  args["request"] = std::move(o);
  return json::write_value(args);
}

}  // namespace quorvanta::peers
