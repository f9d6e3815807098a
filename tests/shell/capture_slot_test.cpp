// The window's side of the capture processes: nothing of a capture that was
// stopped is carried out, and a capture that breaks the channel's rules (as
// one a hostile page took over could) is ended, its press failed, never
// trusted.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/capture_slot.h"
#include "tests/support/list_recorder.h"
#include "tests/support/log_recorder.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace downweb {
namespace {

using namespace std::chrono_literals;

CaptureProgram misbehaving(const char* how) { return CaptureProgram{DOWNWEB_TEST_CAPTURE_PATH, {how}}; }

// One press of a capture program that speaks as `how` says, in a folder of
// its own, its log writes and list recorded.
struct MisbehavingPress {
  test::TempDir dir;
  test::ScopedWorkingDir cwd{dir.path()};
  test::LogRecorder log;
  test::ListRecorder out;
  std::atomic<int> ended{0};
  CaptureSlot slot;

  explicit MisbehavingPress(const char* how) : slot(misbehaving(how), log.writes(), out, {}) {}
  bool start() {
    return slot.start("http://127.0.0.1:9/", [this] { ++ended; });
  }
};

// Lines that come together are carried out together: the reader gathers
// what has come, it doesn't pause after each line (1,000 pauses of 4 ms).
TEST(CaptureSlot, LinesThatComeTogetherReachTheLogTogether) {
  MisbehavingPress press("thousand-lines");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(press.start());
  ASSERT_TRUE(test::waitFor([&] { return press.ended.load() == 1; }));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(press.log.all().size(), 1000u);
  EXPECT_LT(took, 2s);
}

TEST(CaptureSlot, NothingOfAStoppedCaptureIsCarriedOut) {
  MisbehavingPress press("chatter");
  ASSERT_TRUE(press.start());
  ASSERT_TRUE(test::waitFor([&] { return press.log.all().size() > 1000; }));
  press.slot.stop();
  // The socket still holds lines the capture sent before it was killed.
  const std::size_t atStop = press.log.all().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(press.log.all().size(), atStop);
  EXPECT_EQ(press.ended.load(), 1);
}

TEST(CaptureSlot, ACaptureThatBreaksTheChannelsRulesIsEndedAndItsPressFails) {
  struct Case {
    const char* how;
    const char* diagnostic;
  };
  const char* const listRefused =
      "downweb: pressing 下载: reading from the capture process: a link list came without its memory file "
      "and "
      "pipe";
  const Case cases[] = {
      {"too-large-frame", "downweb: pressing 下载: reading from the capture process: a frame is too large"},
      {"list-without-pipe", listRefused},
      {"list-in-a-pipe", listRefused},
      {"list-with-a-write-end", listRefused},
      {"unknown-frame",
       "downweb: pressing 下载: reading from the capture process: a message of an unknown kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    MisbehavingPress press(c.how);
    test::StderrCapture err;
    ASSERT_TRUE(press.start());
    // Ended, not waited on: it would wait for ever.
    ASSERT_TRUE(test::waitFor([&] { return press.ended.load() == 1; }));
    EXPECT_FALSE(press.slot.busy());
    EXPECT_EQ(err.diagnostics(), std::vector<std::string>{c.diagnostic});
    const std::vector<test::LogRecorder::Write> cleared{{true, ""}};
    EXPECT_EQ(press.log.all(), cleared);
    EXPECT_EQ(press.out.str(), "");
  }
}

}  // namespace
}  // namespace downweb
