#include "capture/saved_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <string>

#include "capture/failure.h"
#include "capture/output_folder.h"
#include "capture/saved_file_calls.h"
#include "capture/write_all.h"
#include "tests/support/files.h"
#include "tests/support/saved_file_calls.h"
#include "tests/support/temp_dir.h"

namespace downweb {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// The file systems a body may be saved on.
enum class FileSystem {
  // Unnamed files, named through /proc/self/fd. AT_EMPTY_PATH is refused, as
  // it is to a process without CAP_DAC_READ_SEARCH.
  linksThroughProc,
  // Unnamed files, and no /proc: named with AT_EMPTY_PATH.
  linksByEmptyPath,
  // O_TMPFILE refused: a named temporary file.
  withoutUnnamedFiles,
};

int procLinks = 0;
int emptyPathLinks = 0;

int linkOnlyThroughProc(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
  if ((flags & AT_EMPTY_PATH) != 0) {
    errno = ENOENT;
    return -1;
  }
  ++procLinks;
  return ::linkat(fromFolder, from, toFolder, to, flags);
}

int linkOnlyByEmptyPath(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
  if ((flags & AT_EMPTY_PATH) == 0) {
    errno = ENOENT;  // as with /proc not mounted
    return -1;
  }
  ++emptyPathLinks;
  // Done through /proc all the same: AT_EMPTY_PATH itself needs a privilege
  // the tests may not have. What matters is that the file is asked for alone.
  EXPECT_STREQ(from, "");
  const std::string self = "/proc/self/fd/" + std::to_string(fromFolder);
  return ::linkat(AT_FDCWD, self.c_str(), toFolder, to, AT_SYMLINK_FOLLOW);
}

SavedFileCalls callsFor(FileSystem fileSystem) {
  SavedFileCalls calls = savedFileCalls();
  switch (fileSystem) {
    case FileSystem::linksThroughProc:
      calls.linkAt = linkOnlyThroughProc;
      break;
    case FileSystem::linksByEmptyPath:
      calls.linkAt = linkOnlyByEmptyPath;
      break;
    case FileSystem::withoutUnnamedFiles:
      calls = test::withoutUnnamedFiles();
      break;
  }
  return calls;
}

// Whether the file system under `folder` makes unnamed files at all.
bool makesUnnamedFiles(const OutputFolder& folder) {
  const UniqueFd probe(::openat(folder.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  return static_cast<bool>(probe);
}

class SavedFileTest : public ::testing::TestWithParam<FileSystem> {
 protected:
  SavedFileTest() {
    procLinks = 0;
    emptyPathLinks = 0;
  }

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
  const test::ScopedSavedFileCalls fileSystem_{callsFor(GetParam())};
};

TEST_P(SavedFileTest, OnlyACompleteBodyGetsItsNameAndTheLaterOneWins) {
  std::ofstream(web_ / "a.css.css") << "older body";
  const Files before = files();
  SavedFile file(folder_);
  const bool unnamed = GetParam() != FileSystem::withoutUnnamedFiles && makesUnnamedFiles(folder_);
  EXPECT_EQ(file.unnamed(), unnamed);
  file.write("new ");
  file.write(std::string(100000, 'x'));
  expectInFlightLeftovers(file, before);
  EXPECT_EQ(test::readFile(web_ / "a.css.css"), "older body");  // untouched until the commit

  file.commit("a.css.css");
  EXPECT_EQ(files(), (Files{{"a.css.css", "new " + std::string(100000, 'x')}}));
  // The unnamed file got its name the way this system allows.
  EXPECT_EQ(procLinks > 0, unnamed && GetParam() == FileSystem::linksThroughProc);
  EXPECT_EQ(emptyPathLinks > 0, unnamed && GetParam() == FileSystem::linksByEmptyPath);
}

TEST_P(SavedFileTest, UncommittedBodyLeavesNothing) {
  {
    SavedFile file(folder_);
    file.write("half a body");
    expectInFlightLeftovers(file);
  }
  EXPECT_TRUE(files().empty());
}

TEST_P(SavedFileTest, NameWithNulIsRefusedWhole) {
  std::ofstream(web_ / "a") << "kept";  // what a cut-short name would hit
  {
    SavedFile file(folder_);
    file.write("body");
    EXPECT_THROW(file.commit(std::string("a\0b.css", 7)), Failure);
  }
  EXPECT_EQ(files(), (Files{{"a", "kept"}}));
}

TEST_P(SavedFileTest, NameTheSystemRefusesLeavesNothing) {
  {
    SavedFile file(folder_);
    file.write("body");
    EXPECT_THROW(file.commit(std::string(300, 'n')), Failure);
  }
  EXPECT_TRUE(files().empty());
}

// A disk that takes nothing: writeAll gives up at once.
int zeroWrites = 0;
int writeNothing(int, std::string_view) {
  ++zeroWrites;
  return writeTookNothing;
}

TEST_P(SavedFileTest, WriteThatTakesNothingFails) {
  zeroWrites = 0;
  {
    SavedFileCalls calls = savedFileCalls();
    calls.writeAll = writeNothing;
    const test::ScopedSavedFileCalls disk(calls);
    SavedFile file(folder_);
    try {
      file.write("body");
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_STREQ(failure.what(), ("writing into " + web_.string() + ": the output takes nothing").c_str());
    }
  }
  EXPECT_EQ(zeroWrites, 1);
  EXPECT_TRUE(files().empty());
}

// File systems say in more than one way that they make no unnamed files;
// each way leads to a named temporary file, any other refusal to a failure.
int unnamedFileRefusal = 0;
int refuseUnnamedFiles(int folder, const char* name, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = unnamedFileRefusal;
    return -1;
  }
  return ::openat(folder, name, flags, mode);
}

TEST(SavedFileWithoutUnnamedFiles, EveryRefusalOfUnnamedFilesFallsBackToANamedOne) {
  struct Case {
    int refusal;
    bool saved;
  };
  for (const Case c : {Case{EOPNOTSUPP, true}, Case{EISDIR, true}, Case{EINVAL, true}, Case{EACCES, false}}) {
    const test::TempDir dir;
    const fs::path web = dir.path() / "web";
    const OutputFolder folder = resetOutputFolder(web);
    unnamedFileRefusal = c.refusal;
    SavedFileCalls calls = savedFileCalls();
    calls.openAt = refuseUnnamedFiles;
    const test::ScopedSavedFileCalls fileSystem(calls);
    if (!c.saved) {
      EXPECT_THROW(SavedFile file(folder), Failure) << c.refusal;
      continue;
    }
    SavedFile file(folder);
    EXPECT_FALSE(file.unnamed()) << c.refusal;
    file.write("body");
    file.commit("a.html");
    EXPECT_EQ(test::savedFiles(web), (Files{{"a.html", "body"}})) << c.refusal;
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SavedFileTest,
                         ::testing::Values(FileSystem::linksThroughProc, FileSystem::linksByEmptyPath,
                                           FileSystem::withoutUnnamedFiles),
                         [](const ::testing::TestParamInfo<FileSystem>& info) {
                           switch (info.param) {
                             case FileSystem::linksThroughProc:
                               return "UnnamedFileLinkedThroughProc";
                             case FileSystem::linksByEmptyPath:
                               return "UnnamedFileLinkedByEmptyPath";
                             case FileSystem::withoutUnnamedFiles:
                               break;
                           }
                           return "NamedTemporaryFile";
                         });

}  // namespace
}  // namespace downweb
