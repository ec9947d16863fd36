#pragma once
// The saves of the settings and preferences files, the rate figures of preference updates, and
// the fixed content offered to the settings pages (schema, default shortcuts, help, statistics).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/preferences.hpp"
#include "models/settings.hpp"
#include "utils/guarded.hpp"
#include "utils/persistence.hpp"

namespace quorvanta::services {

using PersistenceGuard = utils::Guarded<utils::PersistenceManager>;

// A button the interface may show with a notification.
struct NotificationAction {
  std::string id;
  std::string label;
  std::string action_type;
};

// What the interface asks to be told to the user.
struct NotificationRequest {
  std::string title;
  std::string message;
  std::string notification_type;
  std::optional<std::uint32_t> duration;
  std::optional<std::vector<NotificationAction>> actions;
};

// Whether the preferences let a request of this type through.
bool notification_allowed(const models::NotificationSettings& settings, std::string_view type);

// Writes app_settings.json atomically in its pretty form; nothing on success, else the answer
// text. Called with the settings store's lock held.
std::optional<std::string> save_app_settings(PersistenceGuard& persistence,
                                             const models::AppSettings& settings);

// The same for user_preferences.json.
std::optional<std::string> save_user_preferences(PersistenceGuard& persistence,
                                                 const models::UserPreferences& preferences);

// Counts preference updates and remembers the second of the latest one.
class PreferencesUpdateRate {
 public:
  // Whole seconds since the Unix epoch (0 before it).
  using Clock = std::function<std::uint64_t()>;
  static std::uint64_t system_seconds();

  struct Observation {
    std::uint32_t count;    // this call's number, wrapping after 2^32 - 1
    std::uint64_t elapsed;  // seconds since the previous call, 0 when the clock went back
    bool frequent;          // less than 5 seconds after a previous call
    bool same_second;       // not later than the previous call
    bool statistics;        // a hundredth call
  };

  explicit PreferencesUpdateRate(Clock clock = system_seconds) : clock_(std::move(clock)) {}
  Observation observe();

  static constexpr std::uint64_t kWindowSeconds = 5;
  static constexpr std::uint32_t kStatisticsEvery = 100;

 private:
  Clock clock_;
  std::atomic<std::uint32_t> count_{0};
  std::atomic<std::uint64_t> last_{0};
};

// The figures of the whole process.
PreferencesUpdateRate& process_update_rate();

// "{"a": 25.0, "b": 40.0}", the panel sizes as log lines show them.
std::string panel_sizes_text(const std::map<std::string, double>& sizes);

// The option lists of the settings pages, as compact JSON.
std::string settings_schema_json();

// The built-in keyboard shortcuts: every row of the shortcut table, all enabled.
std::vector<models::KeyboardShortcut> default_shortcuts();

// The help document of a topic, as compact JSON.
std::string help_content_json(std::string_view topic);

// The usage statistics object, with lastUsed taken now.
std::string app_statistics_json();

// The two interface languages.
bool is_supported_language(std::string_view language);

}  // namespace quorvanta::services

QV_JSON_RECORD(quorvanta::services::NotificationAction);
QV_JSON_RECORD(quorvanta::services::NotificationRequest);
