#pragma once
// ASCII rules that protocol text needs: case folding that ignores the locale,
// whitespace trimming, and the scan for the first byte outside ASCII. Header
// names, coding names, charset labels and schemes all compare this way.

#include <cstddef>
#include <string>
#include <string_view>

namespace downweb::ascii {

constexpr char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Space, tab, line feed, form feed and carriage return.
constexpr bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

constexpr std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isWhitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isWhitespace(text.back())) text.remove_suffix(1);
  return text;
}

constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (toLower(a[i]) != toLower(b[i])) return false;
  return true;
}

// Where `needle` first stands in `text` at or after `from`, ignoring case;
// npos if nowhere.
constexpr std::size_t findIgnoringCase(std::string_view text, std::string_view needle, std::size_t from = 0) {
  for (; from + needle.size() <= text.size(); ++from)
    if (equalsIgnoringCase(text.substr(from, needle.size()), needle)) return from;
  return std::string_view::npos;
}

inline std::string lowered(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = toLower(c);
  return lower;
}

// The offset of the first byte at or after `from` with its high bit set, or
// the text's size. Pages are mostly ASCII, so this runs a word or a vector
// at a time.
std::size_t prefixLength(std::string_view text, std::size_t from = 0);

inline bool isAscii(std::string_view text) { return prefixLength(text) == text.size(); }

}  // namespace downweb::ascii
