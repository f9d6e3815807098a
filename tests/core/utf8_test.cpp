/*
 * Exercises the UTF-8 functions for character length, code point offsets, counting, validation and
 * repair. Tables of hand-picked sequences come first; the repair cases are then slid through a
 * filler of plain ASCII, and finally random texts are compared with a slow decoder written here.
 * The repair tests share one rule: a text is valid exactly when repairing it changes nothing. The
 * local decoder judges one sequence at a time, its prefix check builds on that, and its repair
 * uses both to decide how many bytes to copy or replace.
 */
#include "capture/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace downweb::utf8 {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";
constexpr auto npos = std::string_view::npos;

std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += part;
  }
  return out;
}

struct LeadCase {
  const char* name;
  std::string bytes;
  std::size_t length;  // codePointLength at 0
};

TEST(Utf8CodePoint, LengthAtStart) {
  // A result of 1 covers both a one-byte character and a byte that starts no well-formed sequence,
  // so E4 B8 at the end of a text gives 1, not 2. The literal for C3 then A is split because a hex
  // escape swallows every hex digit after it.
  const std::vector<LeadCase> cases = {
      {"ascii", "A", 1},
      {"NUL", std::string(1, '\0'), 1},
      {"largest one byte", "\x7F", 1},
      {"smallest two byte", "\xC2\x80", 2},
      {"two byte", "\xC3\xA9x", 2},
      {"largest two byte", "\xDF\xBF", 2},
      {"smallest three byte", "\xE0\xA0\x80", 3},
      {"cjk", "\xE4\xB8\xAD", 3},
      {"largest three byte", "\xEF\xBF\xBF", 3},
      {"smallest four byte", "\xF0\x90\x80\x80", 4},
      {"four byte", "\xF0\x9F\x98\x80", 4},
      {"largest", "\xF4\x8F\xBF\xBF", 4},
      {"stray continuation", "\x80\x80", 1},
      {"truncated at end", "\xE4\xB8", 1},
      {"lead then ascii",
       "\xC3"
       "A",
       1},
      {"overlong two byte", "\xC0\xAF", 1},
      {"overlong three byte", "\xE0\x80\xAF", 1},
      {"surrogate", "\xED\xA0\x80", 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 1},
      {"never a lead", "\xFF", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codePointLength(c.bytes, 0), c.length);
  }
}

TEST(Utf8CodePoint, WorksMidText) {
  const std::string text =
      "a\xE4\xB8\xAD\xF0\x9F\x98\x80"
      "b";
  EXPECT_EQ(codePointLength(text, 1), 3u);
  EXPECT_EQ(codePointLength(text, 4), 4u);
  EXPECT_EQ(codePointLength(text, 8), 1u);
  // The text is 1 + 3 + 4 + 1 = 9 bytes, so 9 is its end, where the length is 0 and not the 1 of a
  // malformed byte.
  EXPECT_EQ(codePointLength(text, 9), 0u);
  // Inside a sequence each byte is a stray continuation.
  EXPECT_EQ(codePointLength(text, 2), 1u);
}

TEST(Utf8Counting, OffsetsOfMixedWidthText) {
  const std::string text =
      "a\xE4\xB8\xAD\xF0\x9F\x98\x80"
      "b";  // a 中 😀 b
  EXPECT_EQ(offsetOfCodePoint(text, 0), 0u);
  EXPECT_EQ(offsetOfCodePoint(text, 1), 1u);
  EXPECT_EQ(offsetOfCodePoint(text, 2), 4u);
  EXPECT_EQ(offsetOfCodePoint(text, 3), 8u);
  // An index equal to the number of characters gives npos, not the text's size; the empty text
  // therefore has no offset even for index 0.
  EXPECT_EQ(offsetOfCodePoint(text, 4), npos);
  EXPECT_EQ(offsetOfCodePoint("", 0), npos);
}

TEST(Utf8Counting, StrayBytesCountOneEach) {
  // A truncated sequence at the end must not step past it.
  const std::string text = "\x80\xE4\xB8";
  EXPECT_EQ(offsetOfCodePoint(text, 1), 1u);
  // Counting takes E4 and B8 as one code point each, so index 2 is B8 itself. Repair differs: it
  // turns the same two bytes into a single replacement.
  EXPECT_EQ(offsetOfCodePoint(text, 2), 2u);
  EXPECT_EQ(offsetOfCodePoint(text, 3), npos);
  EXPECT_FALSE(hasFewerCodePointsThan(text, 3));
  EXPECT_TRUE(hasFewerCodePointsThan(text, 4));
}

