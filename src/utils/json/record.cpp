/*
 * Holds the parts of record reading that need no templates: the functions that build and throw
 * error messages, the timestamp reader and the enumeration reader. The readers check the kind of
 * an Input, then either fill the result or end in a function that throws JsonError. Most messages
 * take the place after the value; those about an unexpected or repeated item take the place where
 * it begins.
 */
#include "utils/json/record.hpp"

#include <stdexcept>

namespace quorvanta::json {

void fail(const Input& in, const std::string& message) {
  throw JsonError(message + in.where());
}

void fail_invalid_type(const Input& in, std::string_view expected) {
  fail(in, "invalid type: " + in.unexpected() + ", expected " + std::string(expected));
}

void fail_invalid_value(const Input& in, std::string_view expected) {
  fail(in, "invalid value: " + in.unexpected() + ", expected " + std::string(expected));
}

std::string one_of(const std::string_view* names, std::size_t count) {
  auto tick = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (count == 0) return "there are no variants";
  if (count == 1) return tick(names[0]);
  if (count == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

void Traits<time::Timestamp>::read(const Input& in, time::Timestamp& out) {
  if (in.kind() != Kind::String) fail_invalid_type(in, expecting());
  // Only std::invalid_argument is caught, to turn it into a JsonError with the same message and
  // the place added.
  try {
    out = time::parse_rfc3339(in.get_string());
  } catch (const std::invalid_argument& e) {
    fail(in, e.what());
  }
}

namespace detail {

std::size_t read_variant(const Input& in, const std::string_view* names, std::size_t count) {
  // Exact, case-sensitive search; the index found becomes the enumerator's value. No return
  // follows the loop because fail does not return.
  auto match = [&](const Input& at, std::string_view word) {
    for (std::size_t i = 0; i < count; ++i)
      if (names[i] == word) return i;
    fail(at, "unknown variant `" + std::string(word) + "`, expected " + one_of(names, count));
  };
  switch (in.kind()) {
    case Kind::String:
      return match(in, in.get_string());
    case Kind::Object: {
      auto members = in.members();
      if (members.size() != 1) {
        if (in.from_text()) {
          // The text reader expects the variant's value to close the object.
          if (members.empty()) fail(in, "expected value");
          // With two or more members the place is the start of the second member's value. Repeated
          // keys count separately here, since a text node keeps both.
          throw JsonError("expected value" + members[1].value.where_begin());
        }
        fail_invalid_value(in, "map with a single key");
      }
      // The name is checked before the value, so {"x":5} with an unknown x reports the variant and
      // not the 5.
      std::size_t index = match(members[0].value, members[0].key);
      if (members[0].value.kind() != Kind::Null) fail_invalid_type(members[0].value, "unit");
      return index;
    }
    default:
      if (in.from_text()) throw JsonError("expected value" + in.where_begin());
      fail_invalid_type(in, "string or map");
  }
}

void fail_missing(const Input& in, std::string_view key) {
  fail(in, "missing field `" + std::string(key) + "`");
}

// `at` is the value of the second occurrence, so the place points there and not at the first.
void fail_duplicate(const Input& at, std::string_view key) {
  throw JsonError("duplicate field `" + std::string(key) + "`" + at.where_begin());
}

// position is the index of the first field with neither an element nor a default. If one element
// is given, the second field has a default and the third has none, it is 2.
void fail_short_array(const Input& in, std::size_t position, std::string_view name,
                      std::size_t count) {
  fail(in, "invalid length " + std::to_string(position) + ", expected struct " + std::string(name) +
               " with " + std::to_string(count) + (count == 1 ? " element" : " elements"));
}

void fail_long_array(const Input& in, std::size_t count, std::size_t fields) {
  // The caller has count > fields, so item(fields) exists: it is the first element too many.
  if (in.from_text()) throw JsonError("trailing characters" + in.item(fields).where_begin());
  fail(in, "invalid length " + std::to_string(count) + ", expected fewer elements in array");
}

}  // namespace detail
}  // namespace quorvanta::json
