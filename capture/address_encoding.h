#pragma once
// Turns an address as typed or harvested (Unicode text) into the ASCII URL that
// goes on the wire: fragment and any user name and password dropped,
// disallowed characters percent-encoded as UTF-8, a non-ASCII host converted
// by IDNA. Throws Failure for anything that is not an http(s) address with a
// host, before any request is made.

#include <cstddef>
#include <string>
#include <string_view>

namespace downweb {

// The longest URL libcurl takes; a longer address fails here, before it is
// encoded, so a link as long as a page costs no encoded copy of it.
inline constexpr std::size_t maxUrlBytes = 8'000'000;

std::string encodeAddress(std::string_view address);

}  // namespace downweb
