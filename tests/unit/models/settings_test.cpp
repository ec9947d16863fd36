/*
 * Pins the JSON form of the application settings, the choice of interface language from the
 * locale, and the exact messages given for malformed settings. Many cases take a default
 * AppSettings turned into JSON, change one member through with, and read the result twice: as text
 * and as an already parsed value, because the two readers answer some inputs differently. Tests
 * that depend on the locale hold a LocaleEnv, since environment variables are shared by the whole
 * process. A plain AppSettings{} equals the defaults of a Chinese locale, which is why zh-CN
 * stands in the expected texts.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <optional>
#include <regex>
#include <string>

#include "models/settings.hpp"
#include "unit/models/json_outcome.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::models {
namespace {

using json::JsonError;

// Sets the locale variables for one test and puts the previous ones back.
class LocaleEnv {
 public:
  // The position in this list is also the position in saved_, so the two arrays must keep the same
  // length. A variable missing here would be neither cleared for a test nor restored after it.
  static constexpr std::array<const char*, 4> kNames = {"LANGUAGE", "LC_ALL", "LC_MESSAGES",
                                                        "LANG"};
  // Leaves all four variables unset, so a test starts from a known state whatever the machine's
  // own locale is.
  LocaleEnv() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      // The value is copied into a string before unsetenv runs, because the pointer from getenv
      // may stop being valid once the environment changes.
      if (const char* v = std::getenv(kNames[i])) saved_[i] = v;
      ::unsetenv(kNames[i]);
    }
  }
  // Restores on every way out of the test body, including an early return from a fatal assertion.
  // A variable that was set but empty comes back as empty, not as unset.
  ~LocaleEnv() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (saved_[i])
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(kNames[i]);
    }
  }
  // The last argument of setenv makes it overwrite, so a test can set the same name repeatedly.
  // Only names in kNames are undone by the destructor.
  void set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  // Holds nullopt for a variable that was not set, which keeps that state apart from an empty
  // value.
  std::array<std::optional<std::string>, 4> saved_;
};

using test_support::text_outcome;
using test_support::value_outcome;

// The compact defaults with the member at `section`.`key` set to raw JSON, or removed when raw
// is empty; an empty key addresses the section itself.
std::string with(std::string_view section, std::string_view key, std::string_view raw) {
  // Works on a parsed tree and not on the text, so the result stays well formed and the other
  // members keep their default values.
  auto v = json::to_value(AppSettings{});
  // This must be a reference: the edits below have to land in v, which is what gets written at the
  // end.
  auto& object = v.as_object();
  if (key.empty())
    test_support::set_member(object, section, raw);
  else
    test_support::set_member(object[section].as_object(), key, raw);
  return json::write_value(v);
}

// Compared byte for byte with the pretty writer, so member order, the two-space indent and the
// lack of a final newline all count. It is also fed back to the reader.
constexpr const char* kDefaultsPretty = R"({
  "general": {
    "theme": "system",
    "language": "zh-CN",
    "startup_connection": null
  },
  "editor": {
    "font_size": 14,
    "font_family": "Monaco, 'Courier New', monospace",
    "tab_size": 2,
    "word_wrap": true,
    "line_numbers": true,
    "minimap": true
  },
  "query": {
    "timeout": 30000,
    "max_results": 10000,
    "auto_complete": true,
    "syntax_highlight": true,
    "format_on_save": false,
    "enable_lazy_loading": true,
    "lazy_loading_batch_size": 500
  },
  "visualization": {
    "default_chart_type": "line",
    "refresh_interval": 5000,
    "max_data_points": 1000,
    "color_scheme": "default"
  },
  "security": {
    "encrypt_connections": true,
    "session_timeout": 3600,
    "require_confirmation": true,
    "controller": {
      "allow_delete_statements": false,
      "allow_drop_statements": false,
      "allow_dangerous_operations": false,
      "require_confirmation_for_delete": true,
      "require_confirmation_for_drop": true
    }
  },
  "monitoring": {
    "default_mode": "remote",
    "auto_refresh_interval": 30000,
    "enable_auto_refresh": true,
    "remote_metrics_timeout": 10000,
    "fallback_to_local": true
  }
})";

// Checks both directions against the same text: defaults to pretty text, and that text back to
// equal defaults.
TEST(AppSettingsJson, DefaultsFileForm) {
  LocaleEnv env;
  // Needed for the equality below: default_app_settings takes its language from the environment,
  // and only a Chinese locale yields the zh-CN that AppSettings{} carries.
  env.set("LANG", "zh_CN.UTF-8");
  const AppSettings defaults = default_app_settings();
  EXPECT_EQ(defaults, AppSettings{});
  EXPECT_EQ(json::write_pretty(defaults), kDefaultsPretty);
  EXPECT_EQ(json::read<AppSettings>(kDefaultsPretty), defaults);

  const std::string compact = json::write(defaults);
  // With a start position of 0, rfind can match at the very beginning only, so a result of 0 means
  // the text starts with this prefix.
  EXPECT_EQ(
      compact.rfind(
          R"({"general":{"theme":"system","language":"zh-CN","startup_connection":null},)", 0),
      0u);
  EXPECT_TRUE(compact.ends_with(R"("fallback_to_local":true}})")) << compact;

  // Shows that the language is worked out again on each call and not remembered from the first
  // one.
  env.set("LANG", "en_GB.UTF-8");
  EXPECT_EQ(default_app_settings().general.language, "en-US");
}

TEST(AppSettingsJson, SystemLanguage) {
  // The tag counts as Chinese when, after trimming and ignoring case, it is "zh" alone or "zh"
  // followed by one of - _ . @. So "zh.UTF-8" gives zh-CN, while "zho" goes on with a letter and
  // gives en-US. Trimming covers the ideographic space U+3000 and the no-break space U+00A0 too.
  // Whatever else comes in, the empty text included, gives en-US.
  const std::pair<const char*, const char*> rule[] = {
      {"zh-Hans-CN", "zh-CN"},
      {"zh_TW", "zh-CN"},
      {"ZH", "zh-CN"},
      {"  zh \t", "zh-CN"},
      {"\u3000Zh\u00a0", "zh-CN"},
      {"zh.UTF-8", "zh-CN"},
      {"zh@pinyin", "zh-CN"},
      {"zho", "en-US"},
      {"en-GB", "en-US"},
      {"ja-JP", "en-US"},
      {"", "en-US"},
      {"C.UTF-8", "en-US"},
      {"z", "en-US"},
      {"-zh", "en-US"},
  };
  for (const auto& [preferred, expected] : rule)
    EXPECT_EQ(language_from_preferred(preferred), expected) << '"' << preferred << '"';

  // From here on the variables pile up. Each new one outranks those already set and asks for the
  // other language, so every expected answer flips and shows which variable was used.
  LocaleEnv env;
  EXPECT_EQ(detect_system_language(), "en-US");  // nothing set
  env.set("LANG", "zh_CN.UTF-8");
  EXPECT_EQ(detect_system_language(), "zh-CN");
  env.set("LC_MESSAGES", "en_US.UTF-8");  // before LANG
  EXPECT_EQ(detect_system_language(), "en-US");
  env.set("LC_ALL", "zh_TW.UTF-8");  // before LC_MESSAGES
  EXPECT_EQ(detect_system_language(), "zh-CN");
  env.set("LANGUAGE", "en_US:zh_CN");  // first entry of the list wins
  EXPECT_EQ(detect_system_language(), "en-US");
  // Taking the second entry would give en-US. The answer zh-CN comes from LC_ALL, still
  // zh_TW.UTF-8, so only the first entry of the list is looked at.
  env.set("LANGUAGE", ":en_US");  // an empty first entry falls through to LC_ALL
  EXPECT_EQ(detect_system_language(), "zh-CN");
}

// An empty outcome stands for a successful read; otherwise it is the full error message.
struct Case {
  std::string name;
  std::string json;
  std::string text;   // outcome reading JSON text
  std::string value;  // outcome reading a parsed value
};

TEST(AppSettingsJson, ReaderOutcomes) {
  const std::string defaults = json::write(AppSettings{});
  std::string duplicate = defaults;
  // The search finds the member inside "general", so that object now starts with theme twice:
  // "dark" and then "system". The text reader sees both keys and refuses. Reading the parsed value
  // succeeds, as the duplicate is no longer visible there.
  duplicate.insert(duplicate.find(R"("theme")"), R"("theme":"dark",)");
  const std::string long_text = "trailing characters";
  // Text and value outcomes part in three places. An array with one element too many is "trailing
  // characters" to the text reader, while the value reader knows the length and names it, here 4.
  // A repeated key and text after the record are errors of the text alone. For u32 the edge is
  // 4294967295, accepted, against 4294967296, refused; 30000.0 and 3e4 are refused as floating
  // point although they are whole. startup_connection may be absent from an object but not from an
  // array, where position is meaning.
  const Case cases[] = {
      {"defaults", defaults, "", ""},
      {"no monitoring", with("monitoring", "", ""), "missing field `monitoring`",
       "missing field `monitoring`"},
      {"no minimap", with("editor", "minimap", ""), "missing field `minimap`",
       "missing field `minimap`"},
      {"Theme spelled with a capital",
       R"({"general":{"Theme":"dark","language":"en-US","startup_connection":null}})",
       "missing field `theme`", "missing field `theme`"},
      {"first missing section named",
       R"({"security":[true,1,true,[true,true,true,true,true]],"general":["t","l",null]})",
       "missing field `editor`", "missing field `editor`"},
      {"extra keys anywhere", with("general", "font", R"({"deep":[1,{"x":null}]})"), "", ""},
      {"startup_connection absent", with("general", "startup_connection", ""), "", ""},
      {"startup_connection text", with("general", "startup_connection", R"("c-1")"), "", ""},
      {"startup_connection number", with("general", "startup_connection", "7"),
       "invalid type: integer `7`, expected a string",
       "invalid type: integer `7`, expected a string"},
      {"general as array", with("general", "", R"(["light","en-US",null])"), "", ""},
      {"general array without startup_connection", with("general", "", R"(["light","en-US"])"),
       "invalid length 2, expected struct GeneralSettings with 3 elements",
       "invalid length 2, expected struct GeneralSettings with 3 elements"},
      {"general array too long", with("general", "", R"(["light","en-US",null,1])"), long_text,
       "invalid length 4, expected fewer elements in array"},
      {"controller as short array", with("security", "controller", "[true,true]"),
       "invalid length 2, expected struct ControllerSettings with 5 elements",
       "invalid length 2, expected struct ControllerSettings with 5 elements"},
      {"timeout u32 max", with("query", "timeout", "4294967295"), "", ""},
      {"timeout above u32", with("query", "timeout", "4294967296"),
       "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32"},
      {"timeout negative", with("query", "timeout", "-1"),
       "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u32"},
      {"timeout with fraction", with("query", "timeout", "30000.0"),
       "invalid type: floating point `30000.0`, expected u32",
       "invalid type: floating point `30000.0`, expected u32"},
      {"timeout with exponent", with("query", "timeout", "3e4"),
       "invalid type: floating point `30000.0`, expected u32",
       "invalid type: floating point `30000.0`, expected u32"},
      {"boolean as text", with("editor", "word_wrap", R"("yes")"),
       R"(invalid type: string "yes", expected a boolean)",
       R"(invalid type: string "yes", expected a boolean)"},
      {"text as number", with("visualization", "color_scheme", "1"),
       "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string"},
      {"section as text", with("monitoring", "", R"("x")"),
       R"(invalid type: string "x", expected struct MonitoringSettings)",
       R"(invalid type: string "x", expected struct MonitoringSettings)"},
      {"controller null", with("security", "controller", "null"),
       "invalid type: null, expected struct ControllerSettings",
       "invalid type: null, expected struct ControllerSettings"},
      {"whole record a number", "1", "invalid type: integer `1`, expected struct AppSettings",
       "invalid type: integer `1`, expected struct AppSettings"},
      {"array elements read as sections", "[{},{},{},{},{},{}]", "missing field `theme`",
       "missing field `theme`"},
      {"key given twice", duplicate, "duplicate field `theme`", ""},
      {"text after the record", defaults + " x", "trailing characters", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<AppSettings>(c.json), c.text) << c.name;
    // This input is not a single JSON document, so there is no parsed value to read and its value
    // column goes unused.
    if (c.name != "text after the record") {
      EXPECT_EQ(value_outcome<AppSettings>(c.json), c.value) << c.name;
    }
  }
}

// A struct may also be given as an array of its members in order, at the top level and for nested
// sections alike. The closing bracket is left off sections so that each check can append its own
// ending.
TEST(AppSettingsJson, ArrayForms) {
  const AppSettings defaults;
  // Sections by position, each as an object or an array.
  const std::string sections =
      "[" + json::write(defaults.general) + "," + json::write(defaults.editor) +
      ",[30000,10000,true,true,false,true,500]," + json::write(defaults.visualization) + "," +
      "[true,3600,true,[false,false,false,true,true]]," + json::write(defaults.monitoring);
  EXPECT_EQ(json::read<AppSettings>(sections + "]"), defaults);
  EXPECT_EQ(json::from_value<AppSettings>(json::parse_value(sections + "]")), defaults);

  // The last ",{" is the one before the monitoring object, because security is written as an array
  // and monitoring holds no nested object. Cutting there leaves five sections.
  const std::string five = sections.substr(0, sections.rfind(",{"));
  EXPECT_EQ(text_outcome<AppSettings>(five + "]"),
            "invalid length 5, expected struct AppSettings with 6 elements");
  // One element more than the struct takes is reported with the full count, seven, when the value
  // is read, but only as trailing text when the text is.
  EXPECT_EQ(value_outcome<AppSettings>(sections + ",{}]"),
            "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(text_outcome<AppSettings>(sections + ",{}]"), "trailing characters");
}

TEST(AppSettingsJson, SkippedAndAbsentKeysAreNotWrittenBack) {
  // The unknown key is accepted on reading and dropped, so the rewritten text equals the defaults
  // exactly.
  auto s = json::read<AppSettings>(with("general", "font", R"("x")"));
  EXPECT_EQ(json::write(s), json::write(AppSettings{}));
  // An absent key reads as no value, and writing spells that out as null instead of leaving the
  // key away.
  s = json::read<AppSettings>(with("general", "startup_connection", ""));
  EXPECT_FALSE(s.general.startup_connection);
  EXPECT_NE(json::write(s).find(R"("startup_connection":null)"), std::string::npos);
}

// Every field differs from its default, so one that is lost or left at its default shows up as an
// inequality. The braces fill members by position and must follow the order of the structs. The
// texts carry quotes, a tab, a newline and non-ASCII characters to exercise escaping, and
// font_size is the largest u32.
AppSettings populated() {
  AppSettings s;
  s.general = {"dark", "en-US", "c-1 \"主\"\n"};
  s.editor = {4294967295u, "'Fira Code', 等宽", 8, false, false, false};
  s.query = {1, 0, false, false, true, false, 7};
  s.visualization = {"bar\t", 1, 2, "purple"};
  s.security = {false, 0, false, {true, true, true, false, false}};
  s.monitoring = {"local", 1, false, 2, false};
  return s;
}

TEST(AppSettingsJson, PopulatedRoundTrip) {
  const AppSettings s = populated();
  EXPECT_EQ(json::read<AppSettings>(json::write(s)), s);
  EXPECT_EQ(json::read<AppSettings>(json::write_pretty(s)), s);
  EXPECT_EQ(json::from_value<AppSettings>(json::to_value(s)), s);
  EXPECT_EQ(json::from_value<ControllerSettings>(json::to_value(s.security.controller)),
            s.security.controller);
  // In the raw literal the backslashes are real characters: quotes and the newline must be escaped
  // in the output, while the Chinese character stays as plain UTF-8.
  EXPECT_NE(json::write(s).find(R"("startup_connection":"c-1 \"主\"\n")"), std::string::npos);
}

TEST(AppSettingsJson, ControllerTextForm) {
  EXPECT_EQ(to_text(ControllerSettings{}),
            "ControllerSettings { allow_delete_statements: false, allow_drop_statements: false, "
            "allow_dangerous_operations: false, require_confirmation_for_delete: true, "
            "require_confirmation_for_drop: true }");
  // Uses the opposite of every default, so a flag printed with a fixed or swapped value is
  // noticed.
  EXPECT_EQ(to_text(populated().security.controller),
            "ControllerSettings { allow_delete_statements: true, allow_drop_statements: true, "
            "allow_dangerous_operations: true, require_confirmation_for_delete: false, "
            "require_confirmation_for_drop: false }");
}

}  // namespace
}  // namespace quorvanta::models
