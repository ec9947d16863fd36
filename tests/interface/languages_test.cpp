// Every screen in both languages, end to end in headless Chromium against one program and the
// peers of every kind: influxd with authentication on, the project's 2.x, 3.x and IoTDB servers
// and s3rver. interface/e2e/languages.e2e.mjs visits the screens in turn in one browser and
// finds no text of the other language (the servers' names and values aside), with the small
// faults of daily use; interface/e2e/manual.e2e.mjs runs the examples of the user manual as
// written against the same peers.

#include <gtest/gtest.h>

#include <string>

#include "integration/iotdb_peers.hpp"
#include "integration/s3_peers.hpp"
#include "interface/interface_fixture.hpp"

namespace quorvanta {
namespace {

using namespace interface_tests;

class EveryScreen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    influx_ = new peers::Influxd(true);
    seed_three_hosts(*influx_, "e2e");
    // The manual's own examples read from "telegraf".
    influx_->seed("telegraf",
                  "cpu,host=a usage_idle=97.5 1700000000\n"
                  "cpu,host=b usage_idle=91.25 1700000060\n");
    v2_ = new peers::FakeInflux();
    v3_ = new peers::FakeInflux();
    v3_->control(R"({"mode": "v3"})");
    iotdb_ = new peers::FakeIoTDB();
    store_ = new peers::S3rver();
    store_->seed("e2e-bucket", {"logs/one.txt", "top.txt"});
    home_ = new peers::TempDir();
    program_ = new Program(*home_, peers::free_loopback_port());
  }
  static void TearDownTestSuite() {
    delete program_;
    delete home_;
    delete store_;
    delete iotdb_;
    delete v3_;
    delete v2_;
    delete influx_;
  }

  static ScriptEnv env() {
    auto e = base_env(*program_, *home_);
    add_influx_env(e, *influx_, "e2e");
    add_v2_env(e, *v2_);
    add_iotdb_env(e, *iotdb_);
    e["QV_V3_PORT"] = std::to_string(v3_->port());
    e["QV_IOTDB_RECORD"] = iotdb_->record_path().string();
    e["QV_S3_PORT"] = std::to_string(store_->port());
    e["QV_S3_KEY"] = peers::kS3rverKey;
    return e;
  }

  static peers::Influxd* influx_;
  static peers::FakeInflux* v2_;
  static peers::FakeInflux* v3_;
  static peers::FakeIoTDB* iotdb_;
  static peers::S3rver* store_;
  static peers::TempDir* home_;
  static Program* program_;
};
peers::Influxd* EveryScreen::influx_ = nullptr;
peers::FakeInflux* EveryScreen::v2_ = nullptr;
peers::FakeInflux* EveryScreen::v3_ = nullptr;
peers::FakeIoTDB* EveryScreen::iotdb_ = nullptr;
peers::S3rver* EveryScreen::store_ = nullptr;
peers::TempDir* EveryScreen::home_ = nullptr;
Program* EveryScreen::program_ = nullptr;

TEST_F(EveryScreen, ShowsEachScreenInOneLanguage) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  EXPECT_TRUE(script_passes("languages.e2e.mjs", env(), *program_));
}

TEST_F(EveryScreen, RunsTheManualsExamplesAsWritten) {
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  EXPECT_TRUE(script_passes("manual.e2e.mjs", env(), *program_));
}

}  // namespace
}  // namespace quorvanta
