// The slot that holds the latest press's download worker: how a stop ends a
// worker, waits for it at most its bound and leaves a stuck one behind, and
// what becomes of anything the worker's thread throws.

#include "capture/worker_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "capture/download_worker.h"
#include "capture/output_folder.h"
#include "tests/support/empty_web_test.h"
#include "tests/support/files.h"
#include "tests/support/log_recorder.h"
#include "tests/support/loopback_server.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace downweb {
namespace {

using test::LoopbackServer;
using test::progressLine;
using test::Request;
using test::Response;
using test::waitFor;
using Clock = std::chrono::steady_clock;

// How long a stop waits for the worker: the half a second the README gives.
constexpr std::chrono::milliseconds documentedStopBound{500};

std::map<std::string, std::string> savedFiles() { return test::savedFiles(outputFolderPath); }

Response bodyOfItsTarget(const Request& request) {
  Response response;
  response.body = "body of " + request.target;
  return response;
}

class WorkerSlotTest : public test::EmptyWebTest {};

// Log writes that hold the worker in its `stallAt`-th write until released:
// a worker stuck where no cancel reaches it, like a write to a hung disk.
class StallingLog {
 public:
  StallingLog(test::LogRecorder& recorder, int stallAt) : recorder_(recorder.writes()), stallAt_(stallAt) {}

  // Each copy keeps `alive_` shared, so its expiry tells that the worker's
  // thread has let go of its log writes: it has ended.
  LogWrites writes() {
    auto token = alive_;
    return LogWrites{[this, token](std::string text) { pass(true, std::move(text)); },
                     [this, token](std::string text) { pass(false, std::move(text)); }};
  }
  bool stalled() const { return stalled_.load(); }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    wake_.notify_all();
  }
  // Drops the test's own share: what it returns then expires with the worker.
  std::weak_ptr<int> watch() {
    std::weak_ptr<int> watched = alive_;
    alive_.reset();
    return watched;
  }

 private:
  void pass(bool replaces, std::string text) {
    (replaces ? recorder_.showMsg : recorder_.addMsg)(text);
    if (++count_ != stallAt_) return;
    stalled_ = true;
    std::unique_lock lock(mutex_);
    // Bounded, so a stop that waits for ever fails the test instead of hanging it.
    wake_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
  }

  LogWrites recorder_;
  int stallAt_;
  std::atomic<int> count_{0};
  std::atomic<bool> stalled_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>();
};

// The press waits for a stuck worker at most half a second, then goes on; the
// worker, once free, writes nothing anywhere: not to the log, not to standard
// error, not into the new capture.
TEST_F(WorkerSlotTest, StuckWorkerIsLeftBehindAfterTheBound) {
  LoopbackServer server(bodyOfItsTarget);
  // 1: stuck in the clearing write, before any file; 2: stuck after its
  // progress line, about to create a file in the folder the press removes.
  for (const int stallAt : {1, 2}) {
    SCOPED_TRACE(stallAt);
    test::LogRecorder recorder;
    StallingLog log(recorder, stallAt);
    WorkerSlot slot;
    slot.start(std::make_shared<const LinkList>(LinkList{server.url("/a.css"), server.url("/b.css")}),
               log.writes(), {}, resetOutputFolder(outputFolderPath));
    ASSERT_TRUE(waitFor([&] { return log.stalled(); }));

    test::StderrCapture stderrCapture;
    const auto start = Clock::now();
    slot.stop();
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, documentedStopBound);
    EXPECT_LT(waited, documentedStopBound + std::chrono::milliseconds(500));
    const OutputFolder next = resetOutputFolder(outputFolderPath);  // as the press goes on
    EXPECT_FALSE(slot.stopWithin(std::chrono::milliseconds(50)));   // the closing would not wait for it

    const std::size_t writes = recorder.all().size();
    const std::weak_ptr<int> worker = log.watch();
    log.release();
    ASSERT_TRUE(waitFor([&] { return worker.expired(); }));
    EXPECT_EQ(recorder.all().size(), writes);
    EXPECT_EQ(stderrCapture.text(), "");
    EXPECT_TRUE(savedFiles().empty());
    EXPECT_TRUE(slot.stopWithin(std::chrono::milliseconds(0)));
  }
}

TEST_F(WorkerSlotTest, StopWithinGivesUpOnlyAfterItsBound) {
  StallingLog log(log_, 1);
  WorkerSlot slot;
  slot.start(std::make_shared<const LinkList>(), log.writes(), {}, std::move(folder_));
  ASSERT_TRUE(waitFor([&] { return log.stalled(); }));
  const auto start = Clock::now();
  EXPECT_FALSE(slot.stopWithin(std::chrono::milliseconds(200)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  const std::weak_ptr<int> worker = log.watch();
  log.release();
  EXPECT_TRUE(slot.stopWithin(std::chrono::seconds(5)));  // still waits for the one it gave up on
  EXPECT_TRUE(waitFor([&] { return worker.expired(); }));
  EXPECT_EQ(log_.all().size(), 1u);  // the clearing write, then nothing: it was stopped
}

TEST_F(WorkerSlotTest, StopWithinEndsARunningWorkerBeforeItsBound) {
  LoopbackServer server([](const Request&) { return test::silence(); });
  WorkerSlot slot;
  slot.start(std::make_shared<const LinkList>(LinkList{server.url("/hang")}), log_.writes(), {},
             std::move(folder_));
  ASSERT_TRUE(waitFor([&] { return server.requests().size() == 1; }));
  const auto start = Clock::now();
  EXPECT_TRUE(slot.stopWithin(std::chrono::seconds(5)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(log_.shown(), progressLine(server.url("/hang")));
  EXPECT_TRUE(savedFiles().empty());
}

// Whatever the worker's thread meets, the process goes on and says why.
TEST_F(WorkerSlotTest, AnyThrownValueEndsOnlyTheDownload) {
  const LogWrites throwing{[](std::string) { throw 42; }, [](std::string) {}};
  WorkerSlot slot;
  test::StderrCapture stderrCapture;
  slot.start(std::make_shared<const LinkList>(), throwing, {}, std::move(folder_));
  ASSERT_TRUE(stderrCapture.waitForDiagnostic());
  EXPECT_EQ(stderrCapture.text(), "downweb: downloading: an unexpected error ended the download\n");
}

}  // namespace
}  // namespace downweb
