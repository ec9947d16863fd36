#pragma once
// Declarative JSON forms of the system's records.
//
// A record lists its fields once, in declaration order:
//
//   constexpr auto kProxyFields = std::make_tuple(
//       json::field("enabled", &ProxyConfig::enabled),
//       json::field("username", &ProxyConfig::username),          // optional: null or absent
//       json::field("version", &C::version).def([] { return std::optional<std::string>("1.x"); }),
//       json::field("messages", &R::messages).omit_if_absent());
//
// and gets, through QV_JSON_RECORD / QV_JSON_RECORD_IMPL, a writer (every key in order, absent
// optional members as null unless omitted) and a reader of the object and array forms with the
// system's messages: "missing field `k`", "duplicate field `k`", "invalid type: …, expected …",
// "invalid length N, expected struct X with M elements", "unknown variant `v`, expected …" and
// "invalid value: …, expected …", followed by " at line L column C" when reading text.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/json/error.hpp"
#include "utils/json/input.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"
#include "utils/time.hpp"

namespace quorvanta::json {

// How a type is written and read. Specialised for primitives, containers, enumerations and
// records.
template <typename T, typename = void>
struct Traits;

[[noreturn]] void fail(const Input& in, const std::string& message);
[[noreturn]] void fail_invalid_type(const Input& in, std::string_view expected);
[[noreturn]] void fail_invalid_value(const Input& in, std::string_view expected);

// ---- primitives --------------------------------------------------------------------------

template <>
struct Traits<bool> {
  static void write(Writer& w, bool v) { w.boolean(v); }
  static void read(const Input& in, bool& out) {
    if (in.kind() != Kind::Bool) fail_invalid_type(in, expecting());
    out = in.get_bool();
  }
  static std::string expecting() { return "a boolean"; }
};

template <>
struct Traits<std::string> {
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static void read(const Input& in, std::string& out) {
    if (in.kind() != Kind::String) fail_invalid_type(in, expecting());
    out.assign(in.get_string());
  }
  static std::string expecting() { return "a string"; }
};

template <typename T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <typename T>
struct Traits<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                  !std::is_same_v<T, char>>> {
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.int64(v);
    else
      w.uint64(v);
  }
  static void read(const Input& in, T& out) {
    if (in.kind() == Kind::UInt) {
      std::uint64_t v = in.get_uint();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        fail_invalid_value(in, expecting());
      out = static_cast<T>(v);
    } else if (in.kind() == Kind::Int) {
      std::int64_t v = in.get_int();
      if constexpr (std::is_unsigned_v<T>) {
        fail_invalid_value(in, expecting());
      } else {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
          fail_invalid_value(in, expecting());
      }
      out = static_cast<T>(v);
    } else {
      fail_invalid_type(in, expecting());
    }
  }
  static std::string expecting() { return std::string(integer_name<T>()); }
};

template <>
struct Traits<double> {
  static void write(Writer& w, double v) { w.number(v); }
  static void read(const Input& in, double& out) {
    switch (in.kind()) {
      case Kind::Double:
        out = in.get_double();
        break;
      case Kind::Int:
        out = static_cast<double>(in.get_int());
        break;
      case Kind::UInt:
        out = static_cast<double>(in.get_uint());
        break;
      default:
        fail_invalid_type(in, expecting());
    }
  }
  static std::string expecting() { return "f64"; }
};

// Any JSON value, kept as it is.
template <>
struct Traits<boost::json::value> {
  static void write(Writer& w, const boost::json::value& v) { w.value(v); }
  static void read(const Input& in, boost::json::value& out) { out = in.to_value(); }
  static std::string expecting() { return "any valid JSON value"; }
};

template <>
struct Traits<boost::json::array> {
  static void write(Writer& w, const boost::json::array& v) {
    w.begin_array();
    for (const auto& item : v) w.value(item);
    w.end_array();
  }
  static void read(const Input& in, boost::json::array& out) {
    if (in.kind() != Kind::Array) fail_invalid_type(in, expecting());
    out = in.to_value().get_array();
  }
  static std::string expecting() { return "a sequence"; }
};

template <>
struct Traits<time::Timestamp> {
  static void write(Writer& w, const time::Timestamp& v) { w.string(time::format_rfc3339(v)); }
  static void read(const Input& in, time::Timestamp& out);
  static std::string expecting() { return "a formatted date and time string or a unix timestamp"; }
};