TEST(Utf8Counting, FewerCodePointsCountsCodePointsNotBytes) {
  const std::string cjk = "\xE4\xB8\xAD\xE6\x96\x87";       // 中文: 6 bytes
  const std::string emoji = repeat("\xF0\x9F\x98\x80", 2);  // 8 bytes
  // The comparison is strict: two characters are not fewer than 2, whatever their bytes.
  EXPECT_FALSE(hasFewerCodePointsThan(cjk, 2));
  EXPECT_TRUE(hasFewerCodePointsThan(cjk, 3));
  EXPECT_FALSE(hasFewerCodePointsThan(emoji, 2));
  EXPECT_TRUE(hasFewerCodePointsThan(emoji, 3));
  EXPECT_FALSE(hasFewerCodePointsThan("", 0));
  EXPECT_TRUE(hasFewerCodePointsThan("", 1));
}

struct RepairCase {
  const char* name;
  std::string input;
  std::string repaired;
};

std::string fffd(std::size_t times) { return repeat(kFffd, times); }

TEST(Utf8Repair, OneReplacementPerMaximalSubpart) {
  const std::string longAscii = repeat("abcdefgh", 9);
  // E2 82 could still grow into a character, so the pair gets one replacement. E0 80 could not,
  // since E0 needs a second byte of at least A0; E0, 80 and AF are then replaced separately,
  // making three.
  const std::vector<RepairCase> cases = {
      {"empty", "", ""},
      {"ascii", longAscii, longAscii},
      {"mixed valid", "x\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "x\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"overlong C0 AF", "\xC0\xAF", fffd(2)},
      {"overlong E0 80 AF", "\xE0\x80\xAF", fffd(3)},
      {"overlong F0 80 80 80", "\xF0\x80\x80\x80", fffd(4)},
      {"truncated three byte", "\xE2\x82", fffd(1)},
      {"truncated three byte then ascii",
       "\xE2\x82"
       "A",
       fffd(1) + "A"},
      {"truncated four byte", "\xF0\x9F\x98", fffd(1)},
      {"surrogate", "\xED\xA0\x80", fffd(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd(4)},
      {"lone lead at end", "ab\xC2", "ab" + fffd(1)},
      {"F5 and FF", "\xF5\xFF", fffd(2)},
      // The worked example of the Unicode standard (Table 3-8).
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + fffd(3) + "b" + fffd(1) + "c" + fffd(2) + "d"},
      {"invalid after long ascii", longAscii + "\xFF" + longAscii, longAscii + fffd(1) + longAscii},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValid(c.input), c.input == c.repaired);
    const std::string repaired = makeValid(c.input);
    EXPECT_EQ(repaired, c.repaired);
    EXPECT_TRUE(isValid(repaired));
  }
}

