// Object transfers between the page and the core as raw bytes, beside the JSON commands:
//   POST /transfer/s3_upload_file?connectionId=&bucket=&key=[&contentType=]  body: the bytes
//   POST /transfer/s3_upload_file?phase=part&uploadId=&part=                 body: one part's
//        bytes, of an upload in parts the page began with the command (phase "begin")
//   GET  /transfer/s3_download_file?connectionId=&bucket=&key=               answer: the bytes
// The request was screened like any other (token, Host, Origin) before it reaches this file.
// An upload's body goes straight into a private temporary file (0600, in the user's own
// temporary folder), which the command uploads and which is removed in every case. A body of
// at least kStreamFrom bytes starts its command at once, the call carrying the body as it grows
// (Call::growing), so that the store receives the first parts while the rest still arrives;
// the answer waits for the whole body. A connection that drops before the body is whole (the
// page stopped the upload) gives the file up, and the upload ends without an object; a smaller
// body, or a part, runs nothing then. A download is fetched into such a file and sent from it;
// the file is unlinked once open.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/url/parse.hpp>

#include "shell/bridge_state.hpp"
#include "utils/fd.hpp"
#include "utils/growing_file.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"

QLOG_TARGET("Quorvanta::shell::bridge_transfer");

namespace quorvanta::shell::detail {

namespace beast = boost::beast;

namespace {

constexpr std::string_view kUpload = "s3_upload_file";
constexpr std::string_view kDownload = "s3_download_file";
constexpr std::chrono::seconds kWriteTimeout{60};
// The smallest body uploaded while it arrives; below it the body is whole first.
constexpr std::uint64_t kStreamFrom = 8ull << 20;
// The most one read of a body takes from the connection.
constexpr std::size_t kChunk = 256 << 10;

// The query parameters a transfer takes, as a command's argument object; a part's number is a
// number (left as text, which the command refuses, when it is none).
boost::json::object transfer_args(std::string_view target) {
  boost::json::object args;
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return args;
  for (auto p : url->params()) {
    if (p.key == "connectionId" || p.key == "bucket" || p.key == "key" || p.key == "contentType" ||
        p.key == "phase" || p.key == "uploadId") {
      args[p.key] = p.value;
    } else if (p.key == "part") {
      std::uint64_t n = 0;
      const char* end = p.value.data() + p.value.size();
      const auto [at, ec] = std::from_chars(p.value.data(), end, n);
      if (ec == std::errc() && at == end && !p.value.empty())
        args[p.key] = n;
      else
        args[p.key] = p.value;
    }
  }
  return args;
}

// A new private file in the user's temporary folder; the descriptor is open for writing. A body
// that is handed to its command while it still arrives is named for it (".transfer-arriving…"):
// the S3 registry refuses that file to any caller that names it by its path.
paths::TempFile private_file(bool arriving) {
  return paths::create_temp_file(
      paths::user_temp_dir() / (arriving ? "transfer-arriving" : "transfer"), 0600);
}

void remove_quietly(const std::filesystem::path& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

class TransferSession : public Session, public std::enable_shared_from_this<TransferSession> {
 public:
  TransferSession(std::shared_ptr<BridgeState> impl, tcp::socket&& socket, Target target,
                  http::request_parser<http::string_body>&& parser, beast::flat_buffer&& buffer)
      : impl_(std::move(impl)),
        stream_(std::move(socket)),
        target_(std::move(target)),
        parser_(std::move(parser)),
        buffer_(std::move(buffer)) {}

  ~TransferSession() override {
    if (growing_) growing_->finish(false);
    fd_.reset();
    remove_quietly(file_);
  }

  void run() {
    const auto& req = parser_.get();
    version_ = req.version();
    origin_ = std::string(req[http::field::origin]);
    args_ = transfer_args(req.target());
    if (target_.rest == kUpload) {
      if (req.method() != http::verb::post)
        return refuse(http::status::method_not_allowed, "不支持的请求方法");
      return start_upload();
    }
    if (target_.rest == kDownload) {
      if (req.method() != http::verb::get)
        return refuse(http::status::method_not_allowed, "不支持的请求方法");
      return start_download();
    }
    refuse(http::status::not_found, "未找到");
  }

  void close(CompletionRef) override {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->shut(); });
  }

 private:
  // ---- upload: the body into the file, then the command -------------------------------------

