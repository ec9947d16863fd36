#include "database/influxdb/flight_sql.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <iterator>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/any.pb.h>
#include <grpcpp/grpcpp.h>

#include "database/influxdb/arrow_ipc.hpp"
#include "flight.grpc.pb.h"
#include "flight_sql.pb.h"
#include "utils/cancellation.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"
#include "utils/tcp.hpp"

QLOG_TARGET(quorvanta::log_modules::kV3Driver);

namespace quorvanta::database::influxdb {

namespace pb = arrow::flight::protocol;

struct FlightSqlClient::Channel {
  FlightSqlOptions options;
  mutable utils::Mutex mutex;  // guards the two below, which a failed channel's successor replaces
  mutable std::shared_ptr<grpc::Channel> channel;
  mutable std::shared_ptr<pb::FlightService::Stub> stub;

  // The stub a call goes out on: the channel's, or a new channel's when the connection has
  // failed and the server answers again.
  std::shared_ptr<pb::FlightService::Stub> stub_for_call(
      std::chrono::steady_clock::time_point until) const;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStatementTypeUrl =
    "type.googleapis.com/arrow.flight.protocol.sql.CommandStatementQuery";

std::string_view code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED:
      return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS:
      return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    default:
      return "UNKNOWN";
  }
}

std::string status_text(const grpc::Status& status) {
  if (status.error_message().empty()) return std::string(code_name(status.error_code()));
  return fmt::format("{}: {}", code_name(status.error_code()), status.error_message());
}

// The earlier of a limit from now and the statement's own deadline.
Clock::time_point limit_from_now(std::chrono::milliseconds limit,
                                 const std::optional<utils::Deadline>& deadline) {
  const Clock::time_point now = Clock::now();
  Clock::time_point end = limit.count() <= 0 ? now : now + limit;
  if (deadline && *deadline < end) end = *deadline;
  return end;
}

// gRPC takes its deadlines on the system clock.
std::chrono::system_clock::time_point grpc_time(Clock::time_point t) {
  const auto left =
      std::chrono::duration_cast<std::chrono::system_clock::duration>(t - Clock::now());
  return std::chrono::system_clock::now() + left;
}

std::string target_of(const FlightSqlOptions& options) {
  const bool v6 = options.host.find(':') != std::string::npos && options.host.front() != '[';
  return v6 ? fmt::format("[{}]:{}", options.host, options.port)
            : fmt::format("{}:{}", options.host, options.port);
}

// True when the server's port still accepts a TCP connection before `until`.
bool port_takes_connections(const FlightSqlOptions& options, Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) return false;
  try {
    utils::TcpConnection::open(options.host, options.port,
                               std::min(left, std::chrono::milliseconds(1000)));
    return true;
  } catch (const utils::TcpError&) {
    return false;
  }
}

