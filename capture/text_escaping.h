#pragma once
// How text that may hold anything (an address, a server's words) is written
// on one line: the link list on standard output and the diagnostics on
// standard error escape alike, so neither a line break nor a terminal's
// control sequence inside the text ever breaks or colours the line.

#include <string>
#include <string_view>

namespace downweb {

// Escapes text handed to it in any number of pieces, cut anywhere, exactly as
// it would escape the pieces joined: a character whose bytes straddle a cut
// is still recognised. Only printable, well-formed UTF-8 is copied. Line
// feed, carriage return and tab become "\n", "\r" and "\t"; the line and
// paragraph separators U+2028 and U+2029 "\u2028" and "\u2029"; every other
// byte that is not part of a printable character "\xNN" (two lower-case hex
// digits), one escape per byte: the other C0 controls, DEL, both bytes of a
// C1 control (U+0085 is "\xc2\x85"), and each byte that is not well-formed
// UTF-8, so that no byte a terminal takes for a control (such as a lone
// 0x9B) is ever written raw. When quoting, backslash and single quote become
// "\\" and "\'" as well, so that the text reads back unambiguously between
// quotes: "\xNN" always stands for one byte.
class TextEscaper {
 public:
  explicit TextEscaper(bool quoting) : quoting_(quoting) {}

  // Appends the escaped form of `piece` to `out`; the last bytes may be held
  // back until the next piece shows whether they start a character.
  void feed(std::string_view piece, std::string& out);
  // Appends what is held back: the text has ended.
  void finish(std::string& out);

 private:
  std::size_t completeHeld(std::string_view piece, std::string& out);
  // Escapes the characters of `piece` that start in [from, to), one by one;
  // returns where the next one starts, or the piece's size when its last
  // bytes are held back.
  std::size_t escapeCharacters(std::string_view piece, std::size_t from, std::size_t to, std::string& out);

  bool quoting_;
  char held_[3] = {};  // a character's first bytes, cut off by the end of a piece
  std::size_t heldSize_ = 0;
};

// Whether quoting escapes nothing of `text`: it is printable ASCII, without
// backslash or single quote, as most addresses are.
bool needsNoQuotingEscape(std::string_view text);

// `text` escaped as above, without quoting: a diagnostic's words.
std::string escapeControls(std::string_view text);

// `text` between single quotes, quoting escaped too: an entry of the link
// list, or an address named in a diagnostic.
std::string quoteEntry(std::string_view text);

// `text` quoted as quoteEntry quotes it, for a diagnostic: a text longer
// than diagnosticQuoteBytes is cut there (at a character's start) and says
// how long it was, so a link as long as a page makes a line of bounded size.
inline constexpr std::size_t diagnosticQuoteBytes = 1024;
std::string quoteForDiagnostic(std::string_view text);

// `text`, which needs no escapes (an encoded address), cut for a diagnostic
// as quoteForDiagnostic cuts it, without quotes.
std::string shortenForDiagnostic(std::string_view text);

}  // namespace downweb
