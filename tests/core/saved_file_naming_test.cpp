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
  std::string path;
};

TEST(SavedFileNaming, PathForEachLink) {
  const std::vector<NamingCase> cases = {
      {"http://example.org/css/site.css", "web/site.css.css"},
      {"http://example.org/index", "web/index.html"},
      {"http://www.example.com", "web/www.example.html.html"},
      {"http://example.org/", "web/.html"},
      {"http://example.org/a\\", "web/.html"},
      {"http://example.org/page.php?id=3&x=1", "web/page.phpid=3&x=1.phpid"},
      {"http://example.org/download?file=x", "web/downloadfile=x.html"},
      {"http://example.org/comment.js", "web/htmlment.js.js"},
      {"http://example.org/internet.gif", "web/interhtml.gif.gif"},
      {"http://example.org/cnet.js", "web/chtml.js.js"},
      {"http://example.org/orgov.js", "web/orhtml.js.js"},
      {"http://example.org/COM.js", "web/COM.js.js"},
      {"http://example.org/co?m.js", "web/com.js.js"},
      {"http://example.org/a.tar.gz", "web/a.tar.gz.gz"},
      {"http://example.org/x.tar.gz?v=1.2", "web/x.tar.gzv=1.2.2"},
      {"http://example.org/a..b", "web/a..b.b"},
      {"http://example.org/..a", "web/..a.html"},
      {"http://example.org/.htaccess", "web/.htaccess.html"},
      {"http://example.org/?.js", "web/.js.html"},
      {"http://example.org/x.", "web/x.."},
      {"http://example.org/a.=x", "web/a.=x."},
      {"http://example.org/a%20b.pdf", "web/a%20b.pdf.pdf"},
      {"http://example.org/file.JPG%20", "web/file.JPG%20.JPG"},
      {"http://example.org/p.asp?x=%41", "web/p.aspx=%41.aspx"},
      {"http://example.org/q?u=a/b.png", "web/b.png.png"},
      {"http://example.org/app#/view", "web/view.html"},
      {"http://example.org:8080", "web/example.html:8080.html:8080"},
      // Each word is its own pass over the previous result.
      {"x/cncomgovnetedu", "web/htmlhtmlhtmlhtmlhtml.html"},
      {"x/a*b<c>d|e.js", "web/abcde.js.js"},
      {"x/a:b#c d.txt", "web/a:b#c d.txt.txt"},
      {"x/\xe6\x96\x87\xe4\xbb\xb6.PDF", "web/\xe6\x96\x87\xe4\xbb\xb6.PDF.PDF"},
      // Only a line feed ends a line, and the cut in it; the carriage return
      // goes with the cut.
      {"x/a.php?x=1\r\n&y=2", "web/a.phpx=1\r\n&y=2.phpx\n"},
      {"x/a.b\tc\nd", "web/a.b\tc\nd.b\tc\nd"},
      {"x/a.b=1\nc", "web/a.b=1\nc.b\nc"},
      {"x/a\0b.js"s, "web/a\0b.js.js"s},
      {"x/a.j\0s"s, "web/a.j\0s.j\0s"s},
      {"", "web/.html"},
  };
  for (const NamingCase& c : cases) {
    EXPECT_EQ("web/" + savedFileName(c.link), c.path) << "link: " << c.link;
  }
}

TEST(SavedFileNaming, VeryLongNameIsKeptWhole) {
  const std::string stem(100'000, 'a');
  EXPECT_EQ(savedFileName("http://x/" + stem + ".bin"), stem + ".bin.bin");

  std::string words;
  for (int i = 0; i < 40'000; ++i) words += "com";
  std::string expected;
  for (int i = 0; i < 40'000; ++i) expected += "html";
  EXPECT_EQ(savedFileName("http://x/" + words), expected + ".html");
}

// Invariants the saved path relies on, over generated links.
TEST(SavedFileNaming, GeneratedLinksKeepNameInvariants) {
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
  std::mt19937 random(20240611u);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);

  for (int round = 0; round < 20'000; ++round) {
    std::string link;
    for (int n = length(random); n > 0; --n) link += pieces[pick(random)];

    const std::string name = savedFileName(link);
    SCOPED_TRACE("link: " + link + " name: " + name);
    ASSERT_FALSE(name.empty());
    ASSERT_EQ(name.find_first_of("/\\"), std::string::npos);
    ASSERT_NE(name.find_first_not_of('.'), std::string::npos);
    const bool endsInHtml = name.size() >= 5 && name.compare(name.size() - 5, 5, ".html") == 0;
    ASSERT_TRUE(endsInHtml || std::count(name.begin(), name.end(), '.') >= 2);
  }
}

}  // namespace
}  // namespace downweb
