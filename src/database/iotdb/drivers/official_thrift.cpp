/*
 * Speaks IoTDB's Thrift RPC over one framed TCP connection: it connects, opens a session, runs a
 * statement, fetches further rows and closes or cancels the query. The order is
 * connect_thrift_transport, open_iotdb_session, then execute_thrift_statement, whose query and
 * statement ids feed fetch_results and close_operation. Requests go through Impl::call, which
 * writes one message, reads its reply and checks the envelope; the public methods judge the status
 * inside. Impl's state has no lock, so calls on one client must not overlap. A failed call costs
 * the connection and the session, while a mere error status leaves both in place.
 */
#include "database/iotdb/drivers/official_thrift.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <thrift/TApplicationException.h>
#include <thrift/TConfiguration.h>
#include <thrift/TOutput.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "IClientRPCService.h"
#include "utils/cancellation.hpp"
#include "utils/fd.hpp"
#include "utils/logger.hpp"
#include "utils/statement_secrets.hpp"
#include "utils/text.hpp"

QLOG_TARGET("Quorvanta::database::iotdb::drivers::official_thrift");

namespace quorvanta::database::iotdb {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kStatusOk = 200;
// Sent with statements and fetches as the limit the server is to keep. The wait on this side is
// bounded separately by the socket's io_timeout, which may end first.
constexpr std::int64_t kServerQueryTimeoutMs = 60000;
// Closing a session on the way out never waits long for a server that does not answer.
constexpr std::chrono::milliseconds kCloseLimit{2000};
constexpr const char* kZoneId = "UTC+08:00";
// The server's own default frame limit: a reply of up to 512 MiB is read, a frame or message
// announcing more is refused as "message too long".
constexpr int kMaxFrameBytes = 512 * 1024 * 1024;

// These texts become ThriftCallError::what(). "not open" is also searched for in
// request_statement_id, so rewording it changes which message is shown there. CORRUPTED_DATA reads
// "message too long" because TFramedTransport reports an oversized frame with that type.
std::string_view transport_text(TTransportException::TTransportExceptionType type) {
  switch (type) {
    case TTransportException::NOT_OPEN:
    case TTransportException::CLIENT_DISCONNECT:
      return "not open";
    case TTransportException::TIMED_OUT:
      return "timed out";
    case TTransportException::END_OF_FILE:
      return "end of file";
    case TTransportException::CORRUPTED_DATA:
      return "message too long";
    default:
      return "transport error";
  }
}

std::string_view protocol_text(TProtocolException::TProtocolExceptionType type) {
  switch (type) {
    case TProtocolException::INVALID_DATA:
      return "bad data";
    case TProtocolException::NEGATIVE_SIZE:
      return "negative message size";
    case TProtocolException::SIZE_LIMIT:
      return "message too long";
    case TProtocolException::BAD_VERSION:
      return "invalid thrift version";
    case TProtocolException::NOT_IMPLEMENTED:
      return "not implemented";
    case TProtocolException::DEPTH_LIMIT:
      return "maximum skip depth reached";
    default:
      return "protocol error";
  }
}

std::string_view application_text(int type) {
  switch (type) {
    case TApplicationException::UNKNOWN_METHOD:
      return "unknown service method";
    case TApplicationException::INVALID_MESSAGE_TYPE:
      return "wrong message type received";
    case TApplicationException::WRONG_METHOD_NAME:
      return "unknown method reply received";
    case TApplicationException::BAD_SEQUENCE_ID:
      return "out of order sequence id";
    case TApplicationException::MISSING_RESULT:
      return "missing method result";
    case TApplicationException::INTERNAL_ERROR:
      return "remote service threw exception";
    case TApplicationException::PROTOCOL_ERROR:
      return "protocol error";
    case TApplicationException::INVALID_TRANSFORM:
      return "invalid transform";
    case TApplicationException::INVALID_PROTOCOL:
      return "invalid protocol requested";
    case TApplicationException::UNSUPPORTED_CLIENT_TYPE:
      return "unsupported protocol client";
    default:
      return "service error";
  }
}

// The exception record of an exception reply: its type number (any, also one no library
// type names) and its message.
std::pair<int, std::string> read_exception(TBinaryProtocol& p) {
  // Both values may be missing in the record; then the type stays 0 and the message empty.
  std::string name;
  p.readStructBegin(name);
  int kind = 0;
  std::string message;
  while (true) {
    apache::thrift::protocol::TType type{};
    std::int16_t id = 0;
    p.readFieldBegin(name, type, id);
    if (type == apache::thrift::protocol::T_STOP) break;
    if (id == 1 && type == apache::thrift::protocol::T_STRING) {
      p.readString(message);
    } else if (id == 2 && type == apache::thrift::protocol::T_I32) {
      std::int32_t v = 0;
      p.readI32(v);
      kind = v;
    } else {
      // An unknown id, or id 1 or 2 with another type, is skipped by its declared type, so the
      // next readFieldBegin starts at a field header again.
      p.skip(type);
    }
    p.readFieldEnd();
  }
  p.readStructEnd();
  p.readMessageEnd();
  return {kind, message};
}

// A required field the server left out.
[[noreturn]] void missing_field(const char* record, const char* field) {
  throw TProtocolException(TProtocolException::UNKNOWN,
                           fmt::format("{} without required field {}", record, field));
}

// A status without a code says neither success nor failure, so it counts as a broken reply: the
// exception makes the calling method drop the connection and throw SessionError.
void check_status(const rpc::TSStatus& status) {
  if (!status.__isset.code) missing_field("TSStatus", "code");
}

// The three parts are taken over together by take_data_set, so a set lacking one of them is
// refused as a whole.
void check_data_set(const rpc::TSQueryDataSet& set) {
  if (!set.__isset.time) missing_field("TSQueryDataSet", "time");
  if (!set.__isset.valueList) missing_field("TSQueryDataSet", "valueList");
  if (!set.__isset.bitmapList) missing_field("TSQueryDataSet", "bitmapList");
}

std::string status_message(const rpc::TSStatus& status) {
  return status.__isset.message ? text::to_lossy_utf8(status.message) : std::string("未知错误");
}

// For the log. A status with nothing but code 200 gives "TSStatus { code: 200, message: None,
// sub_status: None, redirect_node: None, need_retry: None }"; sub-statuses appear as their number.
std::string debug_status(const rpc::TSStatus& status) {
  auto opt = [](bool set, const auto& v) {
    return set ? fmt::format("Some({})", v) : std::string("None");
  };
  const std::string redirect =
      status.__isset.redirect_node
          ? fmt::format("Some(TEndPoint {{ ip: {}, port: {} }})",
                        text::debug_quote(status.redirect_node.ip), status.redirect_node.port)
          : std::string("None");
  return fmt::format(
      "TSStatus {{ code: {}, message: {}, sub_status: {}, redirect_node: {}, need_retry: {} }}",
      status.code,
      status.__isset.message ? "Some(" + text::debug_quote(status.message) + ")" : "None",
      status.__isset.sub_status ? fmt::format("Some([{} entries])", status.sub_status.size())
                                : std::string("None"),
      redirect, opt(status.__isset.need_retry, status.need_retry));
}

// Moves the buffers out instead of copying them, so `set` must not be read afterwards. That is why
// execute_thrift_statement logs the sizes before it calls this.
DataSetBatch take_data_set(rpc::TSQueryDataSet& set) {
  DataSetBatch batch;
  batch.time = std::move(set.time);
  batch.values = std::move(set.valueList);
  batch.bitmaps = std::move(set.bitmapList);
  return batch;
}

// Keeps a limit between 1 ms and one day: 0 gives 1 and 90000000 gives 86400000. The lower end
// matters because TSocket takes 0 as no limit and poll takes a negative number as waiting forever;
// the upper end keeps the cast to int in range.
int clamp_ms(std::chrono::milliseconds ms) {
  if (ms.count() <= 0) return 1;
  if (ms.count() > 24 * 3600 * 1000) return 24 * 3600 * 1000;
  return static_cast<int>(ms.count());
}

// One TCP connect within the limit; the connected descriptor, or -1 with errno set.
int connect_one(const addrinfo& ai, Clock::time_point deadline) {
  // The socket starts non-blocking so that connect returns at once with EINPROGRESS and the wait
  // can be bounded by poll; a blocking connect would follow the system's own, much longer limit.
  utils::Fd owned(
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  const int fd = owned.get();
  if (fd < 0) return -1;
  int rc = ::connect(fd, ai.ai_addr, ai.ai_addrlen);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    while (true) {
      // Computed anew on each turn, so a wait interrupted by signals does not stretch the
      // deadline. The cast cuts fractions: with 0.4 ms left the result is 0 and the attempt counts
      // as timed out.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        errno = ETIMEDOUT;
        rc = -1;
        break;
      }
      rc = ::poll(&p, 1, clamp_ms(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) {
        errno = ETIMEDOUT;
        rc = -1;
        break;
      }
      if (rc < 0) break;
      // poll also wakes for a refused connection. SO_ERROR holds the real outcome of the connect,
      // 0 meaning that it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        errno = err;
        rc = -1;
      } else {
        // poll left 1 here, the number of ready descriptors, which the test after the loop would
        // take for a failure.
        rc = 0;
      }
      break;
    }
  }
  if (rc != 0) {
    // Closing the descriptor may overwrite errno, which connect_thrift_transport reads for its
    // error text.
    const int saved = errno;
    owned.reset();
    errno = saved;
    return -1;
  }
  // Non-blocking mode was needed for the timed connect alone. TSocket's receive and send limits
  // need a blocking socket; otherwise a read would return at once when no data is there yet.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return owned.release();
}

}  // namespace

