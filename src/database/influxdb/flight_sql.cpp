#include "database/influxdb/flight_sql.hpp"

#include <utility>

#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::database::influxdb::v3_driver");

namespace quorvanta::database::influxdb {

struct FlightSqlClient::Channel {
  FlightSqlOptions options;
};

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

FlightSqlClient::FlightSqlClient(std::shared_ptr<const Channel> channel)
    : channel_(std::move(channel)) {}

FlightSqlClient FlightSqlClient::connect(const FlightSqlOptions&, std::optional<utils::Deadline>) {
  throw FlightSqlError("Flight SQL client not built yet");
}

models::QueryResult FlightSqlClient::execute(std::string_view, const FlightSqlCall&) const {
  throw FlightSqlError("Flight SQL client not built yet");
}

const FlightSqlOptions& FlightSqlClient::options() const {
  return channel_->options;
}

FlightSqlClient FlightClientSlot::get_flight_client(const FlightSqlOptions& options,
                                                    std::optional<utils::Deadline> deadline) {
  std::lock_guard lock(mutex_);
  if (!client_) client_.emplace(FlightSqlClient::connect(options, deadline));
  return *client_;
}

bool FlightClientSlot::close() {
  std::lock_guard lock(mutex_);
  const bool had = client_.has_value();
  client_.reset();
  return had;
}

models::QueryResult execute_flightsql_query(FlightClientSlot& slot, const FlightSqlOptions& options,
                                            std::string_view statement, const FlightSqlCall& call) {
  return slot.get_flight_client(options, call.deadline).execute(statement, call);
}

std::string statement_descriptor_bytes(std::string_view) {
  throw FlightSqlError("Flight SQL client not built yet");
}

}  // namespace quorvanta::database::influxdb
