/*
 * Checks how a charset label or a page's first bytes select an Encoding, and that the converters
 * those encodings name can be opened. The lookups give a pointer, null when nothing matches, which
 * nameOf turns into text so that one string comparison covers both outcomes. UTF-32 is found only
 * through the header lookup or with the byte order mark's flag set.
 */
#include "capture/charset_labels.h"

#include <gtest/gtest.h>

#include <string>

#include "capture/iconv_handle.h"

namespace downweb {
namespace {

// Null becomes "(none)" instead of being dereferenced, so a missed lookup shows up readably in a
// failed expectation.
std::string nameOf(const Encoding* encoding) {
  return encoding == nullptr ? "(none)" : std::string(encoding->name);
}

TEST(CharsetLabels, NameTheWebsEncodings) {
  struct Case {
    const char* label;
    const char* name;
  };
  // Case and surrounding blanks don't count, as " UTF8\t" shows, but anything extra inside does:
  // "utf-8 x" and "GBK//IGNORE" match nothing.
  const Case cases[] = {
      {"utf-8", "UTF-8"},
      {" UTF8\t", "UTF-8"},
      {"unicode-1-1-utf-8", "UTF-8"},
      {"latin1", "windows-1252"},
      {"ISO-8859-1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"iso-8859-9", "windows-1254"},
      {"tis-620", "windows-874"},
      {"iso-8859-11", "windows-874"},
      {"iso-8859-8-i", "ISO-8859-8-I"},
      {"koi8-ru", "KOI8-U"},
      {"gb2312", "GBK"},
      {"gb18030", "gb18030"},
      {"big5-hkscs", "Big5"},
      {"sjis", "Shift_JIS"},
      {"ks_c_5601-1987", "EUC-KR"},
      {"iso-2022-jp", "ISO-2022-JP"},
      {"hz-gb-2312", "replacement"},
      {"iso-2022-kr", "replacement"},
      {"utf-16", "UTF-16LE"},
      {"ucs-2", "UTF-16LE"},
      {"unicodefffe", "UTF-16BE"},
      {"x-user-defined", "x-user-defined"},
      // Outside the table: names nothing.
      {"cp437", "(none)"},
      {"ibm437", "(none)"},
      {"utf-7", "(none)"},
      {"utf-32", "(none)"},
      {"ucs-4", "(none)"},
      {"GBK//IGNORE", "(none)"},
      {"utf-8 x", "(none)"},
      {"", "(none)"},
  };
  for (const Case& c : cases) EXPECT_EQ(nameOf(encodingForLabel(c.label)), c.name) << c.label;
}

TEST(CharsetLabels, OnlyAHeaderNamesUtf32) {
  // Without a stated byte order, UTF-32 means little-endian.
  EXPECT_EQ(nameOf(encodingForHeaderLabel("UTF-32")), "UTF-32LE");
  EXPECT_EQ(nameOf(encodingForHeaderLabel("utf-32be")), "UTF-32BE");
  EXPECT_EQ(nameOf(encodingForHeaderLabel("utf-32le")), "UTF-32LE");
  EXPECT_EQ(nameOf(encodingForHeaderLabel("latin1")), "windows-1252");
  EXPECT_EQ(nameOf(encodingForHeaderLabel("cp437")), "(none)");
  EXPECT_EQ(nameOf(encodingForLabel("utf-32le")), "(none)");
}

TEST(CharsetLabels, ByteOrderMarks) {
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  const std::string utf32Le("\xFF\xFE\0\0", 4);
  const std::string utf32Be("\0\0\xFE\xFF", 4);
  EXPECT_EQ(nameOf(encodingOfByteOrderMark("\xEF\xBB\xBFx", false)), "UTF-8");
  EXPECT_EQ(nameOf(encodingOfByteOrderMark("\xFE\xFFx", false)), "UTF-16BE");
  EXPECT_EQ(nameOf(encodingOfByteOrderMark("\xFF\xFEx", false)), "UTF-16LE");
  // FF FE 00 00 also starts with the UTF-16LE mark FF FE, so the flag decides; when it is true,
  // the four-byte mark must win over the two-byte one.
  EXPECT_EQ(nameOf(encodingOfByteOrderMark(utf32Le, false)), "UTF-16LE");
  EXPECT_EQ(nameOf(encodingOfByteOrderMark(utf32Le, true)), "UTF-32LE");
  EXPECT_EQ(nameOf(encodingOfByteOrderMark(utf32Be, true)), "UTF-32BE");
  EXPECT_EQ(nameOf(encodingOfByteOrderMark(utf32Be, false)), "(none)");
  EXPECT_EQ(nameOf(encodingOfByteOrderMark("\xEF\xBB", true)), "(none)");
  EXPECT_EQ(nameOf(encodingOfByteOrderMark("", true)), "(none)");
}

// A misspelt converter name would pass every label of its encoding over.
TEST(CharsetLabels, EveryConverterOpens) {
  for (const Encoding& encoding : allEncodings()) {
    // An empty iconvName leaves nothing to open.
    if (encoding.iconvName.empty()) continue;
    EXPECT_TRUE(IconvHandle(std::string(encoding.iconvName)).ok()) << encoding.name;
  }
}

}  // namespace
}  // namespace downweb
