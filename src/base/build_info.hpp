/*
 * Supplies the version text, which the build must define as the QV_VERSION macro, and platform
 * names whose architecture is picked by the compiler's target macros.
 */
#pragma once
// Constants fixed when the program is built.

#include <string_view>

namespace quorvanta::base {

inline constexpr std::string_view kVersion = QV_VERSION;
inline constexpr std::string_view kOs = "linux";
inline constexpr std::string_view kFamily = "unix";
#if defined(__aarch64__)
inline constexpr std::string_view kArch = "aarch64";
#elif defined(__x86_64__)
inline constexpr std::string_view kArch = "x86_64";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

}  // namespace quorvanta::base
