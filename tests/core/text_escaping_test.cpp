#include "capture/text_escaping.h"

#include <gtest/gtest.h>

#include <string>

namespace downweb {
namespace {

using namespace std::string_literals;

TEST(TextEscaping, DiagnosticsEscapeControlsButNotQuotes) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain 'quoted' a\\b", "plain 'quoted' a\\b"},
      {"CN=evil\n\x1b[31mred\x1b[0m", R"(CN=evil\n\x1b[31mred\x1b[0m)"},
      {"a\rb\tc\0d\x7f"s, R"(a\rb\tc\x00d\x7f)"},
      {"nel\xc2\x85 csi\xc2\x9b", R"(nel\x85 csi\x9b)"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", R"(ls\u2028ps\u2029)"},
      {"\xe4\xb8\xad\xe6\x96\x87 \xff\xc2", "\xe4\xb8\xad\xe6\x96\x87 \xff\xc2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeControls(c.text), c.escaped) << c.text;
    // Cut anywhere, the pieces escape as the whole does.
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      std::string out;
      TextEscaper escaper(false);
      escaper.feed(std::string_view(c.text).substr(0, cut), out);
      escaper.feed(std::string_view(c.text).substr(cut), out);
      escaper.finish(out);
      EXPECT_EQ(out, c.escaped) << cut;
    }
  }
}

TEST(TextEscaping, QuotedTextEscapesQuoteAndBackslashToo) {
  EXPECT_EQ(quoteEntry("it's a\\b\n\xe2\x80\xa8"), R"('it\'s a\\b\n\u2028')");
  EXPECT_EQ(quoteEntry(""), "''");
}

}  // namespace
}  // namespace downweb
