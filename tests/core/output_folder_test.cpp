#include "capture/output_folder.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "capture/failure.h"
#include "capture/saved_file.h"
#include "tests/support/files.h"
#include "tests/support/mount_namespace.h"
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

// A stopped worker's folder is sealed: whatever it was about to name, with
// an unnamed file or a named temporary one, gets no name in it.
TEST(OutputFolder, ASealedFolderTakesNoFurtherName) {
  test::TempDir dir;
  const fs::path web = dir.path() / "web";
  const OutputFolder folder = resetOutputFolder(web);
  SavedFile unnamed(folder);
  unnamed.write("late body");
  EXPECT_TRUE(folder.seal(std::chrono::steady_clock::now()));
  EXPECT_THROW(unnamed.commit("late.css.css"), Cancelled);
  {
    const test::ScopedSavedFileCalls fileSystem(test::withoutUnnamedFiles());
    EXPECT_THROW(SavedFile named(folder), Cancelled);
  }
  EXPECT_TRUE(fs::is_empty(web));
}

// A chain deeper than the walk holds open, listed before names that take
// every name a moved-up folder could get in a fixed sequence, as a reset cut
// short leaves them: the reset succeeds all the same.
TEST(OutputFolder, NamesLeftByAnEarlierRunNeverBlockAMoveUp) {
  test::TempDir dir;
  const fs::path web = dir.path() / "web";
  fs::create_directory(web);
  for (int n = 0; n < 64; ++n) {
    fs::create_directory(web / (".downweb-deep-" + std::to_string(n)));
    touch(web / (".downweb-deep-" + std::to_string(n)) / "left");
  }
  // The walk takes names in the order the folder lists them: the chain
  // must come first, so try names until one does.
  const auto listedFirst = [&](const std::string& name) {
    DIR* listing = ::opendir(web.c_str());
    std::string first;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view seen = entry->d_name;
      if (seen == name || seen.starts_with(".downweb-deep-")) {
        first = seen;
        break;
      }
    }
    ::closedir(listing);
    return first == name;
  };
  std::string chain;
  for (int attempt = 0; attempt < 1000 && chain.empty(); ++attempt) {
    const std::string name = "c" + std::to_string(attempt);
    fs::create_directory(web / name);
    if (listedFirst(name)) {
      chain = name;
    } else {
      fs::remove(web / name);
    }
  }
  ASSERT_FALSE(chain.empty()) << "no name listed before the others";
  fs::path level = web / chain;
  for (int depth = 2; depth <= 40; ++depth) level /= "d";
  fs::create_directories(level);
  touch(level / "f");

  for (int press = 0; press < 2; ++press) {
    EXPECT_NO_THROW(resetOutputFolder(web)) << "press " << press;
    EXPECT_TRUE(fs::is_empty(web));
  }
}

// The regular files under `root` by name (not path: a moved-up folder's
// name is the walk's choice), with their bytes, one per line.
std::string filesUnder(const fs::path& root) {
  std::vector<std::string> lines;
  for (const auto& [path, bytes] : test::folderContents(root))
    if (bytes != "<folder>" && !bytes.starts_with("<link"))
      lines.push_back(fs::path(path).filename().string() + "=" + bytes);
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// What is mounted inside "web" before a press; `mount` runs in the test's
// working folder, with rights to mount, and returns "" or why it failed.
struct MountInside {
  const char* name;
  std::function<std::string()> mount;
  std::string filesAfter;  // in "web" after the reset and one saved file
};

void PrintTo(const MountInside& mounted, std::ostream* out) { *out << mounted.name; }

// A chain of `depth` folders "d" in web, with a file at some depths, ending
// in the folder "mnt"; returns its path.
std::string deepChain(int depth) {
  fs::path level = "web";
  for (int d = 1; d <= depth; ++d) {
    level /= "d";
    fs::create_directories(level);
    if (d % 10 == 0) touch(level / ("own" + std::to_string(d)));
  }
  fs::create_directory(level / "mnt");
  return (level / "mnt").string();
}

std::vector<MountInside> mountsInside() {
  return {
      // A bind mount of a folder of the same file system: the same device
      // number, another mount.
      {"BoundFolder",
       [] {
         fs::create_directories("web/sub/mnt");
         touch("web/a.css.css");
         touch("web/sub/b.html");
         return test::bindMount("outside", "web/sub/mnt");
       },
       "k2=keep\nkeep.txt=keep\nsaved.css.css=new\n"},
      // Another file system, deep inside.
      {"TmpfsDeepInside",
       [] {
         fs::create_directories("web/d1/d2/t");
         touch("web/d1/own");
         if (std::string failed = test::mountTmpfs("web/d1/d2/t"); !failed.empty()) return failed;
         std::ofstream("web/d1/d2/t/x") << "in tmpfs";
         return std::string();
       },
       "saved.css.css=new\nx=in tmpfs\n"},
      // A file bound over a file.
      {"BoundFile",
       [] {
         fs::create_directory("web");
         touch("web/f.txt");
         touch("web/a.css.css");
         return test::bindMount("outside/keep.txt", "web/f.txt");
       },
       "f.txt=keep\nsaved.css.css=new\n"},
      // Deeper than the walk holds open.
      {"BeyondTheHeldDepth", [] { return test::bindMount("outside", deepChain(45)); },
       "k2=keep\nkeep.txt=keep\nsaved.css.css=new\n"},
      // "web" itself is the mount: what is in it is on its own file system.
      {"WebItself",
       [] {
         fs::create_directory("web");
         fs::create_directories("other/sub");
         touch("other/sub/old");
         return test::bindMount("other", "web");
       },
       "saved.css.css=new\n"},
  };
}

class MountedInsideWeb : public ::testing::TestWithParam<MountInside> {};

// The reset stays on web's own file system: a mount point inside is left as
// it is, with what it holds, and the press goes on with the folder.
TEST_P(MountedInsideWeb, IsLeftAsItIsAndThePressGoesOn) {
  test::TempDir dir;
  test::ScopedWorkingDir cwd(dir.path());
  fs::create_directories("outside/inner");
  std::ofstream("outside/keep.txt") << "keep";
  std::ofstream("outside/inner/k2") << "keep";
  const std::map<std::string, std::string> outside = test::folderContents("outside");
  const MountInside& mounted = GetParam();
  std::string whyNot;
  const std::optional<std::string> after = test::runInMountNamespace(
      [&] {
        if (std::string failed = mounted.mount(); !failed.empty()) return "mounting: " + failed;
        try {
          const OutputFolder folder = resetOutputFolder(outputFolderPath);
          SavedFile file(folder);
          file.write("new");
          file.commit("saved.css.css");
        } catch (const Failure& failure) {
          return std::string("the press failed: ") + failure.what();
        }
        return filesUnder(outputFolderPath);
      },
      whyNot);
  if (!after) GTEST_SKIP() << "mounts need a user and mount namespace here: " << whyNot;
  EXPECT_EQ(*after, mounted.filesAfter);
  EXPECT_EQ(test::folderContents("outside"), outside);
}

INSTANTIATE_TEST_SUITE_P(Mounts, MountedInsideWeb, ::testing::ValuesIn(mountsInside()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace downweb
