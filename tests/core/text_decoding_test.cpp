/*
 * Checks how a page's bytes become UTF-8 text and how links are read from pages in many charsets.
 * The table of cases runs decodeBodyText on a body and its content type and fixes which source of
 * the charset wins: a byte-order mark, then a known label in the header, then a <meta> near the
 * start, then UTF-8. The link tests go one step further and compare the harvested links, both
 * against a fixed list and between the in-place path and the path that decodes the whole page
 * first. The last tests look at the buffer: valid UTF-8 must keep it, and growing output must
 * outlast the first allowance.
 */
#include "capture/text_decoding.h"

#include <gtest/gtest.h>

#include "capture/charset_labels.h"
#include "capture/link_harvest.h"
#include "capture/press.h"

#include <string>
#include <vector>

namespace downweb {
namespace {

// U+FFFD, the replacement character, in UTF-8. How many are expected is part of each case: the cut
// sequence E2 82 costs one, while C0 AF costs two, as C0 can't start a sequence and AF can't stand
// alone.
const std::string kFffd = "\xEF\xBF\xBD";
// These bytes tell the charsets apart. Read as GBK, D6 D0 is one character; as windows-1252 it is
// two letters, C3 96 C3 90 in UTF-8; as UTF-8 it is two errors and so two replacement characters.
const std::string kZhongWenGbk = "\xD6\xD0\xCE\xC4";           // 中文 in GBK
const std::string kZhongWenUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文 in UTF-8

// The body is a std::string, not a C string, because the UTF-16 and UTF-32 cases contain NUL
// bytes; those are built with an explicit length, which must be changed along with the literal.
struct DecodeCase {
  const char* name;
  std::string body;
  std::string contentType;
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup and so prints the case's name in place of its
// raw, often unprintable bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Charset : public testing::TestWithParam<DecodeCase> {};

TEST_P(Charset, DecodesToUtf8) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(decodeBodyText(c.body, c.contentType), c.text);
}

const std::string kGbkMeta = "<meta charset=\"gbk\">";

// A literal is split after a hex escape when the next character is itself a hex digit: "\x81b"
// would be read as one escape, not as a byte and the letter b. For the surrogate pair, D83D DE00
// gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, in UTF-8 F0 9F 98 80. The late <meta> stands
// behind 1100 spaces, past the 1024 bytes that are searched, so its GBK bytes are read as UTF-8
// and become two replacement characters.
INSTANTIATE_TEST_SUITE_P(
    TextDecoding, Charset,
    testing::Values(
        DecodeCase{"utf8 passthrough", "<a href=\"/\xE6\x97\xA5\">" + kZhongWenUtf8,
                   "text/html; charset=utf-8", "<a href=\"/\xE6\x97\xA5\">" + kZhongWenUtf8},
        DecodeCase{"no content type", kZhongWenUtf8, "", kZhongWenUtf8},
        DecodeCase{"utf8 bom stripped", "\xEF\xBB\xBF<p>" + kZhongWenUtf8, "text/html",
                   "<p>" + kZhongWenUtf8},
        DecodeCase{"bom stripped when declared utf8", "\xEF\xBB\xBFx", "text/html; charset=UTF8", "x"},
        DecodeCase{"gbk by content type", "<p>" + kZhongWenGbk, "text/html; charset=GBK",
                   "<p>" + kZhongWenUtf8},
        DecodeCase{"quoted charset, any case", kZhongWenGbk, "text/html ; Charset=\"gb2312\" ; q=1",
                   kZhongWenUtf8},
        DecodeCase{"charset after other parameters", kZhongWenGbk,
                   "text/html; version=\"a;b\"; CHARSET = x-gbk", kZhongWenUtf8},
        DecodeCase{"gbk by meta charset", kGbkMeta + kZhongWenGbk, "text/html", kGbkMeta + kZhongWenUtf8},
        DecodeCase{"meta unquoted, upper case", "<META CHARSET=GBK>" + kZhongWenGbk, "",
                   "<META CHARSET=GBK>" + kZhongWenUtf8},
        DecodeCase{
            "http-equiv meta",
            "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">" + kZhongWenGbk,
            "text/html",
            "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">" + kZhongWenUtf8},
        DecodeCase{"content type beats meta", kGbkMeta + "\xD6\xD0", "text/html; charset=windows-1252",
                   kGbkMeta + "\xC3\x96\xC3\x90"},
        DecodeCase{"bom beats meta", "\xEF\xBB\xBF" + kGbkMeta + kZhongWenUtf8, "", kGbkMeta + kZhongWenUtf8},
        DecodeCase{"unknown meta is skipped for the next",
                   "<meta charset=\"bogus\"><meta charset=\"gbk\">" + kZhongWenGbk, "",
                   "<meta charset=\"bogus\"><meta charset=\"gbk\">" + kZhongWenUtf8},
        DecodeCase{"not a meta tag", "<metadata charset=gbk>\xD6\xD0", "",
                   "<metadata charset=gbk>" + kFffd + kFffd},
        DecodeCase{"meta past the first 1024 bytes ignored", std::string(1100, ' ') + kGbkMeta + "\xD6\xD0",
                   "", std::string(1100, ' ') + kGbkMeta + kFffd + kFffd},
        DecodeCase{"meta naming utf-16 means utf-8", "<meta charset=utf-16>" + kZhongWenUtf8, "",
                   "<meta charset=utf-16>" + kZhongWenUtf8},
        DecodeCase{"invalid utf8 bytes",
                   "a\xFF"
                   "b\xC0\xAF"
                   "c\xE2\x82",
                   "text/html", "a" + kFffd + "b" + kFffd + kFffd + "c" + kFffd},
        DecodeCase{"unknown charset falls back to utf8", kZhongWenUtf8 + "\xFF",
                   "text/html; charset=no-such-charset", kZhongWenUtf8 + kFffd},
        DecodeCase{"iconv suffix in charset refused", kZhongWenUtf8, "text/html; charset=\"GBK//IGNORE\"",
                   kZhongWenUtf8},
        DecodeCase{"unknown content type charset defers to meta", kGbkMeta + kZhongWenGbk,
                   "text/html; charset=bogus", kGbkMeta + kZhongWenUtf8},
        DecodeCase{"utf16le bom", std::string("\xFF\xFEh\0i\0\x2D\x4E", 8), "", "hi\xE4\xB8\xAD"},
        DecodeCase{"utf16be bom with surrogate pair", std::string("\xFE\xFF\0h\xD8\x3D\xDE\x00", 8), "",
                   "h\xF0\x9F\x98\x80"},
        DecodeCase{"utf16 lone surrogate keeps alignment",
                   std::string("\xFF\xFE\x00\xD8"
                               "A\0B\0",
                               8),
                   "", kFffd + "AB"},
        DecodeCase{"utf16 odd trailing byte",
                   std::string("\xFF\xFE"
                               "A\0B",
                               5),
                   "", "A" + kFffd},
        DecodeCase{"windows-1252 euro", "\x80 5", "text/html; charset=windows-1252", "\xE2\x82\xAC 5"},
        DecodeCase{"latin1 means windows-1252", "\x80\xE9", "text/html; charset=ISO-8859-1",
                   "\xE2\x82\xAC\xC3\xA9"},
        DecodeCase{"ascii means windows-1252", "\x80", "text/html; charset=us-ascii", "\xE2\x82\xAC"},
        DecodeCase{"windows-1252 undefined byte",
                   "a\x81"
                   "b",
                   "text/html; charset=cp1252", "a" + kFffd + "b"},
        DecodeCase{"gbk invalid byte resyncs",
                   "a\xFF"
                   "b" +
                       kZhongWenGbk,
                   "text/html; charset=gbk", "a" + kFffd + "b" + kZhongWenUtf8},
        DecodeCase{"gbk truncated at end", "a\xD6", "text/html; charset=gbk", "a" + kFffd},
        DecodeCase{"gb18030 lone 0x80",
                   "a\x80"
                   "b",
                   "text/html; charset=gb18030", "a" + kFffd + "b"},
        DecodeCase{"gb18030 four byte form", "\x81\x30\x81\x30", "text/html; charset=gb18030", "\xC2\x80"},
        DecodeCase{"other iconv charset", "\xC1", "text/html; charset=iso-8859-7", "\xCE\x91"},
        DecodeCase{"empty body", "", "text/html; charset=gbk", ""},
        // Labels are the web's: one outside its table is passed over.
        DecodeCase{"unknown header label cp437 defers to meta", kGbkMeta + kZhongWenGbk,
                   "text/html; charset=cp437", kGbkMeta + kZhongWenUtf8},
        DecodeCase{"unknown header label ucs-4 means utf8", kZhongWenUtf8, "text/html; charset=ucs-4",
                   kZhongWenUtf8},
        DecodeCase{"tis-620 means windows-874", "\xA1\x80", "text/html; charset=tis-620",
                   "\xE0\xB8\x81\xE2\x82\xAC"},
        // Byte by byte, as browsers read it: glibc would compose U+FB2A.
        DecodeCase{"windows-1255 letter and its point stay apart", "\xF9\xD1",
                   "text/html; charset=windows-1255", "\xD7\xA9\xD7\x81"},
        DecodeCase{"replacement label is one replacement character", "<a href=\"http://x.example/\">",
                   "text/html; charset=iso-2022-kr", kFffd},
        DecodeCase{"x-user-defined header", "a\x80\xFF", "text/html; charset=x-user-defined",
                   "a\xEF\x9E\x80\xEF\x9F\xBF"},
        DecodeCase{"meta x-user-defined means windows-1252", "<meta charset=x-user-defined>\x80", "",
                   "<meta charset=x-user-defined>\xE2\x82\xAC"},
        // A <meta> that reads as ASCII can't name a charset of wider units.
        DecodeCase{"meta naming ucs-2 means utf-8", "<meta charset=ucs-2>" + kZhongWenUtf8, "",
                   "<meta charset=ucs-2>" + kZhongWenUtf8},
        DecodeCase{"meta naming utf-16be means utf-8", "<meta charset=\"UTF-16BE\">" + kZhongWenUtf8, "",
                   "<meta charset=\"UTF-16BE\">" + kZhongWenUtf8},
        DecodeCase{"meta naming utf-32 is passed over",
                   "<meta charset=utf-32><meta charset=gbk>" + kZhongWenGbk, "",
                   "<meta charset=utf-32><meta charset=gbk>" + kZhongWenUtf8},
        // A byte-order mark wins over the header's label.
        DecodeCase{"utf16be bom beats utf-16 header", std::string("\xFE\xFF\0h\0i", 6),
                   "text/html; charset=utf-16", "hi"},
        DecodeCase{"utf8 bom beats windows-1252 header", "\xEF\xBB\xBF" + kZhongWenUtf8,
                   "text/html; charset=windows-1252", kZhongWenUtf8},
        DecodeCase{"utf16le bom beats gbk header", std::string("\xFF\xFE\x2D\x4E", 4),
                   "text/html; charset=gbk", "\xE4\xB8\xAD"},
        // UTF-32, which only a header names: its marks count there.
        DecodeCase{"utf32 header, unmarked, is little-endian", std::string("h\0\0\0\x00\xF6\x01\0", 8),
                   "text/html; charset=utf-32", "h\xF0\x9F\x98\x80"},
        DecodeCase{"utf32le bom under utf-32 header", std::string("\xFF\xFE\0\0h\0\0\0", 8),
                   "text/html; charset=utf-32", "h"},
        DecodeCase{"utf32be bom beats utf-32le header", std::string("\0\0\xFE\xFF\0\0\0h", 8),
                   "text/html; charset=utf-32le", "h"},
        DecodeCase{"utf32 bad unit costs one replacement",
                   std::string("A\0\0\0\0\xD8\0\0B\0\0\0\0\0\x11\0C\0\0\0", 20),
                   "text/html; charset=utf-32le", "A" + kFffd + "B" + kFffd + "C"},
        DecodeCase{"utf32 cut last unit", std::string("A\0\0\0B\0", 6), "text/html; charset=utf-32le",
                   "A" + kFffd}),
    [](const testing::TestParamInfo<DecodeCase>& info) {
      // GoogleTest takes only ASCII letters, digits and underscores in a parameter's name, so
      // "quoted charset, any case" becomes quoted_charset__any_case. The results must stay unique:
      // two case names that differ only in punctuation would collide and stop the program at
      // registration.
      std::string name;
      for (const char* p = info.param.name; *p != '\0'; ++p) {
        // Plain range checks don't depend on the locale and have no trouble with negative char
        // values, unlike std::isalnum.
        const bool alnum = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9');
        name.push_back(alnum ? *p : '_');
      }
      return name;
    });

// ASCII text in wider units, each character's byte where the byte order puts it.
std::string widened(std::string_view text, std::size_t unit, bool bigEndian) {
  std::string out;
  for (const char c : text) {
    // The unit starts as all zeros and one byte is set: with four bytes, A is 41 00 00 00 in
    // little-endian and 00 00 00 41 in big-endian order. This holds for ASCII only, where the code
    // point fits in that byte.
    std::string codeUnit(unit, '\0');
    codeUnit[bigEndian ? unit - 1 : 0] = c;
    out += codeUnit;
  }
  return out;
}

TEST(CharsetLinks, PagesAreReadAsBrowsersReadThem) {
  // One absolute and one root-relative link, so that a page read in the wrong charset loses both,
  // and the second also shows that the page's address is put before it.
  const std::string markup = "<a href=\"http://a.example/one\">x</a><a href=\"/two\">y</a>";
  const LinkList links = {"http://a.example/one", "http://example.org/two"};
  struct Case {
    const char* name;
    std::string body;
    std::string contentType;
  };
  // All the pages must give the same two links in the same order. The <meta> cases are plain bytes
  // that name a wider charset, which must not be believed. The UTF-32 cases hold a unit that is no
  // character: 00 D8 00 00 is the surrogate D800, and 00 00 11 00 is 0x110000, one above the
  // highest code point. Such a unit must cost just its own four bytes, or the markup after it
  // would be read out of step.
  const Case cases[] = {
      {"meta utf-32", "<meta charset=\"utf-32\">" + markup, "text/html"},
      {"meta ucs-2", "<meta charset=ucs-2>" + markup, "text/html"},
      {"meta utf-16", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-16\">" + markup,
       ""},
      {"utf-16be bom under charset=utf-16", "\xFE\xFF" + widened(markup, 2, true),
       "text/html; charset=utf-16"},
      {"utf-16le bom under charset=utf-16be", "\xFF\xFE" + widened(markup, 2, false),
       "text/html; charset=utf-16be"},
      {"utf-32 page with a bad unit first", std::string("\0\xD8\0\0", 4) + widened(markup, 4, false),
       "text/html; charset=utf-32le"},
      {"utf-32 page with a bad unit in a link",
       widened("<a href=\"http://a.example/one\">", 4, false) + std::string("\0\0\x11\0", 4) +
           widened("<a href=\"/two\">", 4, false),
       "text/html; charset=utf-32le"},
      {"cp437 label passed over", markup, "text/html; charset=cp437"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linksOfPage(c.body, c.contentType, "http://example.org"), links) << c.name;
  }
}

// Where a charset's links are taken from the page's bytes, they must be
// what decoding the whole page first gives, for every byte.
TEST(CharsetLinks, TakenFromTheBytesAsFromTheWholeText) {
  // 254 bytes: NUL is left out, and so is the double quote, which would end the href value early
  // and leave the bytes after it untested there.
  std::string everyByte;
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end.
  for (int byte = 1; byte < 256; ++byte)
    if (byte != '"') everyByte.push_back(static_cast<char>(byte));
  // The run stands before, inside and after the href value. Each time its last byte, FF, is
  // followed directly by markup, so a decoder that takes in the neighbouring byte would show up as
  // a different link.
  const std::string page = "<p>" + everyByte + "<a href=\"/" + everyByte + "\">" + everyByte + "</a>";
  // Going through the encoding table itself means that an entry added to it is tested here without
  // a change.
  for (const Encoding& encoding : allEncodings()) {
    const std::string contentType = "text/html; charset=" + std::string(encoding.name);
    const PageDecoder decoder(page, contentType);
    // The in-place harvest decodes a link's value apart from the rest of the page, so it is
    // compared only for charsets whose decoder says that this is possible.
    if (!decoder.decodesValuesAlone()) continue;
    EXPECT_EQ(harvestLinksInPlace(page, "http://example.org", decoder),
              harvestLinks(decodeBodyText(page, contentType), "http://example.org"))
        << encoding.name;
  }
}

TEST(TextDecodingBuffer, ValidUtf8BodyIsNotCopied) {
  // 65,536 bytes are far more than a std::string stores inside itself. A short body would change
  // its address even when moved, and the comparison below would fail without any real copy.
  std::string body(1 << 16, 'a');
  body += kZhongWenUtf8;
  const char* buffer = body.data();
  // The move is what hands over the buffer; passing body as it is would copy it before decoding
  // starts.
  const std::string text = decodeBodyText(std::move(body), "text/html; charset=utf-8");
  // Both sides are char pointers, so this compares addresses, not contents.
  EXPECT_EQ(text.data(), buffer);
}

TEST(TextDecodingBuffer, GrowsPastTheFirstOutputGuess) {
  // Every byte triples in size, beyond the initial output allowance.
  const std::string body(5000, '\x80');
  // 5000 bytes of 80 become 5000 euro signs of three bytes, 15,000 in all. Comparing the whole
  // text also catches a character lost or written twice where the output buffer grows.
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    expected += "\xE2\x82\xAC";
  }
  EXPECT_EQ(decodeBodyText(body, "text/html; charset=windows-1252"), expected);
}

}  // namespace
}  // namespace downweb