// The validator works on blocks of bytes; a sequence must be judged the same
// wherever it falls relative to them, including right before a block of
// plain ASCII.
TEST(Utf8Repair, SameVerdictAtEveryOffset) {
  const std::vector<RepairCase> cases = {
      {"stray continuation", "\x80", fffd(1)},          {"truncated three byte", "\xE4\xB8", fffd(1)},
      {"truncated four byte", "\xF0\x9F\x98", fffd(1)}, {"lone lead", "\xF4", fffd(1)},
      {"surrogate", "\xED\xA0\x80", fffd(3)},           {"overlong", "\xC1\xBF", fffd(2)},
      {"three byte", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},   {"four byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  const std::string filler(100, 'a');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last round, at 100, leaves the tail empty, so the sequence also ends the text. Elsewhere
    // an ASCII letter follows it, which cannot complete a truncated sequence.
    for (std::size_t at = 0; at <= filler.size(); ++at) {
      SCOPED_TRACE(at);
      const std::string head = filler.substr(0, at);
      const std::string tail = filler.substr(at);
      const std::string text = head + c.input + tail;
      ASSERT_EQ(isValid(text), c.input == c.repaired);
      ASSERT_EQ(makeValid(text), head + c.repaired + tail);
    }
  }
}

TEST(Utf8Repair, ValidTextKeepsItsBuffer) {
  // At 4200 bytes the text lies outside the string object, so a move can hand over its buffer; a
  // short string kept inside the object would change address.
  std::string text = repeat("<a href=\"/x\">\xE4\xB8\xAD</a>\n", 200);
  const char* buffer = text.data();
  const std::string result = makeValid(std::move(text));
  EXPECT_EQ(result.data(), buffer);
}

// An independent reading of the well-formedness rules: decode by bit
// pattern, then reject overlongs, surrogates and values past U+10FFFF.
bool referenceWellFormed(std::string_view s) {
  // Takes the whole of `s` as one sequence. It must hold 1 to 4 bytes, because the first is read
  // unchecked and the size indexes the tables below.
  const auto lead = static_cast<unsigned char>(s[0]);
  if (s.size() == 1) {
    return lead < 0x80;
  }
  // Indexed by sequence length; entries 0 and 1 are placeholders. The mask includes the zero bit
  // that ends the length marker, so E4 matches at length 3 (E4 & F0 = E0) but not at length 2 (E4
  // & E0 = E0, not C0).
  const unsigned leadBits[] = {0, 0, 0xC0, 0xE0, 0xF0};
  const unsigned leadMask[] = {0, 0, 0xE0, 0xF0, 0xF8};
  if ((lead & leadMask[s.size()]) != leadBits[s.size()]) {
    return false;
  }
  char32_t cp = lead & ~leadMask[s.size()] & 0xFF;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      return false;
    }
    // Each continuation adds six bits: E4 B8 AD goes from 4 to 0x138 to 0x4E2D.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest value that needs each length. C0 AF decodes to 0x2F, below 0x80, so it is
  // overlong.
  const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  return cp >= minimum[s.size()] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

// Whether some well-formed sequence starts with `prefix`; the bytes after
// the second are unconstrained continuations, so trying 80 and BF is enough.
bool referenceIsPrefix(std::string_view prefix) {
  for (std::size_t n = prefix.size(); n <= 4; ++n) {
    // Both fills are needed: E0 80 80 is overlong while E0 BF 80 is fine, and ED BF 80 is a
    // surrogate while ED 80 80 is fine.
    for (char fill : {'\x80', '\xBF'}) {
      std::string full(prefix);
      while (full.size() < n) {
        full.push_back(full.size() == 1 ? fill : '\x80');
      }
      if (referenceWellFormed(full)) {
        return true;
      }
    }
  }
  return false;
}

std::string referenceMakeValid(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t whole = 0;
    std::size_t prefix = 0;
    // Ends with the longest match of each kind. A whole character is also its own prefix, so
    // `whole` has to be tested first below.
    for (std::size_t n = 1; n <= 4 && pos + n <= s.size(); ++n) {
      if (referenceWellFormed(s.substr(pos, n))) {
        whole = n;
      }
      if (referenceIsPrefix(s.substr(pos, n))) {
        prefix = n;
      }
    }
    if (whole != 0) {
      out += s.substr(pos, whole);
      pos += whole;
    } else {
      out += kFffd;
      // E2 82 before an A skips two bytes for one replacement. A byte that can start nothing, such
      // as FF, has prefix 0 and still skips one, so the loop advances.
      pos += prefix == 0 ? 1 : prefix;
    }
  }
  return out;
}

// Random mixes of ASCII runs, characters of every length and edge bytes,
// checked against the reference, so that block boundaries fall everywhere.
TEST(Utf8Repair, AgreesWithReferenceOnRandomText) {
  const std::vector<std::string> validPieces = {
      "a",
      "<a href=\"/x\">",
      "\xC2\x80",
      "\xDF\xBF",
      "\xE0\xA0\x80",
      "\xE4\xB8\xAD",
      "\xED\x9F\xBF",
      "\xEE\x80\x80",
      "\xEF\xBF\xBF",
      "\xF0\x90\x80\x80",
      "\xF3\xBF\xBF\xBF",
      "\xF4\x8F\xBF\xBF",
  };
  // Holds the limits of the second byte after E0, ED, F0 and F4 (A0, 9F, 90, 8F), and bytes that
  // occur in no well-formed text, such as C0 and FF.
  const std::string edgeBytes =
      "\x80\x8F\x90\x9F\xA0\xBF\xC0\xC1\xC2\xDF\xE0\xE1\xED\xEF"
      "\xF0\xF1\xF4\xF5\xF8\xFF";
  // The fixed seed repeats the same texts on every run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 random(12345);
  auto below = [&random](std::size_t n) {
    // Gives 0 to n - 1; n must not be 0, or the upper bound would wrap around.
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  for (int round = 0; round < 20000; ++round) {
    // Even rounds draw only from cases 0 to 2 and so build valid text, which repair must return
    // unchanged; odd rounds may also add cut pieces and edge bytes.
    const bool withEdgeBytes = round % 2 == 1;
    std::string text;
    const std::size_t pieces = below(40);
    for (std::size_t i = 0; i < pieces; ++i) {
      switch (below(withEdgeBytes ? 5 : 3)) {
        case 0:
          text += std::string(below(40), 'x');
          break;
        case 1:
        case 2:
          text += validPieces[below(validPieces.size())];
          break;
        case 3: {
          const std::string& piece = validPieces[below(validPieces.size())];
          text += piece.substr(0, 1 + below(piece.size()));  // often cut short
          break;
        }
        default:
          text += edgeBytes[below(edgeBytes.size())];
          break;
      }
    }
    const std::string expected = referenceMakeValid(text);
    ASSERT_EQ(isValid(text), expected == text) << testing::PrintToString(text);
    ASSERT_EQ(makeValid(text), expected) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace downweb::utf8