// A test of the beginning alone, after trimming and in any case: "  select ..." and "SHOW ..." are
// queries, anything else is sent as an update. The result picks the RPC method and the error texts
// in execute_thrift_statement.
bool is_query_statement(const std::string& statement) {
  const std::string upper = text::to_upper(text::trim_unicode(statement));
  return upper.starts_with("SELECT") || upper.starts_with("SHOW");
}

// The connection and session state behind the client. socket, transport and protocol are layers of
// one connection, created together in connect_thrift_transport and released together in
// drop_connection. A session lives on the connection it was opened on, so code that gives up the
// connection has to clear session_id as well.
struct OfficialThriftClient::Impl {
  SessionSettings settings;
  // Empty until openSession has succeeded, and emptied again when a call fails or an operation is
  // cancelled.
  std::optional<std::int64_t> session_id;
  // Not touched by drop_connection; whoever drops a connection for good has to clear it.
  bool connected = false;

  std::shared_ptr<TSocket> socket;
  std::shared_ptr<TFramedTransport> transport;
  std::shared_ptr<TBinaryProtocol> protocol;
  // Number of the last request on this connection. It restarts at 0 with a new connection, so the
  // first call there carries 1.
  std::int32_t sequence_id = 0;

  // May be called repeatedly, also without a connection. An error while closing is ignored because
  // the three layers are released in either case.
  void drop_connection() {
    if (transport) {
      try {
        transport->close();
      } catch (const std::exception&) {
      }
    }
    protocol.reset();
    transport.reset();
    socket.reset();
  }

