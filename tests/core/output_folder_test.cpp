#include "capture/output_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "capture/failure.h"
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
  resetOutputFolder(web);
  EXPECT_TRUE(fs::is_empty(web));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
}

}  // namespace
}  // namespace downweb
