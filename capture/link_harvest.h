#pragma once
// The harvest of double-quoted href values and their normalisation into the
// link list.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "capture/link_list.h"
#include "capture/text_decoding.h"

namespace downweb {

// The values of href="..." in page order, verbatim (line breaks included):
// the same matches as the pattern href="(.*?)" with the dot matching line
// breaks, found without a regex engine, whose recursion a long value would
// overflow.
class HrefScan {
 public:
  struct Value {
    std::string_view text;
    // The bytes are known to be ASCII (the vector scan sees them anyway,
    // which spares most values a second pass); false means "not known".
    bool knownAscii;
  };

  explicit HrefScan(std::string_view pageText) : pageText_(pageText) {}
  // The next value; nothing once there is none. Reads nothing past the
  // value's closing quote.
  std::optional<Value> next();

 private:
  std::string_view pageText_;
  std::size_t from_ = 0;
};

// The normalisation rules against the typed address `name`, for the list
// `link`: the prefixes they put before values are stored there once.
class LinkNormaliser {
 public:
  // A value as it goes into the list: the number of the list prefix before
  // it, or LinkList::noPrefix (then an empty value marks a dropped link).
  struct Entry {
    std::size_t prefix = LinkList::noPrefix;
    std::string_view value;
  };

  LinkNormaliser(LinkList& link, std::string_view name);
  Entry operator()(std::string_view value) const;

 private:
  std::size_t protocolRelative_;
  std::size_t typedAddress_;
};

// Harvest and normalise in one pass. The list is written over the text's own
// memory, which it then keeps.
LinkList harvestLinks(std::string pageText, std::string_view name);

// The same list taken straight from a body whose charset lets its links be
// found in its bytes (PageDecoder::decodesValuesAlone), without decoding the
// whole body first: only the values that aren't ASCII are decoded. The list
// is written over the body's own memory, which it then keeps.
LinkList harvestLinksInPlace(std::string body, std::string_view name, const PageDecoder& decoder);

}  // namespace downweb
