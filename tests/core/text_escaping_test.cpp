#include "capture/text_escaping.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace downweb {
namespace {

using namespace std::string_literals;

// The escaped form of `text` fed in the given pieces.
std::string escapedInPieces(const std::vector<std::string_view>& pieces, bool quoting) {
  std::string out;
  TextEscaper escaper(quoting);
  for (const std::string_view piece : pieces) escaper.feed(piece, out);
  escaper.finish(out);
  return out;
}

TEST(TextEscaping, DiagnosticsEscapeEveryByteOutsidePrintableUtf8ButNotQuotes) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain 'quoted' a\\b", "plain 'quoted' a\\b"},
      {"CN=evil\n\x1b[31mred\x1b[0m", R"(CN=evil\n\x1b[31mred\x1b[0m)"},
      {"a\rb\tc\0d\x7f"s, R"(a\rb\tc\x00d\x7f)"},
      // C1 controls: each of their two bytes.
      {"nel\xc2\x85 csi\xc2\x9b", R"(nel\xc2\x85 csi\xc2\x9b)"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", R"(ls\u2028ps\u2029)"},
      // A lone byte 0x9B is the 8-bit control sequence introducer.
      {"Content-Encoding: \x9b"
       "31mRED",
       R"(Content-Encoding: \x9b31mRED)"},
      {"\x80\xbf\xc0\xaf\xc1\xbf\xf5\xff", R"(\x80\xbf\xc0\xaf\xc1\xbf\xf5\xff)"},
      // Surrogates, past U+10FFFF, overlong, and sequences cut short.
      {"\xed\xa0\x80|\xf4\x90\x80\x80|\xe0\x80\x80|\xf0\x80\x80\x80",
       R"(\xed\xa0\x80|\xf4\x90\x80\x80|\xe0\x80\x80|\xf0\x80\x80\x80)"},
      {"\xe2\x80x\xf0\x9f\x98y\xe4\xb8", R"(\xe2\x80x\xf0\x9f\x98y\xe4\xb8)"},
      {"\xe2\xe2\x80\xa9\xc2\xc2\x85\xc2", R"(\xe2\u2029\xc2\xc2\x85\xc2)"},
      // Printable characters stay as they are, whatever their length.
      {"\xe4\xb8\xad\xe6\x96\x87 \xc2\xa0\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd \xe2\x80\xa7\xe2\x80\xaa",
       "\xe4\xb8\xad\xe6\x96\x87 \xc2\xa0\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd \xe2\x80\xa7\xe2\x80\xaa"},
      {"\xe4\xb8\xad\xff\xc2", "\xe4\xb8\xad\\xff\\xc2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeControls(c.text), c.escaped) << c.text;
    // Cut anywhere, or fed a byte at a time, the pieces escape as the whole does.
    const std::string_view text = c.text;
    for (std::size_t cut = 0; cut <= text.size(); ++cut)
      EXPECT_EQ(escapedInPieces({text.substr(0, cut), text.substr(cut)}, false), c.escaped) << cut;
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(text.substr(i, 1));
    EXPECT_EQ(escapedInPieces(bytes, false), c.escaped) << c.text;
  }
}

TEST(TextEscaping, QuotedTextEscapesQuoteAndBackslashToo) {
  EXPECT_EQ(quoteEntry("it's a\\b\n\xe2\x80\xa8"), R"('it\'s a\\b\n\u2028')");
  EXPECT_EQ(quoteEntry("\x9b\xc2\x85\xe2\x80"), R"('\x9b\xc2\x85\xe2\x80')");
  EXPECT_EQ(quoteEntry(""), "''");
}

// A long text is cut at diagnosticQuoteBytes, a few bytes earlier if that
// falls inside a character, and says how long it was.
TEST(TextEscaping, DiagnosticsCutLongTextAtACharacterStart) {
  const std::string ascii(2000, 'a');
  const std::string straddling = std::string(1023, 'a') + "\xe4\xb8\xad" + std::string(974, 'b');
  const std::string continuations(2000, '\x80');
  // Its last byte is the first one past the cut: three steps back to its lead.
  const std::string fourByteStraddling = std::string(1021, 'a') + "\xf0\x9f\x98\x80" + std::string(975, 'b');
  std::string escapedContinuations;
  for (int i = 0; i < 1024; ++i) escapedContinuations += "\\x80";
  EXPECT_EQ(quoteForDiagnostic(ascii), "'" + ascii.substr(0, 1024) + "'... (2000 bytes)");
  EXPECT_EQ(quoteForDiagnostic(straddling), "'" + straddling.substr(0, 1023) + "'... (2000 bytes)");
  EXPECT_EQ(quoteForDiagnostic(continuations), "'" + escapedContinuations + "'... (2000 bytes)");
  EXPECT_EQ(quoteForDiagnostic(fourByteStraddling), "'" + std::string(1021, 'a') + "'... (2000 bytes)");
  // 1024 bytes are quoted whole; one more and the text is cut.
  EXPECT_EQ(quoteForDiagnostic(ascii.substr(0, 1024)), "'" + ascii.substr(0, 1024) + "'");
  EXPECT_EQ(quoteForDiagnostic(ascii.substr(0, 1025)), "'" + ascii.substr(0, 1024) + "'... (1025 bytes)");
  EXPECT_EQ(shortenForDiagnostic(ascii.substr(0, 1024)), ascii.substr(0, 1024));
  EXPECT_EQ(quoteForDiagnostic("short"), "'short'");
  EXPECT_EQ(shortenForDiagnostic(ascii), ascii.substr(0, 1024) + "... (2000 bytes)");
  EXPECT_EQ(shortenForDiagnostic("http://a/"), "http://a/");
}

}  // namespace
}  // namespace downweb