template <typename T>
struct Traits<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Traits<T>::write(w, *v);
    else
      w.null();
  }
  static void read(const Input& in, std::optional<T>& out) {
    if (in.kind() == Kind::Null) {
      out.reset();
      return;
    }
    T value{};
    Traits<T>::read(in, value);
    out = std::move(value);
  }
  static std::string expecting() { return Traits<T>::expecting(); }
};

template <typename T>
struct Traits<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) Traits<T>::write(w, item);
    w.end_array();
  }
  static void read(const Input& in, std::vector<T>& out) {
    if (in.kind() != Kind::Array) fail_invalid_type(in, expecting());
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      T item{};
      Traits<T>::read(in.item(i), item);
      out.push_back(std::move(item));
    }
  }
  static std::string expecting() { return "a sequence"; }
};

template <typename T>
struct Traits<std::map<std::string, T>> {
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, item] : v) {
      w.key(k);
      Traits<T>::write(w, item);
    }
    w.end_object();
  }
  static void read(const Input& in, std::map<std::string, T>& out) {
    if (in.kind() != Kind::Object) fail_invalid_type(in, expecting());
    out.clear();
    for (const auto& m : in.members()) {
      T item{};
      Traits<T>::read(m.value, item);
      out.insert_or_assign(std::string(m.key), std::move(item));
    }
  }
  static std::string expecting() { return "a map"; }
};

// ---- enumerations ------------------------------------------------------------------------

// Specialise with `static constexpr std::array<std::string_view, N> names`, indexed by the
// enumerator's value (0, 1, 2, ...).
template <typename E>
struct EnumNames;

template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::names;
};

template <NamedEnum E>
constexpr std::string_view enum_name(E e) {
  return EnumNames<E>::names[static_cast<std::size_t>(e)];
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t count);

namespace detail {
// Reads a unit variant: a string, or an object whose one key names the variant with a null
// value. Returns the index.
std::size_t read_variant(const Input& in, const std::string_view* names, std::size_t count);
}  // namespace detail

template <NamedEnum E>
struct Traits<E> {
  static void write(Writer& w, E v) { w.string(enum_name(v)); }
  static void read(const Input& in, E& out) {
    const auto& names = EnumNames<E>::names;
    out = static_cast<E>(detail::read_variant(in, names.data(), names.size()));
  }
  static std::string expecting() { return "string or map"; }
};

// ---- records -----------------------------------------------------------------------------

enum class Presence : std::uint8_t {
  Required,   // missing key: "missing field `k`"; short array: invalid length
  Optional,   // std::optional member: missing key reads as absent; short array: invalid length
  Defaulted,  // missing key or short array: the default
};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

struct NoDefault {};

template <typename C, typename M, typename D = NoDefault>
struct Field {
  std::string_view key;
  M C::*member;
  Presence presence;
  bool omit_when_absent;
  D make_default;

  // The value a missing key or a short array takes; `fn` returns an M.
  template <typename F>
  constexpr Field<C, M, F> def(F fn) const {
    return {key, member, Presence::Defaulted, omit_when_absent, fn};
  }
  // The member's default-constructed value when the key is missing.
  constexpr auto def() const {
    return def([] { return M{}; });
  }
  // An absent optional member is left out when written (instead of null).
  constexpr Field omit_if_absent() const {
    static_assert(is_optional<M>::value);
    Field f = *this;
    f.omit_when_absent = true;
    return f;
  }
};

template <typename C, typename M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
  return {key, member, is_optional<M>::value ? Presence::Optional : Presence::Required, false, {}};
}

namespace detail {

template <typename T, typename Fields>
void write_record(Writer& w, const T& v, const Fields& fields) {
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = v.*(f.member);
              if constexpr (is_optional<std::decay_t<decltype(m)>>::value) {
                if (f.omit_when_absent && !m) return;
              }
              w.key(f.key);
              Traits<std::decay_t<decltype(m)>>::write(w, m);
            }(),
            ...);
      },
      fields);
  w.end_object();
}

template <typename T, typename F>
void read_field(const Input& in, T& out, const F& f) {
  using M = std::decay_t<decltype(out.*(f.member))>;
  Traits<M>::read(in, out.*(f.member));
}

