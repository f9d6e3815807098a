#include "capture/output_folder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "capture/failure.h"
#include "capture/saved_file.h"
#include "tests/support/files.h"
#include "tests/support/saved_file_calls.h"
#include "tests/support/temp_dir.h"

namespace downweb {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(OutputFolder, CreatesOrEmptiesARealFolder) {
  test::TempDir dir;
  const fs::path web = dir.path() / "web";
  resetOutputFolder(web);
  EXPECT_TRUE(fs::is_directory(web));

  fs::create_directories(web / "sub");
  touch(web / "sub" / "a.html");
  touch(web / "b.css.css");
  resetOutputFolder(web);
  EXPECT_TRUE(fs::is_directory(web));
  EXPECT_TRUE(fs::is_empty(web));
}

TEST(OutputFolder, LeavesAFileOrALinkInTheWayAlone) {
  test::TempDir dir;
  const fs::path web = dir.path() / "web";
  touch(web);
  EXPECT_THROW(resetOutputFolder(web), Failure);
  EXPECT_TRUE(fs::is_regular_file(web));

  fs::remove(web);
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  touch(elsewhere / "keep.txt");
  fs::create_directory_symlink(elsewhere, web);
  EXPECT_THROW(resetOutputFolder(web), Failure);
  EXPECT_TRUE(fs::is_symlink(web));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
}

TEST(OutputFolder, LinksInsideAreRemovedNotFollowed) {
  test::TempDir dir;
  const fs::path web = dir.path() / "web";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(web);
  fs::create_directory(elsewhere);
  touch(elsewhere / "keep.txt");
  fs::create_directory_symlink(elsewhere, web / "link");
  fs::create_directories(web / "sub" / "deeper");
  fs::create_directory_symlink(elsewhere, web / "sub" / "deeper" / "link");
  fs::create_symlink(elsewhere / "keep.txt", web / "sub" / "file-link");
  resetOutputFolder(web);
  EXPECT_TRUE(fs::is_empty(web));
  EXPECT_EQ(test::savedFiles(elsewhere), (std::map<std::string, std::string>{{"keep.txt", "x"}}));
}

// Lowers the soft limit on open descriptors for one test.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// A chain of folders deeper than the process may hold descriptors, with
// files and links at its depths: emptied all the same, links not followed.
TEST(OutputFolder, FolderChainDeeperThanTheDescriptorLimitIsEmptied) {
  test::TempDir dir;
  const fs::path web = dir.path() / "web";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  touch(elsewhere / "keep.txt");
  fs::path level = web;
  for (int depth = 1; depth <= 200; ++depth) {
    level /= "d";
    fs::create_directories(level);
    if (depth % 50 == 0) {
      touch(level / "f");
      fs::create_directory_symlink(elsewhere, level / "link");
    }
  }
  {
    const DescriptorLimit limit(64);
    resetOutputFolder(web);
  }
  EXPECT_TRUE(fs::is_empty(web));
  EXPECT_EQ(test::savedFiles(elsewhere), (std::map<std::string, std::string>{{"keep.txt", "x"}}));
}

// The reset makes a new folder: a worker that still holds the old one can
// never reach the new capture.
TEST(OutputFolder, OldHandleNeverReachesTheNewFolder) {
  test::TempDir dir;
  const fs::path web = dir.path() / "web";
  const OutputFolder old = resetOutputFolder(web);
  resetOutputFolder(web);
  // With an unnamed file, and with a named temporary one.
  for (const bool unnamedFiles : {true, false}) {
    std::optional<test::ScopedSavedFileCalls> fileSystem;
    if (!unnamedFiles) fileSystem.emplace(test::withoutUnnamedFiles());
    try {
      SavedFile file(old);
      file.write("late body");
      file.commit("late.css.css");
    } catch (const Failure&) {
      // The old folder is gone: failing is the expected way.
    }
  }
  EXPECT_TRUE(fs::is_empty(web));
}

}  // namespace
}  // namespace downweb
