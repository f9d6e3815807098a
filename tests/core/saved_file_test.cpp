#include "capture/saved_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <string>

#include "capture/failure.h"
#include "capture/output_folder.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace downweb {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using Staging = SavedFile::Staging;

// Whether the file system under `folder` makes unnamed files at all.
bool makesUnnamedFiles(const OutputFolder& folder) {
  const UniqueFd probe(::openat(folder.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  return static_cast<bool>(probe);
}

class SavedFileTest : public ::testing::TestWithParam<Staging> {
 protected:
  Files files() const { return test::savedFiles(web_); }

  // While a body is written, what a forced exit would leave in the folder:
  // nothing for an unnamed file, one temporary file for the named one.
  // Files that stood there before are left out.
  void expectInFlightLeftovers(const SavedFile& file, const Files& before = {}) const {
    Files now = files();
    for (const auto& [name, body] : before) now.erase(name);
    if (file.unnamed()) {
      EXPECT_TRUE(now.empty());
      return;
    }
    ASSERT_EQ(now.size(), 1u);
    EXPECT_TRUE(now.begin()->first.starts_with(".downweb-part-")) << now.begin()->first;
  }

  test::TempDir dir_;
  const fs::path web_ = dir_.path() / "web";
  const OutputFolder folder_ = resetOutputFolder(web_);
};

TEST_P(SavedFileTest, OnlyACompleteBodyGetsItsNameAndTheLaterOneWins) {
  std::ofstream(web_ / "a.css.css") << "older body";
  const Files before = files();
  SavedFile file(folder_, GetParam());
  EXPECT_EQ(file.unnamed(), GetParam() != Staging::named && makesUnnamedFiles(folder_));
  file.write("new ");
  file.write(std::string(100000, 'x'));
  expectInFlightLeftovers(file, before);
  EXPECT_EQ(test::readFile(web_ / "a.css.css"), "older body");  // untouched until the commit

  file.commit("a.css.css");
  EXPECT_EQ(files(), (Files{{"a.css.css", "new " + std::string(100000, 'x')}}));
}

TEST_P(SavedFileTest, UncommittedBodyLeavesNothing) {
  {
    SavedFile file(folder_, GetParam());
    file.write("half a body");
    expectInFlightLeftovers(file);
  }
  EXPECT_TRUE(files().empty());
}

TEST_P(SavedFileTest, NameWithNulIsRefusedWhole) {
  std::ofstream(web_ / "a") << "kept";  // what a cut-short name would hit
  {
    SavedFile file(folder_, GetParam());
    file.write("body");
    EXPECT_THROW(file.commit(std::string("a\0b.css", 7)), Failure);
  }
  EXPECT_EQ(files(), (Files{{"a", "kept"}}));
}

TEST_P(SavedFileTest, NameTheSystemRefusesLeavesNothing) {
  {
    SavedFile file(folder_, GetParam());
    file.write("body");
    EXPECT_THROW(file.commit(std::string(300, 'n')), Failure);
  }
  EXPECT_TRUE(files().empty());
}

// A disk that takes nothing: stands in for write() returning 0.
int zeroWrites = 0;
ssize_t writeNothing(int, const void*, std::size_t) {
  // Gives up after a while, so a loop that never ends fails instead of hanging.
  if (++zeroWrites > 1000) {
    errno = EIO;
    return -1;
  }
  return 0;
}

TEST_P(SavedFileTest, WriteThatTakesNothingFails) {
  zeroWrites = 0;
  {
    SavedFile file(folder_, GetParam(), writeNothing);
    try {
      file.write("body");
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_STREQ(failure.what(), ("writing into " + web_.string() + ": nothing was written").c_str());
    }
  }
  EXPECT_EQ(zeroWrites, 1);
  EXPECT_TRUE(files().empty());
}

INSTANTIATE_TEST_SUITE_P(Staging, SavedFileTest,
                         ::testing::Values(Staging::unnamedWherePossible, Staging::named),
                         [](const ::testing::TestParamInfo<Staging>& info) {
                           return info.param == Staging::named ? "NamedTemporaryFile" : "UnnamedFile";
                         });

}  // namespace
}  // namespace downweb
