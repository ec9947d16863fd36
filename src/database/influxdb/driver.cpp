/*
 * Holds the fixed capability records and the accessor that hides whether rows came as a table or
 * series.
 */
#include "database/influxdb/driver.hpp"

namespace quorvanta::database::influxdb {

const std::vector<models::Row>& DriverQueryResult::first_rows() const {
  // Static, because the returned reference must outlive the call.
  static const std::vector<models::Row> none;
  if (statements.empty()) return rows;
  const auto& series = statements.front().series;
  return series && !series->empty() ? series->front().values : none;
}

const DriverCapabilities& v1_capabilities() {
  // Values follow the member order of DriverCapabilities; reordering members there changes their
  // meaning.
  static const DriverCapabilities c{"1.x", false, false, true, false, true, true, 1};
  return c;
}

const DriverCapabilities& v2_capabilities() {
  static const DriverCapabilities c{"2.x", true, false, true, false, true, true, 2};
  return c;
}

const DriverCapabilities& v3_capabilities() {
  static const DriverCapabilities c{"3.x", false, true, true, true, true, false, 3};
  return c;
}

}  // namespace quorvanta::database::influxdb
