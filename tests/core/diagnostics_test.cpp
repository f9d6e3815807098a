#include "capture/diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/full_stderr.h"
#include "tests/support/stderr_capture.h"

namespace downweb {
namespace {

TEST(Diagnostics, TextFromServersStaysOnItsOneLine) {
  struct Case {
    std::string message;
    std::string line;  // on standard error
  };
  const Case cases[] = {
      // A certificate subject with a line break and terminal colour sequences.
      {"fetching 'https://x/': certificate CN=a\n\x1b[31mb\xe2\x80\xa8",
       "downweb: fetching 'https://x/': certificate CN=a\\n\\x1b[31mb\\u2028\n"},
      {"plain 'quoted' a\\b", "downweb: plain 'quoted' a\\b\n"},
      // A lone 0x9B is a terminal's 8-bit control sequence introducer.
      {"coding \x9b"
       "31mRED\xc2\x9b"
       "0m unknown",
       "downweb: coding \\x9b31mRED\\xc2\\x9b0m unknown\n"},
  };
  for (const Case& c : cases) {
    test::StderrCapture stderrCapture;
    reportFailure(c.message);
    EXPECT_EQ(stderrCapture.text(), c.line);
  }
}

TEST(Diagnostics, AFullStandardErrorHoldsNoOneAndKeepsTheNewestLines) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    int lines;  // reported while line 1 is being written
    std::string droppedLine;
  };
  const Case cases[] = {
      {19, "downweb: 3 diagnostics dropped: standard error took no more\n"},
      {17, "downweb: 1 diagnostic dropped: standard error took no more\n"},
      {16, ""},
  };
  for (const Case& c : cases) {
    std::string written;
    {
      test::FullStderr fullStderr;
      reportFailure("line 1");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the writer waits in its write
      const auto reporting = Clock::now();
      for (int i = 2; i <= c.lines + 1; ++i) reportFailure("line " + std::to_string(i));
      EXPECT_LT(Clock::now() - reporting, std::chrono::milliseconds(100));
      EXPECT_FALSE(waitUntilFailuresWritten(std::chrono::milliseconds(50)));
      written = fullStderr.drain();
    }
    // Line 1 was being written; of the lines after it, the newest 16 waited.
    std::string expected = "downweb: line 1\n" + c.droppedLine;
    for (int i = c.lines - 14; i <= c.lines + 1; ++i) expected += "downweb: line " + std::to_string(i) + "\n";
    EXPECT_EQ(written, expected) << c.lines;
  }
}

}  // namespace
}  // namespace downweb
