/*
 * Builds the application's constant description and holds the checks its values go through.
 * build_application_context takes the embedded assets, fills one AppDescription from constants,
 * runs the development address and the version text through their parsers and moves the assets
 * behind a shared const pointer. A constant that fails its check throws std::invalid_argument, so
 * no half-filled description is returned. Two parts stay outside that path: the icon is drawn on
 * first request and then kept for the process, and the security policy is composed per call
 * because it depends on the channel's origin.
 */
#include "manifest/app_description.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

namespace quorvanta::manifest {

namespace {

constexpr std::string_view kProductName = "Quorvanta";
constexpr std::string_view kIdentifier = "quorvanta";
// Parsed by checked_dev_url when the description is built, so a malformed edit still compiles and
// throws at start-up.
constexpr std::string_view kDevUrl = "http://127.0.0.1:14222/";

// Accepts "0" and "10" but not "01" or an empty part. The end check refuses trailing text such as
// "1a", and from_chars reports a value above 64 bits as an error instead of wrapping it.
bool numeric_identifier(std::string_view part, std::uint64_t& out) {
  if (part.empty() || (part.size() > 1 && part.front() == '0')) return false;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc() && end == part.data() + part.size();
}

// Walks the text dot by dot, so "a..b" and "a." both fail on an empty part. With
// numeric_no_leading_zero, "rc.01" is refused while "01a" passes, because one letter makes the
// part non-numeric.
bool dotted_identifiers(std::string_view text, bool numeric_no_leading_zero) {
  if (text.empty()) return false;
  while (true) {
    auto dot = text.find('.');
    auto part = text.substr(0, dot);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
      all_digits = all_digits && c >= '0' && c <= '9';
    }
    if (numeric_no_leading_zero && all_digits && part.size() > 1 && part.front() == '0')
      return false;
    if (dot == std::string_view::npos) return true;
    text = text.substr(dot + 1);
  }
}

std::string checked_dev_url(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || url->scheme() != "http" || url->host().empty())
    throw std::invalid_argument(fmt::format("开发地址无效: {}", text));
  return std::string(text);
}

// The default window icon: a rounded square in the product's blue with a light ring.
std::shared_ptr<const Icon> make_default_icon() {
  auto icon = std::make_shared<Icon>();
  icon->width = icon->height = 512;
  icon->rgba.resize(512u * 512u * 4u);
  for (std::uint32_t y = 0; y < 512; ++y) {
    for (std::uint32_t x = 0; x < 512; ++x) {
      // 255.5 is the centre between pixels 255 and 256. dx and dy measure how far a pixel lies
      // beyond the 176 half-width, so the corners round with radius 72: on the middle row x = 8
      // gives 71.5 and is inside, x = 7 gives 72.5 and stays transparent.
      const double dx = std::max(0.0, std::abs(x - 255.5) - 176.0);
      const double dy = std::max(0.0, std::abs(y - 255.5) - 176.0);
      const bool inside = dx * dx + dy * dy <= 72.0 * 72.0;
      const double r = std::hypot(x - 255.5, y - 255.5);
      const bool ring = r > 120 && r < 160;
      std::uint8_t* px = &icon->rgba[(y * 512u + x) * 4u];
      if (!inside) {
        px[0] = px[1] = px[2] = px[3] = 0;
      } else if (ring) {
        px[0] = 0xe8, px[1] = 0xf0, px[2] = 0xfe, px[3] = 0xff;
      } else {
        px[0] = 0x1f, px[1] = 0x5f, px[2] = 0xd1, px[3] = 0xff;
      }
    }
  }
  return icon;
}

}  // namespace

WindowConfig main_window_config() {
  // The label keeps its default "main", the window name the access table grants; another label
  // would fall outside those grants.
  WindowConfig w;
  w.center = true;
  w.width = 1400;
  w.height = 900;
  w.min_width = 1000;
  w.min_height = 700;
  w.title = std::string(kProductName);
  w.accept_first_mouse = true;
  w.tabbing_identifier = "main";
  return w;
}

SemanticVersion parse_semantic_version(std::string_view text) {
  auto bad = [&] { return std::invalid_argument(fmt::format("无效的版本号: {}", text)); };
  SemanticVersion v;
  std::string_view rest = text;
  // The build part is cut off first because it may itself hold a hyphen: "1.2.3-rc.1+b-7" gives
  // build "b-7", then pre "rc.1", then "1.2.3". A bare "1.2.3+" throws, since the empty build text
  // is refused.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!dotted_identifiers(v.build, false)) throw bad();
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!dotted_identifiers(v.pre, true)) throw bad();
    rest = rest.substr(0, dash);
  }
  auto d1 = rest.find('.');
  if (d1 == std::string_view::npos) throw bad();
  auto d2 = rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) throw bad();
  if (!numeric_identifier(rest.substr(0, d1), v.major) ||
      !numeric_identifier(rest.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !numeric_identifier(rest.substr(d2 + 1), v.patch))
    throw bad();
  return v;
}

AppDescription build_application_context(AssetTable assets) {
  AppDescription d;
  d.product_name = std::string(kProductName);
  d.version = QV_VERSION;
  d.identifier = std::string(kIdentifier);
  // main_window() returns the first record, so this one must stay in front of any window added
  // later.
  d.windows.push_back(main_window_config());
  d.security.asset_protocol_scope = "$APPCACHE/**";
  d.security.capabilities = {"default"};

  d.build.dev_url = checked_dev_url(kDevUrl);
  d.build.frontend_folder = "../dist";

  d.packaging.icons = {"icons/icon.png",    "icons/32x32.png",      "icons/64x64.png",
                       "icons/128x128.png", "icons/128x128@2x.png", "icons/256x256.png",
                       "icons/512x512.png", "icons/icon.icns"};
  d.packaging.minimum_macos_version = "10.13";

  d.assets = std::make_shared<const AssetTable>(std::move(assets));

  d.package.name = d.product_name;
  d.package.version = parse_semantic_version(QV_VERSION);
  d.package.authors = "Qv Authors";
  d.package.description = "A desktop client for time-series databases and object storage";
  d.package.module_name = d.product_name;

  d.access = build_access_table(kDebugBuild);
  return d;
}

std::shared_ptr<const Icon> AppDescription::default_icon() const {
  // One icon of 512 * 512 * 4 = 1048576 bytes is shared by every AppDescription; the static's
  // initialisation runs once even when threads race to the first call.
  static const std::shared_ptr<const Icon> icon = make_default_icon();
  return icon;
}

std::string content_security_policy(std::string_view channel_origin) {
  std::string ws(channel_origin);
  if (ws.rfind("http://", 0) == 0) ws = "ws://" + ws.substr(7);
  // The editor and the charts add style elements of their own: inline styles are allowed,
  // inline scripts never.
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data:; "
      "font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'; connect-src 'self' {} {}",
      channel_origin, ws);
}

}  // namespace quorvanta::manifest
