// The program's Flight SQL connector: the module's, loaded on the first connect.

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "database/influxdb/flight_module.hpp"
#include "utils/program_module.hpp"

namespace quorvanta::database::influxdb {
namespace {

FlightConnector load() {
  const FlightModule* module = nullptr;
  try {
    auto entry = reinterpret_cast<FlightModuleEntry>(
        utils::load_program_module("FlightSQL 模块", kFlightModuleFile, kFlightModuleEntry));
    module = entry();
  } catch (const utils::ProgramModuleError& e) {
    throw DriverError(fmt::format("连接 FlightSQL 服务失败: {}", e.what()));
  }
  if (!module)
    throw DriverError(
        fmt::format("连接 FlightSQL 服务失败: FlightSQL 模块 {} 没有给出入口", kFlightModuleFile));
  // The versions are compared as text, since the module carries its own copy of the string and the
  // two pointers would differ.
  if (module->abi != kFlightModuleAbi || !module->version ||
      std::strcmp(module->version, QV_VERSION) != 0 || !module->connector)
    throw DriverError(fmt::format(
        "连接 FlightSQL 服务失败: FlightSQL 模块 {} 来自另一个版本 ({})，与程序 {} 不符",
        kFlightModuleFile, module->version ? module->version : "?", QV_VERSION));
  return module->connector();
}

// The static is set up once even when several threads make their first connect together; the
// others wait for it.
const FlightConnector& module_connector() {
  // A failed load is tried again on the next connect.
  static const FlightConnector connector = load();
  return connector;
}

}  // namespace

FlightConnector default_flight_connector() {
  // Making the connector loads nothing; the module is looked up inside the call, so a load that
  // fails is thrown as a DriverError from the connect.
  return [](const models::ConnectionConfig& config) { return module_connector()(config); };
}

}  // namespace quorvanta::database::influxdb
