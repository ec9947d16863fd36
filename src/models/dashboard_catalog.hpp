#pragma once
// The fixed catalogues the interface offers when a widget is built: chart kinds and colour
// schemes.

#include <boost/json/array.hpp>

namespace quorvanta::models {

// The eight chart kinds, each an object of category, description, icon, id and name.
boost::json::array chart_types();
// The five colour schemes, each an object of colors (eight "#rrggbb" texts), id and name.
boost::json::array color_schemes();

}  // namespace quorvanta::models
