#include "capture/text_escaping.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "capture/utf8.h"

namespace downweb {
namespace {

constexpr std::size_t longestCharacter = 4;

unsigned char byteAt(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i]); }

// A byte that only continues a character (10xxxxxx).
bool isContinuationAt(std::string_view text, std::size_t i) { return (byteAt(text, i) & 0xC0) == 0x80; }

// Bytes that end a stretch copied as it is: the ASCII ones that are escaped,
// and the leads of the only well-formed characters that are (C2 of the C1
// controls, E2 of the line and paragraph separators). Whatever lies between
// two of them is copied whole once it is well-formed UTF-8.
constexpr std::array<bool, 256> stopBytes(bool quoting) {
  std::array<bool, 256> stop{};
  for (unsigned b = 0; b < 0x80; ++b)
    stop[b] = b < 0x20 || b == 0x7F || (quoting && (b == '\\' || b == '\''));
  stop[0xC2] = true;
  stop[0xE2] = true;
  return stop;
}
constexpr std::array<bool, 256> stopWhenQuoting = stopBytes(true);
constexpr std::array<bool, 256> stopOtherwise = stopBytes(false);

void appendHexEscape(std::string& out, unsigned char byte) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

void appendHexEscapes(std::string& out, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) appendHexEscape(out, byteAt(bytes, i));
}

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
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
    default:
      appendHexEscape(out, c);  // the other C0 controls and DEL
      break;
  }
}

// Whether a well-formed character of two to four bytes stands for itself: all
// do but the C1 controls (C2 80..C2 9F) and the line and paragraph separators
// (E2 80 A8, E2 80 A9).
bool isPrintable(std::string_view character) {
  const unsigned char lead = byteAt(character, 0);
  if (lead == 0xC2) return byteAt(character, 1) >= 0xA0;
  if (lead == 0xE2 && byteAt(character, 1) == 0x80)
    return byteAt(character, 2) != 0xA8 && byteAt(character, 2) != 0xA9;
  return true;
}

void appendCharacter(std::string& out, std::string_view character) {
  if (isPrintable(character))
    out += character;
  else if (character.size() == 3)
    out += byteAt(character, 2) == 0xA8 ? "\\u2028" : "\\u2029";
  else
    appendHexEscapes(out, character);
}

// Whether `tail`, the last bytes of a piece from a byte 0x80 or above on, may
// still become a well-formed character once the next piece arrives. The UTF-8
// rules answer for the tail completed with continuation bytes: every lead
// takes 80 or A0 as its second byte, and any continuation after that.
bool mayBeCutCharacter(std::string_view tail) {
  if (tail.size() >= longestCharacter) return false;
  for (const char next : {'\x80', '\xA0'}) {
    char probe[longestCharacter];
    std::memset(probe, 0x80, sizeof probe);
    tail.copy(probe, tail.size());
    probe[tail.size()] = next;
    if (utf8::codePointLength(std::string_view(probe, sizeof probe), 0) > tail.size()) return true;
  }
  return false;
}

// Where the last character of `text` starts, `from` at the earliest: before
// the continuation bytes at its end.
std::size_t lastCharacterStart(std::string_view text, std::size_t from) {
  std::size_t start = text.size();
  while (start > from && text.size() - start < longestCharacter - 1 && isContinuationAt(text, start - 1))
    --start;
  return start > from ? start - 1 : from;
}

}  // namespace

// The held bytes with the start of `piece`: a character at last, still the
// start of one (the piece was shorter than its rest), or bytes that are no
// character, each escaped. Returns how many bytes of `piece` it used.
std::size_t TextEscaper::completeHeld(std::string_view piece, std::string& out) {
  char joined[longestCharacter];
  std::memcpy(joined, held_, heldSize_);
  const std::size_t taken = std::min(piece.size(), longestCharacter - heldSize_);
  piece.copy(joined + heldSize_, taken);
  const std::string_view start(joined, heldSize_ + taken);
  const std::size_t held = heldSize_;
  heldSize_ = 0;
  if (const std::size_t length = utf8::codePointLength(start, 0); length > 1) {
    appendCharacter(out, start.substr(0, length));
    return length - held;
  }
  if (mayBeCutCharacter(start)) {
    start.copy(held_, start.size());
    heldSize_ = start.size();
    return taken;
  }
  // The bytes after the held lead are continuations, which start nothing: the
  // piece is read afresh from its first byte.
  appendHexEscapes(out, std::string_view(held_, held));
  return 0;
}

