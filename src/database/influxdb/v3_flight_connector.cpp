// The Flight SQL client behind the 3.x driver's statements.

#include "database/influxdb/v3_driver.hpp"

namespace quorvanta::database::influxdb {

FlightConnector default_flight_connector() {
  return [](const models::ConnectionConfig&) -> std::shared_ptr<FlightStatementClient> {
    throw DriverError("连接 FlightSQL 服务失败: transport error");
  };
}

}  // namespace quorvanta::database::influxdb
