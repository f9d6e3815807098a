// The press on its own thread: one at a time, stopped at its next step, and a
// failure that ends only the press, said on standard error with the log
// cleared.

#include "capture/press_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>

#include "capture/download_worker.h"
#include "tests/support/folder_reset_calls.h"
#include "tests/support/full_stderr.h"
#include "tests/support/list_recorder.h"
#include "tests/support/log_recorder.h"
#include "tests/support/loopback_server.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace downweb {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::LoopbackServer;
using test::Request;
using test::Response;

class PressSlotTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  test::ScopedWorkingDir cwd_{dir_.path()};
  test::LogRecorder log_;
  test::ListRecorder out_;
  WorkerSlot workers_;
  PressContext context_{log_.writes(), workers_, out_, {}};
  std::atomic<int> ended_{0};
  PressSlot presses_{context_};  // last: a running press stops before the rest goes

  bool start(const std::string& name) {
    return presses_.start(name, [this] { ended_.fetch_add(1); });
  }
};

TEST_F(PressSlotTest, RunsOnePressAtATimeAndSaysWhenItEnded) {
  LoopbackServer server([](const Request& request) {
    Response response;
    if (request.target == "/") {
      response.body = "<a href=\"/a.css\">";
      response.delay = 300ms;
    } else {
      response.body = "saved";
    }
    return response;
  });
  ASSERT_TRUE(start(server.url("/")));
  EXPECT_TRUE(presses_.busy());
  EXPECT_FALSE(start(server.url("/")));  // refused while the first runs
  ASSERT_TRUE(presses_.waitUntil(Clock::now() + 10s));
  EXPECT_TRUE(test::waitFor([&] { return ended_.load() == 1; }));
  EXPECT_FALSE(presses_.busy());
  EXPECT_TRUE(test::waitFor([&] { return log_.shown().ends_with(completionLine); }));
  EXPECT_EQ(server.requestsFor("/"), 1);
  ASSERT_TRUE(start("refused"));  // the next press, once it is over
  ASSERT_TRUE(presses_.waitUntil(Clock::now() + 10s));
  EXPECT_EQ(log_.shown(), refusedAddressMessage);
}

TEST_F(PressSlotTest, StopEndsAPressWaitingForItsPageAtOnceAndQuietly) {
  LoopbackServer server([](const Request&) { return test::silence(); });
  test::StderrCapture stderrCapture;
  ASSERT_TRUE(start(server.url("/")));
  ASSERT_TRUE(test::waitFor([&] { return server.requestsFor("/") == 1; }));
  const auto stopping = Clock::now();
  presses_.stop();
  EXPECT_TRUE(presses_.waitUntil(stopping + 2s));
  EXPECT_LT(Clock::now() - stopping, 500ms);
  EXPECT_TRUE(test::waitFor([&] { return ended_.load() == 1; }));
  EXPECT_EQ(stderrCapture.diagnostics(), std::vector<std::string>{});  // a stop is no failure
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(fs::is_empty("web"));
}

TEST_F(PressSlotTest, AFailureEndsThePressClearsTheLogAndIsSaid) {
  std::string closedPort;
  {
    LoopbackServer closed([](const Request&) { return Response{}; });
    closedPort = closed.url("/");
  }
  log_.writes().showMsg("下载完成");  // an earlier press's outcome
  test::StderrCapture stderrCapture;
  ASSERT_TRUE(start(closedPort));
  ASSERT_TRUE(presses_.waitUntil(Clock::now() + 10s));
  const std::vector<std::string> diagnostics = stderrCapture.diagnostics();
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_TRUE(diagnostics[0].starts_with("downweb: fetching " + closedPort + ": ")) << diagnostics[0];
  EXPECT_EQ(log_.shown(), "");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(PressSlotTest, AStandardErrorNobodyReadsHoldsNoPress) {
  std::string closedPort;
  {
    LoopbackServer closed([](const Request&) { return Response{}; });
    closedPort = closed.url("/");
  }
  LoopbackServer server([](const Request& request) {
    Response response;
    response.body = request.target == "/" ? "<a href=\"/a.css\">" : "saved";
    return response;
  });
  test::FullStderr fullStderr;
  for (int failing = 1; failing <= 3; ++failing) {
    ASSERT_TRUE(start(closedPort));
    ASSERT_TRUE(presses_.waitUntil(Clock::now() + 10s)) << "failing press " << failing;
    EXPECT_TRUE(test::waitFor([&] { return ended_.load() == failing; }, 2s)) << "failing press " << failing;
  }
  ASSERT_TRUE(start(server.url("/")));
  ASSERT_TRUE(presses_.waitUntil(Clock::now() + 10s));
  EXPECT_TRUE(test::waitFor([&] { return log_.shown().ends_with(completionLine); }));
  const std::string written = fullStderr.drain();
  std::size_t failures = 0;
  for (std::size_t at = 0; (at = written.find("downweb: fetching ", at)) != std::string::npos; ++at)
    ++failures;
  EXPECT_EQ(failures, 3u) << written;
}

// A removal that hangs in the kernel, as that of a part file does while a
// stuck write holds it on a network or user-space file system: until
// released, or for 30 seconds at most.
struct HangingRemoval {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool released = false;
  static inline bool returned = false;

  static int unlinkAt(int folder, const char* name, int flags) {
    if (std::string_view(name) != ".downweb-part-stuck") return ::unlinkat(folder, name, flags);
    {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(30), [] { return released; });
    }
    const int result = ::unlinkat(folder, name, flags);
    std::lock_guard lock(mutex);
    returned = true;
    changed.notify_all();
    return result;
  }
  static void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  static bool waitUntilReturned() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [] { return returned; });
  }
};

// The press gives up a reset stuck in the file system within seconds: it
// fails as a press fails, and the window takes input again.
TEST_F(PressSlotTest, AResetThatHangsFailsThePressWithinSeconds) {
  fs::create_directory("web");
  std::ofstream("web/.downweb-part-stuck") << "part";
  std::ofstream("web/a.css.css") << "old";
  const test::ScopedFolderResetCalls hanging({HangingRemoval::unlinkAt});
  log_.writes().showMsg("下载完成");  // an earlier press's outcome
  test::StderrCapture stderrCapture;
  const auto pressed = Clock::now();
  ASSERT_TRUE(start("http://127.0.0.1:9/"));
  const bool ended = presses_.waitUntil(pressed + 20s);
  const auto took = Clock::now() - pressed;
  HangingRemoval::release();
  ASSERT_TRUE(ended) << "the press still waits for the file system";
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);
  EXPECT_TRUE(test::waitFor([&] { return ended_.load() == 1; }));
  EXPECT_EQ(
      stderrCapture.diagnostics(),
      std::vector<std::string>{"downweb: emptying the folder web: the file system has not answered for 5 "
                               "seconds (a disk or a network file system that hangs); the press is given "
                               "up, and the emptying is left to end by itself"});
  EXPECT_EQ(log_.shown(), "");
  EXPECT_EQ(out_.str(), "");

  // Once the disk answers, the next press empties "web" as usual.
  ASSERT_TRUE(HangingRemoval::waitUntilReturned());
  ASSERT_TRUE(start("refused"));
  ASSERT_TRUE(presses_.waitUntil(Clock::now() + 10s));
  EXPECT_EQ(log_.shown(), refusedAddressMessage);
  EXPECT_TRUE(fs::is_empty("web"));
}

}  // namespace
}  // namespace downweb
