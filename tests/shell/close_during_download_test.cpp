// Closing the window while a download hangs ends the program at once, with
// success, and leaves no half-written file behind.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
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

  const std::string address = server.url("/");
  const std::string marker = "/hang";
  const char* argv[] = {PRESS_LAUNCHER_PATH, address.c_str(), marker.c_str(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, PRESS_LAUNCHER_PATH, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // Whatever fails below, the launcher doesn't outlive the test.
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{child};

  const auto hangAsked = [&] {
    for (const test::Request& request : server.requests())
      if (request.target.ends_with("/hang")) return true;
    return false;
  };
  ASSERT_TRUE(waitFor(hangAsked, std::chrono::seconds(20)));
  const auto asked = Clock::now();
  int status = -1;
  reaper.reaped = waitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(5));
  ASSERT_TRUE(reaper.reaped);
  EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(1000));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator("web"))
    left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"first.css.css"});
}

}  // namespace
}  // namespace downweb
