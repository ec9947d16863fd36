#pragma once
// The configuration folder and the records kept in it as whole JSON files.

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "utils/error.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::utils {

// An error of the persistence manager: what() is the message shown to people; cause() holds
// the underlying system or JSON error text (empty when there is none); reason() the system's
// own words alone ("No space left on device") when a file operation failed, else the cause.
class PersistenceError : public CausedError<> {
 public:
  explicit PersistenceError(const std::string& message, std::string cause = {},
                            std::string reason = {})
      : CausedError(message, std::move(cause)), reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_.empty() ? cause() : reason_; }

 private:
  std::string reason_;
};

// Owns the configuration folder; reads records from its files and replaces files atomically.
class PersistenceManager {
 public:
  // Finds the configuration folder (paths::config_dir) and creates it with mode 0700.
  static PersistenceManager create();

  const std::filesystem::path& config_dir() const { return config_dir_; }

  // Reads one record from a file of the folder; a missing, unreadable or unparsable file is
  // an error, never a default record.
  template <class T>
  T read_json_file(std::string_view file_name) const {
    std::string content = read_text(file_name);
    T record{};
    try {
      record = json::read<T>(content);
    } catch (const std::exception& e) {
      parse_failed(file_name, e);
    }
    read_succeeded(file_name);
    return record;
  }

  // Replaces a file of the folder with the pretty-printed record, through a temporary file of
  // its own in the folder.
  template <class T>
  void write_json_file(std::string_view file_name, const T& record, mode_t mode = 0600) const {
    std::filesystem::path target = begin_write(file_name);
    std::string bytes;
    try {
      bytes = json::write_pretty(record);
    } catch (const std::exception& e) {
      serialize_failed(e);
    }
    write_bytes(file_name, target, bytes, mode);
  }

  // The whole text of a file of the folder, valid UTF-8; a missing file, one that is not a
  // regular file or one that cannot be read is an error.
  std::string read_text_file(std::string_view file_name) const { return read_text(file_name); }

  // Replaces a file of the folder with text already written out, as write_json_file does.
  void write_text_file(std::string_view file_name, const std::string& text,
                       mode_t mode = 0600) const {
    write_bytes(file_name, begin_write(file_name), text, mode);
  }

 private:
  explicit PersistenceManager(std::filesystem::path config_dir)
      : config_dir_(std::move(config_dir)) {}

  std::string read_text(std::string_view file_name) const;
  [[noreturn]] void parse_failed(std::string_view file_name, const std::exception& e) const;
  void read_succeeded(std::string_view file_name) const;

  std::filesystem::path begin_write(std::string_view file_name) const;
  [[noreturn]] static void serialize_failed(const std::exception& e);
  void write_bytes(std::string_view file_name, const std::filesystem::path& target,
                   const std::string& bytes, mode_t mode) const;

  std::filesystem::path config_dir_;
};

}  // namespace quorvanta::utils
