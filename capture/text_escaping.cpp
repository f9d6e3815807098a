#include "capture/text_escaping.h"

#include <array>

namespace downweb {
namespace {

constexpr unsigned char c1Lead = 0xC2;         // C1 controls are C2 80..C2 9F
constexpr unsigned char separatorLead = 0xE2;  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9

// Bytes that stand for themselves, whatever follows them.
constexpr std::array<bool, 256> plainBytes(bool quoting) {
  std::array<bool, 256> plain{};
  for (unsigned b = 0; b < 256; ++b) {
    plain[b] =
        b >= 0x20 && b != 0x7F && b != c1Lead && b != separatorLead && !(quoting && (b == '\\' || b == '\''));
  }
  return plain;
}
constexpr std::array<bool, 256> plainWhenQuoting = plainBytes(true);
constexpr std::array<bool, 256> plainOtherwise = plainBytes(false);

void appendHexEscape(std::string& out, unsigned value) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[(value >> 4) & 0xF];
  out += digits[value & 0xF];
}

}  // namespace

void TextEscaper::flushHeld(std::string& out) {
  out.append(held_, heldSize_);
  heldSize_ = 0;
}

void TextEscaper::feed(std::string_view piece, std::string& out) {
  const std::array<bool, 256>& plain = quoting_ ? plainWhenQuoting : plainOtherwise;
  std::size_t i = 0;
  while (i < piece.size()) {
    const auto b = static_cast<unsigned char>(piece[i]);
    if (heldSize_ != 0) {
      const auto lead = static_cast<unsigned char>(held_[0]);
      if (lead == c1Lead && b >= 0x80 && b <= 0x9F) {
        appendHexEscape(out, b);
        heldSize_ = 0;
        ++i;
      } else if (lead == separatorLead && heldSize_ == 1 && b == 0x80) {
        held_[heldSize_++] = piece[i++];
      } else if (lead == separatorLead && heldSize_ == 2 && (b == 0xA8 || b == 0xA9)) {
        out += b == 0xA8 ? "\\u2028" : "\\u2029";
        heldSize_ = 0;
        ++i;
      } else {
        flushHeld(out);  // no character that is escaped: its bytes stand, and b is looked at afresh
      }
      continue;
    }
    std::size_t end = i;
    while (end < piece.size() && plain[static_cast<unsigned char>(piece[end])]) ++end;
    out.append(piece, i, end - i);
    if (end == piece.size()) return;
    i = end + 1;
    switch (const auto c = static_cast<unsigned char>(piece[end])) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case c1Lead:
      case separatorLead:
        held_[0] = piece[end];
        heldSize_ = 1;
        break;
      default:
        appendHexEscape(out, c);  // the other C0 controls and DEL
        break;
    }
  }
}

void TextEscaper::finish(std::string& out) { flushHeld(out); }

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  TextEscaper escaper(false);
  escaper.feed(text, out);
  escaper.finish(out);
  return out;
}

std::string quoteEntry(std::string_view text) {
  std::string out = "'";
  TextEscaper escaper(true);
  escaper.feed(text, out);
  escaper.finish(out);
  out += '\'';
  return out;
}

std::string quoteForDiagnostic(std::string_view text) {
  if (text.size() <= diagnosticQuoteBytes) return quoteEntry(text);
  std::size_t cut = diagnosticQuoteBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // inside a character
  return quoteEntry(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace downweb
