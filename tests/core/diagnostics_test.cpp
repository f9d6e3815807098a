#include "capture/diagnostics.h"

#include <gtest/gtest.h>

#include "tests/support/stderr_during.h"

namespace downweb {
namespace {

TEST(Diagnostics, TextFromServersStaysOnItsOneLine) {
  // A certificate subject with a line break and terminal colour sequences.
  EXPECT_EQ(test::stderrDuring(
                [] { reportFailure("fetching 'https://x/': certificate CN=a\n\x1b[31mb\xe2\x80\xa8"); }),
            "downweb: fetching 'https://x/': certificate CN=a\\n\\x1b[31mb\\u2028\n");
  EXPECT_EQ(test::stderrDuring([] { reportFailure("plain 'quoted' a\\b"); }),
            "downweb: plain 'quoted' a\\b\n");
  // A lone 0x9B is a terminal's 8-bit control sequence introducer.
  EXPECT_EQ(test::stderrDuring([] {
              reportFailure(
                  "coding \x9b"
                  "31mRED\xc2\x9b"
                  "0m unknown");
            }),
            "downweb: coding \\x9b31mRED\\xc2\\x9b0m unknown\n");
}

}  // namespace
}  // namespace downweb
