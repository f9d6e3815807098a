#include "capture/address_check.h"

#include "capture/utf8.h"

namespace downweb {

bool isAcceptedAddress(std::string_view name) {
  if (!name.starts_with("http")) return false;
  // The first four code points are ASCII, so the fifth starts at byte 4.
  if (name.size() <= 4) return false;
  if (name[4] == ':') return true;
  const std::size_t sixth = 4 + utf8::codePointLength(name, 4);
  return sixth < name.size() && name[sixth] == ':';
}

}  // namespace downweb
