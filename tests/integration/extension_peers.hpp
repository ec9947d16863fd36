#pragma once
// The receivers of the extension tests: Debian's httpbin behind the standard library's WSGI
// server, and our webhook receiver that keeps raw requests and checks their signatures.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "integration/influx_peers.hpp"
#include "integration/peer_support.hpp"
#include "utils/http_client.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::peers {

// A Python peer script on a free loopback port, stopped with the object.
class PythonPeer {
 public:
  PythonPeer(std::string_view script, std::vector<std::string> extra = {})
      : port_(free_loopback_port()) {
    std::vector<std::string> args{python(), std::string(QV_SOURCE_DIR) + "/" + std::string(script),
                                  "--port", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(std::move(args), dir_.home_env(), dir_ / "peer.log");
    process_->wait_for_port(port_);
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return fmt::format("http://{}:{}{}", host, port_, path);
  }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

class Httpbin : public PythonPeer {
 public:
  Httpbin() : PythonPeer("tests/peers/httpbin/serve.py") {}
};

// One request as the webhook receiver kept it.
struct ReceivedHook {
  std::string line;                                          // "POST /status/204?t=x HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // raw, in order
  std::string body;                                          // the raw bytes
  std::vector<std::string> signatures;                       // X-Webhook-Signature values
  std::vector<bool> valid;                                   // checked with the secret
  std::vector<bool> valid_without_secret;                    // checked against the body alone

  std::vector<std::string> header_values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (std::equal(k.begin(), k.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        out.push_back(v);
    return out;
  }
};

class WebhookReceiver : public PythonPeer {
 public:
  explicit WebhookReceiver(std::string secret)
      : PythonPeer("tests/peers/webhook/receiver.py", {"--secret", std::move(secret)}) {}

  // The requests whose request line contains the tag.
  std::vector<ReceivedHook> received(std::string_view tag) const {
    const auto answer = http_.get(url("/__requests"));
    std::vector<ReceivedHook> out;
    const auto all = json::parse_value(answer.body);
    for (const auto& v : all.as_array()) {
      const auto& o = v.as_object();
      ReceivedHook r;
      r.line = o.at("line").as_string();
      if (r.line.find(tag) == std::string::npos) continue;
      for (const auto& h : o.at("headers").as_array())
        r.headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
      r.body = latin1_bytes(o.at("body").as_string());
      for (const auto& s : o.at("signatures").as_array()) {
        r.signatures.emplace_back(s.at("value").as_string());
        r.valid.push_back(s.at("valid").as_bool());
        r.valid_without_secret.push_back(s.at("valid_without_secret").as_bool());
      }
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  // The receiver hands the body over as Latin-1 text; these are its bytes again.
  static std::string latin1_bytes(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
      const auto c = static_cast<unsigned char>(utf8[i]);
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back(static_cast<char>(((c & 0x03) << 6) | (utf8[++i] & 0x3f)));
      }
    }
    return out;
  }

  utils::HttpClient http_ = utils::build_plain_http_client(std::chrono::seconds(5));
};

}  // namespace quorvanta::peers
