#include <gtest/gtest.h>

#include "shell/interface_files.hpp"

namespace quorvanta::shell {
namespace {

TEST(InterfaceFiles, OnlyThePageAndItsFoldersAreServed) {
  manifest::AssetTable table;
  for (const char* path : {"/index.html", "/assets/index-1a.js", "/locales/en-US/common.json",
                           "/user-docs/zh-CN/start.md", "/favicon.ico", "/assets"})
    table.emplace(path, manifest::EmbeddedAsset{"", 0, "text/plain", "\"x\""});
  struct Case {
    const char* path;
    const char* served;  // nullptr: 404
    const char* cache;
  };
  const Case cases[] = {
      {"/", "/index.html", "no-store"},
      {"/index.html", "/index.html", "no-store"},
      {"/assets/index-1a.js", "/assets/index-1a.js", "public, max-age=31536000, immutable"},
      {"/locales/en-US/common.json", "/locales/en-US/common.json", "no-cache"},
      {"/user-docs/zh-CN/start.md", "/user-docs/zh-CN/start.md", "no-cache"},
      {"/assets/missing.js", nullptr, nullptr},
      {"/favicon.ico", nullptr, nullptr},  // in the table, but outside the served folders
      {"/assets", nullptr, nullptr},
      {"/query", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto file = find_interface_file(table, c.path);
    if (!c.served) {
      EXPECT_FALSE(file) << c.path;
      continue;
    }
    ASSERT_TRUE(file) << c.path;
    EXPECT_EQ(file->path, c.served);
    EXPECT_EQ(file->cache_control, c.cache) << c.path;
    EXPECT_EQ(file->asset, &table.at(c.served));
  }
}

TEST(InterfaceFiles, ChannelScripts) {
  EXPECT_EQ(channel_script("http://127.0.0.1:5", "t-1", "main"),
            "\"use strict\";\nwindow.quorvantaChannel = Object.freeze({origin: "
            "\"http://127.0.0.1:5\", token: \"t-1\", window: \"main\"});\n");
  // A label can never close the script element or the string.
  const auto odd = channel_script("o", "t", "</script>\"x");
  EXPECT_EQ(odd.find("</script>"), std::string::npos) << odd;
  EXPECT_NE(odd.find(R"(\u003c/script>\"x)"), std::string::npos) << odd;

  const auto same = same_origin_channel_script();
  EXPECT_NE(same.find(R"(origin: "", token: null)"), std::string::npos);
  EXPECT_NE(same.find(R"(params.get("window") || "main")"), std::string::npos);
}

}  // namespace
}  // namespace quorvanta::shell
