#pragma once
// The one line that an accepted press writes to standard output.

#include <string>
#include <string_view>

#include "capture/link_harvest.h"

namespace downweb {

// One entry between single quotes, escaped as in the list; also used to name
// an address in a diagnostic without breaking its line.
std::string quoteEntry(std::string_view entry);

// "['a', '', 'b']" with backslash, quote and control characters escaped so
// that the list always stays on one line. No trailing line break.
std::string formatLinkList(const LinkList& link);

}  // namespace downweb
