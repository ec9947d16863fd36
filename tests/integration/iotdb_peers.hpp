#pragma once
// The fake IoTDB server of tests/peers/iotdb on a free loopback port, with its request record
// in a temporary folder, stopped when the object goes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "integration/peer_support.hpp"
#include "models/connection.hpp"
#include "utils/json/record.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::peers {

// One call as the fake received it.
struct IoTDBRequest {
  int order = 0;
  int connection = 0;  // 1 for the first connection the fake accepted
  std::int32_t seqid = 0;
  std::string method;
  boost::json::object fields;  // the request record's fields by name; binary as hex

  std::string text(std::string_view field) const {
    const auto* v = fields.if_contains(field);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }
};

struct FakeIoTDBOptions {
  // Replaces keys of the fake's built-in state (databases, timeseries, data, failures, ...).
  std::optional<boost::json::object> state;
  std::optional<std::string> password;  // the only one accepted when set
  int batch_rows = 0;                   // rows per batch; the request's fetch size when 0
  int bench_rows = 0;                   // adds root.bench.d1 with 4 series of that many rows
  std::string fault;                    // a crafted bad reply, see fake_iotdb.py
  std::string fault_method = "executeQueryStatement";
  bool fault_always = false;
  int fault_after = 0;  // calls of the fault's method answered well before it
  // Statements holding this text are answered only after `hold_seconds` (while the client
  // stays connected).
  std::string hold_statement;
  int hold_seconds = 30;
};

class FakeIoTDB {
 public:
  explicit FakeIoTDB(FakeIoTDBOptions options = {}) : port_(free_loopback_port()) {
    std::vector<std::string> args{
        python(),   std::string(QV_SOURCE_DIR) + "/tests/peers/iotdb/fake_iotdb.py",
        "--port",   std::to_string(port_),
        "--record", record_path().string()};
    if (options.state) {
      write_file(dir_ / "state.json", json::write_value(boost::json::value(*options.state)));
      args.insert(args.end(), {"--state", (dir_ / "state.json").string()});
    }
    if (options.password) args.insert(args.end(), {"--password", *options.password});
    if (options.batch_rows > 0)
      args.insert(args.end(), {"--batch-rows", std::to_string(options.batch_rows)});
    if (options.bench_rows > 0)
      args.insert(args.end(), {"--bench-rows", std::to_string(options.bench_rows)});
    if (!options.fault.empty()) {
      args.insert(args.end(), {"--fault", options.fault, "--fault-method", options.fault_method});
      if (options.fault_always) args.push_back("--fault-always");
      if (options.fault_after > 0)
        args.insert(args.end(), {"--fault-after", std::to_string(options.fault_after)});
    }
    if (!options.hold_statement.empty())
      args.insert(args.end(), {"--hold-statement", options.hold_statement, "--hold-seconds",
                               std::to_string(options.hold_seconds)});
    process_ = std::make_unique<ChildProcess>(std::move(args), dir_.home_env(), dir_ / "fake.log");
    process_->wait_for_port(port_);
  }

  std::uint16_t port() const { return port_; }
  std::filesystem::path record_path() const { return dir_ / "requests.jsonl"; }

  // A saved IoTDB connection to this fake.
  models::ConnectionConfig config(std::optional<std::string> password = {}) const {
    models::ConnectionConfig c = config_for(port_);
    c.password = std::move(password);
    return c;
  }

  // A saved IoTDB connection to any loopback port.
  static models::ConnectionConfig config_for(std::uint16_t port) {
    models::ConnectionConfig c;
    c.id = "iotdb-fake";
    c.name = "fake iotdb";
    c.db_type = models::DbType::IoTDB;
    c.version = std::nullopt;
    c.host = "127.0.0.1";
    c.port = port;
    c.username = "root";
    c.connection_timeout = 5;
    c.query_timeout = 10;
    return c;
  }

  // Every call so far, in arrival order.
  std::vector<IoTDBRequest> requests() const {
    std::vector<IoTDBRequest> out;
    std::istringstream lines(read_file(record_path()));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      const boost::json::value v = json::parse_value(line);
      const auto& o = v.as_object();
      if (!o.contains("method")) continue;
      IoTDBRequest r;
      r.order = o.at("order").to_number<int>();
      r.connection = o.at("connection").to_number<int>();
      r.seqid = o.at("seqid").to_number<std::int32_t>();
      r.method = o.at("method").as_string();
      r.fields = o.at("fields").as_object();
      out.push_back(std::move(r));
    }
    return out;
  }

  // The values of the fake's notes of one kind ("held_call_closed": the connections whose
  // client went away during a held answer), in order.
  std::vector<boost::json::value> notes(std::string_view what) const {
    std::vector<boost::json::value> out;
    std::istringstream lines(read_file(record_path()));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      const boost::json::value v = json::parse_value(line);
      const auto* note = v.as_object().if_contains("note");
      if (note && note->is_string() && note->as_string() == what)
        out.push_back(v.as_object().at("value"));
    }
    return out;
  }

  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method);
    return out;
  }

  // The statements sent, in order.
  std::vector<std::string> statements() const {
    std::vector<std::string> out;
    for (const auto& r : requests())
      if (r.fields.contains("statement") && r.method.starts_with("execute"))
        out.push_back(r.text("statement"));
    return out;
  }

  // The fake's own time to encode every batch so far, in seconds.
  double encode_seconds() const {
    double last = 0;
    std::istringstream lines(read_file(record_path()));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"note\"") == std::string::npos) continue;
      const boost::json::value v = json::parse_value(line);
      if (v.at("note").as_string() == "encode_seconds") last = v.at("value").to_number<double>();
    }
    return last;
  }

  // Waits (bounded) until the record holds a call of the method.
  bool wait_for(std::string_view method,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& m : methods())
        if (m == method) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  static std::string python() {
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  }

  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace quorvanta::peers
