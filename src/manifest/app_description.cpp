#include "manifest/app_description.hpp"

namespace quorvanta::manifest {

AppDescription build_application_context() { return AppDescription{}; }

}  // namespace quorvanta::manifest