  // Bounds single reads and writes on the socket, not a call as a whole: a reply that keeps
  // arriving in pieces may take longer than the limit.
  void set_io_timeout(std::chrono::milliseconds limit) {
    if (!socket) return;
    socket->setRecvTimeout(clamp_ms(limit));
    socket->setSendTimeout(clamp_ms(limit));
  }

  // One call: the argument record out, the result record in, envelope checked. A failure in
  // transit or in the envelope leaves the stream at an unknown place: the connection is
  // closed and the session with it.
  // A call that stops with the running work (utils/cancellation): its socket is shut down,
  // which ends a wait for the answer at once; the call then fails with utils::Cancelled and
  // the connection is closed. Calls that release what the server holds are not stoppable.
  template <typename Args, typename Result>
  void call(const char* method, const Args& args, Result& result, bool stoppable = true) {
    try {
      // Gone before a handler below closes the socket.
      std::optional<utils::CancelWatch> stop;
      // The watch keeps the bare descriptor number, not the socket object, so it has to end before
      // that descriptor is closed and its number can be given to another file.
      if (stoppable && socket)
        stop.emplace(utils::current_cancellation(), [fd = socket->getSocketFD()] {
          if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        });
      const std::int32_t seq = ++sequence_id;
      protocol->writeMessageBegin(method, apache::thrift::protocol::T_CALL, seq);
      args.write(protocol.get());
      protocol->writeMessageEnd();
      // The framed transport has gathered the message in memory up to here. flush puts the frame
      // length in front and sends both; without it the server would get nothing and the read below
      // would wait in vain.
      transport->writeEnd();
      transport->flush();

      std::string name;
      TMessageType type{};
      std::int32_t reply_seq = 0;
      protocol->readMessageBegin(name, type, reply_seq);
      // The protocol casts the byte from the wire to the enum unchecked, so a value outside 1 to 4
      // has to be caught here.
      if (type < apache::thrift::protocol::T_CALL || type > apache::thrift::protocol::T_ONEWAY)
        throw TProtocolException(TProtocolException::INVALID_DATA, "message type out of range");
      // Request and reply are matched by number and then by method name. With request 5 on its
      // way, a reply numbered 4 belongs to another call, and reading it as this one's result would
      // shift all later answers too.
      if (reply_seq != seq) throw TApplicationException(TApplicationException::BAD_SEQUENCE_ID);
      if (name != method) throw TApplicationException(TApplicationException::WRONG_METHOD_NAME);
      if (type == apache::thrift::protocol::T_EXCEPTION) {
        const auto [kind, text] = read_exception(*protocol);
        // This path closes the connection while still inside the try block, where the watch is
        // alive, so it has to be ended by hand first.
        stop.reset();
        drop_connection();
        connected = false;
        session_id.reset();
        throw ThriftCallError(std::string(application_text(kind)), text);
      }
      if (type != apache::thrift::protocol::T_REPLY)
        throw TApplicationException(TApplicationException::INVALID_MESSAGE_TYPE);
      // The result types used here hold a pointer: the answer is written straight into the record
      // that the caller put into result.success, which must therefore be set before call().
      result.read(protocol.get());
      protocol->readMessageEnd();
      transport->readEnd();
      // A result record can arrive well-formed and yet empty. Without this test the caller would
      // go on with its untouched default record.
      if (!result.__isset.success)
        throw TApplicationException(TApplicationException::MISSING_RESULT);
    } catch (const TTransportException& e) {
      fail(transport_text(e.getType()), e.what());
    } catch (const TProtocolException& e) {
      fail(protocol_text(e.getType()), e.what());
    } catch (const TApplicationException& e) {
      fail(application_text(static_cast<int>(e.getType())), e.what());
    } catch (const apache::thrift::TException& e) {
      fail("transport error", e.what());
    }
  }

