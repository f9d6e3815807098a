// The program's start before its window: closed standard descriptors, no
// display, and the desktop file name. Runs the built downweb where it must be
// a whole process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/toolkit_start.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

extern char** environ;

namespace downweb {
namespace {

namespace fs = std::filesystem;

// This process's environment without any display or platform choice, plus
// `extra` ("NAME=value").
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    if (variable.starts_with("DISPLAY=") || variable.starts_with("WAYLAND_DISPLAY=") ||
        variable.starts_with("QT_QPA_PLATFORM="))
      continue;
    result.emplace_back(variable);
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

// A started downweb, killed and reaped at the end unless it has ended.
class Program {
 public:
  // Standard output and error go to files in `dir`, the working folder;
  // `closed` descriptors are closed in the program instead.
  Program(const fs::path& dir, const std::vector<std::string>& environment,
          const std::vector<int>& closed = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> envp;
    for (const std::string& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(DOWNWEB_PATH), nullptr};
    spawned_ = posix_spawn(&pid_, DOWNWEB_PATH, &actions, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (!spawned_ || reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool spawned() const { return spawned_; }
  pid_t pid() const { return pid_; }
  // Whether it ended within `bound`; its wait status is then in status().
  bool ends(std::chrono::milliseconds bound) {
    return test::waitFor(
        [&] {
          reaped_ = reaped_ || ::waitpid(pid_, &status_, WNOHANG) == pid_;
          return reaped_;
        },
        bound);
  }
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  bool spawned_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

struct NoDisplayCase {
  const char* name;
  std::vector<std::string> environment;
  friend void PrintTo(const NoDisplayCase& c, std::ostream* out) { *out << c.name; }
};

class NoDisplay : public testing::TestWithParam<NoDisplayCase> {};

TEST_P(NoDisplay, OneLineAndStatusOne) {
  test::TempDir dir;
  Program program(dir.path(), environmentWith(GetParam().environment));
  ASSERT_TRUE(program.spawned());
  ASSERT_TRUE(program.ends(std::chrono::seconds(30)));
  ASSERT_TRUE(WIFEXITED(program.status())) << "ended by signal " << WTERMSIG(program.status());
  EXPECT_EQ(WEXITSTATUS(program.status()), 1);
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

TEST(StartUp, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  test::TempDir dir;
  // Off-screen: a window that runs until killed, whatever the probe finds.
  Program program(dir.path(), environmentWith({"QT_QPA_PLATFORM=offscreen"}),
                  {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO});
  ASSERT_TRUE(program.spawned());
  ASSERT_TRUE(test::waitFor([&] {
    for (int fd = 0; fd <= 2; ++fd)
      if (descriptorTarget(program.pid(), fd).empty()) return false;
    return true;
  })) << "descriptors 0 to 2 stay closed";
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(descriptorTarget(program.pid(), fd), "/dev/null") << "fd " << fd;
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
