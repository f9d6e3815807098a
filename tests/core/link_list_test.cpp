/*
 * Exercises a list whose entries are each put together from a prefix and the rest of the text. A
 * prefix has to be registered with addPrefix first, and the value it returns is what append takes;
 * push_back takes a whole text instead. The results are compared with plain strings or with lists
 * built from whole texts, so the place where a text was cut must not show.
 */
#include "capture/link_list.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace downweb {
namespace {

std::vector<std::string> texts(const LinkList& link) {
  std::vector<std::string> all;
  for (const LinkList::Entry entry : link) all.push_back(entry.text());
  return all;
}

TEST(LinkList, KeepsEntriesApartInOrder) {
  LinkList link;
  const std::size_t address = link.addPrefix("https://example.org");
  const std::size_t http = link.addPrefix("http:");
  link.append(address, "/a");
  link.push_back("");
  link.append(http, "//cdn.example.net/s.css");
  // Gives an empty entry, just as push_back("") does above; both must still count towards the
  // size.
  link.append(LinkList::noPrefix, "");
  // The explicit length keeps the zero byte and the y; built from the bare literal, the view would
  // end after x.
  link.push_back(std::string_view("x\0y", 3));
  link.append(address, "");

  ASSERT_EQ(link.size(), 6u);
  const std::vector<std::string> expected = {"https://example.org/a",        "",
                                             "http://cdn.example.net/s.css", "",
                                             std::string("x\0y", 3),         "https://example.org"};
  EXPECT_EQ(texts(link), expected);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(link[i], std::string_view(expected[i])) << i;
    EXPECT_EQ(link[i].size(), expected[i].size()) << i;
    EXPECT_EQ(link[i].empty(), expected[i].empty()) << i;
  }
  EXPECT_EQ(link, (LinkList{"https://example.org/a", "", "http://cdn.example.net/s.css", "",
                            std::string_view("x\0y", 3), "https://example.org"}));
}

TEST(LinkList, EqualityComparesTextsWhereverThePiecesAreCut) {
  // Both lists hold two entries that join to "ab", so only the boundary between entries tells them
  // apart.
  EXPECT_NE((LinkList{"ab", ""}), (LinkList{"a", "b"}));
  EXPECT_NE((LinkList{"a"}), (LinkList{"a", ""}));
  EXPECT_EQ((LinkList{}), LinkList());
  EXPECT_TRUE(LinkList().empty());

  const auto cutAt = [](std::string_view text, std::size_t at) {
    // A fresh list for each cut, since one list takes only three prefixes beside the empty one.
    LinkList link;
    link.append(link.addPrefix(text.substr(0, at)), text.substr(at));
    return link;
  };
  const std::string_view text = "https://example.org//about";
  // The text has 26 characters, so cuts run from 0 (empty prefix) to 26 (empty rest).
  for (std::size_t a = 0; a <= text.size(); ++a) {
    for (std::size_t b = 0; b <= text.size(); ++b) EXPECT_EQ(cutAt(text, a), cutAt(text, b)) << a << " " << b;
    EXPECT_NE(cutAt(text, a), cutAt("https://example.org//abouT", a)) << a;
    EXPECT_NE(cutAt(text, a), cutAt("Https://example.org//about", a)) << a;
    EXPECT_NE(cutAt(text, a), LinkList{"https://example.org//abou"}) << a;
  }
}

TEST(LinkList, EntryEqualsOnlyTheTextItSpells) {
  LinkList link;
  link.append(link.addPrefix("https://example.org"), "/about");
  const LinkList::Entry entry = link[0];
  EXPECT_TRUE(entry == std::string_view("https://example.org/about"));
  // Same length, same rest at the end, another prefix; and the other way round.
  EXPECT_FALSE(entry == std::string_view("https://example.net/about"));
  EXPECT_FALSE(entry == std::string_view("https://example.org/abouT"));
  EXPECT_FALSE(entry == std::string_view("https://example.org/abou"));
}

// Four prefixes in all, the empty one included.
TEST(LinkList, HoldsThreePrefixesBesideTheEmptyOneAndRefusesMore) {
  LinkList link;
  for (const std::string_view prefix : {"a:", "b:", "c:"}) link.append(link.addPrefix(prefix), "x");
  link.push_back("x");
  EXPECT_THROW(link.addPrefix("d:"), std::length_error);
  // The refused prefix leaves the earlier entries as they were.
  EXPECT_EQ(link, (LinkList{"a:x", "b:x", "c:x", "x"}));
}

}  // namespace
}  // namespace downweb
