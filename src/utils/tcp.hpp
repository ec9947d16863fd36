#pragma once
// A blocking TCP connection with a time limit on connecting and on every exchange: probes that
// must never hold a worker longer than their limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/fd.hpp"

namespace quorvanta::utils {

class TcpError : public std::runtime_error {
 public:
  enum class Kind { Resolve, Refused, Timeout, Closed, Other };
  TcpError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// Owns one connected socket; closed on destruction.
class TcpConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Resolves the host and tries each address in turn until one connects or the limit passes.
  // A host in brackets ("[::1]") is read without them. Throws TcpError.
  static TcpConnection open(std::string_view host, std::uint16_t port,
                            std::chrono::milliseconds limit);

  TcpConnection(TcpConnection&& other) noexcept = default;
  TcpConnection& operator=(TcpConnection&& other) noexcept = default;

  // Sends every byte by the deadline. Throws TcpError.
  void write_all(std::string_view bytes, Clock::time_point deadline);
  // Exactly n bytes by the deadline; Kind::Closed when the peer ends the stream first.
  std::string read_exact(std::size_t n, Clock::time_point deadline);

 private:
  explicit TcpConnection(int fd) : fd_(fd) {}
  Fd fd_;
};

}  // namespace quorvanta::utils