std::size_t TextEscaper::escapeCharacters(std::string_view piece, std::size_t from, std::size_t to,
                                          std::string& out) {
  const std::array<bool, 256>& stop = quoting_ ? stopWhenQuoting : stopOtherwise;
  std::size_t at = from;
  while (at < to) {
    const unsigned char c = byteAt(piece, at);
    if (c < 0x80) {
      std::size_t end = at;
      while (end < to && byteAt(piece, end) < 0x80 && !stop[byteAt(piece, end)]) ++end;
      if (end == at) {
        appendAsciiEscape(out, c);
        ++end;
      } else {
        out.append(piece, at, end - at);
      }
      at = end;
    } else if (const std::size_t length = utf8::codePointLength(piece, at); length > 1) {
      appendCharacter(out, piece.substr(at, length));
      at += length;
    } else if (const std::string_view tail = piece.substr(at); mayBeCutCharacter(tail)) {
      tail.copy(held_, tail.size());
      heldSize_ = tail.size();
      return piece.size();
    } else {
      appendHexEscape(out, c);
      ++at;
    }
  }
  return at;
}

void TextEscaper::feed(std::string_view piece, std::string& out) {
  const std::array<bool, 256>& stop = quoting_ ? stopWhenQuoting : stopOtherwise;
  std::size_t at = heldSize_ != 0 ? completeHeld(piece, out) : 0;
  while (at < piece.size()) {
    std::size_t end = at;
    unsigned char bytesOred = 0;  // below 0x80: ASCII only, which needs no check
    for (; end < piece.size() && !stop[byteAt(piece, end)]; ++end) bytesOred |= byteAt(piece, end);
    // The common case: printable text, copied whole. Otherwise its ill-formed
    // bytes are looked at one by one. At the piece's end, the last character
    // may be cut short: it goes on its own.
    const std::size_t whole = end == piece.size() ? lastCharacterStart(piece, at) : end;
    if (bytesOred < 0x80 || utf8::isValid(piece.substr(at, whole - at))) {
      out.append(piece, at, whole - at);
      at = whole;
    }
    at = escapeCharacters(piece, at, end, out);
    // Then the character that stopped the stretch.
    if (at < piece.size()) at = escapeCharacters(piece, at, at + 1, out);
  }
}

void TextEscaper::finish(std::string& out) {
  // A character cut short by the end of the text is none.
  appendHexEscapes(out, std::string_view(held_, heldSize_));
  heldSize_ = 0;
}

namespace {

constexpr std::uint64_t everyByte(unsigned char byte) { return 0x0101010101010101u * byte; }

// Whether any of the eight bytes in `word` is zero (exact for "any", though
// not for which one).
constexpr std::uint64_t anyZeroByte(std::uint64_t word) {
  return (word - everyByte(0x01)) & ~word & everyByte(0x80);
}

// Whether any byte of `word` is one that quoting escapes: a control, DEL,
// backslash or single quote, or any byte of 0x80 and above (looked at by the
// escaper itself).
constexpr bool anyQuotingEscape(std::uint64_t word) {
  const std::uint64_t belowSpace = (word - everyByte(0x20)) & ~word & everyByte(0x80);
  return ((word & everyByte(0x80)) | belowSpace | anyZeroByte(word ^ everyByte(0x7F)) |
          anyZeroByte(word ^ everyByte('\\')) | anyZeroByte(word ^ everyByte('\''))) != 0;
}

}  // namespace

bool needsNoQuotingEscape(std::string_view text) {
  // Eight bytes at a time: most entries are a few dozen bytes of address.
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    if (anyQuotingEscape(word)) return false;
  }
  // The last few bytes shifted into a word of letters: no copy through memory.
  std::uint64_t last = everyByte('a');
  for (; at < text.size(); ++at) last = (last << 8) | static_cast<unsigned char>(text[at]);
  return !anyQuotingEscape(last);
}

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

namespace {

// The first diagnosticQuoteBytes of `text`, or a few fewer so as not to end
// inside a character: a character's start lies at most three bytes back.
std::string_view diagnosticHead(std::string_view text) {
  std::size_t cut = diagnosticQuoteBytes;
  for (std::size_t back = 0; back < longestCharacter - 1 && isContinuationAt(text, cut); ++back) --cut;
  if (isContinuationAt(text, cut)) cut = diagnosticQuoteBytes;  // no character there: bytes all the same
  return text.substr(0, cut);
}

std::string lengthNote(std::string_view text) { return "... (" + std::to_string(text.size()) + " bytes)"; }

}  // namespace

std::string quoteForDiagnostic(std::string_view text) {
  if (text.size() <= diagnosticQuoteBytes) return quoteEntry(text);
  return quoteEntry(diagnosticHead(text)) + lengthNote(text);
}

std::string shortenForDiagnostic(std::string_view text) {
  if (text.size() <= diagnosticQuoteBytes) return std::string(text);
  return std::string(diagnosticHead(text)) + lengthNote(text);
}

}  // namespace downweb
