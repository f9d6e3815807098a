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

// A moment to close the window at: what the press is waiting for then.
struct Moment {
  const char* name;
  test::LoopbackServer::Handler answer;
  std::string closeWhen;                // as press_launcher takes it
  std::string asked;                    // the request after which the close comes
  std::chrono::milliseconds exitBound;  // from that request to the program's end
  std::vector<std::string> filesInWeb;
};

void PrintTo(const Moment& moment, std::ostream* out) { *out << moment.name; }

std::vector<Moment> moments() {
  using namespace std::chrono_literals;
  return {
      // A link never answers: the worker is cut off, the file before it stays.
      {"WhileALinkIsDownloaded",
       [](const test::Request& request) {
         if (request.target.ends_with("/hang")) return test::silence();
         test::Response response;
         response.body = request.target == "/"
                             ? "<a href=\"/first.css\"><a href=\"/hang\"><a href=\"/never.css\">"
                             : "saved";
         return response;
       },
       "/hang",
       "/hang",
       1000ms,
       {"first.css.css"}},
      // The page itself never answers: the window waits for it, but a close
      // still ends the program, long before any time-out of the fetch. The
      // close comes half a second after the press, the request a little
      // after the press.
      {"WhileThePageIsFetched",
       [](const test::Request&) { return test::silence(); },
       "after-ms:500",
       "/",
       1500ms,
       {}},
  };
}

class CloseDuringDownload : public ::testing::TestWithParam<Moment> {};

TEST_P(CloseDuringDownload, EndsAtOnceWithSuccess) {
  const Moment& moment = GetParam();
  test::LoopbackServer server(moment.answer);
  test::TempDir dir;
  test::ScopedWorkingDir cwd(dir.path());

  Launcher launcher(server.url("/"), moment.closeWhen);
  ASSERT_TRUE(launcher.started());
  ASSERT_TRUE(waitFor([&] { return asked(server, moment.asked); }, std::chrono::seconds(20)));
  const auto closing = Clock::now();
  expectSuccess(launcher.waitForExit(std::chrono::seconds(10)));
  EXPECT_LT(Clock::now() - closing, moment.exitBound);
  EXPECT_EQ(filesInWeb(), moment.filesInWeb);
}

INSTANTIATE_TEST_SUITE_P(Moments, CloseDuringDownload, ::testing::ValuesIn(moments()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace downweb
