#pragma once
// The line standard output gets for a list: writeLinkList's pieces joined.

#include <string>
#include <string_view>

#include "capture/link_list.h"
#include "capture/link_list_output.h"

namespace downweb::test {

// With its line break.
inline std::string listLine(const LinkList& link) {
  std::string line;
  writeLinkList(link, [&](std::string_view piece) { line.append(piece); });
  return line;
}

}  // namespace downweb::test
