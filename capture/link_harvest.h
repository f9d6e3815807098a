#pragma once
// The harvest of double-quoted href values and their normalisation into the
// link list.

#include <string>
#include <string_view>

#include "capture/link_list.h"

namespace downweb {

// Every value of href="..." in page order, verbatim (line breaks included).
LinkList harvestHrefValues(std::string_view pageText);

// One value after the normalisation rules; the empty text marks a dropped link.
std::string normaliseLink(std::string_view value, std::string_view name);

// Harvest and normalise in one pass. The list is written over the text's own
// memory, which it then keeps.
LinkList harvestLinks(std::string pageText, std::string_view name);

// The same list taken straight from a body that reads as UTF-8 (see
// decodesAsUtf8), without decoding the whole body first: only values that
// hold ill-formed bytes are repaired. The list is written over the body's
// own memory, which it then keeps.
LinkList harvestLinksFromUtf8Body(std::string body, std::string_view name);

}  // namespace downweb
