#pragma once
// A raw connection to the command channel, as a page's fetch makes one: a request written by
// hand, and its answer read in part or whole.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "shell/bridge.hpp"

namespace quorvanta::test_support {

class ChannelSocket {
 public:
  explicit ChannelSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~ChannelSocket() { close(); }
  ChannelSocket(const ChannelSocket&) = delete;
  ChannelSocket& operator=(const ChannelSocket&) = delete;

  bool connected() const { return connected_; }

  bool post(const shell::Bridge& bridge, const std::string& command, const std::string& body,
            std::string_view version = "1.1") {
    const std::string request = fmt::format(
        "POST /ipc/{} HTTP/{}\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        command, version, bridge.port(), bridge.token(), body.size(), body);
    return ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.size());
  }

  // At least `bytes` bytes of the answer (fewer when the connection ends or 10 s pass).
  std::string read_some(std::size_t bytes) {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buffer[16384];
    while (out.size() < bytes) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }

  // One whole answer (with Content-Length), within the limit: its status and body.
  std::pair<int, std::string> answer(std::chrono::seconds limit = std::chrono::seconds(10)) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[4096];
    for (;;) {
      const std::size_t head_end = read_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::size_t at = read_.find("Content-Length: ");
        const std::size_t length = at < head_end ? std::stoul(read_.substr(at + 16)) : 0;
        if (read_.size() >= head_end + 4 + length) {
          const int status = std::stoi(read_.substr(9, 3));
          std::string body = read_.substr(head_end + 4, length);
          read_.erase(0, head_end + 4 + length);
          return {status, body};
        }
      }
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return {0, read_};
      read_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // Ends the sending side and reads until the channel closes its end: true once it has, and
  // so has seen the connection end (false when 10 s pass first). The socket is closed after.
  bool finish() {
    ::shutdown(fd_, SHUT_WR);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) {
    }
    close();
    return got == 0;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string read_;
};

}  // namespace quorvanta::test_support
