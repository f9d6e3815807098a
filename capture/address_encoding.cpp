#include "capture/address_encoding.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "capture/ascii.h"
#include "capture/failure.h"
#include "capture/text_escaping.h"

namespace downweb {
namespace {

using ascii::isHexDigit;

bool isUnreserved(char c) { return ascii::isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelimiter(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Appends `part`, percent-encoding every byte that may not stand there
// unencoded. Existing %XX escapes are kept; a stray "%" becomes "%25".
void appendEncoded(std::string& out, std::string_view part, std::string_view alsoAllowed) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      const bool escape = i + 2 < part.size() && isHexDigit(part[i + 1]) && isHexDigit(part[i + 2]);
      out += escape ? "%" : "%25";
    } else if (isUnreserved(c) || isSubDelimiter(c) || alsoAllowed.find(c) != std::string_view::npos) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    }
  }
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

std::string encodeHost(std::string_view host, std::string_view address) {
  const auto fail = [&](const std::string& why) -> Failure {
    return Failure("address " + quoteForDiagnostic(address), why);
  };
  if (host.empty()) throw fail("it names no host");
  if (host.front() == '[') {
    // An IPv6 literal: hex digits, colons and dots between the brackets.
    const bool wellFormed = host.size() > 2 && host.back() == ']' &&
                            std::all_of(host.begin() + 1, host.end() - 1,
                                        [](char c) { return isHexDigit(c) || c == ':' || c == '.'; });
    if (!wellFormed) throw fail("its IPv6 host is malformed");
    return std::string(host);
  }
  // Spaces and control characters never belong to a host; U+0000 would also
  // cut the name short on its way through the IDNA conversion.
  if (std::any_of(host.begin(), host.end(), [](char c) { return c >= 0 && c <= 0x20; }) ||
      host.find('\x7f') != std::string_view::npos)
    throw fail("its host name holds characters a host name can't hold");
  std::string ascii;
  if (ascii::isAscii(host)) {
    ascii = host;
  } else {
    char* converted = nullptr;
    const std::string input(host);
    const int rc = idn2_to_ascii_8z(input.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    std::unique_ptr<char, FreeDeleter> owner(converted);
    if (rc != IDN2_OK) throw fail(std::string("its host name can't be converted: ") + idn2_strerror(rc));
    ascii = converted;
    // The mapping drops some characters whole (U+00AD, the soft hyphen).
    if (ascii.empty()) throw fail("it names no host");
  }
  const bool hostChars = std::all_of(ascii.begin(), ascii.end(),
                                     [](char c) { return isUnreserved(c) || isSubDelimiter(c) || c == '%'; });
  if (!hostChars) throw fail("its host name holds characters a host name can't hold");
  return ascii;
}

}  // namespace

std::string encodeAddress(std::string_view address) {
  const auto fail = [&](const std::string& why) -> Failure {
    return Failure("address " + quoteForDiagnostic(address), why);
  };
  // Encoding only ever lengthens it.
  if (address.size() > maxUrlBytes) throw fail("it is longer than any address that can be fetched");
  // The fragment stays with the client.
  std::string_view rest = address.substr(0, address.find('#'));

  const std::size_t colon = rest.find(':');
  const std::string scheme = ascii::lowered(rest.substr(0, colon));
  if (colon == std::string_view::npos || (scheme != "http" && scheme != "https"))
    throw fail("it is not an http or https address");
  rest.remove_prefix(colon + 1);
  if (!rest.starts_with("//")) throw fail("it names no host");
  rest.remove_prefix(2);

  const std::size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest.remove_prefix(authority.size());

  std::string url = scheme + "://";
  // A user name and password are never sent: the address is fetched without
  // them, so no Authorization header can come of them.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  // The port follows the last colon that stands after any IPv6 literal.
  std::string_view host = authority;
  std::string_view port;
  const std::size_t bracket = authority.rfind(']');
  const std::size_t portColon = authority.rfind(':');
  if (portColon != std::string_view::npos && (bracket == std::string_view::npos || portColon > bracket)) {
    host = authority.substr(0, portColon);
    port = authority.substr(portColon + 1);
  }
  url += encodeHost(host, address);
  if (!port.empty()) {
    const bool digits = port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::atoi(std::string(port).c_str()) > 65535) throw fail("its port is not a port number");
    url += ':';
    url += port;
  }

  const std::size_t queryStart = rest.find('?');
  appendEncoded(url, rest.substr(0, queryStart), ":@/");
  if (queryStart != std::string_view::npos) {
    url += '?';
    appendEncoded(url, rest.substr(queryStart + 1), ":@/?");
  }

  if (url.size() > maxUrlBytes) throw fail("it is longer than any address that can be fetched");
  // Whatever went before, nothing but visible ASCII may reach the request line.
  if (!std::all_of(url.begin(), url.end(), [](char c) { return c >= 0x21 && c <= 0x7E; }))
    throw fail("it can't be encoded");
  return url;
}

}  // namespace downweb
