#pragma once
// The shared vocabulary of database failures: nine kinds, each with its display text.

#include <stdexcept>
#include <string>

namespace quorvanta::models {

class DatabaseError : public std::runtime_error {
 public:
  enum class Kind {
    Connection,
    Authentication,
    Query,
    Write,
    UnsupportedOperation,
    Configuration,
    Network,
    Timeout,  // carries no text
    Internal,
  };

  DatabaseError(Kind kind, std::string text);

  static DatabaseError connection(std::string t) { return {Kind::Connection, std::move(t)}; }
  static DatabaseError authentication(std::string t) {
    return {Kind::Authentication, std::move(t)};
  }
  static DatabaseError query(std::string t) { return {Kind::Query, std::move(t)}; }
  static DatabaseError write(std::string t) { return {Kind::Write, std::move(t)}; }
  static DatabaseError unsupported(std::string t) {
    return {Kind::UnsupportedOperation, std::move(t)};
  }
  static DatabaseError configuration(std::string t) { return {Kind::Configuration, std::move(t)}; }
  static DatabaseError network(std::string t) { return {Kind::Network, std::move(t)}; }
  static DatabaseError timeout() { return {Kind::Timeout, {}}; }
  static DatabaseError internal(std::string t) { return {Kind::Internal, std::move(t)}; }

  Kind kind() const { return kind_; }
  // The carried text (empty for a time-out); what() is the display text.
  const std::string& text() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace quorvanta::models
