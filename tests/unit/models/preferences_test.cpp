/*
 * Checks how UserPreferences is written to and read from JSON, in pretty and compact text and as a
 * parsed value. Most tests take the default record, change a single member through with(), and
 * feed the result to the text reader, the value reader or both. Failures are compared as exact
 * message strings, so the wording and the order in which members are checked are part of what is
 * fixed here. Later tests cover the positional array form, the optional panel map, and a round
 * trip of a record whose settings all differ from the defaults.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "models/preferences.hpp"
#include "unit/models/json_outcome.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::models {
namespace {

using json::JsonError;

using test_support::text_outcome;
using test_support::value_outcome;

// Raw JSON rather than a KeyboardShortcut, so the tests don't depend on the shortcut writer to
// build their own input. The members stand in the order that the positional array form uses as
// well.
constexpr const char* kShortcut =
    R"({"id":"new_connection","name":"新建连接","description":"d","keys":["Ctrl","N"],)"
    R"("category":"连接","enabled":true})";

// The defaults with one shortcut, the member at `part`.`key` set to raw JSON or removed when
// raw is empty; an empty key addresses the part itself.
std::string with(std::string_view part, std::string_view key, std::string_view raw) {
  // Editing happens on the value, not on text, so replacing or removing a member can't break the
  // surrounding syntax. The returned text has its keys sorted, which means it differs in member
  // order from what json::write gives for the same record.
  auto v = json::to_value(UserPreferences{});
  auto& object = v.as_object();
  // The default list is empty; it needs one element before the shortcuts branch below can take
  // index 0.
  object["shortcuts"] = json::parse_value(std::string("[") + kShortcut + "]");
  // Three targets: with("logging", "", "null") replaces the whole part, with("shortcuts", "keys",
  // ...) edits the first shortcut because that part is an array, and with("logging", "level", ...)
  // edits a member of an object part. A non-empty key therefore needs a part that is an object, or
  // shortcuts.
  if (key.empty())
    test_support::set_member(object, part, raw);
  else if (part == "shortcuts")
    test_support::set_member(object["shortcuts"].as_array()[0].as_object(), key, raw);
  else
    test_support::set_member(object[part].as_object(), key, raw);
  return json::write_value(v);
}

// Compared byte for byte, so members follow the declared order rather than the alphabet, empty
// containers stay on one line, whole doubles keep their ".0", and no newline follows the last
// brace. A changed default has to be changed here too.
constexpr const char* kDefaultsPretty = R"({
  "shortcuts": [],
  "notifications": {
    "enabled": true,
    "query_completion": true,
    "connection_status": true,
    "system_alerts": true,
    "export_completion": true,
    "sound": false,
    "desktop": true,
    "position": "bottomRight"
  },
  "accessibility": {
    "high_contrast": false,
    "font_size": "medium",
    "font_family": "system",
    "reduced_motion": false,
    "screen_reader": false,
    "keyboard_navigation": true
  },
  "workspace": {
    "layout": "comfortable",
    "panel_sizes": {},
    "panel_positions": {
      "bottom-panel": 40.0,
      "left-panel": 25.0
    },
    "open_tabs": [],
    "pinned_queries": [],
    "recent_files": [],
    "restore_tabs_on_startup": true
  },
  "logging": {
    "level": "ERROR",
    "enable_file_logging": true,
    "max_file_size_mb": 10,
    "max_files": 5
  }
})";

// Ties three sources of the defaults together: the default functions, the member initialisers and
// the expected text. Reading the text back shows that it loses nothing.
TEST(UserPreferencesJson, DefaultsFileForm) {
  const UserPreferences defaults = default_user_preferences();
  EXPECT_EQ(defaults, UserPreferences{});
  EXPECT_EQ(default_logging_settings(), LoggingSettings{});
  EXPECT_EQ(json::write_pretty(defaults), kDefaultsPretty);
  EXPECT_EQ(json::read<UserPreferences>(kDefaultsPretty), defaults);
  // The compact form must keep ".0" on whole doubles as well, so 40.0 isn't shortened to 40.
  EXPECT_NE(json::write(defaults).find(
                R"("panel_sizes":{},"panel_positions":{"bottom-panel":40.0,"left-panel":25.0})"),
            std::string::npos);
}

// Setting the level to "ERROR", its default, changes nothing; with() is used here just to get a
// record that holds a shortcut.
TEST(UserPreferencesJson, ValueFormSortsKeys) {
  auto value = json::to_value(json::read<UserPreferences>(with("logging", "level", R"("ERROR")")));
  const std::string text = json::write_value(value);
  // The pattern fixes the order of the parts and the first key inside the object parts. The ".*"
  // pieces skip the rest, so a change to other members doesn't disturb this check.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\{"accessibility":\{"font_family".*\},)"
                                                 R"("logging":\{"enable_file_logging".*\},)"
                                                 R"("notifications":\{"connection_status".*\},)"
                                                 R"("shortcuts":\[.*\],"workspace":\{"layout")")))
      << text;
  // Sorting reaches objects inside arrays: category comes first here, while the record form starts
  // with id. The elements of keys stay in their own order.
  EXPECT_EQ(json::write_value(value.at("shortcuts").at(0)),
            R"({"category":"连接","description":"d","enabled":true,"id":"new_connection",)"
            R"("keys":["Ctrl","N"],"name":"新建连接"})");
}

// Two expected outcomes are kept because the readers can differ: a repeated key is visible in text
// but is gone once the text has become an object.
struct Case {
  std::string name;
  std::string json;
  std::string text;   // outcome reading JSON text
  std::string value;  // outcome reading a parsed value
};

TEST(UserPreferencesJson, ReaderOutcomes) {
  const std::string base = with("logging", "level", R"("ERROR")");
  std::string duplicate = base;
  // The new member goes in front of the existing one, giving
  // "layout":"compact","layout":"comfortable". The quotes in the search text make it match the key
  // in workspace.
  duplicate.insert(duplicate.find(R"("layout")"), R"("layout":"compact",)");
  // Absent and null are different things: logging may be left out but not be null, while
  // panel_positions accepts both. Unknown keys are skipped. With several fields missing, the first
  // in declared order is named, so notifications holding just position and sound reports enabled.
  // For u32, -1 and 4294967296 (2^32, one above the maximum) have the right type but a bad value,
  // whereas 1.5 has the wrong type. Records also accept arrays, matched by position, and a short
  // one reports the length found: ["ERROR",true,10] gives 3 against 4.
  const Case cases[] = {
      {"complete", base, "", ""},
      {"no logging", with("logging", "", ""), "", ""},
      {"logging null", with("logging", "", "null"),
       "invalid type: null, expected struct LoggingSettings",
       "invalid type: null, expected struct LoggingSettings"},
      {"no workspace", with("workspace", "", ""), "missing field `workspace`",
       "missing field `workspace`"},
      {"no shortcuts", with("shortcuts", "", ""), "missing field `shortcuts`",
       "missing field `shortcuts`"},
      {"first missing notification field named",
       with("notifications", "", R"({"position":"x","sound":true})"), "missing field `enabled`",
       "missing field `enabled`"},
      {"extra keys", with("notifications", "volume", "[1,{}]"), "", ""},
      {"max_files negative", with("logging", "max_files", "-1"),
       "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u32"},
      {"max_files fraction", with("logging", "max_files", "1.5"),
       "invalid type: floating point `1.5`, expected u32",
       "invalid type: floating point `1.5`, expected u32"},
      {"max_file_size_mb above u32", with("logging", "max_file_size_mb", "4294967296"),
       "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32"},
      {"panel_positions null", with("workspace", "panel_positions", "null"), "", ""},
      {"panel_positions absent", with("workspace", "panel_positions", ""), "", ""},
      {"panel_sizes null", with("workspace", "panel_sizes", "null"),
       "invalid type: null, expected a map", "invalid type: null, expected a map"},
      {"panel size text", with("workspace", "panel_sizes", R"({"left":"x"})"),
       R"(invalid type: string "x", expected f64)", R"(invalid type: string "x", expected f64)"},
      {"open_tabs of numbers", with("workspace", "open_tabs", "[1]"),
       "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string"},
      {"recent_files text", with("workspace", "recent_files", R"("a")"),
       R"(invalid type: string "a", expected a sequence)",
       R"(invalid type: string "a", expected a sequence)"},
      {"shortcut without enabled", with("shortcuts", "enabled", ""), "missing field `enabled`",
       "missing field `enabled`"},
      {"shortcut keys as text", with("shortcuts", "keys", R"("Ctrl")"),
       R"(invalid type: string "Ctrl", expected a sequence)",
       R"(invalid type: string "Ctrl", expected a sequence)"},
      {"shortcut as short array", with("shortcuts", "", R"([["a","b","c",[],"d"]])"),
       "invalid length 5, expected struct KeyboardShortcut with 6 elements",
       "invalid length 5, expected struct KeyboardShortcut with 6 elements"},
      {"shortcut as array", with("shortcuts", "", R"([["a","b","c",["K"],"d",false]])"), "", ""},
      {"notifications as short array", with("notifications", "", "[true]"),
       "invalid length 1, expected struct NotificationSettings with 8 elements",
       "invalid length 1, expected struct NotificationSettings with 8 elements"},
      {"accessibility as short array", with("accessibility", "", "[]"),
       "invalid length 0, expected struct AccessibilitySettings with 6 elements",
       "invalid length 0, expected struct AccessibilitySettings with 6 elements"},
      {"workspace array without panel_positions", with("workspace", "", R"(["c",{}])"),
       "invalid length 2, expected struct WorkspaceSettings with 7 elements",
       "invalid length 2, expected struct WorkspaceSettings with 7 elements"},
      {"workspace array with null panel_positions",
       with("workspace", "", R"(["c",{},null,[],[],[],true])"), "", ""},
      {"logging as short array", with("logging", "", R"(["ERROR",true,10])"),
       "invalid length 3, expected struct LoggingSettings with 4 elements",
       "invalid length 3, expected struct LoggingSettings with 4 elements"},
      {"notifications text", with("notifications", "", R"("on")"),
       R"(invalid type: string "on", expected struct NotificationSettings)",
       R"(invalid type: string "on", expected struct NotificationSettings)"},
      {"whole record text", R"("x")",
       R"(invalid type: string "x", expected struct UserPreferences)",
       R"(invalid type: string "x", expected struct UserPreferences)"},
      {"key given twice", duplicate, "duplicate field `layout`", ""},
  };
  // The same input goes through both readers, and the case name is added to a failure because the
  // loop hides which entry it was.
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<UserPreferences>(c.json), c.text) << c.name;
    EXPECT_EQ(value_outcome<UserPreferences>(c.json), c.value) << c.name;
  }
  // These depend on the text around the record: nothing but whitespace may follow it, so the "x"
  // fails, while blanks and line ends on either side are accepted.
  EXPECT_EQ(text_outcome<UserPreferences>(""), "EOF while parsing a value");
  EXPECT_EQ(text_outcome<UserPreferences>(base + "\n x"), "trailing characters");
  EXPECT_EQ(json::read<UserPreferences>(" \r\n\t" + base + " \n").shortcuts.size(), 1u);
}

// A preferences record may itself be an array of its parts in declared order. Logging comes last
// and has a default, so four elements are enough and five are the full form.
TEST(UserPreferencesJson, AbsentPartsAndArrayForm) {
  const UserPreferences defaults;
  auto no_logging = json::read<UserPreferences>(with("logging", "", ""));
  EXPECT_EQ(no_logging.logging, (LoggingSettings{"ERROR", true, 10, 5}));

  // The closing bracket is left off on purpose, so that the checks below can end the array here or
  // go on with a fifth element.
  const std::string four = "[[]," + json::write(defaults.notifications) + "," +
                           json::write(defaults.accessibility) + "," +
                           json::write(defaults.workspace);
  EXPECT_EQ(json::read<UserPreferences>(four + "]"), defaults);
  EXPECT_EQ(json::from_value<UserPreferences>(json::parse_value(four + "]")), defaults);
  const std::string five = four + R"(,["WARN",false,1,2]])";
  EXPECT_EQ(json::read<UserPreferences>(five).logging, (LoggingSettings{"WARN", false, 1, 2}));

  // The last ",{" is the comma before the workspace object, since the objects inside workspace
  // follow a colon. Cutting there leaves shortcuts, notifications and accessibility. The message
  // then names 5 elements, although 4 would be accepted.
  const std::string three = four.substr(0, four.rfind(",{"));
  EXPECT_EQ(text_outcome<UserPreferences>(three + "]"),
            "invalid length 3, expected struct UserPreferences with 5 elements");
  EXPECT_EQ(value_outcome<UserPreferences>(three + "]"),
            "invalid length 3, expected struct UserPreferences with 5 elements");
  // The text reader stops after the fifth element and finds something other than the closing
  // bracket. The value reader knows the array's size beforehand and can report 6.
  const std::string six = five.substr(0, five.size() - 1) + ",1]";
  EXPECT_EQ(text_outcome<UserPreferences>(six), "trailing characters");
  EXPECT_EQ(value_outcome<UserPreferences>(six),
            "invalid length 6, expected fewer elements in array");
}

// An absent panel_positions must stay absent when saved, and an empty map must stay an empty map.
TEST(UserPreferencesJson, PanelMapsWrittenBack) {
  auto written = [](std::string_view panel_positions) {
    auto p = json::read<UserPreferences>(with("workspace", "panel_positions", panel_positions));
    // with() changes one member per call, so the sizes come from a second record. The integer 30
    // is read as a double and comes back as 30.0.
    p.workspace.panel_sizes =
        json::read<UserPreferences>(with("workspace", "panel_sizes", R"({"left":30,"right":12.5})"))
            .workspace.panel_sizes;
    return json::write(p.workspace);
  };
  EXPECT_EQ(written(""), R"({"layout":"comfortable","panel_sizes":{"left":30.0,"right":12.5},)"
                         R"("open_tabs":[],"pinned_queries":[],"recent_files":[],)"
                         R"("restore_tabs_on_startup":true})");
  // Null isn't kept as such: it reads as no map, and the key is then left out on writing.
  EXPECT_EQ(written("null"), written(""));
  EXPECT_NE(written("{}").find(R"("panel_positions":{})"), std::string::npos);
}

// Every setting differs from its default, so a member lost by a writer or reader can't be hidden
// by the default filling the gap.
UserPreferences populated() {
  UserPreferences p;
  // Covers text that needs escaping (a tab, quotes), non-ASCII text, a shortcut with blank
  // members, and an id used twice. The list must come back with both entries and in this order.
  p.shortcuts = {
      {"new_connection", "新建连接", "打开\t对话框", {"Ctrl", "Shift", "N"}, "连接", true},
      {"", "", "", {}, "", false},
      {"new_connection", "dup \"id\"", "d", {"F5"}, "c", true}};
  p.notifications = {false, false, false, false, false, true, false, "topLeft"};
  p.accessibility = {true, "large", "serif", true, true, false};
  p.workspace.layout = "compact";
  // A negative number, a fraction without an exact binary form and a very large one must all
  // return as the same double.
  p.workspace.panel_sizes = {{"left-panel", -3.5}, {"中", 0.1}, {"big", 1e300}};
  p.workspace.panel_positions = std::map<std::string, double>{};
  p.workspace.open_tabs = {"a", "b"};
  p.workspace.pinned_queries = {"SELECT 1"};
  p.workspace.recent_files = {"/tmp/x.csv"};
  p.workspace.restore_tabs_on_startup = false;
  // 4294967295 is the largest u32 and 0 the smallest, so both ends of the accepted range are read
  // back.
  p.logging = {"debug", false, 4294967295u, 0};
  return p;
}

// Equality is checked after compact text, pretty text and the value form. The last two checks show
// that a list of shortcuts and a workspace can also be read on their own, outside the full record.
TEST(UserPreferencesJson, PopulatedRoundTrip) {
  const UserPreferences p = populated();
  EXPECT_EQ(json::read<UserPreferences>(json::write(p)), p);
  EXPECT_EQ(json::read<UserPreferences>(json::write_pretty(p)), p);
  EXPECT_EQ(json::from_value<UserPreferences>(json::to_value(p)), p);
  EXPECT_EQ(json::read<std::vector<KeyboardShortcut>>(json::write(p.shortcuts)), p.shortcuts);
  EXPECT_EQ(json::from_value<WorkspaceSettings>(json::to_value(p.workspace)), p.workspace);
}

}  // namespace
}  // namespace quorvanta::models
