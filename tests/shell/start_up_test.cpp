// The program's start before its window: closed standard descriptors, no
// display, and the desktop file name. Runs the built downweb where it must be
// a whole process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/toolkit_start.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace downweb {
namespace {

namespace fs = std::filesystem;

// The environment of a start without a display: this process's, with any
// display, session or platform choice dropped, a private runtime folder of
// its own (else a platform library may complain of the missing one before
// the program can), and `extra` ("NAME=value").
std::vector<std::string> startEnvironment(const fs::path& runtime, const std::vector<std::string>& extra) {
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  std::vector<std::string> variables = extra;
  variables.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  return test::environmentWith(variables,
                               {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"});
}

// The built downweb in `dir`, its standard output and error in files there.
test::ChildOptions startIn(const fs::path& dir, const std::vector<std::string>& extra) {
  test::ChildOptions options;
  options.arguments = {DOWNWEB_PATH};
  options.environment = startEnvironment(dir / "runtime", extra);
  options.workingFolder = dir;
  options.standardOutputFile = dir / "stdout";
  options.standardErrorFile = dir / "stderr";
  return options;
}

struct NoDisplayCase {
  const char* name;
  std::vector<std::string> environment;
  friend void PrintTo(const NoDisplayCase& c, std::ostream* out) { *out << c.name; }
};

class NoDisplay : public testing::TestWithParam<NoDisplayCase> {};

TEST_P(NoDisplay, OneLineAndStatusOne) {
  test::TempDir dir;
  test::ChildProcess program(startIn(dir.path(), GetParam().environment));
  const std::optional<int> status = program.waitForExit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::string err = test::readFile(dir.path() / "stderr");
  EXPECT_TRUE(err.starts_with("downweb: cannot open the window: ")) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line
  EXPECT_EQ(test::readFile(dir.path() / "stdout"), "");
  EXPECT_FALSE(fs::exists(dir.path() / "web"));
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, NoDisplay,
    testing::Values(NoDisplayCase{"NothingSet", {}},
                    // A display number nobody serves, given by the platform's own variable.
                    NoDisplayCase{"AbsentXServer", {"QT_QPA_PLATFORM=xcb", "DISPLAY=:59999"}},
                    NoDisplayCase{"UnknownPlatform", {"QT_QPA_PLATFORM=downweb-none"}},
                    NoDisplayCase{"NoWaylandCompositor",
                                  {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=downweb-none"}}),
    [](const testing::TestParamInfo<NoDisplayCase>& info) { return std::string(info.param.name); });

// Where descriptor `fd` of process `pid` leads, or "" while it is closed.
std::string descriptorTarget(pid_t pid, int fd) {
  std::error_code error;
  const fs::path target =
      fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  return error ? std::string() : target.string();
}

// How descriptor `fd` of process `pid` was opened: O_RDONLY, O_WRONLY or O_RDWR.
int descriptorAccessMode(pid_t pid, int fd) {
  const std::string info = test::readFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  const std::size_t flags = info.find("flags:");
  if (flags == std::string::npos) return -1;
  return static_cast<int>(std::stoul(info.substr(flags + 6), nullptr, 8) & O_ACCMODE);
}

TEST(StartUp, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  test::TempDir dir;
  // Off-screen: a window that runs until killed, whatever the probe finds.
  test::ChildOptions options = startIn(dir.path(), {"QT_QPA_PLATFORM=offscreen"});
  options.closedDescriptors = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  test::ChildProcess program(options);
  ASSERT_TRUE(program.started());
  const fs::path downweb = fs::canonical(DOWNWEB_PATH);
  ASSERT_TRUE(test::waitFor([&] {
    // Until the exec, the child still holds the test's own descriptors.
    std::error_code error;
    if (fs::read_symlink("/proc/" + std::to_string(program.pid()) + "/exe", error) != downweb) return false;
    for (int fd = 0; fd <= 2; ++fd)
      if (descriptorTarget(program.pid(), fd).empty()) return false;
    return true;
  })) << "descriptors 0 to 2 stay closed";
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(descriptorTarget(program.pid(), fd), "/dev/null") << "fd " << fd;
  // Output that goes nowhere still goes: a write to standard output or error
  // must not fail as one to a read-only descriptor would.
  EXPECT_EQ(descriptorAccessMode(program.pid(), STDIN_FILENO), O_RDONLY);
  EXPECT_EQ(descriptorAccessMode(program.pid(), STDOUT_FILENO), O_WRONLY);
  EXPECT_EQ(descriptorAccessMode(program.pid(), STDERR_FILENO), O_WRONLY);
}

// Whether `signal` is ignored in process `pid`.
bool ignoresSignal(pid_t pid, int signal) {
  const std::string status = test::readFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t ignored = status.find("SigIgn:");
  if (ignored == std::string::npos) return false;
  return ((std::stoull(status.substr(ignored + 7), nullptr, 16) >> (signal - 1)) & 1) != 0;
}

// A reader of standard output that goes away (a closed pipe) must cost the
// list, not the program: SIGPIPE is ignored, so the write fails instead.
TEST(StartUp, AGoneReaderOfStandardOutputEndsNothing) {
  test::TempDir dir;
  const auto inherited = std::signal(SIGPIPE, SIG_DFL);  // what a shell hands a program
  test::ChildProcess program(startIn(dir.path(), {"QT_QPA_PLATFORM=offscreen"}));
  std::signal(SIGPIPE, inherited);
  ASSERT_TRUE(program.started());
  const fs::path downweb = fs::canonical(DOWNWEB_PATH);
  // Its window shows once the start is over.
  ASSERT_TRUE(test::waitFor([&] {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(program.pid()) + "/exe", error) == downweb &&
           ignoresSignal(program.pid(), SIGPIPE);
  })) << "SIGPIPE is not ignored";
}

TEST(StartUp, TheApplicationNamesItsDesktopEntry) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "downweb";
  char* argv[] = {name, nullptr};
  const std::unique_ptr<QApplication> app = startToolkit(argc, argv);
  const fs::path entry(DESKTOP_ENTRY_TEMPLATE);  // <id>.desktop.in
  EXPECT_EQ(QGuiApplication::desktopFileName().toStdString(), entry.stem().stem().string());
  EXPECT_TRUE(QGuiApplication::windowIcon().isNull());  // the entry's icon is the one shown
}

}  // namespace
}  // namespace downweb
