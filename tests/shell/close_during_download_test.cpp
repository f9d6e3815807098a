// Closing the window ends the program at once, with success, whatever the
// press is waiting for, and leaves no half-written file behind.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

extern char** environ;

namespace downweb {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::waitFor;

// The program's window in a process of its own, pressing `address` and
// closing as `closeWhen` says (see press_launcher.cpp). Killed if the test
// ends before it has.
class Launcher {
 public:
  Launcher(const std::string& address, const std::string& closeWhen) {
    const char* argv[] = {PRESS_LAUNCHER_PATH, address.c_str(), closeWhen.c_str(), nullptr};
    started_ =
        posix_spawn(&pid_, PRESS_LAUNCHER_PATH, nullptr, nullptr, const_cast<char**>(argv), environ) == 0;
  }
  ~Launcher() {
    if (started_ && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return started_; }
  // The wait status once the process has ended within `bound`.
  std::optional<int> waitForExit(std::chrono::milliseconds bound) {
    int status = -1;
    reaped_ = waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, bound);
    return reaped_ ? std::optional(status) : std::nullopt;
  }

 private:
  pid_t pid_ = 0;
  bool started_ = false;
  bool reaped_ = false;
};

bool asked(const test::LoopbackServer& server, std::string_view target) {
  for (const test::Request& request : server.requests())
    if (request.target.ends_with(target)) return true;
  return false;
}

std::vector<std::string> filesInWeb() {
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::directory_iterator("web"))
    found.push_back(entry.path().filename());
  return found;
}

void expectSuccess(std::optional<int> status) {
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(CloseDuringDownload, EndsAtOnceWithSuccess) {
  test::LoopbackServer server([](const test::Request& request) {
    test::Response response;
    if (request.target == "/") {
      response.body = "<a href=\"/first.css\"><a href=\"/hang\"><a href=\"/never.css\">";
    } else if (request.target.ends_with("/hang")) {
      response.mode = test::Response::Mode::NeverAnswer;
    } else {
      response.body = "saved";
    }
    return response;
  });
  test::TempDir dir;
  test::ScopedWorkingDir cwd(dir.path());

  Launcher launcher(server.url("/"), "/hang");
  ASSERT_TRUE(launcher.started());
  ASSERT_TRUE(waitFor([&] { return asked(server, "/hang"); }, std::chrono::seconds(20)));
  const auto hangAsked = Clock::now();
  expectSuccess(launcher.waitForExit(std::chrono::seconds(5)));
  EXPECT_LT(Clock::now() - hangAsked, std::chrono::milliseconds(1000));
  EXPECT_EQ(filesInWeb(), std::vector<std::string>{"first.css.css"});
}

// The page itself never answers (or trickles): the window waits for it, but a
// close still ends the program, long before any time-out of the fetch.
TEST(CloseDuringDownload, EndsWhileThePageIsFetched) {
  test::LoopbackServer server([](const test::Request&) {
    test::Response response;
    response.mode = test::Response::Mode::NeverAnswer;
    return response;
  });
  test::TempDir dir;
  test::ScopedWorkingDir cwd(dir.path());

  Launcher launcher(server.url("/"), "after-ms:500");
  ASSERT_TRUE(launcher.started());
  ASSERT_TRUE(waitFor([&] { return asked(server, "/"); }, std::chrono::seconds(20)));
  const auto pageAsked = Clock::now();
  expectSuccess(launcher.waitForExit(std::chrono::seconds(10)));
  // The close comes half a second after the press; the request a little after it.
  EXPECT_LT(Clock::now() - pageAsked, std::chrono::milliseconds(1500));
  EXPECT_TRUE(filesInWeb().empty());
}

}  // namespace
}  // namespace downweb
