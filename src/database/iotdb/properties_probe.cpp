/*
 * Asks a server for its properties with one hand-built Thrift call and judges from the answer
 * whether IoTDB is speaking. probe_iotdb_properties sends the frame iotdb_properties_call builds,
 * reads the four-byte length and then the body, and hands that to check_iotdb_properties_reply,
 * which walks it with ThriftReader. The parsing helpers report a bad frame by throwing, and the
 * probe turns what it catches into a kind of answer. iotdb_session_opens stands apart: it tries a
 * login through the full client and shares no state with the probe.
 */
#include "database/iotdb/properties_probe.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "database/iotdb/official_client.hpp"
#include "utils/log_modules.hpp"
#include "utils/logger.hpp"
#include "utils/tcp.hpp"
#include "utils/text.hpp"

QLOG_TARGET(quorvanta::log_modules::kVersionDetection);

namespace quorvanta::database::iotdb {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPropertiesMethod = "getProperties";
// Far above any properties answer; a larger frame is not the server we look for.
constexpr std::uint32_t kMaxReplyFrame = 1u << 20;

// ---- Thrift, strict binary protocol on the framed transport ----------------------------------

constexpr std::uint32_t kStrictVersion = 0x80010000u;
constexpr std::uint8_t kCall = 1;
constexpr std::uint8_t kReply = 2;
// The type codes as they stand on the wire; skip takes each value's width from them, so a wrong
// number here would misread the rest of the frame.
enum TType : std::uint8_t {
  kStop = 0,
  kBool = 2,
  kByte = 3,
  kDouble = 4,
  kI16 = 6,
  kI32 = 8,
  kI64 = 10,
  kString = 11,
  kStruct = 12,
  kMap = 13,
  kSet = 14,
  kList = 15,
  kUuid = 16,
};

// High byte first, as Thrift's binary protocol wants: 10 goes out as 00 00 00 0a.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Reads a Thrift value stream; every read is checked against the end of the frame.
class ThriftReader {
 public:
  // Only a view is kept: the bytes must outlive the reader and every view string() hands out.
  explicit ThriftReader(std::string_view bytes) : bytes_(bytes) {}