  // Common end of calls that broke in transit or in the envelope. The state is cleared before
  // anything is thrown, so the client is consistently unconnected whichever exception leaves.
  [[noreturn]] void fail(std::string_view text, const char* detail) {
    drop_connection();
    connected = false;
    session_id.reset();
    // Shutting the socket down on cancellation shows up as an ordinary transport error. This check
    // comes first so that the caller sees the cancellation and not "end of file".
    utils::throw_if_cancelled();
    throw ThriftCallError(std::string(text), detail ? detail : "");
  }

  void require_connection() const {
    if (!protocol) throw SessionError("Thrift客户端未初始化");
  }
};

// The codec's own diagnostics go to the log instead of standard error.
static void thrift_output(const char* message) {
  QLOG_DEBUG("Thrift: {}", message);
}

OfficialThriftClient::OfficialThriftClient(SessionSettings settings)
    : impl_(std::make_unique<Impl>()) {
  // GlobalOutput belongs to the whole process, so the first client redirects it for all of them.
  static std::once_flag routed;
  std::call_once(routed, [] { apache::thrift::GlobalOutput.setOutputFunction(&thrift_output); });
  impl_->settings = std::move(settings);
}

OfficialThriftClient::~OfficialThriftClient() {
  Impl& s = *impl_;
  // Without a session there is nothing to tell the server, and only the connection is dropped. The
  // attempt is bounded by the shorter limit: an io_timeout of 60 s gives 2 s, one of 500 ms stays
  // 500 ms. Errors are logged, since a destructor must not let them out.
  if (s.protocol && s.session_id) {
    QLOG_DEBUG("关闭IoTDB会话，会话ID: {}", *s.session_id);
    try {
      s.set_io_timeout(std::min(kCloseLimit, s.settings.io_timeout));
      rpc::TSCloseSessionReq req;
      req.sessionId = *s.session_id;
      rpc::IClientRPCService_closeSession_pargs args;
      args.req = &req;
      rpc::TSStatus status;
      rpc::IClientRPCService_closeSession_presult result;
      result.success = &status;
      s.call("closeSession", args, result, false);
    } catch (const std::exception& e) {
      QLOG_DEBUG("关闭IoTDB会话失败: {}", e.what());
    }
  }
  s.drop_connection();
}

