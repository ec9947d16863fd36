// The Flight SQL module's one exported function.

#include <type_traits>

#include "database/influxdb/flight_module.hpp"

namespace quorvanta::database::influxdb {
namespace {

constexpr FlightModule kModule{kFlightModuleAbi, QV_VERSION, &default_flight_connector};

}  // namespace
}  // namespace quorvanta::database::influxdb

extern "C" __attribute__((visibility("default"))) const quorvanta::database::influxdb::FlightModule*
quorvanta_flight_module() {
  return &quorvanta::database::influxdb::kModule;
}

// The loader casts the symbol it looks up to FlightModuleEntry, which the compiler cannot check
// there; a changed signature of the function stops the build here instead.
static_assert(std::is_same_v<decltype(&quorvanta_flight_module),
                             quorvanta::database::influxdb::FlightModuleEntry>);
