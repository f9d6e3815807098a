#include "capture/diagnostics.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace downweb