bool OfficialThriftClient::connected() const {
  return impl_->connected;
}
std::optional<std::int64_t> OfficialThriftClient::session_id() const {
  return impl_->session_id;
}
const SessionSettings& OfficialThriftClient::settings() const {
  return impl_->settings;
}

void OfficialThriftClient::connect_thrift_transport() {
  Impl& s = *impl_;
  const std::string address = fmt::format("{}:{}", s.settings.host, s.settings.port);
  QLOG_INFO("连接到IoTDB服务器: {}", address);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(s.settings.port);
  const int gai = ::getaddrinfo(s.settings.host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0) throw SessionError("无法连接到IoTDB服务器", ::gai_strerror(gai));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

  // One deadline for all addresses together, started after the name lookup, whose duration it does
  // not cover. With a limit of 5 s, a first address that fails after 4 s leaves 1 s for the next.
  const auto deadline = Clock::now() + s.settings.connect_timeout;
  int fd = -1;
  // Stays as it is only for an empty address list; otherwise the error shows why the last address
  // tried has failed.
  std::string reason = "no address";
  for (const addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
    fd = connect_one(*ai, deadline);
    if (fd < 0) reason = errno == ETIMEDOUT ? "connection timed out" : std::strerror(errno);
  }
  if (fd < 0) throw SessionError("无法连接到IoTDB服务器", reason);

  // The old connection goes only now that a new one stands; an attempt that failed above has left
  // the previous state unchanged.
  s.drop_connection();
  auto config = std::make_shared<TConfiguration>(kMaxFrameBytes, kMaxFrameBytes);
  // TSocket owns the descriptor from here on and closes it with the transport.
  s.socket = std::make_shared<TSocket>(fd, config);
  s.set_io_timeout(s.settings.io_timeout);
  s.transport = std::make_shared<TFramedTransport>(s.socket, config);
  // The two zeros set no separate limits for strings and containers, so kMaxFrameBytes is the
  // bound that applies. The two true values demand the versioned message header in both
  // directions; a reply without it is refused.
  s.protocol = std::make_shared<TBinaryProtocol>(s.transport, 0, 0, true, true);
  s.sequence_id = 0;
  s.connected = true;
  QLOG_INFO("成功连接到IoTDB服务器");
}

// Opens a session on the existing connection, stores its id and then tries it out. Needs
// connect_thrift_transport first.
std::int64_t OfficialThriftClient::open_iotdb_session() {
  Impl& s = *impl_;
  if (!s.connected) throw SessionError("未连接到服务器");
  QLOG_INFO("打开IoTDB会话，用户: {}", s.settings.username);
  rpc::TSOpenSessionReq req;
  req.client_protocol = rpc::TSProtocolVersion::IOTDB_SERVICE_PROTOCOL_V3;
  req.zoneId = kZoneId;
  req.username = s.settings.username;
  // Optional fields go through their __set_ functions: a plain assignment would not mark them as
  // set, and Thrift leaves unmarked optional fields out of the message.
  req.__set_password(s.settings.password);
  req.__set_configuration({{"version", kClientVersion}});
  s.require_connection();

  rpc::TSOpenSessionResp resp;
  try {
    rpc::IClientRPCService_openSession_pargs args;
    args.req = &req;
    rpc::IClientRPCService_openSession_presult result;
    result.success = &resp;
    s.call("openSession", args, result);
    if (!resp.__isset.status) missing_field("TSOpenSessionResp", "status");
    check_status(resp.status);
    // Checked before the status code is judged, so even a reply that refuses the login has to
    // carry a version.
    if (!resp.__isset.serverProtocolVersion)
      missing_field("TSOpenSessionResp", "serverProtocolVersion");
    const std::int32_t version = resp.serverProtocolVersion;
    // A version such as 3 counts as a broken reply and costs the connection, unlike an error
    // status.
    if (version < 0 || version > 2)
      throw TProtocolException(TProtocolException::INVALID_DATA, "unknown protocol version");
  } catch (const TProtocolException& e) {
    // call() has already turned its own protocol errors into ThriftCallError and closed the
    // connection. What arrives here comes from the checks after it, so the same clearing is
    // repeated.
    s.drop_connection();
    s.connected = false;
    s.session_id.reset();
    throw SessionError(fmt::format("Thrift RPC调用失败: {}", protocol_text(e.getType())), e.what());
  } catch (const ThriftCallError& e) {
    throw SessionError(fmt::format("Thrift RPC调用失败: {}", e.what()), e.cause());
  }
  // A refusal by the server came as a complete reply, so the stream is intact and the connection
  // stays open for another attempt.
  if (resp.status.code != kStatusOk)
    throw SessionError(fmt::format("打开会话失败: {}", status_message(resp.status)));
  if (!resp.__isset.sessionId) throw SessionError("服务器未返回会话ID");

  s.session_id = resp.sessionId;
  QLOG_INFO("会话打开成功，会话ID: {}", resp.sessionId);
  QLOG_DEBUG("验证会话是否可用，会话ID: {}", resp.sessionId);
  // A trial of the new session. Its failure is only logged and the id is returned all the same;
  // the statement id is not kept, because execute_thrift_statement requests one of its own.
  try {
    const std::int64_t statement_id = request_statement_id(resp.sessionId);
    QLOG_DEBUG("会话验证成功，获得StatementId: {}", statement_id);
    QLOG_INFO("会话验证成功，会话ID: {}", resp.sessionId);
  } catch (const std::exception& e) {
    QLOG_WARN("会话验证失败: {}，但会话已打开", e.what());
  }
  return resp.sessionId;
}

