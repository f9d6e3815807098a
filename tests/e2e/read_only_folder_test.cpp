// A working folder the program may not write in, met by the whole program
// through the test launcher, which presses the address and closes at once.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture/unique_fd.h"
#include "tests/support/files.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

extern char** environ;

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

// In the forked child of a threaded process: writes "<step> failed: errno N"
// to standard error with async-signal-safe calls only, then exits.
[[noreturn]] void failInChild(const char* step, int exitStatus) {
  const int error = errno;
  char digits[16];
  int length = 0;
  for (int value = error; length == 0 || value != 0; value /= 10) digits[length++] = char('0' + value % 10);
  const auto put = [](const char* text, std::size_t size) {
    [[maybe_unused]] auto ignored = ::write(2, text, size);
  };
  put(step, std::strlen(step));
  put(" failed: errno ", 15);
  while (length > 0) put(&digits[--length], 1);
  put("\n", 1);
  ::_exit(exitStatus);
}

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
  std::vector<std::string> args = {PRESS_LAUNCHER_PATH, "http://127.0.0.1:9/page"};
  std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "no_proxy=*", "NO_PROXY=*",
                                  "HOME=" + dir.path().string(), "XDG_RUNTIME_DIR=" + runtime.string()};
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::strncmp(*entry, "PATH=", 5) == 0 || std::strncmp(*entry, "LANG=", 5) == 0) env.push_back(*entry);
  std::vector<char*> argv, envp;
  for (std::string& arg : args) argv.push_back(arg.data());
  for (std::string& item : env) envp.push_back(item.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const bool drop = ::geteuid() == 0;
  const pid_t parent = ::getpid();
  // Opened here, and the working folder entered, while the test's own user
  // can still reach them: the build tree or the scratch folder may sit in a
  // folder that "nobody" may not search (a home folder of mode 0700).
  const UniqueFd launcher(::open(PRESS_LAUNCHER_PATH, O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(launcher) << "opening " << PRESS_LAUNCHER_PATH << ": " << std::strerror(errno);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::getppid() != parent || out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
    if (::chdir(work.c_str()) != 0) failInChild("chdir to the working folder", 126);
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
      failInChild("dropping to nobody", 126);
    ::fexecve(launcher.get(), argv.data(), envp.data());
    failInChild("fexecve of the launcher", 127);
  }
  // Once the press has said why it failed, the window is closed as a window
  // manager closes it.
  const bool failed =
      test::waitFor([&] { return test::readFile(output).find("\ndownweb: ") != std::string::npos; }, 20s);
  if (failed) ::kill(child, SIGUSR1);
  int status = 0;
  const bool ended = test::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20s);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the launcher did not end:\n" << test::readFile(output);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << describeStatus(status) << (drop ? " (run as nobody)" : "") << ", its output:\n"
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
