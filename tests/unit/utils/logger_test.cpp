/*
 * Checks how log filters are parsed and applied, and what reaches a sink. The first test asks
 * Filter objects directly. The others install a filter with a Capture sink, log through the
 * macros, call reset and then read the captured lines. The installed filter and sink are shared
 * state, so these tests end their capture before checking it.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::tests::logger");

namespace quorvanta::log {
namespace {

struct Capture : Sink {
  std::mutex m;
  std::vector<std::string> lines;
  void write(const Record& r) override {
    std::lock_guard lock(m);
    lines.push_back(std::string(level_name(r.level)) + " " + std::string(r.target) + " " +
                    std::string(r.file) + " " + std::string(r.message));
  }
};

TEST(LogFilter, DirectivesAndPrefixes) {
  // The longest matching prefix decides: influxdb::v1_driver matches both database directives but
  // gets error, while config matches neither and gets the bare warn.
  auto f = Filter::parse("warn,Quorvanta::database=debug,Quorvanta::database::influxdb=error");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled("Quorvanta::config", Level::Warn));
  EXPECT_FALSE(f->enabled("Quorvanta::config", Level::Info));
  EXPECT_TRUE(f->enabled("Quorvanta::database::client", Level::Debug));
  EXPECT_FALSE(f->enabled("Quorvanta::database::influxdb::v1_driver", Level::Warn));
  EXPECT_TRUE(f->enabled("Quorvanta::database::influxdb::v1_driver", Level::Error));
  EXPECT_TRUE(f->enabled("Quorvanta::databases", Level::Warn));  // not below "database"
  EXPECT_FALSE(f->enabled("Quorvanta::databases", Level::Debug));
  // The most verbose directive sets the maximum: debug counts as 4 here, and warn as 2 for the
  // built-in filter below.
  EXPECT_EQ(f->max_level(), 4);

  for (const char* bad : {"", "a=b=c", "x=verbose", "has space=info"})
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  EXPECT_TRUE(Filter::parse("INFO"));

  auto b = Filter::builtin();
  EXPECT_TRUE(b.enabled("Quorvanta::services::local_servers::port_manager", Level::Warn));
  EXPECT_FALSE(b.enabled("Quorvanta", Level::Info));
  EXPECT_FALSE(b.enabled("aws_sdk_s3::client", Level::Warn));
  EXPECT_TRUE(b.enabled("aws_sdk_s3::client", Level::Error));
  EXPECT_EQ(b.max_level(), 2);
}

TEST(LogFilter, RecordsBelowTheFilterAreNotFormatted) {
  auto capture = std::make_shared<Capture>();
  install(*Filter::parse("warn"), capture);
  int formatted = 0;
  // The lambda counts evaluations of the argument, so zero proves that a filtered record skips
  // even its arguments.
  QLOG_INFO("hidden {}", [&] {
    ++formatted;
    return 1;
  }());
  QLOG_WARN("shown {} {}", 1, "two");
  reset();
  QLOG_ERROR("after reset");
  EXPECT_EQ(formatted, 0);
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_EQ(capture->lines[0],
            "WARN Quorvanta::tests::logger tests/unit/utils/logger_test.cpp shown 1 two");
}

// A record with a large argument keeps its head, cut on a character boundary, and the size.
TEST(LogFilter, LargeRecordsAreCutWithTheirSize) {
  auto capture = std::make_shared<Capture>();
  install(*Filter::parse("warn"), capture);
  const std::string big = "读" + std::string(10u << 20, 'x');
  QLOG_WARN("参数: {}", big);
  QLOG_WARN("small {}", std::string(4000, 'y'));
  reset();
  ASSERT_EQ(capture->lines.size(), 2u);
  const std::string& cut = capture->lines[0];
  EXPECT_LT(cut.size(), 5000u);
  EXPECT_NE(cut.find("参数: 读xxx"), std::string::npos);
  // The size counts the whole message in bytes: the prefix takes 3 + 3 + 1 + 1 = 8 in UTF-8.
  EXPECT_NE(cut.find(fmt::format("…(已截断，共 {} 字节)", big.size() + 8)), std::string::npos);
  EXPECT_NE(capture->lines[1].find(std::string(4000, 'y')), std::string::npos);
}

}  // namespace
}  // namespace quorvanta::log
