#include "capture/link_harvest.h"

#include <gtest/gtest.h>

#include "capture/text_decoding.h"
#include "tests/support/harvest_steps.h"
#include "tests/support/list_line.h"

namespace downweb {
namespace {

TEST(Harvest, TakesEveryDoubleQuotedHrefVerbatim) {
  const std::string page =
      "<a href=\"/one\">"
      "<a HREF=\"/upper\"><a href='/single'><a href = \"/spaced\">"
      "<div data-href=\"/data\"></div>"
      "<a href=\"\">"
      "<!-- href=\"/in-comment\" -->"
      "<a href=\"/line\nbreak\">"
      "<a href=\"&amp;x\">"
      "<a href=\"/unterminated";
  const LinkList expected = {"/one", "/data", "", "/in-comment", "/line\nbreak", "&amp;x"};
  EXPECT_EQ(test::harvestHrefValues(page), expected);
  EXPECT_TRUE(test::harvestHrefValues("no links here").empty());
  // Matching resumes after the closing quote, as the regular expression does.
  EXPECT_EQ(test::harvestHrefValues("href=\"a\"href=\"b\""), (LinkList{"a", "b"}));
  EXPECT_EQ(test::harvestHrefValues("href=\"href=\"x\""), (LinkList{"href="}));
}

TEST(Harvest, LongValueNeedsNoDeepStack) {
  const std::string value(5 * 1024 * 1024, 'x');
  const LinkList values = test::harvestHrefValues("<a href=\"" + value + "\">");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].size(), value.size());
}

TEST(Normalise, FollowsTheRulesInOrder) {
  const std::string name = "https://example.org/shop/";
  struct Case {
    std::string value, entry;
  };
  const Case cases[] = {
      {"https://cdn.example.net/a.js", "https://cdn.example.net/a.js"},
      {"//cdn.example.net/b.css", "http://cdn.example.net/b.css"},
      {"/about", "https://example.org/shop//about"},
      {"/abc", "https://example.org/shop//abc"},
      {"/a?x=1&amp;y=2", "https://example.org/shop//a?x=1&amp;y=2"},
      {"/ab", ""},
      {"/首页", ""},
      {"./x.css", "http:./x.css"},
      {"contact.html", ""},
      {"#top", ""},
      {"", ""},
      {"HTTP://EXAMPLE.ORG/", ""},
      {"httpdocs/x.html", "httpdocs/x.html"},
      {"http", "http"},
      {"a/b.html", "http:a/b.html"},
      {"é/xy", "http:é/xy"},  // the second code point, not the second byte
      {"../up.html", ""},
      {"?page=2", ""},
      {"ftp://example.org/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(test::normaliseLink(c.value, name), c.entry) << c.value;
  EXPECT_EQ(test::normaliseLink("/about", "https://example.org/list.php?page=2"),
            "https://example.org/list.php?page=2/about");
}

TEST(Harvest, CaptureRoadFromPageToPrintedList) {
  const std::string page =
      "<a href=\"/about\">About</a>"
      "<link href=\"//cdn.example.net/s.css\">"
      "<img src=\"x\"><a href=\"img/a.png\">"
      "<a href=\"/about\">again</a>";
  EXPECT_EQ(test::listLine(harvestLinks(page, "https://example.org/")),
            "['https://example.org//about', 'http://cdn.example.net/s.css', '', "
            "'https://example.org//about']\n");
}

TEST(Harvest, RawUtf8BodyGivesTheListOfTheDecodedText) {
  const std::string name = "http://example.org/";
  const std::string bodies[] = {
      "<a href=\"/caf\xC3\xA9.html\">",
      "\xEF\xBB\xBF<a href=\"/bom-first\">",  // byte-order mark before the opener
      "<a href=\"/bad\xFF\xC3"
      "byte\"><a href=\"/ok1\">",                              // repaired inside a value
      "\xE2\x82<a href=\"/after-cut-sequence\">",              // a cut sequence before the opener
      "<a href=\"\xC3\">x\"><a href=\"//cdn/\xF0\x9F\x98\">",  // quotes never swallowed
      "href=\"/\xE9\xA6\x96\"",                                // three code points: dropped
      // With text after them, values are checked 32 bytes at a time: an
      // ill-formed byte just before the closing quote, one in an earlier
      // 32-byte step, and one just after the quote (not the value's).
      "<a href=\"/last-byte-bad\xFF\">" + std::string(64, ' '),
      "<a href=\"/\xFF" + std::string(40, 'a') + "\">" + std::string(64, ' '),
      "<a href=\"/fine\"\xFF>" + std::string(64, ' '),
  };
  // UTF-8, and single-byte charsets, whose every byte is one character.
  for (const char* contentType : {"text/html", "text/html; charset=windows-1252",
                                  "text/html; charset=iso-8859-2", "text/html; charset=koi8-r"}) {
    for (const std::string& body : bodies) {
      const PageDecoder decoder(body, contentType);
      ASSERT_TRUE(decoder.decodesValuesAlone()) << contentType;
      EXPECT_EQ(harvestLinksInPlace(body, name, decoder),
                harvestLinks(decodeBodyText(body, contentType), name))
          << contentType << ": " << body;
    }
  }
}

TEST(Harvest, ListWrittenOverThePageHoldsWhenEntriesOutgrowIt) {
  // The raw-body harvest writes its list over the page. Repaired values (each
  // bad byte becomes three) can produce more bytes than they consume, so the
  // list has to move to memory of its own midway: at once when the first
  // value swells past its own closing quote, or after entries written in
  // place, which must come along. Densely packed links behind a long address,
  // and swelling values after a stretch of text that leaves room, must not
  // move it.
  const std::string room(1000, ' ');
  std::string dense = room;
  for (int i = 0; i < 300; ++i) dense += "<a href=\"/p" + std::to_string(i) + "\">x</a>";
  std::string swelling = room;
  for (int i = 0; i < 300; ++i) swelling += "href=\"/\xFF\xFF\xFF\xFF\xFF\xFF\"href=\"/ok\"";
  const std::string swellingFirst = "href=\"/\xFF\xFF\xFF\xFF\"href=\"/abcd\"";
  const std::string swellingAfterOne = "href=\"/abcd\"href=\"/" + std::string(8, '\xFF') + "\"href=\"/efgh\"";
  const std::string longName = "http://example.org/" + std::string(40, 'n') + "/";
  struct Case {
    std::string name;
    const std::string* body;
    std::size_t links;
  };
  for (const Case& c : {Case{"http://e.org", &dense, 300}, Case{longName, &dense, 300},
                        Case{"http://e.org", &swelling, 600}, Case{longName, &swelling, 600},
                        Case{"http://e.org", &swellingFirst, 2}, Case{longName, &swellingAfterOne, 3}}) {
    const LinkList expected = harvestLinks(decodeBodyText(*c.body, ""), c.name);
    ASSERT_EQ(expected.size(), c.links);
    EXPECT_EQ(harvestLinksInPlace(*c.body, c.name, PageDecoder(*c.body, "")), expected)
        << c.name << " " << c.links;
  }
}

}  // namespace
}  // namespace downweb
