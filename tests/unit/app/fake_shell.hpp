/*
 * Stands in for the shell interfaces without opening anything on screen, and keeps what the code
 * under test asked for in public fields. A test adds windows to a FakeShell, sets their monitor,
 * theme and failures through the returned pointer, runs its code, then reads calls, emitted and
 * exits. Failures surface as ShellError and exit as a thrown ExitCalled. The records have no lock,
 * so a test must not read them while another thread uses the fakes.
 */
#pragma once
// A recording shell for unit tests: windows with chosen monitor/theme, operations that can be
// made to fail, and a log capture.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shell/shell.hpp"
#include "support/log_capture.hpp"
#include "utils/logger.hpp"

namespace quorvanta::testing {

// Thrown by FakeShell::exit so that the test regains control.
struct ExitCalled {
  // Not derived from std::exception, so a handler for that type lets it through to the test.
  int status;
};

class FakeWindow : public shell::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  // Empty until a test sets it, so primary_monitor reports no monitor by default.
  std::optional<shell::MonitorInfo> monitor;
  shell::Theme current_theme = shell::Theme::Light;
  // Names of operations that throw ShellError("<name> failed").
  std::set<std::string> failing;
  // Mutable because theme and primary_monitor are const and still leave a record.
  mutable std::vector<std::string> calls;

  // Reading the label leaves no record and cannot be made to fail.
  std::string label() const override { return label_; }
  void set_title(std::string_view title) override {
    call("set_title", fmt::format("set_title {}", title));
  }
  shell::Theme theme() const override {
    call("theme", "theme");
    return current_theme;
  }
  std::optional<shell::MonitorInfo> primary_monitor() const override {
    call("primary_monitor", "primary_monitor");
    return monitor;
  }
  void set_size(double w, double h) override {
    call("set_size", fmt::format("set_size {} {}", w, h));
  }
  void center() override { call("center", "center"); }
  void set_position(double x, double y) override {
    call("set_position", fmt::format("set_position {} {}", x, y));
  }
  void emit(std::string_view event, std::string_view payload) override {
    call("emit", fmt::format("emit {} {}", event, payload));
  }

 private:
  // The record is added before the failure is thrown, so a failed operation still appears in
  // calls. Failures go by the bare name: with "center" in failing, center() records "center" and
  // then throws "center failed".
  void call(const std::string& op, std::string record) const {
    calls.push_back(std::move(record));
    if (failing.count(op)) throw shell::ShellError(op + " failed");
  }
  std::string label_;
};

// Answers at once as if the user had chosen nothing, and keeps no record of being asked.
class FakeDialogs : public shell::Dialogs {
 public:
  std::optional<std::string> save_file(std::string_view, std::string_view,
                                       const std::vector<shell::FileFilter>&) override {
    return std::nullopt;
  }
  std::optional<std::string> open_file(std::string_view,
                                       const std::vector<shell::FileFilter>&) override {
    return std::nullopt;
  }
  std::optional<std::string> pick_folder(std::string_view) override { return std::nullopt; }
  bool message(std::string_view, std::string_view, bool) override { return false; }
};

class FakeShell : public shell::Shell {
 public:
  std::vector<std::shared_ptr<FakeWindow>> open;
  std::vector<std::pair<std::string, std::string>> emitted;  // event, payload
  // Unlike a window's failures, this one is thrown before recording, so emitted holds the events
  // that went out.
  bool fail_emit = false;
  std::vector<int> exits;

  // The window is shared with the shell, so settings changed through the returned pointer take
  // effect afterwards too.
  std::shared_ptr<FakeWindow> add(std::string label) {
    open.push_back(std::make_shared<FakeWindow>(std::move(label)));
    return open.back();
  }

  std::vector<std::shared_ptr<shell::Window>> windows() const override {
    return {open.begin(), open.end()};
  }
  // With two windows of one label the first added wins; an unknown label gives null.
  std::shared_ptr<shell::Window> window(std::string_view label) const override {
    for (const auto& w : open)
      if (w->label() == label) return w;
    return nullptr;
  }
  void emit_all(std::string_view event, std::string_view payload) override {
    if (fail_emit) throw shell::ShellError("channel closed");
    emitted.emplace_back(event, payload);
  }
  // Listeners and menu handlers are dropped, so a test cannot trigger them through this shell.
  void add_event_listener(shell::EventListener) override {}
  void set_menu(shell::MenuBar) override {}
  void on_menu_event(std::function<void(const std::string&)>) override {}
  shell::Dialogs& dialogs() override { return dialogs_; }
  // The function is declared never to return, so it has to throw; the status is stored first and
  // stays readable in exits.
  [[noreturn]] void exit(int status) override {
    exits.push_back(status);
    throw ExitCalled{status};
  }

 private:
  FakeDialogs dialogs_;
};

// Collects "LEVEL message" for every record of the target "Quorvanta" while installed.
inline std::shared_ptr<test_support::LogCapture> capture_app_log() {
  // The capture stays the process's sink until log::reset, which the test has to call.
  return test_support::LogCapture::install("trace", test_support::LogCapture::Form::LevelMessage,
                                           "Quorvanta");
}

}  // namespace quorvanta::testing
