/*
 * Converts between 64-bit nanosecond timestamps and RFC 3339 text, and measures elapsed time. Both
 * formatters share one step that breaks an instant into UTC calendar fields. The parser reads from
 * left to right through a scanner that throws at the first wrong character, checks the date and
 * time ranges only once the text is used up, and then shifts the result to UTC. Seconds and
 * nanoseconds are joined last with overflow checks, so an instant beyond the range is reported
 * instead of wrapping round.
 */
#include "utils/time.hpp"

#include <cstdio>
#include <limits>
#include <stdexcept>

namespace quorvanta::time {
namespace {

using namespace std::chrono;

struct Parts {
  int year;
  unsigned month, day, hour, minute, second;
  std::uint32_t nanos;
};

// In whole seconds first, so that no step leaves 64-bit nanoseconds: the day of the earliest
// instants begins before the range does.
Parts split(Timestamp t) {
  const long long ns = t.time_since_epoch().count();
  long long secs = ns / 1000000000LL;
  long long nanos = ns % 1000000000LL;
  // Division cuts toward zero, so instants before 1970 are moved down to the floor here and for
  // the day below: -1 ns becomes second -1 with 999999999 ns, then day -1 with 86399 s, which is
  // 1969-12-31T23:59:59.
  if (nanos < 0) nanos += 1000000000LL, --secs;
  long long day = secs / 86400;
  long long in_day = secs % 86400;
  if (in_day < 0) in_day += 86400, --day;
  year_month_day ymd{sys_days{days{day}}};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(in_day / 3600),
          static_cast<unsigned>(in_day / 60 % 60),
          static_cast<unsigned>(in_day % 60),
          static_cast<std::uint32_t>(nanos)};
}

[[noreturn]] void invalid() {
  throw std::invalid_argument("input contains invalid characters");
}
[[noreturn]] void too_short() {
  throw std::invalid_argument("premature end of input");
}
[[noreturn]] void out_of_range() {
  throw std::invalid_argument("input is out of range");
}

// A cursor over borrowed text. Reads test for the end before the character, which keeps "premature
// end" apart from "invalid characters". skip() tests nothing, so call it only after the current
// character has been seen.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  // The '\0' at the end looks like a real NUL in the text; done() tells them apart.
  char peek() const { return done() ? '\0' : s_[i_]; }
  // Takes exactly n digits, with no sign or space. The callers ask for at most 4, so v cannot
  // overflow.
  unsigned digits(int n) {
    unsigned v = 0;
    for (int k = 0; k < n; ++k) {
      if (done()) too_short();
      char c = s_[i_];
      if (c < '0' || c > '9') invalid();
      v = v * 10 + static_cast<unsigned>(c - '0');
      ++i_;
    }
    return v;
  }
  void expect(char c) {
    if (done()) too_short();
    if (s_[i_] != c) invalid();
    ++i_;
  }
  void skip() { ++i_; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

Timestamp now() {
  return time_point_cast<nanoseconds>(system_clock::now());
}

std::string format_rfc3339(Timestamp t, Offset offset) {
  Parts p = split(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", p.year, p.month, p.day,
                        p.hour, p.minute, p.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (p.nanos != 0) {
    // Picks the shortest form that loses nothing: 120000000 gives .120, 120500000 gives .120500
    // and 1 gives .000000001.
    if (p.nanos % 1000000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03u", p.nanos / 1000000);
    else if (p.nanos % 1000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06u", p.nanos / 1000);
    else
      n = std::snprintf(buf, sizeof buf, ".%09u", p.nanos);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += offset == Offset::Z ? "Z" : "+00:00";
  return out;
}

std::string format_micros(Timestamp t) {
  Parts p = split(t);
  char buf[64];
  // Cut, not rounded: 999999999 ns gives .999999, so nothing has to carry into the seconds.
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.%06uZ", p.year, p.month,
                        p.day, p.hour, p.minute, p.second, p.nanos / 1000);
  return std::string(buf, static_cast<std::size_t>(n));
}

Timestamp parse_rfc3339(std::string_view text) {
  Scanner sc(text);
  int year = static_cast<int>(sc.digits(4));
  sc.expect('-');
  unsigned month = sc.digits(2);
  sc.expect('-');
  unsigned day = sc.digits(2);
  char sep = sc.peek();
  if (sc.done()) too_short();
  if (sep != 'T' && sep != 't' && sep != ' ') invalid();
  sc.skip();
  unsigned hour = sc.digits(2);
  sc.expect(':');
  unsigned minute = sc.digits(2);
  sc.expect(':');
  unsigned second = sc.digits(2);
  std::uint64_t nanos = 0;
  if (sc.peek() == '.') {
    sc.skip();
    int count = 0;
    while (!sc.done() && sc.peek() >= '0' && sc.peek() <= '9') {
      // Digits after the ninth are still checked but dropped, so nanos stays below 10^9.
      if (count < 9)
        nanos = nanos * 10 + sc.digits(1);
      else
        sc.digits(1);
      ++count;
    }
    if (count == 0) {
      if (sc.done()) too_short();
      invalid();
    }
    // Scales a short fraction up to nanoseconds: ".5" has count 1 and is multiplied eight times to
    // 500000000.
    for (int k = count; k < 9; ++k) nanos *= 10;
  }
  // The offset is required, so a text that ends after the seconds is too short.
  if (sc.done()) too_short();
  long offset_seconds = 0;
  char z = sc.peek();
  if (z == 'Z' || z == 'z') {
    sc.skip();
  } else if (z == '+' || z == '-') {
    sc.skip();
    unsigned oh = sc.digits(2);
    // The colon is optional: +0530 reads as +05:30.
    if (sc.peek() == ':') sc.skip();
    unsigned om = sc.digits(2);
    if (oh > 23 || om > 59) out_of_range();
    // +05:30 gives 19800, which is subtracted below: 08:00+05:30 is 02:30 UTC.
    offset_seconds = static_cast<long>(oh * 3600 + om * 60) * (z == '-' ? -1 : 1);
  } else {
    invalid();
  }
  if (!sc.done()) throw std::invalid_argument("trailing input");
  // Day 31 passes here for any month; ok() below refuses 31 April with a message of its own.
  // Second 60 is let through for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    out_of_range();
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  if (!ymd.ok()) throw std::invalid_argument("no possible date and time matching input");
  // A leap second reads as the last nanosecond-precise second before the next minute.
  if (second == 60) second = 59, nanos += 1000000000ull;
  // Whole seconds first: a Timestamp holds nanoseconds in 64 bits (1677-09-21T00:12:43.145224192Z
  // to 2262-04-11T23:47:16.854775807Z), every one of which is taken.
  sys_seconds utc =
      sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} - seconds{offset_seconds};
  // After a leap second nanos can exceed a full second, and nanos_of carries it: 23:59:60.5 goes
  // in as second 59 with 1500000000 ns and lands on 00:00:00.5 of the next day.
  const auto total = nanos_of(utc.time_since_epoch().count(), static_cast<long long>(nanos));
  if (!total) out_of_range();
  return Timestamp{nanoseconds{*total}};
}

std::optional<long long> nanos_of(long long seconds, long long nanos) {
  constexpr long long kSecond = 1000000000LL;
  // Whole seconds carried over first; below zero the nanoseconds count down from the next
  // second, so that the earliest instants (whose second begins before the range) fit.
  long long carry = nanos / kSecond;
  long long rest = nanos % kSecond;
  if (rest < 0) rest += kSecond, --carry;
  if (__builtin_add_overflow(seconds, carry, &seconds)) return std::nullopt;
  // For the earliest instant, -9223372037 s and 145224192 ns, the product alone would overflow.
  // Rewritten as -9223372036 s and -854775808 ns, it sums to exactly the lowest 64-bit value.
  if (seconds < 0 && rest > 0) ++seconds, rest -= kSecond;
  long long whole = 0;
  long long sum = 0;
  if (__builtin_mul_overflow(seconds, kSecond, &whole) || __builtin_add_overflow(whole, rest, &sum))
    return std::nullopt;
  return sum;
}

}  // namespace quorvanta::time
