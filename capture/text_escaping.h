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
// is still recognised. Line feed, carriage return and tab become "\n", "\r"
// and "\t"; the other C0 controls, DEL and the C1 controls "\xNN" (two
// lower-case hex digits); the line and paragraph separators U+2028 and U+2029
// "\u2028" and "\u2029". Everything else, ill-formed UTF-8 too, is copied.
// When quoting, backslash and single quote become "\\" and "\'" as well, so
// that the text reads back unambiguously between quotes.
class TextEscaper {
 public:
  explicit TextEscaper(bool quoting) : quoting_(quoting) {}

  // Appends the escaped form of `piece` to `out`; the last bytes may be held
  // back until the next piece shows what they start.
  void feed(std::string_view piece, std::string& out);
  // Appends what is held back: the text has ended.
  void finish(std::string& out);

 private:
  void flushHeld(std::string& out);

  bool quoting_;
  char held_[2] = {};
  std::size_t heldSize_ = 0;
};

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

}  // namespace downweb
