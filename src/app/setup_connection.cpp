#include "app/setup_steps.hpp"

namespace quorvanta::app {

void setup_connection_service(Application&) {}

void start_connection_tasks(Application&) {}

}  // namespace quorvanta::app
