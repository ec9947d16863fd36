/*
 * Lets a running program be asked over a Unix socket to show its window, and makes that request
 * from a second start. The constructor binds the socket and posts the first accept to a strand;
 * each accept then hands its connection to take() and starts the next. The handlers hold a
 * reference to the shared State, so it outlives WindowRequests until the close posted by the
 * destructor has ended the loop.
 */
#include "shell/window_request.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "utils/fd.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

QLOG_TARGET("Quorvanta::shell::window_request");

namespace quorvanta::shell {

namespace net = boost::asio;
using local = net::local::stream_protocol;

struct WindowRequests::State : std::enable_shared_from_this<WindowRequests::State> {
  State(base::Runtime& rt, std::function<void()> fn)
      : runtime(rt), strand(net::make_strand(rt.io())), acceptor(strand), show(std::move(fn)) {}

  void accept() {
    acceptor.async_accept(
        [self = shared_from_this()](boost::system::error_code ec, local::socket socket) {
          // Closing the acceptor ends the loop: a pending accept reports operation_aborted, and
          // is_open() catches a close that came after an accept had already completed.
          if (ec == net::error::operation_aborted || !self->acceptor.is_open()) return;
          if (!ec) self->take(std::move(socket));
          self->accept();
        });
  }

  void take(local::socket socket) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // The kernel supplies the peer's user id, so the other side has nothing to send; a failed
    // query counts as another user.
    const bool same_user =
        ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
        peer.uid == ::geteuid();
    boost::system::error_code ignored;
    socket.close(ignored);
    if (!same_user) {
      QLOG_WARN("拒绝了另一用户显示窗口的请求");
      return;
    }
    QLOG_INFO("另一次启动请求显示窗口");
    runtime.spawn_blocking(show);
  }

  base::Runtime& runtime;
  net::strand<net::io_context::executor_type> strand;
  local::acceptor acceptor;
  std::function<void()> show;
  std::filesystem::path path;
};

WindowRequests::WindowRequests(base::Runtime& runtime, std::filesystem::path socket,
                               std::function<void()> show)
    : state_(std::make_shared<State>(runtime, std::move(show))) {
  // The >= keeps room for the closing NUL: with a sun_path of 108 bytes the longest path is 107.
  if (socket.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    QLOG_WARN("配置目录路径过长，无法接收显示窗口的请求: {}", text::quote_path(socket.native()));
    return;
  }
  // Only the program that holds the folder's lock gets here: a socket left there is stale.
  ::unlink(socket.c_str());
  boost::system::error_code ec;
  auto& acceptor = state_->acceptor;
  acceptor.open(local(), ec);
  if (!ec) acceptor.bind(local::endpoint(socket.native()), ec);
  if (!ec) acceptor.listen(8, ec);
  if (ec) {
    QLOG_WARN("无法接收显示窗口的请求: {}: {}", text::quote_path(socket.native()), ec.message());
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return;
  }
  // Set once listen() has succeeded; an empty path tells the destructor that there is nothing to
  // remove or close.
  state_->path = std::move(socket);
  net::post(state_->strand, [state = state_] { state->accept(); });
}

WindowRequests::~WindowRequests() {
  if (state_->path.empty()) return;
  ::unlink(state_->path.c_str());
  // Closed on the strand, because the acceptor must not be used from two threads at once.
  net::post(state_->strand, [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
}

bool request_window(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.native().size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  utils::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace quorvanta::shell
