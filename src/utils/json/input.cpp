/*
 * Gives record readers one interface over two sources, a node of a parsed text document or a free
 * Boost.JSON value. Exactly one of node_ and value_ is set, and each method branches on node_.
 * Callers ask kind() first and then call the getter that fits it. An Input and the views it
 * returns only point into the document or value, which must outlive them.
 */
#include "utils/json/input.hpp"

#include <algorithm>

#include "utils/json/writer.hpp"
#include "utils/text.hpp"

namespace quorvanta::json {

Kind Input::kind() const {
  if (node_) return node_->kind;
  switch (value_->kind()) {
    case boost::json::kind::null:
      return Kind::Null;
    case boost::json::kind::bool_:
      return Kind::Bool;
    case boost::json::kind::int64:
      // The sign decides the kind, not the stored type: an int64 of 5 is UInt, -5 is Int. Integer
      // readers thus meet a non-negative number in one form only.
      return value_->get_int64() < 0 ? Kind::Int : Kind::UInt;
    case boost::json::kind::uint64:
      return Kind::UInt;
    case boost::json::kind::double_:
      return Kind::Double;
    case boost::json::kind::string:
      return Kind::String;
    case boost::json::kind::array:
      return Kind::Array;
    case boost::json::kind::object:
      return Kind::Object;
  }
  return Kind::Null;
}

bool Input::get_bool() const {
  return node_ ? node_->boolean : value_->get_bool();
}

std::int64_t Input::get_int() const {
  return node_ ? node_->int_value : value_->get_int64();
}

std::uint64_t Input::get_uint() const {
  if (node_) return node_->uint_value;
  // Boost.JSON usually holds a small positive integer as int64, and get_uint64 would throw on it.
  // The cast keeps the value because kind() reports UInt only for non-negative ones.
  if (value_->is_int64()) return static_cast<std::uint64_t>(value_->get_int64());
  return value_->get_uint64();
}

double Input::get_double() const {
  return node_ ? node_->double_value : value_->get_double();
}

std::string_view Input::get_string() const {
  if (node_) return node_->string;
  return value_->get_string();
}

std::size_t Input::size() const {
  return node_ ? node_->items.size() : value_->get_array().size();
}

// Needs i < size(). A child of a text node carries the same document along, so that it can still
// tell its place.
Input Input::item(std::size_t i) const {
  if (node_) return Input(node_->items[i], *doc_);
  return Input(value_->get_array()[i]);
}

std::vector<InputMember> Input::members() const {
  std::vector<InputMember> out;
  if (node_) {
    out.reserve(node_->keys.size());
    // keys and items run in parallel: keys[i] names items[i].
    for (std::size_t i = 0; i < node_->keys.size(); ++i)
      out.push_back({node_->keys[i], Input(node_->items[i], *doc_)});
    return out;
  }
  const auto& obj = value_->get_object();
  out.reserve(obj.size());
  for (const auto& kv : obj) out.push_back({kv.key(), Input(kv.value())});
  // A Boost.JSON object iterates in its own order, so the sort is what gives the ascending byte
  // order. Its keys are unique, so an unstable sort is enough.
  std::sort(out.begin(), out.end(),
            [](const InputMember& a, const InputMember& b) { return a.key < b.key; });
  return out;
}

boost::json::value Input::to_value() const {
  return node_ ? to_free_value(*node_) : *value_;
}

std::string Input::unexpected() const {
  switch (kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return get_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Int:
      return "integer `" + std::to_string(get_int()) + "`";
    case Kind::UInt:
      return "integer `" + std::to_string(get_uint()) + "`";
    case Kind::Double: {
      std::string s = "floating point `";
      // Goes through the writer's own formatting, so a message shows a double as the writer would
      // write it.
      append_double(s, get_double());
      return s + "`";
    }
    case Kind::String:
      return "string " + text::debug_quote(get_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "null";
}

// Being empty for a free value, this can be appended to a message without asking which source is
// read.
std::string Input::where() const {
  return node_ ? doc_->where(node_->end) : std::string();
}

std::string Input::where_begin() const {
  return node_ ? doc_->where(node_->begin) : std::string();
}

}  // namespace quorvanta::json
