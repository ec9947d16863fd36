#pragma once
// The Flight SQL module: the gRPC client behind the 3.x driver's statements, built as a module
// of its own that the program loads the first time a statement goes over Flight SQL, so that a
// run without one maps none of gRPC. The program carries a connector that loads it; the tests
// link the client itself.

#include <cstdint>

#include "database/influxdb/v3_driver.hpp"

namespace quorvanta::database::influxdb {

// What the module's one C function hands back.
struct FlightModule {
  // kFlightModuleAbi and the program's version of the build that made the module.
  std::uint32_t abi = 0;
  const char* version = nullptr;
  // The connector over the module's Flight SQL client.
  FlightConnector (*connector)() = nullptr;
};

// Raised with every change to the types above.
inline constexpr std::uint32_t kFlightModuleAbi = 3;

inline constexpr const char* kFlightModuleFile = "quorvanta-flight.so";
inline constexpr const char* kFlightModuleEntry = "quorvanta_flight_module";
using FlightModuleEntry = const FlightModule* (*)();

}  // namespace quorvanta::database::influxdb