std::int64_t OfficialThriftClient::request_statement_id(std::int64_t session_id) {
  Impl& s = *impl_;
  s.require_connection();
  QLOG_DEBUG("请求StatementId，会话ID: {}", session_id);
  try {
    rpc::IClientRPCService_requestStatementId_pargs args;
    args.sessionId = &session_id;
    std::int64_t id = 0;
    rpc::IClientRPCService_requestStatementId_presult result;
    result.success = &id;
    s.call("requestStatementId", args, result);
    QLOG_DEBUG("成功获取StatementId: {}", id);
    return id;
  } catch (const ThriftCallError& e) {
    const std::string text = e.what();
    QLOG_WARN("请求StatementId失败: {}, 会话ID: {}", text, session_id);
    // Both outcomes are a SessionError, which is what makes execute_thrift_statement reconnect;
    // the branch affects just the message and the log.
    if (text.find("not open") != std::string::npos) {
      QLOG_WARN("会话未打开或已关闭，需要重新建立连接");
      throw SessionError(fmt::format("会话已失效，请重新连接。错误详情: {}", text), e.cause());
    }
    throw SessionError(fmt::format("请求StatementId失败: {}", text), e.cause());
  }
}

StatementReply OfficialThriftClient::execute_thrift_statement(const std::string& statement) {
  Impl& s = *impl_;
  // For the log alone; the request below carries the statement unmasked.
  const std::string shown = utils::mask_passwords(statement);
  QLOG_DEBUG("执行SQL语句: {}", shown);
  const bool query = is_query_statement(statement);
  const char* method = query ? "executeQueryStatement" : "executeUpdateStatement";
  const char* rpc_failure = query ? "Thrift查询RPC调用失败: {}" : "Thrift更新RPC调用失败: {}";
  const char* status_failure = query ? "执行查询失败: {}" : "执行更新失败: {}";

  // A call that failed earlier has cleared the session too. The caller then has to connect and
  // open a session again, since the reconnect below covers only a loss noticed by the next
  // request.
  if (!s.session_id) throw SessionError("未打开会话");
  if (query)
    QLOG_DEBUG("执行查询语句: {}", shown);
  else
    QLOG_DEBUG("执行更新语句: {}", shown);
  std::int64_t statement_id = 0;
  // Requesting the id doubles as a test of the session before the statement is sent. A dead
  // connection is found and replaced here once, while the server has not yet seen the statement.
  // Failures after this point are not retried, because an update might already have taken effect
  // and would run twice.
  try {
    statement_id = request_statement_id(*s.session_id);
  } catch (const SessionError& first) {
    QLOG_WARN("请求StatementId失败，尝试重新打开会话: {}", first.what());
    try {
      connect_thrift_transport();
    } catch (const std::exception& e) {
      throw SessionError("重新连接失败", e.what());
    }
    std::int64_t reopened = 0;
    try {
      reopened = open_iotdb_session();
    } catch (const std::exception& e) {
      throw SessionError("重新打开会话失败", e.what());
    }
    try {
      statement_id = request_statement_id(reopened);
    } catch (const std::exception& e) {
      throw SessionError("重新请求StatementId失败", e.what());
    }
  }
  QLOG_DEBUG("获取到StatementId: {}", statement_id);
  // Read again from the state: after a reconnect the session is a new one, and its id differs from
  // the one tested at the top.
  if (!s.session_id) throw SessionError("会话ID丢失");

  rpc::TSExecuteStatementReq req;
  req.sessionId = *s.session_id;
  req.statement = statement;
  req.statementId = statement_id;
  req.__set_fetchSize(s.settings.fetch_size);
  req.__set_timeout(kServerQueryTimeoutMs);
  req.__set_enableRedirectQuery(false);
  req.__set_jdbcQuery(false);
  s.require_connection();

  rpc::TSExecuteStatementResp resp;
  try {
    // The query records serve updates as well. Binary Thrift messages carry no record names, so
    // the method name given to call() decides which operation the server runs.
    rpc::IClientRPCService_executeQueryStatement_pargs args;
    args.req = &req;
    rpc::IClientRPCService_executeQueryStatement_presult result;
    result.success = &resp;
    s.call(method, args, result);
    if (!resp.__isset.status) missing_field("TSExecuteStatementResp", "status");
    check_status(resp.status);
    // A missing data set is normal, for instance after an update; one that is present has to be
    // complete.
    if (resp.__isset.queryDataSet) check_data_set(resp.queryDataSet);
  } catch (const TProtocolException& e) {
    s.drop_connection();
    s.connected = false;
    s.session_id.reset();
    throw SessionError(fmt::vformat(rpc_failure, fmt::make_format_args(protocol_text(e.getType()))),
                       e.what());
  } catch (const ThriftCallError& e) {
    throw SessionError(fmt::vformat(rpc_failure, fmt::make_format_args(e.what())), e.cause());
  }
  if (resp.status.code != kStatusOk)
    throw SessionError(
        fmt::vformat(status_failure, fmt::make_format_args(status_message(resp.status))));

  if (query) {
    QLOG_DEBUG("查询执行成功");
    QLOG_DEBUG("响应状态: {}", debug_status(resp.status));
    QLOG_DEBUG("响应列数: {}", resp.__isset.columns ? fmt::format("Some({})", resp.columns.size())
                                                    : std::string("None"));
    QLOG_DEBUG("响应数据类型: {}", resp.__isset.dataTypeList
                                       ? "Some(" + text::debug_list(resp.dataTypeList) + ")"
                                       : std::string("None"));
    QLOG_DEBUG("是否有查询数据集: {}", static_cast<bool>(resp.__isset.queryDataSet));
    QLOG_DEBUG("是否有查询结果: {}", static_cast<bool>(resp.__isset.queryResult));
    if (resp.__isset.queryDataSet) {
      QLOG_DEBUG("查询数据集详情: 时间数据 {} 字节, 值列表 {} 个, 位图列表 {} 个",
                 resp.queryDataSet.time.size(), resp.queryDataSet.valueList.size(),
                 resp.queryDataSet.bitmapList.size());
    }
  } else {
    QLOG_DEBUG("更新执行成功");
  }

  // Absent and empty are kept apart for columns and column_name_index: they get a value only if
  // the server sent the field. Texts are converted to valid UTF-8 on the way, with bad bytes
  // replaced.
  StatementReply reply;
  reply.statement_id = statement_id;
  if (resp.__isset.queryId) reply.query_id = resp.queryId;
  if (resp.__isset.columns) {
    reply.columns.emplace();
    reply.columns->reserve(resp.columns.size());
    for (const auto& c : resp.columns) reply.columns->push_back(text::to_lossy_utf8(c));
  }
  for (const auto& t : resp.dataTypeList) reply.data_types.push_back(text::to_lossy_utf8(t));
  reply.ignore_timestamp = resp.__isset.ignoreTimeStamp && resp.ignoreTimeStamp;
  if (resp.__isset.columnNameIndexMap) {
    reply.column_name_index.emplace();
    for (auto& [name, index] : resp.columnNameIndexMap)
      reply.column_name_index->emplace(text::to_lossy_utf8(name), index);
  }
  if (resp.__isset.queryDataSet) reply.rows.data_set = take_data_set(resp.queryDataSet);
  if (resp.__isset.queryResult) reply.rows.row_blobs = std::move(resp.queryResult);
  if (resp.__isset.moreData) reply.rows.more_data = resp.moreData;
  return reply;
}

