#include "capture/link_list_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace downweb {
namespace {

using namespace std::string_literals;

struct ListCase {
  LinkList links;
  std::string line;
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
      {{"\x01\x1f\x7f"}, R"(['\x01\x1f\x7f'])"},
      {{"x\xc2\x85y"}, R"(['x\x85y'])"},
      {{"\xc2\x80\xc2\x9f"}, R"(['\x80\x9f'])"},
      // U+00A0 and U+00E9 are printable and stay as UTF-8.
      {{"\xc2\xa0\xc3\xa9"}, "['\xc2\xa0\xc3\xa9']"},
      {{"http://x/\xe6\x96\x87\xe4\xbb\xb6", "~ %20&=#"},
       "['http://x/\xe6\x96\x87\xe4\xbb\xb6', '~ %20&=#']"},
  };
  for (const ListCase& c : cases) {
    const std::string line = formatLinkList(c.links);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(line.find_first_of("\n\r"s), std::string::npos);
  }
}

}  // namespace
}  // namespace downweb
