#pragma once
// Points in time as the system's records carry them: UTC with nanosecond resolution, written
// in RFC 3339.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanta::time {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now();

// Whole milliseconds since `start` on the steady clock; 0 for a start in the future.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

enum class Offset { Z, PlusZero };  // "Z" or "+00:00"

// YYYY-MM-DDTHH:MM:SS, a fraction of 3, 6 or 9 digits only when not zero, then the offset.
std::string format_rfc3339(Timestamp t, Offset offset = Offset::Z);
// YYYY-MM-DDTHH:MM:SS.ffffffZ, always six fraction digits (log lines).
std::string format_micros(Timestamp t);

// Parses an RFC 3339 date and time with any UTC offset and converts it to UTC. Throws
// std::invalid_argument with the parser's message ("input contains invalid characters", ...).
// Every instant of 64-bit nanoseconds is taken; one beyond them is "input is out of range".
Timestamp parse_rfc3339(std::string_view text);

// seconds * 10^9 + nanos, or nothing when it leaves 64 bits.
std::optional<long long> nanos_of(long long seconds, long long nanos);

}  // namespace quorvanta::time
