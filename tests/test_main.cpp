// The entry point of the test programs. When a suite's shared set-up fails (a peer that does
// not start, say), the test framework skips its tests and reports them as skipped, and ctest,
// which reads "[  SKIPPED ]" in the output as a skip, would pass the run over. Here those tests
// are reported as failed instead; the run fails as before.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

class SetUpFailuresAreFailures : public testing::TestEventListener {
 public:
  explicit SetUpFailuresAreFailures(testing::TestEventListener* printer) : printer_(printer) {}

  void OnTestProgramStart(const testing::UnitTest& u) override { printer_->OnTestProgramStart(u); }
  void OnTestIterationStart(const testing::UnitTest& u, int i) override {
    printer_->OnTestIterationStart(u, i);
  }
  void OnEnvironmentsSetUpStart(const testing::UnitTest& u) override {
    printer_->OnEnvironmentsSetUpStart(u);
  }
  void OnEnvironmentsSetUpEnd(const testing::UnitTest& u) override {
    printer_->OnEnvironmentsSetUpEnd(u);
  }
  void OnTestSuiteStart(const testing::TestSuite& s) override { printer_->OnTestSuiteStart(s); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
  void OnTestCaseStart(const testing::TestCase& s) override {
    printer_->OnTestCaseStart(s);
  }
  void OnTestCaseEnd(const testing::TestCase& s) override {
    printer_->OnTestCaseEnd(s);
  }
#endif
  void OnTestStart(const testing::TestInfo& t) override {
    printer_->OnTestStart(t);
  }
  void OnTestDisabled(const testing::TestInfo& t) override {
    printer_->OnTestDisabled(t);
  }
  void OnTestPartResult(const testing::TestPartResult& r) override {
    printer_->OnTestPartResult(r);
  }
  void OnTestEnd(const testing::TestInfo& t) override {
    const auto* suite = testing::UnitTest::GetInstance()->current_test_suite();
    if (t.result()->Skipped() && suite && suite->ad_hoc_test_result().Failed()) {
      const std::string name = std::string(t.test_suite_name()) + "." + t.name();
      std::printf("[  FAILED  ] %s (the suite's set-up failed)\n", name.c_str());
      std::fflush(stdout);
      not_set_up_.push_back(name);
      return;
    }
    printer_->OnTestEnd(t);
  }
  void OnTestSuiteEnd(const testing::TestSuite& s) override {
    printer_->OnTestSuiteEnd(s);
  }
  void OnEnvironmentsTearDownStart(const testing::UnitTest& u) override {
    printer_->OnEnvironmentsTearDownStart(u);
  }
  void OnEnvironmentsTearDownEnd(const testing::UnitTest& u) override {
    printer_->OnEnvironmentsTearDownEnd(u);
  }
  void OnTestIterationEnd(const testing::UnitTest& u, int i) override {
    if (not_set_up_.empty()) return printer_->OnTestIterationEnd(u, i);
    // The framework's summary would list these tests as skipped.
    std::printf("[==========] %d tests ran; %zu failed because their suite's set-up failed:\n",
                u.test_to_run_count(), not_set_up_.size());
    for (const auto& name : not_set_up_) std::printf("[  FAILED  ] %s\n", name.c_str());
    std::fflush(stdout);
  }
  void OnTestProgramEnd(const testing::UnitTest& u) override {
    printer_->OnTestProgramEnd(u);
  }

 private:
  std::unique_ptr<testing::TestEventListener> printer_;
  std::vector<std::string> not_set_up_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  auto& listeners = testing::UnitTest::GetInstance()->listeners();
  if (auto* printer = listeners.Release(listeners.default_result_printer()))
    listeners.Append(new SetUpFailuresAreFailures(printer));
  return RUN_ALL_TESTS();
}
