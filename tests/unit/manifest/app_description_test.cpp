/*
 * These tests check the application description that build_application_context makes from the
 * embedded interface: identity, packaging, security, main window and asset table. They read stored
 * pages back through read_asset, which finds an entry by its path and unpacks it. Two further
 * tests run parse_semantic_version and content_security_policy on inputs of their own, without a
 * built description. The tests share no state, since each builds the values it needs.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "manifest/app_description.hpp"

namespace quorvanta::manifest {
namespace {

TEST(AppDescription, IdentityPackageAndMainWindow) {
  const auto d = build_application_context(embedded_interface());
  EXPECT_EQ(d.product_name, "Quorvanta");
  EXPECT_EQ(d.identifier, "quorvanta");
  EXPECT_EQ(d.version, "0.9.9");
  EXPECT_EQ(d.package.name, "Quorvanta");
  EXPECT_EQ(d.package.module_name, "Quorvanta");
  // The package version holds the same "0.9.9" split into numbers, with nothing left over for a
  // pre-release part.
  EXPECT_EQ(d.package.version.major, 0u);
  EXPECT_EQ(d.package.version.minor, 9u);
  EXPECT_EQ(d.package.version.patch, 9u);
  EXPECT_TRUE(d.package.version.pre.empty());
  EXPECT_EQ(d.package.authors.size(), 10u);
  EXPECT_EQ(d.build.dev_url, "http://127.0.0.1:14222/");
  // ASSERT, not EXPECT, because front() and back() below are undefined on an empty list.
  ASSERT_EQ(d.packaging.icons.size(), 8u);
  EXPECT_EQ(d.packaging.icons.front(), "icons/icon.png");
  EXPECT_EQ(d.packaging.icons.back(), "icons/icon.icns");
  EXPECT_EQ(d.security.asset_protocol_scope, "$APPCACHE/**");
  EXPECT_EQ(d.security.capabilities, std::vector<std::string>{"default"});
  ASSERT_TRUE(d.default_icon());
  // An rgba pixel takes four bytes, so this size corresponds to 262,144 pixels.
  EXPECT_EQ(d.default_icon()->rgba.size(), 1'048'576u);
  EXPECT_FALSE(d.access.allowed.empty());

  ASSERT_EQ(d.windows.size(), 1u);
  const auto& w = d.main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Quorvanta");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_TRUE(w.center);
  EXPECT_EQ(w.width, 1400);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(w.min_width, 1000);
  EXPECT_EQ(w.min_height, 700);
  EXPECT_FALSE(w.max_width);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.decorations && w.shadow && w.visible && w.create);
  EXPECT_FALSE(w.always_on_top || w.always_on_bottom || w.fullscreen || w.transparent);
  EXPECT_TRUE(w.accept_first_mouse);
  EXPECT_EQ(w.tabbing_identifier, "main");
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::Visible);
  EXPECT_EQ(w.scroll_bar_style, ScrollBarStyle::Default);
  // Everything else as a record without the key reads.
  WindowConfig defaults;
  // A default record is 800 by 600, so the 1400 by 900 checked above has to come from the
  // configured window.
  EXPECT_EQ(defaults.width, 800);
  EXPECT_EQ(defaults.height, 600);
  EXPECT_FALSE(defaults.center || defaults.accept_first_mouse || defaults.min_width);
  EXPECT_TRUE(defaults.allow_link_preview && defaults.general_autofill_enabled);
}

TEST(AppDescription, EmbeddedInterfaceIsServedFromTheTable) {
  const auto d = build_application_context(embedded_interface());
  ASSERT_TRUE(d.assets);
  // The key is the absolute path with its leading slash; the result must be tested before it is
  // dereferenced.
  auto index = read_asset(*d.assets, "/index.html");
  ASSERT_TRUE(index);
  // The built page: the channel script, a classic one, runs while the page is read; the module
  // script after that.
  EXPECT_NE(index->find("<script src=\"/channel.js\"></script>"), std::string::npos) << *index;
  // The match stops after /assets/ so that the rest of the script's file name may change.
  EXPECT_NE(index->find("<script type=\"module\" crossorigin src=\"/assets/"), std::string::npos)
      << *index;
  EXPECT_EQ(d.assets->at("/index.html").mime, "text/html; charset=utf-8");
  EXPECT_EQ(d.assets->at("/index.html").etag.size(), 18u);
  bool bundle = false;
  // The script is found by folder and extension instead of its full name; if none matches, bundle
  // stays false and the expectation after the loop fails.
  for (const auto& [path, asset] : *d.assets)
    if (path.starts_with("/assets/") && path.ends_with(".js"))
      bundle = asset.mime == "text/javascript; charset=utf-8";
  EXPECT_TRUE(bundle);
  // Stored compressed: the stored bytes are not the page.
  EXPECT_EQ(d.assets->at("/index.html").compressed.find("<script"), std::string_view::npos);
  // Lookup is exact: an unknown page and a known one without its leading slash both give an empty
  // result, not an exception.
  EXPECT_FALSE(read_asset(*d.assets, "/missing.html"));
  EXPECT_FALSE(read_asset(*d.assets, "index.html"));

  // An entry that exists but can't be unpacked throws, which keeps damage distinct from a path
  // that isn't there.
  AssetTable damaged;
  damaged.emplace("/x.js", EmbeddedAsset{"not brotli at all", 40, "text/javascript"});
  EXPECT_THROW(read_asset(damaged, "/x.js"), std::runtime_error);
}

TEST(AppDescription, SemanticVersions) {
  // The pre-release part runs from the hyphen to the plus sign, and the build part is what follows
  // the plus.
  auto v = parse_semantic_version("1.20.3-rc.1+build.5");
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 20u);
  EXPECT_EQ(v.patch, 3u);
  EXPECT_EQ(v.pre, "rc.1");
  EXPECT_EQ(v.build, "build.5");
  // Exactly three numbers are required. Leading zeros fail in "01.2.3" and in the numeric
  // pre-release "1.2.3-01"; empty parts fail in "1.2.3-", "1.2.3+" and "1.2.3-a..b".
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+",
                          "1.2.3-01", "1..3", "-1.2.3", "1.2.3-a..b"})
    EXPECT_THROW(parse_semantic_version(bad), std::invalid_argument) << bad;
}

TEST(AppDescription, ContentSecurityPolicyIsStrict) {
  // One http origin must yield both an http and a ws source. Where a part below ends in a
  // semicolon, it also proves that the directive allows nothing more.
  const auto csp = content_security_policy("http://127.0.0.1:4321");
  for (const char* part :
       {"default-src 'self'", "script-src 'self';", "object-src 'none'", "base-uri 'none'",
        "connect-src 'self' http://127.0.0.1:4321 ws://127.0.0.1:4321",
        "style-src 'self' 'unsafe-inline';"})
    EXPECT_NE(csp.find(part), std::string::npos) << part;
  // Inline styles (the editor's and the charts' style elements), never inline scripts or eval.
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  // Equal positions mean the first "unsafe" is the inline one that closes its directive; the next
  // search starts one character later and must find no second one.
  EXPECT_EQ(csp.find("unsafe"), csp.find("unsafe-inline';"));
  EXPECT_EQ(csp.find("unsafe", csp.find("unsafe") + 1), std::string::npos);
  EXPECT_EQ(csp.find('*'), std::string::npos);
}

}  // namespace
}  // namespace quorvanta::manifest
