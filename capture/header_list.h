#pragma once
// A header that lists names separated by commas (Content-Encoding,
// Transfer-Encoding) is one list however many lines carry it. Its names are
// matched whole, as tokens: "x-chunked-x" does not name chunked.

#include <span>
#include <string_view>
#include <vector>

#include "capture/ascii.h"

namespace downweb {

// The elements of every value in turn, trimmed, empty ones left out:
// {"gzip,, br", " chunked "} gives {"gzip", "br", "chunked"}.
inline std::vector<std::string_view> headerListElements(std::span<const std::string_view> values) {
  std::vector<std::string_view> elements;
  for (std::string_view rest : values) {
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view element = ascii::trimmed(rest.substr(0, comma));
      if (!element.empty()) elements.push_back(element);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return elements;
}

}  // namespace downweb
