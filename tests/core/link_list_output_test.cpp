#include "capture/link_list_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/text_escaping.h"
#include "tests/support/list_line.h"

namespace downweb {
namespace {

using namespace std::string_literals;

struct ListCase {
  LinkList links;
  std::string line;  // without its line break
};

TEST(LinkListOutput, FormatsAndEscapes) {
  const std::vector<ListCase> cases = {
      {{}, "[]"},
      {{""}, "['']"},
      {{"https://example.org//about", "http://cdn.example.net/s.css", ""},
       "['https://example.org//about', 'http://cdn.example.net/s.css', '']"},
      {{"it's"}, R"(['it\'s'])"},
      {{"say \"hi\""}, R"(['say "hi"'])"},
      {{"a\\b"}, R"(['a\\b'])"},
      {{"\\'"}, R"(['\\\''])"},
      {{"a\nb\rc\td"}, R"(['a\nb\rc\td'])"},
      {{"\r\n"}, R"(['\r\n'])"},
      {{"a\0b"s}, R"(['a\x00b'])"},
      {{"\x1b[0m"}, R"(['\x1b[0m'])"},
      {{"\x01\x0b\x0c\x1f\x7f"}, R"(['\x01\x0b\x0c\x1f\x7f'])"},
      {{"\x1f", "\x7f", " ~"}, R"(['\x1f', '\x7f', ' ~'])"},
      {{"abcdefg'hij",
        "\x01"
        "bcdefghij",
        "abcdefghijklmn\\o", "abcdefgh\x7f"},
       R"(['abcdefg\'hij', '\x01bcdefghij', 'abcdefghijklmn\\o', 'abcdefgh\x7f'])"},
      // A C1 control is escaped byte by byte, as are bytes that are no UTF-8.
      {{"x\xc2\x85y"}, R"(['x\xc2\x85y'])"},
      {{"\xc2\x80\xc2\x9f"}, R"(['\xc2\x80\xc2\x9f'])"},
      {{"\x9b\x80\xff"}, R"(['\x9b\x80\xff'])"},
      // The line and paragraph separators end a line for many readers.
      {{"a\xe2\x80\xa8z\xe2\x80\xa9"}, R"(['a\u2028z\u2029'])"},
      // Their neighbours stay raw; their bytes cut short are no UTF-8.
      {{"\xe2\x80\xa7\xe2\x80\xaa\xe2\x80\xe2\x80\xa8"}, "['\xe2\x80\xa7\xe2\x80\xaa\\xe2\\x80\\u2028']"},
      {{"\xe2\xe2\x80\xa9\xc2\xc2\x85\xc2"}, R"(['\xe2\u2029\xc2\xc2\x85\xc2'])"},
      // U+00A0 and U+00E9 are printable and stay as UTF-8.
      {{"\xc2\xa0\xc3\xa9"}, "['\xc2\xa0\xc3\xa9']"},
      {{"http://x/\xe6\x96\x87\xe4\xbb\xb6", "~ %20&=#"},
       "['http://x/\xe6\x96\x87\xe4\xbb\xb6', '~ %20&=#']"},
  };
  for (const ListCase& c : cases) {
    const std::string line = test::listLine(c.links);
    EXPECT_EQ(line, c.line + "\n");
    EXPECT_EQ(line.find_first_of("\n\r"s), line.size() - 1);
    if (c.links.size() == 1) {
      EXPECT_EQ(quoteEntry(c.links[0].text()), c.line.substr(1, c.line.size() - 2));
    }
  }
}

TEST(LinkListOutput, CharactersStraddlingPrefixAndRestAreEscapedAsWhole) {
  for (const std::string text :
       {"ab\xe2\x80\xa8yz", "ab\xc2\x85yz", "ab\\'\nyz", "ab\xf0\x9f\x98\x80yz", "ab\xe2\x80yz"}) {
    const std::string whole = test::listLine(LinkList{text});
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      LinkList link;
      link.append(link.addPrefix(text.substr(0, cut)), text.substr(cut));
      EXPECT_EQ(test::listLine(link), whole) << cut;
    }
  }
}

TEST(LinkListOutput, WritesInBoundedPieces) {
  // A long address before many links, and huge entries of control
  // characters and of letters: no piece holds the line or an entry whole.
  LinkList link;
  const std::size_t address = link.addPrefix("http://example.org/" + std::string(5000, 'a'));
  for (int i = 0; i < 2000; ++i) link.append(address, "/abc");
  link.push_back(std::string(1 << 20, '\x01'));
  link.push_back(std::string(1 << 20, 'b'));
  std::size_t total = 0;
  std::size_t largest = 0;
  std::size_t pieces = 0;
  writeLinkList(link, [&](std::string_view piece) {
    total += piece.size();
    largest = std::max(largest, piece.size());
    ++pieces;
  });
  // "[", 2000 quoted addresses, 2001 separators, the quoted huge entries, "]\n".
  EXPECT_EQ(total, 1 + 2000 * (2 + 5023) + 2001 * 2 + 2 + 4 * (1 << 20) + 2 + (1 << 20) + 2);
  EXPECT_LE(largest, std::size_t{192} * 1024);
  EXPECT_GT(pieces, 10u);
}

}  // namespace
}  // namespace downweb
