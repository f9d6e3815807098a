// The memory a press takes to read a large page in each charset: the page
// itself, its text and its list together.

#include <gtest/gtest.h>
#include <iconv.h>
#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "capture/press.h"
#include "tests/support/peak_memory.h"

namespace downweb {
namespace {

// `text` converted from UTF-8 to `charset` by the system's iconv, shift
// state closed.
std::string encoded(const std::string& text, const char* charset) {
  const iconv_t converter = iconv_open(charset, "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1))  // NOLINT(performance-no-int-to-ptr)
    throw std::runtime_error(std::string("iconv can't write ") + charset);
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* outPointer = out.data();
  std::size_t outLeft = out.size();
  const bool converted =
      iconv(converter, &in, &inLeft, &outPointer, &outLeft) != static_cast<std::size_t>(-1) &&
      iconv(converter, nullptr, nullptr, &outPointer, &outLeft) != static_cast<std::size_t>(-1);
  iconv_close(converter);
  if (!converted) throw std::runtime_error(std::string("iconv can't write the sample in ") + charset);
  out.resize(out.size() - outLeft);
  return out;
}

struct PageCharset {
  const char* name;
  const char* contentType;
  const char* iconvName;  // the page's bytes are written with it
  const char* words;      // UTF-8 text of the charset's script
};

void PrintTo(const PageCharset& charset, std::ostream* os) { *os << charset.name; }

class CharsetMemory : public testing::TestWithParam<PageCharset> {};

// A page of running text in the charset, with a link after every paragraph,
// as large as a real page may be: the decoded text can be three times the
// page's bytes (Thai, box drawing), which neither may hold beside the page
// whole.
TEST_P(CharsetMemory, PressPeaksBelowTwoAndAHalfTimesThePage) {
  const PageCharset& charset = GetParam();
  // Large blocks come from the system and go back to it when freed, so an
  // earlier block can't hide a peak.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  std::string paragraph = "<p>";
  for (int i = 0; i < 12; ++i) paragraph += charset.words;
  paragraph += "</p>\n<a href=\"/wiki/";
  paragraph += charset.words;
  paragraph += "\">";
  paragraph += charset.words;
  paragraph += "</a>\n";
  const std::string unit = encoded(paragraph, charset.iconvName);
  constexpr std::size_t pageBytes = std::size_t{32} << 20;
  const std::size_t units = pageBytes / unit.size();

  const test::PeakMemory memory;
  std::size_t links = 0;
  {
    std::string page;
    page.reserve(units * unit.size());
    for (std::size_t i = 0; i < units; ++i) page += unit;
    links = linksOfPage(std::move(page), charset.contentType, "http://example.org/").size();
  }
  const std::size_t peak = memory.growthKiB() * 1024;

  const double timesThePage = double(peak) / double(units * unit.size());
  RecordProperty("peak_times_page", std::to_string(timesThePage));
  EXPECT_EQ(links, units);
  EXPECT_LE(peak, pageBytes * 5 / 2) << "peak " << timesThePage << " times the page";
}

// Thai, Chinese and the like take three bytes of UTF-8 a character, two or
// one in their charsets.
INSTANTIATE_TEST_SUITE_P(
    Charsets, CharsetMemory,
    testing::Values(
        PageCharset{"utf8", "text/html; charset=utf-8", "UTF-8", "中文网页的内容"},
        PageCharset{"windows1252", "text/html; charset=windows-1252", "CP1252", "€ café „“ "},
        PageCharset{"koi8r", "text/html; charset=koi8-r", "KOI8-R", "русский текст "},
        PageCharset{"tis620", "text/html; charset=tis-620", "TIS-620", "ภาษาไทยในหน้าเว็บ"},
        PageCharset{"windows874", "text/html; charset=windows-874", "CP874", "ภาษาไทยในหน้าเว็บ"},
        PageCharset{"cp437", "text/html; charset=cp437", "CP437", "╔══╗║░▒▓│┤╡"},
        PageCharset{"windows1255", "text/html; charset=windows-1255", "CP1255", "עברית בדף "},
        PageCharset{"windows1258", "text/html; charset=windows-1258", "CP1258", "Tiếng Việt đẹp ₫ "},
        PageCharset{"gb18030", "text/html; charset=gb18030", "GB18030", "中文网页的内容"},
        PageCharset{"gbk", "text/html; charset=gbk", "GB18030", "中文网页的内容"},
        PageCharset{"big5", "text/html; charset=big5", "BIG5-HKSCS", "中文網頁的內容"},
        PageCharset{"shiftjis", "text/html; charset=shift_jis", "CP932", "日本語のページ"},
        PageCharset{"eucjp", "text/html; charset=euc-jp", "EUC-JP", "日本語のページ"},
        PageCharset{"iso2022jp", "text/html; charset=iso-2022-jp", "ISO-2022-JP", "日本語のページ"},
        PageCharset{"euckr", "text/html; charset=euc-kr", "CP949", "한국어 페이지"},
        PageCharset{"utf16le", "text/html; charset=utf-16le", "UTF-16LE", "中文网页的内容"},
        PageCharset{"utf16be", "text/html; charset=utf-16be", "UTF-16BE", "中文网页的内容"},
        PageCharset{"utf32le", "text/html; charset=utf-32le", "UTF-32LE", "中文网页的内容"}),
    [](const testing::TestParamInfo<PageCharset>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace downweb
