// The address as it goes on the wire. Input: the address as typed or harvested.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/address_encoding.h"
#include "capture/failure.h"
#include "capture/utf8.h"
#include "fuzz/fuzz_check.h"

namespace {

void checkWireForm(const std::string& url) {
  for (const char c : url) FUZZ_CHECK(c >= 0x21 && c <= 0x7E);
  FUZZ_CHECK(url.find('#') == std::string::npos);
  FUZZ_CHECK(url.starts_with("http://") || url.starts_with("https://"));
  // A request always names a host: the authority holds one after any user part.
  const std::size_t authorityStart = url.find("://") + 3;
  const std::size_t authorityEnd = std::min(url.find_first_of("/?", authorityStart), url.size());
  const std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
  const std::size_t at = authority.rfind('@');
  const std::string hostAndPort = at == std::string::npos ? authority : authority.substr(at + 1);
  FUZZ_CHECK(!hostAndPort.empty() && hostAndPort.front() != ':');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace downweb;
  // Addresses reach the core as UTF-8 text, from the window or a decoded page.
  const std::string address = utf8::makeValid(std::string(fuzz::asText(data, size)));
  std::string url;
  try {
    url = encodeAddress(address);
  } catch (const Failure&) {
    return 0;  // refused before any request: fine; any other exception escapes
  }
  checkWireForm(url);
  // An address already in wire form is left as it is.
  std::string again;
  try {
    again = encodeAddress(url);
  } catch (const Failure&) {
    FUZZ_CHECK(!"an encoded address is refused when encoded again");
  }
  FUZZ_CHECK(again == url);
  return 0;
}
