#pragma once
// Reads back the one-line link list, undoing its escapes, so that targets can
// check that no entry is lost or altered on the way to standard output; and
// the line itself, as the list writes it in pieces.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/link_list.h"
#include "capture/utf8.h"
#include "tests/support/list_line.h"

namespace downweb::fuzz {

// The line writeLinkList writes, joined, without its line break.
inline std::string listLine(const LinkList& link) {
  std::string line = test::listLine(link);
  if (line.ends_with('\n')) line.pop_back();
  return line;
}

// Whether `entries` are the texts of `link`'s entries, in order.
template <typename Entries>
bool sameEntries(const Entries& entries, const LinkList& link) {
  if (entries.size() != link.size()) return false;
  for (std::size_t i = 0; i < link.size(); ++i)
    if (!(link[i] == std::string_view(entries[i]))) return false;
  return true;
}

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the list writes lower-case digits only
}

// One quoted entry starting at `pos` (on the opening quote); advances `pos`
// past the closing quote. Nothing on malformed text.
inline std::optional<std::string> readEntry(std::string_view line, std::size_t& pos) {
  if (pos >= line.size() || line[pos] != '\'') return std::nullopt;
  std::string entry;
  for (++pos; pos < line.size(); ++pos) {
    const char c = line[pos];
    if (c == '\'') {
      ++pos;
      return entry;
    }
    if (c != '\\') {
      entry += c;
      continue;
    }
    if (++pos >= line.size()) return std::nullopt;
    switch (line[pos]) {
      case '\\':
        entry += '\\';
        break;
      case '\'':
        entry += '\'';
        break;
      case 'n':
        entry += '\n';
        break;
      case 'r':
        entry += '\r';
        break;
      case 't':
        entry += '\t';
        break;
      case 'x': {
        if (pos + 2 >= line.size()) return std::nullopt;
        const int high = hexValue(line[pos + 1]);
        const int low = hexValue(line[pos + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        entry += static_cast<char>(high * 16 + low);  // always one byte
        pos += 2;
        break;
      }
      case 'u': {
        // Only the line and paragraph separators are written this way.
        const std::string_view digits = line.substr(pos + 1, 4);
        if (digits == "2028")
          entry += "\xE2\x80\xA8";
        else if (digits == "2029")
          entry += "\xE2\x80\xA9";
        else
          return std::nullopt;
        pos += 4;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// "['a', 'b']" back to its entries; nothing unless the whole line parses.
inline std::optional<std::vector<std::string>> readList(std::string_view line) {
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  std::vector<std::string> entries;
  std::size_t pos = 1;
  if (line.size() == 2) return entries;
  for (;;) {
    auto entry = readEntry(line, pos);
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
    if (pos == line.size() - 1) return entries;
    if (line.substr(pos, 2) != ", ") return std::nullopt;
    pos += 2;
  }
}

// The properties that keep the list on one line for every reader, and keep
// a terminal's control sequences out of it: well-formed UTF-8 holding no C0
// control, DEL, C1 control, line separator (U+2028) or paragraph separator
// (U+2029).
inline bool staysOnOneLine(std::string_view line) {
  if (!utf8::isValid(line)) return false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // Well-formed, so a C2 always has its second byte.
    if (byte == 0xC2 && static_cast<unsigned char>(line[i + 1]) <= 0x9F) return false;
    if (line.substr(i, 3) == "\xE2\x80\xA8" || line.substr(i, 3) == "\xE2\x80\xA9") return false;
  }
  return true;
}

}  // namespace downweb::fuzz