RowBatch OfficialThriftClient::fetch_results(const std::string& statement, std::int64_t query_id,
                                             std::int64_t statement_id) {
  Impl& s = *impl_;
  // No reconnect here, unlike in execute_thrift_statement: the query was started in the session
  // that would be lost, and a new one could not continue it.
  if (!s.session_id) throw SessionError("未打开会话");
  s.require_connection();
  QLOG_DEBUG("获取更多结果，查询ID: {}", query_id);
  rpc::TSFetchResultsReq req;
  req.sessionId = *s.session_id;
  req.statement = statement;
  req.fetchSize = s.settings.fetch_size;
  req.queryId = query_id;
  req.isAlign = true;
  req.__set_timeout(kServerQueryTimeoutMs);
  req.__set_statementId(statement_id);

  rpc::TSFetchResultsResp resp;
  try {
    rpc::IClientRPCService_fetchResults_pargs args;
    args.req = &req;
    rpc::IClientRPCService_fetchResults_presult result;
    result.success = &resp;
    s.call("fetchResults", args, result);
    if (!resp.__isset.status) missing_field("TSFetchResultsResp", "status");
    check_status(resp.status);
    if (resp.__isset.queryDataSet) check_data_set(resp.queryDataSet);
  } catch (const TProtocolException& e) {
    s.drop_connection();
    s.connected = false;
    s.session_id.reset();
    throw SessionError(fmt::format("获取查询结果失败: {}", protocol_text(e.getType())), e.what());
  } catch (const ThriftCallError& e) {
    throw SessionError(fmt::format("获取查询结果失败: {}", e.what()), e.cause());
  }
  if (resp.status.code != kStatusOk)
    throw SessionError(fmt::format("获取查询结果失败: {}", status_message(resp.status)));

  RowBatch batch;
  if (resp.__isset.queryDataSet) batch.data_set = take_data_set(resp.queryDataSet);
  if (resp.__isset.queryResult) batch.row_blobs = std::move(resp.queryResult);
  // An explicit moreData wins. Without it, hasResultSet = false ends the fetching; if both are
  // missing, more_data keeps the default of RowBatch.
  if (resp.__isset.moreData)
    batch.more_data = resp.moreData;
  else if (resp.__isset.hasResultSet && !resp.hasResultSet)
    batch.more_data = false;
  return batch;
}