  void start_upload() {
    beast::error_code ec;
    const auto length = parser_.content_length();
    // A part (which has a phase) is whole before its command runs.
    const bool streams =
        length && !parser_.chunked() && *length >= kStreamFrom && !args_.contains("phase");
    try {
      auto temp = private_file(streams);
      file_ = temp.path;
      if (length && !parser_.chunked()) {
        // The body's size is known: its bytes go from the socket to the file as they come.
        fd_.reset(temp.fd);
        length_ = *length;
      } else {
        parser_.body_limit(boost::none);
        beast::file file;
        file.native_handle(temp.fd);
        parser_.get().body().reset(std::move(file), ec);
      }
    } catch (const std::exception& e) {
      return refuse(http::status::internal_server_error, e.what());
    }
    if (ec) return refuse(http::status::internal_server_error, ec.message());
    args_["filePath"] = file_.string();
    if (streams) {
      growing_ = std::make_shared<utils::GrowingFile>(length_);
      dispatch_command(std::string(kUpload));
    }
    if (!beast::iequals(parser_.get()[http::field::expect], "100-continue")) return read_body();
    auto cont =
        std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *cont,
                      [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                        if (ec) return self->shut();
                        self->read_body();
                      });
  }

  void read_body() {
    if (!fd_) return read_some();
    // The bytes that came with the header first.
    if (buffer_.size() > 0) {
      const auto first = buffer_.data();
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(first.size(), length_));
      const bool written = write_out(static_cast<const char*>(first.data()), take);
      buffer_.consume(buffer_.size());
      if (!written) return;
    }
    chunk_.resize(kChunk);
    read_raw();
  }

  void read_raw() {
    if (closed_) return;
    if (received_ >= length_) return body_whole();
    stream_.expires_after(impl_->options.body_timeout);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), length_ - received_));
    stream_.async_read_some(net::buffer(chunk_.data(), want),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->closed_) return;
                              if (ec) {
                                QLOG_DEBUG("上传中断: {}", ec.message());
                                return self->shut();
                              }
                              if (self->write_out(self->chunk_.data(), n)) self->read_raw();
                            });
  }

  // Appends to the file; a failed write answers the error and ends the upload.
  bool write_out(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_.get(), data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const std::string text = std::strerror(errno);
        if (growing_) growing_->finish(false);
        refuse(http::status::internal_server_error, text);
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
      received_ += static_cast<std::uint64_t>(n);
    }
    if (growing_) growing_->grew(received_);
    return true;
  }

  void read_some() {
    if (closed_) return;
    if (parser_.is_done()) return body_whole();
    // The time limit is for a pause in the bytes, not for the whole body.
    stream_.expires_after(impl_->options.body_timeout);
    http::async_read_some(stream_, buffer_, parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (self->closed_) return;
                            if (ec) {
                              // The page stopped sending (or went away): nothing is uploaded.
                              QLOG_DEBUG("上传中断: {}", ec.message());
                              return self->shut();
                            }
                            self->read_some();
                          });
  }

  void body_whole() {
    fd_.reset();
    if (!growing_) return run_command(std::string(kUpload));
    stream_.expires_never();
    parser_.get().body().close();
    growing_->finish(true);
    body_done_ = true;
    if (pending_) deliver(std::move(*pending_));
  }

  // ---- download: the command fetches into the file, which is then sent ---------------------

  void start_download() {
    try {
      auto temp = private_file(false);
      utils::Fd(temp.fd).reset();  // the command writes the file by its name
      file_ = temp.path;
    } catch (const std::exception& e) {
      return refuse(http::status::internal_server_error, e.what());
    }
    args_["savePath"] = file_.string();
    // Nothing more is read from the connection: a GET has no body.
    run_command(std::string(kDownload));
  }

  void send_file() {
    auto res = std::make_shared<http::response<http::file_body>>(http::status::ok, version_);
    beast::error_code ec;
    res->body().open(file_.c_str(), beast::file_mode::scan, ec);
    if (ec) return refuse(http::status::internal_server_error, ec.message());
    // The open descriptor keeps the bytes; the name goes at once.
    remove_quietly(file_);
    file_.clear();
    res->set(http::field::server, kServerName);
    res->set(http::field::content_type, "application/octet-stream");
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    std::string name;
    if (auto it = args_.find("key"); it != args_.end() && it->value().is_string()) {
      std::string_view key = it->value().get_string();
      name = std::string(
          key.substr(key.rfind('/') == std::string_view::npos ? 0 : key.rfind('/') + 1));
    }
    res->set(http::field::content_disposition, attachment(name));
    impl_->allow_page_origin(res->base(), origin_);
    res->keep_alive(false);
    res->prepare_payload();
    stream_.expires_never();
    http::async_write(
        stream_, *res,
        [self = shared_from_this(), res](beast::error_code, std::size_t) { self->shut(); });
  }

  // RFC 6266: an ASCII fallback and the UTF-8 name, percent-encoded.
  static std::string attachment(std::string_view name) {
    std::string ascii;
    std::string encoded;
    for (unsigned char c : name) {
      ascii += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? static_cast<char>(c) : '_';
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~')
        encoded += static_cast<char>(c);
      else
        encoded += fmt::format("%{:02X}", c);
    }
    if (ascii.empty()) ascii = "download";
    return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", ascii,
                       encoded.empty() ? "download" : encoded);
  }

  // ---- the command and the answer ---------------------------------------------------------

  void run_command(std::string name) {
    stream_.expires_never();
    parser_.get().body().close();  // the file the body went into
    dispatch_command(std::move(name));
  }

  void dispatch_command(std::string name) {
    Call call{name, boost::json::value(args_), target_.window,
              [self = shared_from_this(), name](Reply reply) {
                net::dispatch(self->stream_.get_executor(),
                              [self, name, reply = std::move(reply)]() mutable {
                                if (self->closed_) return;
                                if (reply.ok && name == kDownload) return self->send_file();
                                // An upload that ends early (refused) still reads the rest of the
                                // body, so that the page gets the answer rather than a dropped
                                // connection.
                                if (self->growing_ && !self->body_done_) {
                                  self->pending_ = std::move(reply);
                                  return;
                                }
                                self->deliver(std::move(reply));
                              });
              }};
    call.origin = origin_;
    if (growing_) call.growing = utils::GrowingBody{file_, growing_};
    if (impl_->dispatch(std::move(call))) return;
    Reply missing{false, json_string(fmt::format("Command {} not found", name))};
    if (growing_ && !body_done_) {
      pending_ = std::move(missing);
      return;
    }
    answer(http::status::not_found, std::move(missing.json));
  }

  void deliver(Reply reply) {
    remove_quietly(file_);
    file_.clear();
    answer(reply.ok ? http::status::ok : http::status::bad_request, std::move(reply.json));
  }

  void answer(http::status status, std::string body) {
    Response res{status, version_};
    res.set(http::field::server, kServerName);
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    impl_->allow_page_origin(res.base(), origin_);
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    auto msg = std::make_shared<Response>(std::move(res));
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *msg,
                      [self = shared_from_this(), msg](beast::error_code, std::size_t) {
                        beast::error_code ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                        self->shut();
                      });
  }

  void refuse(http::status status, std::string_view text) { answer(status, json_string(text)); }

  void shut() {
    if (closed_) return;
    closed_ = true;
    if (growing_) growing_->finish(false);
    fd_.reset();
    parser_.get().body().close();
    remove_quietly(file_);
    file_.clear();
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  std::shared_ptr<BridgeState> impl_;
  beast::tcp_stream stream_;
  Target target_;
  // The request's header, read as text; its body (an upload's) goes into a file.
  http::request_parser<http::file_body> parser_;
  beast::flat_buffer buffer_;
  boost::json::object args_;
  std::filesystem::path file_;
  // An upload that runs while its body arrives: the file as it grows, handed to the command
  // with the call, and the command's answer when it comes before the body is whole.
  std::shared_ptr<utils::GrowingFile> growing_;
  // A body of known size: the file it goes into, its size, what has come, the read buffer.
  utils::Fd fd_;
  std::uint64_t length_ = 0;
  std::uint64_t received_ = 0;
  std::vector<char> chunk_;
  std::optional<Reply> pending_;
  bool body_done_ = false;
  unsigned version_ = 11;
  std::string origin_;
  bool closed_ = false;
};

void start_transfer_session(std::shared_ptr<BridgeState> state, tcp::socket&& socket, Target target,
                            http::request_parser<http::string_body>&& parser,
                            beast::flat_buffer&& buffer) {
  auto session = std::make_shared<TransferSession>(state, std::move(socket), std::move(target),
                                                   std::move(parser), std::move(buffer));
  if (!state->track(session)) return;
  session->run();
}

}  // namespace quorvanta::shell::detail
