#pragma once
// The application's fixed description: identity, package information, the one window it opens,
// where its interface comes from, packaging, security settings, the embedded interface, the
// default window icon and the access table of the host services.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manifest/access.hpp"
#include "manifest/embedded_assets.hpp"

namespace quorvanta::manifest {

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };

// One window record. The member defaults are what a record without the key reads as; sizes and
// positions in logical units.
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x;
  std::optional<double> y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<bool> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title = "Quorvanta Window";
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  bool no_redirection_bitmap = false;
  std::optional<std::string> theme;  // "light" or "dark"
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<std::pair<double, double>> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<std::string> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<std::string> background_color;
  std::optional<std::string> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::string> data_directory;
  std::optional<std::string> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
  bool limit_navigations_to_app_bound_domains = false;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;
  bool general_autofill_enabled = true;
};

// The record of the main window: the defaults with its eight values of its own.
WindowConfig main_window_config();

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // empty: none
  std::string build;  // empty: none
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" without leading zeros; throws std::invalid_argument.
SemanticVersion parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string module_name;  // also the first word of every log target
};

struct BuildLocations {
  std::string dev_url;          // the development server, checked as an http URL
  std::string frontend_folder;  // the built interface the embedded files come from
};

struct DiskImageLayout {
  double window_width = 660, window_height = 400;
  double app_x = 180, app_y = 170;
  double applications_link_x = 480, applications_link_y = 170;
};

struct Packaging {
  std::vector<std::string> icons;
  std::string minimum_macos_version;
  DiskImageLayout disk_image;
};

struct Security {
  // Asset protocol: loading local files by their path. This shell does not offer it; when a
  // shell does, it serves only paths inside the scope.
  bool asset_protocol_enabled = false;
  std::string asset_protocol_scope;
  std::vector<std::string> capabilities;
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

struct AppDescription {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the application's per-user folders
  PackageInfo package;
  BuildLocations build;
  Packaging packaging;
  Security security;
  std::vector<WindowConfig> windows;
  std::shared_ptr<const AssetTable> assets;
  AccessTable access;

  // The default window icon, drawn on the first call (only a window needs it).
  std::shared_ptr<const Icon> default_icon() const;

  // The first window record, the main window.
  const WindowConfig& main_window() const { return windows.front(); }
};

// Whether this program was built for debugging (no NDEBUG): only then may the development
// address be loaded and the web inspector be opened.
constexpr bool kDebugBuild =
#ifdef NDEBUG
    false;
#else
    true;
#endif

// Built once at start-up from the embedded interface; constant for the life of the process.
// Throws std::invalid_argument when a constant does not parse.
AppDescription build_application_context(AssetTable assets);

// The content-security policy of every page of the interface: nothing but the application's own
// files (inline styles allowed, inline scripts and eval never), and connections only to the
// page's own files and the command channel at `channel_origin` ("http://127.0.0.1:<port>").
std::string content_security_policy(std::string_view channel_origin);

}  // namespace quorvanta::manifest
