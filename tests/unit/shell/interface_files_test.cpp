/*
 * Checks which request paths are answered with interface files, custom fonts and channel scripts.
 * Embedded pages are looked up in a table by path, with a cache rule chosen by folder, while
 * custom fonts are read from a real folder on disk. The fixture builds that folder anew for each
 * font test, with entries that must be served next to ones that only look like fonts, and removes
 * it afterwards.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "shell/interface_files.hpp"

namespace quorvanta::shell {
namespace {

TEST(InterfaceFiles, OnlyThePageAndItsFoldersAreServed) {
  manifest::AssetTable table;
  for (const char* path :
       {"/index.html", "/assets/index-1a.js", "/locales/en-US/common.json",
        "/user-docs/zh-CN/start.md", "/fonts/quorvanta-cjk.ttf", "/favicon.ico", "/assets"})
    table.emplace(path, manifest::EmbeddedAsset{"", 0, "text/plain", "\"x\""});
  struct Case {
    const char* path;
    const char* served;  // nullptr: 404
    const char* cache;
  };
  // The page is never stored, so a new one is seen at once; names under /assets/ may be kept for a
  // year (31536000 = 365 * 24 * 3600 seconds); the other folders are checked again before reuse.
  const Case cases[] = {
      {"/", "/index.html", "no-store"},
      {"/index.html", "/index.html", "no-store"},
      {"/assets/index-1a.js", "/assets/index-1a.js", "public, max-age=31536000, immutable"},
      {"/locales/en-US/common.json", "/locales/en-US/common.json", "no-cache"},
      {"/user-docs/zh-CN/start.md", "/user-docs/zh-CN/start.md", "no-cache"},
      {"/fonts/quorvanta-cjk.ttf", "/fonts/quorvanta-cjk.ttf", "no-cache"},
      {"/fonts/missing.ttf", nullptr, nullptr},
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
    // The result points at the table's own entry, so the table must outlive it.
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
  // In JavaScript || also replaces an empty value, so both a missing and an empty window parameter
  // select "main".
  EXPECT_NE(same.find(R"(params.get("window") || "main")"), std::string::npos);
}

// The fonts folder of one test, with fonts, a non-font, a folder and a file beside the folder.
class CustomFonts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    root_ = std::filesystem::temp_directory_path() / fmt::format("qv-fonts-{}", ::getpid());
    dir_ = root_ / "custom_fonts";
    // A directory with a font's name, so the extension alone must not be enough.
    std::filesystem::create_directories(dir_ / "d.ttf");
    std::filesystem::create_directories(dir_ / "sub");
    for (const char* name :
         {"Sans.ttf", "Mono.WOFF2", "My Font.otf", ".hidden.ttf", "notes.txt", "sub/Inner.ttf"})
      write(dir_ / name, name);
    write(root_ / "outside.ttf", "outside");
    // Entries that are fonts only by name: links to files outside, and a FIFO.
    std::filesystem::create_symlink(root_ / "outside.ttf", dir_ / "Link.ttf");
    std::filesystem::create_symlink("/etc/passwd", dir_ / "Passwd.ttf");
    // A hard link is a regular file to the file system, so a symlink check does not catch it; its
    // link count of two sets it apart.
    std::filesystem::create_hard_link(root_ / "outside.ttf", dir_ / "Hard.ttf");
    // Opening a FIFO for reading normally blocks until a writer comes, so a reader that opened it
    // without care would hang this test.
    ASSERT_EQ(::mkfifo((dir_ / "Pipe.ttf").c_str(), 0600), 0);
  }
  // Symbolic links are removed themselves and their targets left alone, so the link to a system
  // file does no harm here.
  void TearDown() override { std::filesystem::remove_all(root_); }
  static void write(const std::filesystem::path& p, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a test reads it.
    std::ofstream(p, std::ios::binary) << text << '\0' << "\xff";
  }
  std::filesystem::path root_, dir_;
};

TEST_F(CustomFonts, OnlyFontFilesDirectlyInTheFolderAreServed) {
  struct Case {
    const char* path;
    const char* mime;  // nullptr: nothing served
  };
  // The names with ".." point at a file that exists, so a refusal cannot be put down to a missing
  // file; the last path has a good name under the wrong prefix.
  const Case cases[] = {
      {"/custom-fonts/Sans.ttf", "font/ttf"},
      {"/custom-fonts/Mono.WOFF2", "font/woff2"},
      {"/custom-fonts/My Font.otf", "font/otf"},
      {"/custom-fonts/missing.ttf", nullptr},
      {"/custom-fonts/notes.txt", nullptr},
      {"/custom-fonts/.hidden.ttf", nullptr},
      {"/custom-fonts/d.ttf", nullptr},
      {"/custom-fonts/sub/Inner.ttf", nullptr},
      {"/custom-fonts/Link.ttf", nullptr},
      {"/custom-fonts/Passwd.ttf", nullptr},
      {"/custom-fonts/Hard.ttf", nullptr},
      {"/custom-fonts/Pipe.ttf", nullptr},
      {"/custom-fonts/../outside.ttf", nullptr},
      {"/custom-fonts/..\\outside.ttf", nullptr},
      {"/custom-fonts/", nullptr},
      {"/user-docs/Sans.ttf", nullptr},
  };
  for (const auto& c : cases) {
    auto font = read_custom_font(dir_, c.path);
    if (!c.mime) {
      EXPECT_FALSE(font) << c.path;
      continue;
    }
    ASSERT_TRUE(font) << c.path;
    EXPECT_EQ(font->mime, c.mime);
    // The bytes as they are on disk, a NUL and a byte that is no UTF-8 included.
    const std::string name = std::string(c.path).substr(14);
    // The explicit length of 2 is needed because the literal would otherwise end at its NUL.
    EXPECT_EQ(font->body, name + std::string("\0\xff", 2)) << c.path;
  }
}

TEST_F(CustomFonts, ANameWithANulIsRefused) {
  // 22 characters of path, the NUL and 4 of ".ttf" make 27. Without the length the view would stop
  // at the NUL and name a font that exists.
  EXPECT_FALSE(read_custom_font(dir_, std::string_view("/custom-fonts/Sans.ttf\0.ttf", 27)));
}

}  // namespace
}  // namespace quorvanta::shell
