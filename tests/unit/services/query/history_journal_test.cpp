#include "services/query/history_journal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unit/utils/temp_home.hpp"
#include "utils/json/writer.hpp"
#include "utils/persistence.hpp"

namespace quorvanta::services {
namespace {

namespace fs = std::filesystem;

QueryHistoryEntry run(int n) {
  return new_history_entry("SELECT " + std::to_string(n), "db", "c1", 5, 1, true, std::nullopt);
}

struct Journal : ::testing::Test {
  test_support::TempHome home;
  fs::path file = home.home() / "query_history.jsonl";
  std::shared_ptr<QueryHistoryStore> store = std::make_shared<QueryHistoryStore>();
  HistoryJournal journal{store, file};

  void add(int from, int to) {
    auto h = store->lock();
    for (int i = from; i < to; ++i) h->append(run(i));
  }
  // What a restart reads from the file.
  std::vector<QueryHistoryEntry> read() const {
    return HistoryJournal::parse(test_support::read_file(file)).entries;
  }
  std::vector<QueryHistoryEntry> held() {
    auto h = store->lock();
    return {h->entries().begin(), h->entries().end()};
  }
};

TEST_F(Journal, RunsAreAppendedAndRemovalsWriteTheFileAnew) {
  journal.start(0, false);
  journal.write();  // nothing yet: no file is made
  EXPECT_FALSE(fs::exists(file));
  add(0, 3);
  journal.write();
  EXPECT_EQ(read(), held());
  EXPECT_EQ(journal.replacements(), 1u);  // the first write makes the file
  add(3, 5);
  journal.write();
  journal.write();
  EXPECT_EQ(read(), held());
  EXPECT_EQ(journal.lines(), 5u);
  EXPECT_EQ(journal.replacements(), 1u) << "a run costs an appended line";

  const std::string second = held()[1].id;
  ASSERT_TRUE(store->lock()->remove(second));
  journal.write();
  EXPECT_EQ(read(), held());
  EXPECT_EQ(journal.replacements(), 2u);
  store->lock()->clear("c1");
  journal.write();
  EXPECT_EQ(read(), held());
  EXPECT_TRUE(read().empty());
}

TEST_F(Journal, TheFileIsWrittenAnewOncePastTheCapacityBySlackLines) {
  add(0, 10);
  test_support::write_file(file, "");
  journal.start(QueryHistory::kCapacity + HistoryJournal::kSlack - 5, false);
  add(10, 14);
  journal.write();
  EXPECT_EQ(journal.replacements(), 0u);
  add(14, 16);
  journal.write();
  EXPECT_EQ(journal.replacements(), 1u);
  EXPECT_EQ(read(), held());
  EXPECT_EQ(journal.lines(), 16u);
}

TEST(HistoryJournalText, ALineCutShortEndsTheFileOnly) {
  const std::string one = json::write(run(1)) + "\n";
  const std::string two = json::write(run(2));
  auto whole = HistoryJournal::parse(one + two + "\n\n");
  EXPECT_EQ(whole.entries.size(), 2u);
  EXPECT_FALSE(whole.torn);
  auto cut = HistoryJournal::parse(one + two.substr(0, two.size() / 2));
  EXPECT_EQ(cut.entries.size(), 1u);
  EXPECT_TRUE(cut.torn);
  EXPECT_THROW(HistoryJournal::parse(one + "{\"id\":\n" + two + "\n"), std::exception);
  EXPECT_THROW(HistoryJournal::parse("[" + two + "]\n"), std::exception);
}

// A torn line found at start is not followed by new ones: it is cut off the file, or, where
// that cannot be done, the first write replaces the file.
TEST_F(Journal, ATornLineIsCutOffOrTheFileWrittenAnew) {
  add(0, 2);
  const auto kept = held();
  const std::string torn = json::write(kept[0]) + "\n" + json::write(kept[1]) + "\n{\"id\":\"x";
  test_support::write_file(file, torn);
  const auto parsed = HistoryJournal::parse(torn);
  ASSERT_TRUE(parsed.torn);
  ASSERT_TRUE(journal.cut_at(parsed.whole_bytes));
  journal.start(2, false);
  add(2, 3);
  journal.write();
  EXPECT_EQ(journal.replacements(), 0u);
  EXPECT_EQ(read(), held());

  test_support::write_file(file, torn);
  journal.start(2, true);
  add(3, 4);
  journal.write();
  EXPECT_EQ(journal.replacements(), 1u);
  EXPECT_EQ(read(), held());
}

// An append the file system refuses half-way leaves the file as it was; the next write brings
// the same lines, once.
TEST_F(Journal, AFailedAppendIsTakenOutAndTriedAgain) {
  add(0, 3);
  journal.start(0, true);
  journal.write();
  const auto before = test_support::read_file(file);
  add(3, 40);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit limit{}, saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  limit = saved;
  limit.rlim_cur = before.size() + 100;  // room for a part of the new lines only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  try {
    journal.write();
    ADD_FAILURE() << "the append went through";
  } catch (const utils::PersistenceError& e) {
    EXPECT_EQ(e.reason(), "File too large");
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(test_support::read_file(file), before);
  journal.write();
  EXPECT_EQ(read(), held());
  EXPECT_EQ(journal.replacements(), 1u);
}

// As the program runs it: the rewrite past the capacity on a thread of its own while runs go on
// being appended; the file ends with every run once, in order, whatever the two interleave.
TEST(HistoryJournalBeside, RunsAppendedDuringARewriteAreInTheNewFile) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    test_support::TempHome home;
    const fs::path file = home.home() / "query_history.jsonl";
    auto store = std::make_shared<QueryHistoryStore>();
    // The threads started, joined at the end; a task may start another.
    std::mutex started;
    std::vector<std::thread> beside;
    auto journal = std::make_shared<HistoryJournal>(store, file, [&](std::function<void()> task) {
      std::lock_guard lock(started);
      beside.emplace_back(std::move(task));
    });
    auto join_all = [&] {
      for (;;) {
        std::thread t;
        {
          std::lock_guard lock(started);
          if (beside.empty()) return;
          t = std::move(beside.back());
          beside.pop_back();
        }
        t.join();
      }
    };
    std::string text;
    {
      auto h = store->lock();
      for (int i = 0; i < 50; ++i) {
        h->append(run(i));
        text += json::write(h->entries().back()) + "\n";
      }
    }
    test_support::write_file(file, text);
    // As if the file held as many lines as start the rewrite.
    journal->start(QueryHistory::kCapacity + HistoryJournal::kSlack, false);
    for (int i = 50; i < 250; ++i) {
      store->lock()->append(run(i));
      journal->write();
    }
    join_all();
    journal->write();
    journal->finish();
    join_all();
    const auto kept = HistoryJournal::parse(test_support::read_file(file)).entries;
    auto h = store->lock();
    EXPECT_EQ(kept, std::vector<QueryHistoryEntry>(h->entries().begin(), h->entries().end()));
    EXPECT_EQ(journal->replacements(), 1u);
    EXPECT_EQ(journal->lines(), 250u);
  }
}

}  // namespace
}  // namespace quorvanta::services
