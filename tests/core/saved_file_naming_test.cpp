/*
 * Pins down how savedFileName turns a link into a file name, by exact examples, by very long input
 * and by random links. The name is what follows the last slash or backslash, with characters such
 * as ? and * dropped and certain domain words replaced by html, and then an ending is added. The
 * table gives the exact result link by link, while the generated links, which have no expected
 * name to compare with, are held to properties of the result. The tests share no state and touch
 * no files.
 */
#include "capture/saved_file_naming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace downweb {
namespace {

using namespace std::string_literals;

struct NamingCase {
  std::string link;
  std::string name;
};

TEST(SavedFileNaming, NameForEachLink) {
  // The ending runs from the last dot up to an = sign: page.php?id=3&x=1 loses its ? to give
  // page.phpid=3&x=1, and .phpid is added once more. Leading dots alone don't start an ending, so
  // .htaccess gets .html. A slash in the query cuts too: q?u=a/b.png gives b.png.png. The order of
  // the word passes shows in cnet, where net goes before cn, and in orgov, where gov goes before
  // org.
  const std::vector<NamingCase> cases = {
      {"http://example.org/css/site.css", "site.css.css"},
      {"http://example.org/index", "index.html"},
      {"http://www.example.com", "www.example.html.html"},
      {"http://example.org/", ".html"},
      {"http://example.org/a\\", ".html"},
      {"http://example.org/page.php?id=3&x=1", "page.phpid=3&x=1.phpid"},
      {"http://example.org/download?file=x", "downloadfile=x.html"},
      {"http://example.org/comment.js", "htmlment.js.js"},
      {"http://example.org/internet.gif", "interhtml.gif.gif"},
      {"http://example.org/cnet.js", "chtml.js.js"},
      {"http://example.org/orgov.js", "orhtml.js.js"},
      {"http://example.org/COM.js", "COM.js.js"},
      {"http://example.org/co?m.js", "com.js.js"},
      {"http://example.org/a.tar.gz", "a.tar.gz.gz"},
      {"http://example.org/x.tar.gz?v=1.2", "x.tar.gzv=1.2.2"},
      {"http://example.org/a..b", "a..b.b"},
      {"http://example.org/..a", "..a.html"},
      {"http://example.org/.htaccess", ".htaccess.html"},
      {"http://example.org/?.js", ".js.html"},
      {"http://example.org/x.", "x.."},
      {"http://example.org/a.=x", "a.=x."},
      {"http://example.org/a%20b.pdf", "a%20b.pdf.pdf"},
      {"http://example.org/file.JPG%20", "file.JPG%20.JPG"},
      {"http://example.org/p.asp?x=%41", "p.aspx=%41.aspx"},
      {"http://example.org/q?u=a/b.png", "b.png.png"},
      {"http://example.org/app#/view", "view.html"},
      {"http://example.org:8080", "example.html:8080.html:8080"},
      // Each word is its own pass over the previous result.
      {"x/cncomgovnetedu", "htmlhtmlhtmlhtmlhtml.html"},
      {"x/a*b<c>d|e.js", "abcde.js.js"},
      {"x/a:b#c d.txt", "a:b#c d.txt.txt"},
      {"x/\xe6\x96\x87\xe4\xbb\xb6.PDF", "\xe6\x96\x87\xe4\xbb\xb6.PDF.PDF"},
      // Only a line feed ends a line, and the cut in it; the carriage return
      // goes with the cut.
      {"x/a.php?x=1\r\n&y=2", "a.phpx=1\r\n&y=2.phpx\n"},
      {"x/a.b\tc\nd", "a.b\tc\nd.b\tc\nd"},
      {"x/a.b=1\nc", "a.b=1\nc.b\nc"},
      {"x/a\0b.js"s, "a\0b.js.js"s},
      {"x/a.j\0s"s, "a.j\0s.j\0s"s},
      {"", ".html"},
  };
  for (const NamingCase& c : cases) {
    EXPECT_EQ(savedFileName(c.link), c.name) << "link: " << c.link;
  }
}

// Both names are far longer than common file systems accept; the naming itself must not shorten
// them.
TEST(SavedFileNaming, VeryLongNameIsKeptWhole) {
  const std::string stem(100'000, 'a');
  EXPECT_EQ(savedFileName("http://x/" + stem + ".bin"), stem + ".bin.bin");

  // Every com grows by one character, so 120,000 characters become 160,000, and with no dot in
  // them the ending is .html.
  std::string words;
  for (int i = 0; i < 40'000; ++i) words += "com";
  std::string expected;
  for (int i = 0; i < 40'000; ++i) expected += "html";
  EXPECT_EQ(savedFileName("http://x/" + words), expected + ".html");
}

// Invariants every saved name keeps, over generated links.
TEST(SavedFileNaming, GeneratedLinksKeepNameInvariants) {
  // Single letters stand beside whole words so that a word can also form across pieces, as c, o
  // and m do. The s suffix keeps the NUL piece one character long; without it the piece would be
  // an empty string.
  const std::vector<std::string> pieces = {"/",
                                           "\\",
                                           ".",
                                           "..",
                                           "?",
                                           "*",
                                           "c",
                                           "o",
                                           "m",
                                           "n",
                                           "g",
                                           "v",
                                           "e",
                                           "t",
                                           "&",
                                           "=",
                                           "%",
                                           "\n",
                                           "\r",
                                           "\t",
                                           "a",
                                           "\xc3\xa9",
                                           "\xe6\x96\x87",
                                           "\0"s,
                                           "com",
                                           "cnet",
                                           "orgov",
                                           ".js",
                                           "http://"};
  // A fixed seed makes a failing link come up again on the next run.
  std::mt19937 random(20240611u);
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);

  for (int round = 0; round < 20'000; ++round) {
    std::string link;
    for (int n = length(random); n > 0; --n) link += pieces[pick(random)];

    const std::string name = savedFileName(link);
    SCOPED_TRACE("link: " + link + " name: " + name);
    ASSERT_FALSE(name.empty());
    ASSERT_EQ(name.find_first_of("/\\"), std::string::npos);
    // A name of dots alone would include . and .., which mean folders.
    ASSERT_NE(name.find_first_not_of('.'), std::string::npos);
    // The size test comes first because size() - 5 would wrap around on a shorter name and compare
    // would then throw.
    const bool endsInHtml = name.size() >= 5 && name.compare(name.size() - 5, 5, ".html") == 0;
    // An ending taken from the name repeats its dot, so a name without .html has at least two, as
    // x. gives x.. does.
    ASSERT_TRUE(endsInHtml || std::count(name.begin(), name.end(), '.') >= 2);
  }
}

}  // namespace
}  // namespace downweb
