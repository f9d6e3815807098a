#include "capture/link_list_output.h"

#include <cstddef>
#include <string_view>

namespace downweb {
namespace {

void appendHexEscape(std::string& out, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[(value >> 4) & 0xF];
  out += kDigits[value & 0xF];
}

// Escapes one entry so it reads back unambiguously and never breaks the line.
void appendEntry(std::string& out, std::string_view entry) {
  out += '\'';
  for (std::size_t i = 0; i < entry.size(); ++i) {
    const auto byte = static_cast<unsigned char>(entry[i]);
    switch (byte) {
      case '\\':
        out += "\\\\";
        continue;
      case '\'':
        out += "\\'";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      appendHexEscape(out, byte);
    } else if (byte == 0xC2 && i + 1 < entry.size() && static_cast<unsigned char>(entry[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(entry[i + 1]) <= 0x9F) {
      // C1 controls U+0080..U+009F are encoded as C2 80..C2 9F.
      appendHexEscape(out, static_cast<unsigned char>(entry[i + 1]));
      ++i;
    } else {
      out += entry[i];
    }
  }
  out += '\'';
}

}  // namespace

std::string quoteEntry(std::string_view entry) {
  std::string out;
  appendEntry(out, entry);
  return out;
}

std::string formatLinkList(const LinkList& link) {
  std::string out = "[";
  for (std::size_t i = 0; i < link.size(); ++i) {
    if (i != 0) out += ", ";
    appendEntry(out, link[i]);
  }
  out += ']';
  return out;
}

}  // namespace downweb