std::string system_roots() {
  for (const char* path :
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
    std::ifstream in(path, std::ios::binary);
    if (in) return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  return {};
}

void add_auth(grpc::ClientContext& context, const FlightSqlOptions& options) {
  if (!options.token.empty()) context.AddMetadata("authorization", "Bearer " + options.token);
}

// Cancels a streaming call that stays silent for longer than its limit: before its first message
// and between any two. The call is cancelled, not abandoned.
class SilenceWatch {
 public:
  SilenceWatch(grpc::ClientContext& context, std::chrono::milliseconds limit)
      : limit_(limit), until_(Clock::now() + limit) {
    thread_ = std::thread([this, &context] {
      utils::UniqueLock lock(mutex_);
      while (!done_) {
        cv_.wait_until(lock.native(), until_);
        if (done_) break;
        if (Clock::now() >= until_) {
          fired_ = true;
          context.TryCancel();
          break;
        }
      }
    });
  }
  ~SilenceWatch() {
    {
      utils::LockGuard lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  SilenceWatch(const SilenceWatch&) = delete;
  SilenceWatch& operator=(const SilenceWatch&) = delete;

  void progress() {
    utils::LockGuard lock(mutex_);
    until_ = Clock::now() + limit_;
  }
  bool fired() {
    utils::LockGuard lock(mutex_);
    return fired_;
  }

 private:
  std::chrono::milliseconds limit_;
  utils::Mutex mutex_;
  std::condition_variable cv_;
  Clock::time_point until_ QV_GUARDED_BY(mutex_);
  bool done_ QV_GUARDED_BY(mutex_) = false;
  bool fired_ QV_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One endpoint's stream, decoded into `rows` as it arrives.
void fetch_endpoint(const FlightSqlClient::Channel& channel, const pb::Ticket& ticket,
                    const FlightSqlCall& call, std::vector<models::Row>& rows,
                    models::WrittenRows& written,
                    std::optional<std::vector<std::string>>& columns) {
  grpc::ClientContext context;
  add_auth(context, channel.options);
  if (call.deadline) context.set_deadline(grpc_time(*call.deadline));
  SilenceWatch watch(context, channel.options.call_timeout);
  // A stopped call is cancelled as one whose limit passed: its stream ends at once.
  const utils::CancelWatch stop(utils::current_cancellation(), [&context] { context.TryCancel(); });
  const auto stub =
      channel.stub_for_call(limit_from_now(channel.options.call_timeout, call.deadline));
  std::unique_ptr<grpc::ClientReader<pb::FlightData>> reader = stub->DoGet(&context, ticket);
  std::optional<ArrowIpcDecoder> decoder;
  if (call.rows == models::RowForm::Written)
    decoder.emplace(written);
  else
    decoder.emplace(rows);
  pb::FlightData data;
  std::size_t messages = 0;
  std::optional<std::string> decode_error;
  // What the lines threw (a caller that went): passed on once the stream is closed.
  std::exception_ptr lines_failure;
  std::string text;
  while (reader->Read(&data)) {
    watch.progress();
    ++messages;
    if (data.data_header().empty()) continue;  // app_metadata only
    try {
      if (call.rows == models::RowForm::Written) {
        // The kept rows point into the body: it moves out of the message into their keeping.
        auto body = std::make_shared<std::string>(std::move(*data.mutable_data_body()));
        decoder->add_message(bytes_of(data.data_header()), bytes_of(*body), body);
      } else {
        decoder->add_message(bytes_of(data.data_header()), bytes_of(data.data_body()));
      }
    } catch (const ArrowIpcError& e) {
      decode_error = e.what();
      context.TryCancel();
      break;
    }
    if (!columns && decoder->has_schema()) {
      columns = decoder->column_names();
      if (call.lines && !columns->empty()) {
        models::Series head;
        head.name = "query_result";
        head.columns = *columns;
        call.lines->series(0, head);
      }
    }
    if (call.lines && call.rows == models::RowForm::Written) {
      try {
        text.clear();
        if (const std::size_t n = decoder->take_kept_rows(text)) call.lines->values(text, n);
      } catch (...) {
        lines_failure = std::current_exception();
        context.TryCancel();
        break;
      }
    }
  }
  decoder->finish();
  const grpc::Status status = reader->Finish();
  if (lines_failure) std::rethrow_exception(lines_failure);
  if (!status.ok()) utils::throw_if_cancelled();
  if (decode_error) throw FlightSqlError(fmt::format("收集数据批次失败: {}", *decode_error));
  if (!status.ok()) {
    std::string text = status_text(status);
    if (watch.fired()) {
      text = fmt::format("DEADLINE_EXCEEDED: 数据流 {} 毫秒没有消息",
                         channel.options.call_timeout.count());
    }
    if (messages == 0) throw FlightSqlError(fmt::format("获取数据流失败: {}", text));
    throw FlightSqlError(fmt::format("收集数据批次失败: {}", text));
  }
}

}  // namespace

FlightSqlOptions flight_sql_options(const models::ConnectionConfig& config) {
  FlightSqlOptions options;
  options.host = config.host;
  options.port = config.port;
  options.tls = config.ssl;
  if (config.v2_config) options.token = config.v2_config->api_token;
  if (config.database) {
    options.database = *config.database;
  } else if (config.v2_config && config.v2_config->bucket) {
    options.database = *config.v2_config->bucket;
  }
  options.call_timeout = utils::seconds_limit(config.timeout);
  options.connect_timeout = utils::seconds_limit(config.connection_timeout);
  return options;
}

std::string statement_descriptor_bytes(std::string_view statement) {
  arrow::flight::protocol::sql::CommandStatementQuery command;
  command.set_query(std::string(statement));
  google::protobuf::Any any;
  any.set_type_url(std::string(kStatementTypeUrl));
  any.set_value(command.SerializeAsString());
  pb::FlightDescriptor descriptor;
  descriptor.set_type(pb::FlightDescriptor::CMD);
  descriptor.set_cmd(any.SerializeAsString());
  return descriptor.SerializeAsString();
}

FlightSqlClient::FlightSqlClient(std::shared_ptr<const Channel> channel)
    : channel_(std::move(channel)) {}

namespace {

// A new channel to the server, connected before `until`. Throws FlightSqlError.
std::shared_ptr<grpc::Channel> open_channel(const FlightSqlOptions& options,
                                            Clock::time_point until) {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (options.tls) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = system_roots();
    credentials = grpc::SslCredentials(ssl);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);  // a record batch is as large as the server makes it
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // one connection per client
  // A dropped handshake is tried again soon, not after gRPC's default second or more. (The
  // minimum backoff is left alone: gRPC also takes it as each attempt's own connect limit.)
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(target_of(options), credentials, args);

  // A failed attempt is tried again, a few times within the limit, while the port still takes
  // connections: a busy server may drop one handshake. A refused port fails at once.
  int retries_left = 2;
  const auto fail = [&](grpc_connectivity_state state) {
    QLOG_DEBUG("FlightSQL 连接 {} 未建立 (状态 {})", target_of(options), static_cast<int>(state));
    return FlightSqlError("连接 FlightSQL 服务失败: transport error");
  };
  grpc_connectivity_state state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_SHUTDOWN) throw fail(state);
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE &&
        (retries_left-- == 0 || !port_takes_connections(options, until)))
      throw fail(state);
    if (!channel->WaitForStateChange(state, grpc_time(until))) throw fail(state);
    state = channel->GetState(true);
  }
  return channel;
}

