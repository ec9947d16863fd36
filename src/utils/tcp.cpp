/*
 * Opens TCP connections and moves bytes over them on non-blocking sockets, so that poll does the
 * waiting and a deadline can end it. Opening tries the resolved addresses one after another under
 * a single deadline and hands back the first that connects. Sending and receiving make the socket
 * call first and wait only when it would block. Socket failures leave as TcpError, whose kind
 * tells a timeout from a closed or refused connection.
 */
#include "utils/tcp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace quorvanta::utils {
namespace {

using Clock = TcpConnection::Clock;

// Clamped for use as a poll timeout: a deadline 90 s away gives 60000, and one already past gives
// 0, not a negative value, which poll would take as no limit.
int millis_left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits for the events until the deadline; false when it passes first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int wait = millis_left(deadline);
    // A remainder of 0.4 ms is cut to 0 while the deadline is still ahead, so the clock is asked
    // again before giving up.
    if (wait == 0 && Clock::now() >= deadline) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, wait);
    // Errors and hang-ups count as ready too; the caller's next call on the socket tells which it
    // was.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) throw TcpError(TcpError::Kind::Other, std::strerror(errno));
  }
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

}  // namespace

TcpConnection TcpConnection::open(std::string_view host, std::uint16_t port,
                                  std::chrono::milliseconds limit) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // Tested after the brackets are gone, so "[]" is refused as well.
  if (host.empty()) throw TcpError(TcpError::Kind::Resolve, "主机名为空");
  const auto deadline = Clock::now() + limit;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  if (const int rc = getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &raw); rc != 0)
    throw TcpError(TcpError::Kind::Resolve, fmt::format("无法解析主机: {}", gai_strerror(rc)));
  const std::unique_ptr<addrinfo, AddrInfoFree> found(raw);

  // Replaced by each failed address, so the error of the last one tried is thrown when the list
  // runs out.
  TcpError last(TcpError::Kind::Other, "没有可用的地址");
  for (addrinfo* ai = found.get(); ai != nullptr; ai = ai->ai_next) {
    if (Clock::now() >= deadline) throw TcpError(TcpError::Kind::Timeout, "连接超时");
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = TcpError(TcpError::Kind::Other, std::strerror(errno));
      continue;
    }
    // Owns fd from here on: every continue below closes the socket before the next address is
    // tried.
    TcpConnection connection(fd);
    int error = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        error = errno;
      } else if (!wait_for(fd, POLLOUT, deadline)) {
        last = TcpError(TcpError::Kind::Timeout, "连接超时");
        continue;
      } else {
        // Writable means only that the attempt has ended; SO_ERROR holds its result, 0 when
        // connected.
        socklen_t length = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      }
    }
    if (error == 0) return connection;
    last = TcpError(error == ECONNREFUSED ? TcpError::Kind::Refused : TcpError::Kind::Other,
                    std::strerror(error));
  }
  throw last;
}

void TcpConnection::write_all(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE. A send may be
    // partial: after 600 of 1000 bytes the view keeps the last 400.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd_.get(), POLLOUT, deadline))
        throw TcpError(TcpError::Kind::Timeout, "发送超时");
      continue;
    }
    throw TcpError(TcpError::Kind::Closed, n < 0 ? std::strerror(errno) : "连接已关闭");
  }
}

std::string TcpConnection::read_exact(std::size_t n, Clock::time_point deadline) {
  // Full size from the start, so recv writes straight into place; n of 0 returns without touching
  // the socket.
  std::string out(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    const ssize_t got = ::recv(fd_.get(), out.data() + have, n - have, 0);
    if (got > 0) {
      have += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) throw TcpError(TcpError::Kind::Closed, "连接已关闭");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(fd_.get(), POLLIN, deadline))
        throw TcpError(TcpError::Kind::Timeout, "读取超时");
      continue;
    }
    throw TcpError(TcpError::Kind::Closed, std::strerror(errno));
  }
  return out;
}

}  // namespace quorvanta::utils
