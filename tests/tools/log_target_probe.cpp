// Compiled by the tests with the project's warnings and -Werror: a file that logs under its
// target builds; one that declares a target no line logs under, whether its own path or a name
// of utils/log_modules.hpp, does not.
#include "utils/logger.hpp"

#if defined(QV_PROBE_UNUSED_OWN_TARGET)
QLOG_TARGET("Quorvanta::tests::log_target_probe");
#elif defined(QV_PROBE_UNUSED_TABLE_TARGET)
QLOG_TARGET(quorvanta::log_modules::kUpdater);
void probe() {
  QV_LOG_AS(quorvanta::log_modules::kClient, Info, "under another name");
}
#else
QLOG_TARGET(quorvanta::log_modules::kUpdater);
void probe() {
  QLOG_INFO("under the target {}", 1);
  QV_LOG_AS(quorvanta::log_modules::kClient, Info, "under another name");
}
#endif
