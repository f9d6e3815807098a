#include "capture/address_encoding.h"

#include <gtest/gtest.h>

#include "capture/failure.h"

namespace downweb {
namespace {

TEST(AddressEncoding, EncodesWhatMayNotStandInAnAddress) {
  struct Case {
    std::string address, url;
  };
  const Case cases[] = {
      {"http://example.org/", "http://example.org/"},
      {"https://example.org", "https://example.org"},
      {"http://example.org/a b?q=1 2", "http://example.org/a%20b?q=1%202"},
      {"http://example.org/line\nbreak\r\t", "http://example.org/line%0Abreak%0D%09"},
      {"http://example.org/首页", "http://example.org/%E9%A6%96%E9%A1%B5"},
      {"http://example.org/a%20b", "http://example.org/a%20b"},  // escapes kept
      {"http://example.org/a%2F", "http://example.org/a%2F"},    // the last three bytes too
      {"http://example.org/a%2", "http://example.org/a%252"},
      {"http://example.org/100%", "http://example.org/100%25"},  // a stray % is not
      {"http://example.org/%zz", "http://example.org/%25zz"},
      {"http://example.org/\"<>{}|^`\\", "http://example.org/%22%3C%3E%7B%7D%7C%5E%60%5C"},
      {"http://example.org/p?a=1&b=/c?d", "http://example.org/p?a=1&b=/c?d"},
      {"http://example.org/app#/view", "http://example.org/app"},  // no fragment
      {"http://example.org/#a b", "http://example.org/"},
      {"http://example.org:8080/x", "http://example.org:8080/x"},
      {"http://example.org:65535/x", "http://example.org:65535/x"},  // the highest port
      {"http://user:pa ss@example.org/", "http://example.org/"},     // credentials never sent
      {"http://a@b@example.org:81/x", "http://example.org:81/x"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://bücher.example/", "http://xn--bcher-kva.example/"},
      {"HTTPS://example.org/", "https://example.org/"},
      {"http://example.org?x", "http://example.org?x"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeAddress(c.address), c.url) << c.address;
}

TEST(AddressEncoding, RefusesWhatIsNoHttpAddressWithAHost) {
  using namespace std::string_literals;
  const std::string refused[] = {
      "http:", "http:./x.css", "httpdocs/x.html", "httpx://example.org", "http:/x", "http:///x",
      "ftp://example.org/", "http://exa mple.org/", "http://example.org:80x/", "http://[zz]/",
      "http://example.org:99999/", "http://example.org:65536/",
      // U+0000 in a non-ASCII host must not cut the host short on its way
      // through the IDNA conversion.
      "http://\0\xC3\xA9/index.html"s, "http://example.org\0\xC3\xA9.test/"s, "http://\xC3\xA9\x01x.org/",
      // A host that the IDNA mapping takes away whole (U+00AD, the soft
      // hyphen), with and without a port: no request without a host.
      "http://\xC2\xAD/", "http://\xC2\xAD:8080/x"};
  for (const std::string& address : refused) EXPECT_THROW(encodeAddress(address), Failure) << address;
}

TEST(AddressEncoding, DiagnosticNamesTheAddressOnOneLine) {
  try {
    encodeAddress("http:./x\n.css");
    FAIL();
  } catch (const Failure& failure) {
    const std::string what = failure.what();
    EXPECT_EQ(what.find('\n'), std::string::npos);
    EXPECT_NE(what.find("'http:./x\\n.css'"), std::string::npos) << what;
  }
}

}  // namespace
}  // namespace downweb