template <typename T, typename F>
void default_field(T& out, const F& f) {
  using M = std::decay_t<decltype(out.*(f.member))>;
  if constexpr (!std::is_same_v<std::decay_t<decltype(f.make_default)>, NoDefault>) {
    out.*(f.member) = f.make_default();
  } else {
    out.*(f.member) = M{};
  }
}

[[noreturn]] void fail_missing(const Input& in, std::string_view key);
[[noreturn]] void fail_duplicate(const Input& at, std::string_view key);
[[noreturn]] void fail_short_array(const Input& in, std::size_t position, std::string_view name,
                                   std::size_t count);
[[noreturn]] void fail_long_array(const Input& in, std::size_t count, std::size_t fields);

template <typename T, typename Fields>
void read_record(const Input& in, T& out, std::string_view name, const Fields& fields) {
  constexpr std::size_t N = std::tuple_size_v<Fields>;
  if (in.kind() == Kind::Object) {
    std::array<bool, N> seen{};
    for (const auto& member : in.members()) {
      std::size_t index = 0;
      bool matched = false;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (!matched && f.key == member.key) {
                    matched = true;
                    if (seen[index]) fail_duplicate(member.value, f.key);
                    seen[index] = true;
                    read_field(member.value, out, f);
                  }
                  if (!matched) ++index;
                }(),
                ...);
          },
          fields);
    }
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!seen[index]) {
                  if (f.presence == Presence::Required) fail_missing(in, f.key);
                  default_field(out, f);
                }
                ++index;
              }(),
              ...);
        },
        fields);
    return;
  }
  if (in.kind() == Kind::Array) {
    std::size_t count = in.size();
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (index < count) {
                  read_field(in.item(index), out, f);
                } else if (f.presence == Presence::Defaulted) {
                  default_field(out, f);
                } else {
                  fail_short_array(in, index, name, N);
                }
                ++index;
              }(),
              ...);
        },
        fields);
    if (count > N) fail_long_array(in, count, N);
    return;
  }
  fail_invalid_type(in, std::string("struct ") + std::string(name));
}

}  // namespace detail

// ---- entry points ------------------------------------------------------------------------

template <typename T>
std::string write(const T& v) {
  Writer w;
  Traits<T>::write(w, v);
  return std::move(w).str();
}

template <typename T>
std::string write_pretty(const T& v) {
  Writer w(Writer::Style::Pretty);
  Traits<T>::write(w, v);
  return std::move(w).str();
}

// The record as a free value: same members and nulls; written out, its keys appear sorted.
template <typename T>
boost::json::value to_value(const T& v) {
  return parse_value(write(v));
}

// Reads a T from JSON text; messages end with " at line L column C".
template <typename T>
T read(std::string_view text) {
  auto doc = TextDocument::parse(text);
  T out{};
  Traits<T>::read(Input(doc->root(), *doc), out);
  doc->check_trailing();
  return out;
}

// Reads a T from a parsed value (command arguments, import files).
template <typename T>
T from_value(const boost::json::value& v) {
  T out{};
  Traits<T>::read(Input(v), out);
  return out;
}

}  // namespace quorvanta::json

// Declares the JSON form of record type T (use at global scope, after the type). A record of
// a file of its own (in an unnamed namespace) need not use every part.
#define QV_JSON_RECORD(T)                                                          \
  template <>                                                                      \
  struct quorvanta::json::Traits<T> {                                              \
    [[maybe_unused]] static void write(::quorvanta::json::Writer& w, const T& v);  \
    [[maybe_unused]] static void read(const ::quorvanta::json::Input& in, T& out); \
    [[maybe_unused]] static std::string expecting();                               \
  }

// Defines it from a field tuple (use at global scope in the record's .cpp).
#define QV_JSON_RECORD_IMPL(T, NAME, FIELDS)                       \
  void quorvanta::json::Traits<T>::write(Writer& w, const T& v) {  \
    detail::write_record(w, v, FIELDS);                            \
  }                                                                \
  void quorvanta::json::Traits<T>::read(const Input& in, T& out) { \
    detail::read_record(in, out, NAME, FIELDS);                    \
  }                                                                \
  std::string quorvanta::json::Traits<T>::expecting() {            \
    return std::string("struct ") + NAME;                          \
  }