  std::uint32_t u32() {
    const std::string_view b = take(4);
    return (std::uint32_t{static_cast<unsigned char>(b[0])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(b[1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(b[2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(b[3])};
  }
  std::uint8_t byte() { return static_cast<std::uint8_t>(take(1)[0]); }
  std::int16_t i16() {
    const std::string_view b = take(2);
    return static_cast<std::int16_t>((static_cast<unsigned char>(b[0]) << 8) |
                                     static_cast<unsigned char>(b[1]));
  }
  std::string_view string() {
    const std::uint32_t length = u32();
    if (length > bytes_.size()) throw std::runtime_error("字符串长度超出帧");
    return take(length);
  }
  // Walks a value of the type without keeping it.
  void skip(std::uint8_t type, int depth = 0) {
    // The nesting comes from the peer's bytes, so the limit keeps a frame of containers within
    // containers from using up the stack.
    if (depth > 32) throw std::runtime_error("嵌套过深");
    switch (type) {
      case kBool:
      case kByte:
        take(1);
        return;
      case kI16:
        take(2);
        return;
      case kI32:
        take(4);
        return;
      case kDouble:
      case kI64:
        take(8);
        return;
      case kUuid:
        take(16);
        return;
      case kString:
        string();
        return;
      case kStruct:
        skip_struct(depth + 1);
        return;
      case kMap: {
        const std::uint8_t key = byte();
        const std::uint8_t value = byte();
        const std::uint32_t n = count();
        for (std::uint32_t i = 0; i < n; ++i) {
          skip(key, depth + 1);
          skip(value, depth + 1);
        }
        return;
      }
      case kSet:
      case kList: {
        const std::uint8_t element = byte();
        const std::uint32_t n = count();
        for (std::uint32_t i = 0; i < n; ++i) skip(element, depth + 1);
        return;
      }
      default:
        // Without a known width the next value can't be found, so the walk ends here. A stop code
        // given as an element type lands here too.
        throw std::runtime_error(fmt::format("未知的字段类型 {}", type));
    }
  }
  // The field types of a struct by field id, in order.
  std::vector<std::pair<std::int16_t, std::uint8_t>> skip_struct(int depth = 0) {
    std::vector<std::pair<std::int16_t, std::uint8_t>> fields;
    for (;;) {
      const std::uint8_t type = byte();
      if (type == kStop) return fields;
      const std::string_view id = take(2);
      const auto field_id = static_cast<std::int16_t>((static_cast<unsigned char>(id[0]) << 8) |
                                                      static_cast<unsigned char>(id[1]));
      fields.emplace_back(field_id, type);
      skip(type, depth);
    }
  }
  bool at_end() const { return bytes_.empty(); }

 private:
  std::uint32_t count() {
    const std::uint32_t n = u32();
    // Every element takes at least one byte, so a count beyond the rest of the frame is a lie.
    if (n > bytes_.size()) throw std::runtime_error("元素个数超出帧");
    return n;
  }
  // All reads pass through here. On a short frame it throws before the view moves, so nothing is
  // half consumed.
  std::string_view take(std::size_t n) {
    if (n > bytes_.size()) throw std::runtime_error("帧不完整");
    const std::string_view out = bytes_.substr(0, n);
    bytes_.remove_prefix(n);
    return out;
  }
  std::string_view bytes_;
};

}  // namespace

// The message is built first because its length goes in front. For getProperties it has 4 + 4 + 13
// + 4 + 1 = 26 bytes, so the frame opens with 00 00 00 1a and is 30 bytes long; the prefix doesn't
// count itself.
std::string iotdb_properties_call(std::int32_t sequence_id) {
  std::string message;
  put_u32(message, kStrictVersion | kCall);
  put_u32(message, static_cast<std::uint32_t>(kPropertiesMethod.size()));
  message.append(kPropertiesMethod);
  put_u32(message, static_cast<std::uint32_t>(sequence_id));
  message.push_back(static_cast<char>(kStop));  // no arguments
  std::string frame;
  put_u32(frame, static_cast<std::uint32_t>(message.size()));
  return frame + message;
}

std::optional<std::string> check_iotdb_properties_reply(std::string_view frame_body,
                                                        std::int32_t sequence_id) {
  ThriftReader in(frame_body);
  const std::uint32_t header = in.u32();
  if ((header & 0xffff0000u) != kStrictVersion)
    throw std::runtime_error("不是 Thrift 严格二进制协议");
  if ((header & 0xffu) != kReply) throw std::runtime_error("回复类型不是 REPLY");
  if (in.string() != kPropertiesMethod) throw std::runtime_error("回复的方法名不符");
  if (static_cast<std::int32_t>(in.u32()) != sequence_id) throw std::runtime_error("序号不符");
  bool result = false;
  std::optional<std::string> version;
  for (;;) {
    const std::uint8_t type = in.byte();
    if (type == kStop) break;
    const std::int16_t id = in.i16();
    // Field 0 is a Thrift result's return value. Errors the service declares come in other fields,
    // so they are walked over, and a reply with nothing else fails at the result check below.
    if (id != 0 || type != kStruct) {
      in.skip(type);
      continue;
    }
    // The properties record: field 1 is the server's version text.
    result = true;
    for (;;) {
      const std::uint8_t inner = in.byte();
      if (inner == kStop) break;
      const std::int16_t inner_id = in.i16();
      // Field 1 counts only as a string; with another type it is skipped like the rest, and the
      // reply still passes without a version. Should it come twice, the last one stands.
      if (inner_id == 1 && inner == kString)
        version = std::string(in.string());
      else
        in.skip(inner, 1);
    }
  }
  if (!in.at_end()) throw std::runtime_error("帧末尾有多余数据");
  if (!result) throw std::runtime_error("回复中没有结果");
  if (version &&
      (version->empty() || !text::is_valid_utf8(*version) || !text::is_visible_ascii(*version)))
    version.reset();
  return version;
}

PropertiesAnswer probe_iotdb_properties(const std::string& host, std::uint16_t port,
                                        std::chrono::milliseconds wait) {
  // Set before the connection opens, so time spent connecting is taken from the write and the
  // reads.
  const auto deadline = Clock::now() + wait;
  std::optional<utils::TcpConnection> connection;
  // Two try blocks keep apart a failure to connect and a failure afterwards: only this one reports
  // opened as false.
  try {
    connection.emplace(utils::TcpConnection::open(host, port, wait));
  } catch (const utils::TcpError& e) {
    QLOG_DEBUG("IoTDB TCP 连接失败: {}", e.what());
    // A connection not made in time may still be made with a longer wait.
    const auto kind = e.kind() == utils::TcpError::Kind::Timeout
                          ? PropertiesAnswer::Kind::Silent
                          : PropertiesAnswer::Kind::Unreachable;
    return {kind, std::nullopt, e.what(), false};
  }
  try {
    // Ten: the frame then holds a line end (0x0a), so that an HTTP server, which reads the
    // frame as a request line, refuses it at once instead of waiting for the rest of a line.
    constexpr std::int32_t kSequence = 10;
    connection->write_all(iotdb_properties_call(kSequence), deadline);
    const std::string prefix = connection->read_exact(4, deadline);
    const std::uint32_t size = ThriftReader(prefix).u32();
    // The header alone needs four bytes. A server answering in text fails here as well: "HTTP"
    // read as a length is 1213486160, far past the limit, so no body is waited for.
    if (size < 4 || size > kMaxReplyFrame)
      throw std::runtime_error(fmt::format("帧长度不合理: {}", size));
    auto version = check_iotdb_properties_reply(connection->read_exact(size, deadline), kSequence);
    return {PropertiesAnswer::Kind::Found, std::move(version), {}};
  } catch (const utils::TcpError& e) {
    // Only a timeout means silence; a connection error of another kind, after the port opened,
    // counts as an answer that isn't IoTDB's.
    if (e.kind() != utils::TcpError::Kind::Timeout) {
      QLOG_DEBUG("端口已开放，但 Thrift 应答不符合 IoTDB: {}", e.what());
      return {PropertiesAnswer::Kind::Other, std::nullopt, e.what()};
    }
    QLOG_DEBUG("端口已开放，但没有应答 IoTDB 的 Thrift 请求: {}", e.what());
    return {PropertiesAnswer::Kind::Silent, std::nullopt, e.what()};
  } catch (const std::exception& e) {
    QLOG_DEBUG("端口已开放，但 Thrift 应答不符合 IoTDB: {}", e.what());
    return {PropertiesAnswer::Kind::Other, std::nullopt, e.what()};
  }
}

std::optional<bool> iotdb_session_opens(const models::DetectionRequest& request,
                                        std::chrono::milliseconds probe) {
  models::ConnectionConfig config;
  config.id = "detection";
  config.host = request.host;
  config.port = request.port;
  config.username = request.username;
  config.password = request.password;
  // Rounded up, and at least 1, so a short probe isn't cut to zero: 1500 ms gives 2, 200 ms gives
  // 1.
  const auto seconds = static_cast<std::uint32_t>(
      std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(probe).count()));
  config.timeout = seconds;
  config.connection_timeout = seconds;
  config.query_timeout = seconds;
  try {
    IoTDBOfficialClient client(std::move(config));
    client.connect_iotdb_client();
    return true;
  } catch (const ConnectionFailure& e) {
    // The test below relies on the opening words of the client's message; if those change there, a
    // refused login is reported as not asked.
    QLOG_DEBUG("IoTDB 会话检查: {}", e.what());
    // Reached, but the session was refused: the credentials.
    if (std::string_view(e.what()).starts_with("打开IoTDB会话失败")) return false;
  } catch (const std::exception& e) {
    QLOG_DEBUG("IoTDB 会话检查失败: {}", e.what());
  }
  return std::nullopt;
}

}  // namespace quorvanta::database::iotdb
