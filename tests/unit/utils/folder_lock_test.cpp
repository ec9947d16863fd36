/*
 * Tests the lock that lets one process at a time use a configuration folder. A first holder is
 * taken, a second attempt must fail with the holder's process id, and the lock must be free again
 * once the holder is gone. A further test puts a foreign object where the lock file belongs.
 */
#include "utils/folder_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "unit/utils/temp_home.hpp"

namespace quorvanta::utils {
namespace {

namespace fs = std::filesystem;

// Each acquire opens the file anew, so a second one conflicts even in the same process.
TEST(FolderLock, OneHolderAtATimeNamedByItsPid) {
  test_support::TempHome home;
  const fs::path folder = home.home() / ".config/quorvanta";
  {
    // The folder does not exist yet: acquire makes it with its parents, for the owner alone, and
    // writes the process id and a line feed to the lock file.
    FolderLock held = FolderLock::acquire(folder);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(test_support::read_file(folder / kLockFile), std::to_string(::getpid()) + "\n");
    try {
      FolderLock::acquire(folder);
      ADD_FAILURE() << "a second holder";
    } catch (const FolderBusy& e) {
      EXPECT_EQ(e.pid(), ::getpid());
      EXPECT_EQ(std::string(e.what()), "another Quorvanta (pid " + std::to_string(::getpid()) +
                                           ") is using " + folder.string());
    }
  }
  // Given up with its holder; the file stays.
  EXPECT_NO_THROW(FolderLock::acquire(folder));
  EXPECT_TRUE(fs::exists(folder / kLockFile));
}

TEST(FolderLock, SomethingElseInThePlaceOfTheLockFileIsMovedAside) {
  test_support::TempHome home;
  const fs::path folder = home.home() / "cfg";
  fs::create_directories(folder);
  // A FIFO is a telling case, because a plain blocking open for one direction would wait for
  // another process and hang the test.
  ASSERT_EQ(::mkfifo((folder / kLockFile).c_str(), 0600), 0);
  FolderLock held = FolderLock::acquire(folder);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / kLockFile)));
  // The FIFO must be renamed, not deleted, so exactly one entry with the suffix has to be a FIFO
  // still.
  int aside = 0;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(std::string(kLockFile) + ".corrupt-") &&
        fs::is_fifo(fs::symlink_status(e.path())))
      ++aside;
  EXPECT_EQ(aside, 1);
}

}  // namespace
}  // namespace quorvanta::utils
