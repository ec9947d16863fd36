#include "app/setup_steps.hpp"

namespace quorvanta::app {

void setup_query_stores(Application&) {}

}  // namespace quorvanta::app
