#include "capture/link_list.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace downweb {
namespace {

TEST(LinkList, KeepsEntriesApartInOrder) {
  LinkList link;
  link.append("https://example.org", "/a");
  link.push_back("");
  link.append("http:", "//cdn.example.net/s.css");
  link.append("", "");
  link.push_back(std::string_view("x\0y", 3));

  ASSERT_EQ(link.size(), 5u);
  const std::vector<std::string_view> expected = {"https://example.org/a", "", "http://cdn.example.net/s.css",
                                                  "", std::string_view("x\0y", 3)};
  EXPECT_EQ(std::vector<std::string_view>(link.begin(), link.end()), expected);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(link[i], expected[i]) << i;
  EXPECT_EQ(link, (LinkList{"https://example.org/a", "", "http://cdn.example.net/s.css", "",
                            std::string_view("x\0y", 3)}));
}

TEST(LinkList, EqualityComparesEntriesNotJustTheirBytes) {
  EXPECT_NE((LinkList{"ab", ""}), (LinkList{"a", "b"}));
  EXPECT_NE((LinkList{"a"}), (LinkList{"a", ""}));
  EXPECT_EQ((LinkList{}), LinkList());
  EXPECT_TRUE(LinkList().empty());
}

}  // namespace
}  // namespace downweb