Clock::time_point connect_until(const FlightSqlOptions& options,
                                const std::optional<utils::Deadline>& deadline) {
  const std::chrono::milliseconds limit =
      options.connect_timeout.count() > 0 ? options.connect_timeout : options.call_timeout;
  return limit_from_now(limit, deadline);
}

}  // namespace

std::shared_ptr<pb::FlightService::Stub> FlightSqlClient::Channel::stub_for_call(
    Clock::time_point until) const {
  utils::LockGuard lock(mutex);
  // After a failure the channel stays failed while it backs off from reconnecting, and every
  // call fails at once: a server that answers again is reached now over a new channel.
  if (channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
    try {
      const Clock::time_point connect_by = std::min(until, connect_until(options, std::nullopt));
      channel = open_channel(options, connect_by);
      stub = pb::FlightService::NewStub(channel);
      QLOG_INFO("FlightSQL 连接已重新建立: {}", target_of(options));
    } catch (const FlightSqlError&) {
      // Still down: the call fails on the old channel.
    }
  }
  return stub;
}

FlightSqlClient FlightSqlClient::connect(const FlightSqlOptions& options,
                                         std::optional<utils::Deadline> deadline) {
  auto channel = std::make_shared<Channel>();
  channel->options = options;
  channel->channel = open_channel(options, connect_until(options, deadline));
  channel->stub = pb::FlightService::NewStub(channel->channel);
  return FlightSqlClient(std::move(channel));
}

const FlightSqlOptions& FlightSqlClient::options() const {
  return channel_->options;
}

models::QueryResult FlightSqlClient::execute(std::string_view statement,
                                             const FlightSqlCall& call) const {
  const Channel& channel = *channel_;
  pb::FlightDescriptor descriptor;
  if (!descriptor.ParseFromString(statement_descriptor_bytes(statement))) {
    throw FlightSqlError("执行 SQL 查询失败: 请求无法编码");
  }
  pb::FlightInfo info;
  {
    grpc::ClientContext context;
    add_auth(context, channel.options);
    const std::string& database = call.database ? *call.database : channel.options.database;
    if (!database.empty()) context.AddMetadata("database", database);
    const Clock::time_point until = limit_from_now(channel.options.call_timeout, call.deadline);
    context.set_deadline(grpc_time(until));
    utils::throw_if_cancelled();
    const utils::CancelWatch stop(utils::current_cancellation(),
                                  [&context] { context.TryCancel(); });
    // gRPC rounds a deadline up to its next millisecond, in which a near server may still
    // answer: a limit that has already passed fails here, as it must.
    const grpc::Status status =
        until <= Clock::now()
            ? grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded")
            : channel.stub_for_call(until)->GetFlightInfo(&context, descriptor, &info);
    if (!status.ok()) utils::throw_if_cancelled();
    if (!status.ok())
      throw FlightSqlError(fmt::format("执行 SQL 查询失败: {}", status_text(status)));
  }

  std::vector<models::Row> rows;
  auto written = std::make_shared<models::WrittenRows>();
  std::optional<std::vector<std::string>> columns;
  for (int i = 0; i < info.endpoint_size(); ++i) {
    const pb::FlightEndpoint& endpoint = info.endpoint(i);
    if (!endpoint.has_ticket()) {
      QLOG_DEBUG("跳过没有票据的端点: 第 {} 个", i + 1);
      continue;
    }
    fetch_endpoint(channel, endpoint.ticket(), call, rows, *written, columns);
  }
  if (call.lines && call.rows == models::RowForm::Written) {
    models::QueryResult result;
    result.row_count = written->rows;
    return result;
  }
  if (call.rows == models::RowForm::Written) {
    models::QueryResult result = models::build_written_result(
        columns ? std::move(*columns) : std::vector<std::string>{}, std::move(written), 0);
    result.execution_time.reset();
    return result;
  }

  models::QueryResult result;
  result.row_count = rows.size();
  result.columns = columns ? std::move(*columns) : std::vector<std::string>{};
  result.data = std::move(rows);
  return result;
}

}  // namespace quorvanta::database::influxdb
