#pragma once
// The right-click menus of the data-source tree. Each is a JSON array of menu items; the
// interface shows them and carries out the chosen item's action record (mostly a
// generate_smart_sql request). Names are copied into the items as given.

#include <string>

#include <boost/json/array.hpp>

namespace quorvanta::services {

boost::json::array database_context_menu(const std::string& database);
boost::json::array measurement_context_menu(const std::string& database,
                                            const std::string& measurement);
// field_type "tag" (exactly) gives the tag entries; anything else the field entries.
boost::json::array field_context_menu(const std::string& database, const std::string& measurement,
                                      const std::string& field, const std::string& field_type);

}  // namespace quorvanta::services
