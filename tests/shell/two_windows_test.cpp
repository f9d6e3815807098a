// Two windows started in one working folder, each a whole program: a press
// in the second never empties the first one's running capture.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/loopback_server.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace downweb {
namespace {

namespace fs = std::filesystem;
using test::Request;
using test::Response;
using test::waitFor;
using namespace std::chrono_literals;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool asked(const test::LoopbackServer& server, std::string_view target) {
  for (const Request& request : server.requests())
    if (request.target == target) return true;
  return false;
}

// What "web" holds, also while a press makes it anew.
std::map<std::string, std::string> filesInWeb() {
  try {
    return test::savedFiles("web");
  } catch (const fs::filesystem_error&) {
    return {};
  }
}

// A window pressing `address` in the working folder; what it writes on
// standard error goes to `errors`.
class Window {
 public:
  Window(const std::string& address, const fs::path& errors)
      : errors_(errors), launcher_(options(address, errors)) {}

  std::string errors() const { return test::readFile(errors_); }

  // Closes it as a window manager does; its exit status.
  std::optional<int> close() {
    launcher_.signal(SIGUSR1);
    return launcher_.waitForExit(10s);
  }

 private:
  static test::ChildOptions options(const std::string& address, const fs::path& errors) {
    test::ChildOptions options;
    options.arguments = {PRESS_LAUNCHER_PATH, address};
    options.standardErrorFile = errors;
    options.standardOutputFile = errors.string() + ".out";
    options.diesWithTheTest = true;
    return options;
  }

  fs::path errors_;
  test::ChildProcess launcher_;
};

TEST(TwoWindows, APressInTheSecondLeavesTheFirstsCaptureAlone) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  test::LoopbackServer server([&](const Request& request) {
    Response response;
    if (request.target == "/") {
      response.body = "<a href=\"/first.css\"><a href=\"/held.css\">";
    } else if (request.target == "/second") {
      response.body = "<a href=\"/two.css\">";
    } else {
      if (request.target == "//held.css") {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 30s, [&] { return released; });
      }
      response.body = "saved " + request.target;
    }
    return response;
  });
  const auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };
  test::TempDir dir;
  test::ScopedWorkingDir cwd(dir.path());

  Window first(server.url("/"), dir.path() / "first.err");
  ASSERT_TRUE(waitFor([&] { return asked(server, "//held.css"); }, 20s)) << first.errors();
  const std::map<std::string, std::string> capturing{{"first.css.css", "saved //first.css"}};
  ASSERT_EQ(filesInWeb(), capturing);

  Window second(server.url("/second"), dir.path() / "second.err");
  const auto failed = [&] { return !test::diagnosticLines(linesOf(second.errors())).empty(); };
  const bool saidWhy = waitFor(failed, 20s);
  EXPECT_TRUE(saidWhy) << second.errors();
  EXPECT_EQ(
      test::diagnosticLines(linesOf(second.errors())),
      std::vector<std::string>{"downweb: emptying the folder web: another capture still writes into it (a "
                               "second downweb window in this folder, or the last capture, held up by the "
                               "system); it is left alone"});
  EXPECT_EQ(filesInWeb(), capturing);
  EXPECT_FALSE(asked(server, "/second"));
  const std::optional<int> secondStatus = second.close();
  ASSERT_TRUE(secondStatus && WIFEXITED(*secondStatus));
  EXPECT_NE(second.errors().find("press_launcher: the log holds 0 characters"), std::string::npos);

  // The first capture goes on to its end, its files whole.
  release();
  EXPECT_TRUE(waitFor([&] { return filesInWeb().size() == 2; }, 20s));
  EXPECT_EQ(filesInWeb(), (std::map<std::string, std::string>{{"first.css.css", "saved //first.css"},
                                                              {"held.css.css", "saved //held.css"}}));
  const std::optional<int> firstStatus = first.close();
  ASSERT_TRUE(firstStatus && WIFEXITED(*firstStatus));
  EXPECT_EQ(test::diagnosticLines(linesOf(first.errors())), std::vector<std::string>{});

  // Once it has ended, a press in another window empties the folder again.
  Window third(server.url("/second"), dir.path() / "third.err");
  // Waited for whole: midway through the emptying, "web" also holds one file.
  const std::map<std::string, std::string> thirdsCapture{{"two.css.css", "saved /second/two.css"}};
  EXPECT_TRUE(waitFor([&] { return filesInWeb() == thirdsCapture; }, 20s));
  EXPECT_EQ(filesInWeb(), thirdsCapture);
  (void)third.close();
}

}  // namespace
}  // namespace downweb
