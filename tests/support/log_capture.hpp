#pragma once
// The log records a test provokes, each kept as one line of text: a sink to install with the
// filter a test needs, and a scope that installs one and removes it again. Thread-safe: the
// records may come from any thread while the test reads them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/logger.hpp"

namespace quorvanta::test_support {

class LogCapture : public log::Sink {
 public:
  // How a record becomes a line: "message", "LEVEL message" or "LEVEL target message".
  enum class Form { Message, LevelMessage, LevelTargetMessage };

  // With a target, only that target's records are kept.
  explicit LogCapture(Form form = Form::LevelMessage, std::string target = {})
      : form_(form), target_(std::move(target)) {}

  // A capture installed as the process's sink, with the filter's directives; log::reset
  // removes it.
  static std::shared_ptr<LogCapture> install(std::string_view filter,
                                             Form form = Form::LevelMessage,
                                             std::string target = {}) {
    auto capture = std::make_shared<LogCapture>(form, std::move(target));
    const auto parsed = log::Filter::parse(filter);
    EXPECT_TRUE(parsed) << "log filter " << filter;
    if (parsed) log::install(*parsed, capture);
    return capture;
  }

  void write(const log::Record& r) override {
    if (!target_.empty() && r.target != target_) return;
    std::string line;
    switch (form_) {
      case Form::Message:
        line = std::string(r.message);
        break;
      case Form::LevelMessage:
        line = fmt::format("{} {}", log::level_name(r.level), r.message);
        break;
      case Form::LevelTargetMessage:
        line = fmt::format("{} {} {}", log::level_name(r.level), r.target, r.message);
        break;
    }
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Every line, each followed by a newline.
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }
  bool has(std::string_view line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // How many lines are exactly this one.
  std::size_t count(std::string_view line) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
  bool any_contains(std::string_view text) const { return !containing(text).empty(); }
  // Every line that contains the text.
  std::vector<std::string> containing(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(text) != std::string::npos) out.push_back(std::move(l));
    return out;
  }
  // The rest of every line that begins with the prefix.
  std::vector<std::string> with_prefix(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
  }
  std::size_t count_prefix(std::string_view prefix) const { return with_prefix(prefix).size(); }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  const Form form_;
  const std::string target_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A capture that is the process's sink while the scope lasts: by default every record of every
// target, as "LEVEL target message".
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(LogCapture::Form form = LogCapture::Form::LevelTargetMessage,
                            std::string_view filter = "trace")
      : capture_(LogCapture::install(filter, form)) {}
  ~ScopedLogCapture() { log::reset(); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<std::string> lines() const { return capture_->lines(); }
  LogCapture& operator*() const { return *capture_; }
  LogCapture* operator->() const { return capture_.get(); }

 private:
  std::shared_ptr<LogCapture> capture_;
};

}  // namespace quorvanta::test_support
