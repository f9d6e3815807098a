#pragma once
// The one line that an accepted press writes to standard output:
// "['a', '', 'b']" and a line break, each entry quoted as quoteEntry quotes
// it (text_escaping.h), so the list always stays on one line.

#include <functional>
#include <string_view>

#include "capture/link_list.h"

namespace downweb {

// Takes one piece of the line; throws Failure when it can't be written.
using ListPieceWrite = std::function<void(std::string_view piece)>;

// Hands the line, line break included, to `write` in pieces of a bounded size
// (some tens of KiB), building no entry and no line whole: a list can be many
// times longer than the page it came from.
void writeLinkList(const LinkList& link, const ListPieceWrite& write);

}  // namespace downweb
