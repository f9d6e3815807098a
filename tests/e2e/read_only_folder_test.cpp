// A working folder the program may not write in, met by the whole program
// through the test launcher, which presses the address and closes at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "capture/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace downweb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Permission bits don't stop root, so as root the program runs as "nobody".
struct ReadOnlyCase {
  const char* name;
  bool webExists;
  std::string diagnosticPrefix;
};

void PrintTo(const ReadOnlyCase& readOnly, std::ostream* out) { *out << readOnly.name; }

class ReadOnlyWorkingFolder : public ::testing::TestWithParam<ReadOnlyCase> {};

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "the launcher exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "the launcher was killed by signal " + std::to_string(WTERMSIG(status));
  return "the launcher ended with wait status " + std::to_string(status);
}

TEST_P(ReadOnlyWorkingFolder, PressEndsWithADiagnosticAndTouchesNothingOutsideWeb) {
  const ReadOnlyCase& readOnly = GetParam();
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "no user nobody to run the program as";
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  test::TempDir dir;
  const fs::path work = dir.path() / "work";
  fs::create_directory(work);
  std::ofstream(work / "keep.txt") << "beside web\n";
  if (readOnly.webExists) {
    fs::create_directory(work / "web");
    std::ofstream(work / "web" / "old.txt") << "from an earlier press\n";
    // The program's own "web", in a folder that is not its own.
    ASSERT_EQ(::chown((work / "web").c_str(), uid, gid), 0);
    ASSERT_EQ(::chown((work / "web" / "old.txt").c_str(), uid, gid), 0);
  }
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(work, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  auto outside = test::folderContents(work);
  std::erase_if(outside, [](const auto& item) { return item.first.starts_with("web/"); });

  const fs::path output = dir.path() / "launcher.out";
  // Qt wants a private runtime folder; without one it makes it in /tmp.
  const fs::path runtime = dir.path() / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ASSERT_EQ(::chown(runtime.c_str(), uid, gid), 0);
  // The same goes for the capture program beside it, which the launcher
  // starts by path: a copy where "nobody" can run it.
  const fs::path capture = dir.path() / "downweb-capture";
  fs::copy_file(DOWNWEB_TEST_CAPTURE_PATH, capture);
  fs::permissions(capture, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  test::ChildOptions options;
  options.arguments = {PRESS_LAUNCHER_PATH, "http://127.0.0.1:9/page", "--capture=" + capture.string()};
  options.environment = {"QT_QPA_PLATFORM=offscreen", "no_proxy=*", "NO_PROXY=*",
                         "HOME=" + dir.path().string(), "XDG_RUNTIME_DIR=" + runtime.string()};
  for (const char* name : {"PATH", "LANG"})
    if (const char* value = std::getenv(name))
      options.environment->push_back(std::string(name) + "=" + value);
  options.workingFolder = work;
  options.standardOutputFile = output;
  options.standardErrorToOutput = true;
  options.diesWithTheTest = true;
  const bool drop = ::geteuid() == 0;
  if (drop) options.runAs = {uid, gid};
  // The program is opened here, and the child enters the working folder and
  // opens its output before it drops to "nobody", while the test's own user
  // can still reach them: the build tree or the scratch folder may sit in a
  // folder that "nobody" may not search (a home folder of mode 0700).
  const UniqueFd launcher(::open(PRESS_LAUNCHER_PATH, O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(launcher) << "opening " << PRESS_LAUNCHER_PATH << ": " << std::strerror(errno);
  options.executableFd = launcher.get();
  test::ChildProcess child(options);

  // Once the press has said why it failed, the window is closed as a window
  // manager closes it.
  const bool failed =
      test::waitFor([&] { return test::readFile(output).find("\ndownweb: ") != std::string::npos; }, 20s);
  if (failed) child.signal(SIGUSR1);
  const std::optional<int> status = child.waitForExit(20s);
  ASSERT_TRUE(status) << "the launcher did not end:\n" << test::readFile(output);
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << describeStatus(*status) << (drop ? " (run as nobody)" : "") << ", its output:\n"
      << test::readFile(output);

  std::vector<std::string> lines;
  std::istringstream text(test::readFile(output));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  const std::vector<std::string> diagnostics = test::diagnosticLines(lines);
  ASSERT_EQ(diagnostics.size(), 1u) << test::readFile(output);
  EXPECT_TRUE(diagnostics[0].starts_with("downweb: " + readOnly.diagnosticPrefix)) << diagnostics[0];

  auto after = test::folderContents(work);
  std::erase_if(after, [](const auto& item) { return item.first.starts_with("web/"); });
  EXPECT_EQ(after, outside);
  EXPECT_EQ(fs::is_directory(work / "web"), readOnly.webExists);
}

INSTANTIATE_TEST_SUITE_P(Folders, ReadOnlyWorkingFolder,
                         ::testing::Values(ReadOnlyCase{"WithoutWeb", false, "creating the folder web: "},
                                           ReadOnlyCase{"WithWebInIt", true, "emptying the folder web: "}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace downweb