// Best effort: without a session it does nothing, and errors are logged, not thrown. A call that
// fails in transit still closes the connection, as elsewhere.
void OfficialThriftClient::close_operation(std::int64_t query_id, std::int64_t statement_id) {
  Impl& s = *impl_;
  if (!s.session_id || !s.protocol) return;
  rpc::TSCloseOperationReq req;
  req.sessionId = *s.session_id;
  req.__set_queryId(query_id);
  req.__set_statementId(statement_id);
  try {
    rpc::IClientRPCService_closeOperation_pargs args;
    args.req = &req;
    rpc::TSStatus status;
    rpc::IClientRPCService_closeOperation_presult result;
    result.success = &status;
    s.call("closeOperation", args, result, false);
    if (status.code != kStatusOk) QLOG_WARN("关闭查询失败: {}", status_message(status));
  } catch (const std::exception& e) {
    QLOG_WARN("关闭查询失败: {}", e.what());
  }
}

// Tells the server to stop the query if a session exists, then gives up the connection whatever
// the answer was. The client needs a new connect and a new session afterwards.
void OfficialThriftClient::cancel_operation(std::int64_t query_id) {
  Impl& s = *impl_;
  if (s.session_id && s.protocol) {
    rpc::TSCancelOperationReq req;
    req.sessionId = *s.session_id;
    req.queryId = query_id;
    try {
      // The shorter limit is not set back, because the connection it applies to is dropped below.
      s.set_io_timeout(std::min(kCloseLimit, s.settings.io_timeout));
      rpc::IClientRPCService_cancelOperation_pargs args;
      args.req = &req;
      rpc::TSStatus status;
      rpc::IClientRPCService_cancelOperation_presult result;
      result.success = &status;
      s.call("cancelOperation", args, result, false);
      if (status.code != kStatusOk) QLOG_WARN("取消查询失败: {}", status_message(status));
    } catch (const std::exception& e) {
      QLOG_WARN("取消查询失败: {}", e.what());
    }
  }
  s.drop_connection();
  s.connected = false;
  s.session_id.reset();
}

}  // namespace quorvanta::database::iotdb
