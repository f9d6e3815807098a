#include "capture/address_check.h"

#include <gtest/gtest.h>

#include <string>

namespace downweb {
namespace {

TEST(AddressCheck, AcceptsOnlyHttpShapedAddresses) {
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"http://example.org/", true},
      {"https://example.org/", true},
      {"http:", true},                // no host: the fetch refuses it later
      {"httpx://example.org", true},  // ":" is the sixth character
      {"httpé:", true},               // code points, not bytes: "é" is the fifth
      {"", false},
      {"http", false},
      {"https", false},
      {"HTTP://example.org", false},
      {"ftp://example.org", false},
      {"www.example.org", false},
      {" http://example.org", false},
      {"http//example.org", false},
      {"httpxy:", false},
      {"http首页", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAcceptedAddress(c.name), c.accepted) << c.name;
}

}  // namespace
}  // namespace downweb
