// The one-line link list. Input: a separator byte, then the entries split at
// every occurrence of it (so entries may hold any other byte, line breaks too).
// An entry's first byte, taken mod 4, says how many of its bytes go into a
// prefix of the list, so that characters straddle prefix and rest too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/link_list.h"
#include "capture/text_escaping.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/list_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace downweb;
  if (size == 0) return 0;
  const char separator = static_cast<char>(data[0]);
  std::string_view rest = fuzz::asText(data + 1, size - 1);

  LinkList link;
  std::vector<std::string_view> entries;
  if (!rest.empty()) {
    for (;;) {
      const std::size_t cut = rest.find(separator);
      entries.push_back(rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  // Up to three entries lend their first bytes to a prefix of the list.
  std::size_t prefixes = 1;
  for (const std::string_view entry : entries) {
    const std::size_t prefixBytes = entry.empty() ? 0 : static_cast<unsigned char>(entry[0]) % 4;
    if (prefixBytes == 0 || prefixBytes > entry.size() || prefixes == LinkList::maxPrefixes) {
      link.push_back(entry);
    } else {
      link.append(link.addPrefix(entry.substr(0, prefixBytes)), entry.substr(prefixBytes));
      ++prefixes;
    }
  }

  const std::string line = fuzz::listLine(link);
  FUZZ_CHECK(line.starts_with('[') && line.ends_with(']'));
  FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
  FUZZ_CHECK(fuzz::staysOnOneLine(line));
  // Escapes are unambiguous even for ill-formed UTF-8 ("\xNN" is always one
  // byte, and a raw backslash is always escaped), so every input reads back.
  const auto readBack = fuzz::readList(line);
  FUZZ_CHECK(readBack && fuzz::sameEntries(*readBack, link) && fuzz::sameEntries(entries, link));
  if (link.size() == 1) FUZZ_CHECK(line == "[" + quoteEntry(entries[0]) + "]");
  // Diagnostics escape the same bytes, leaving quotes and backslashes.
  for (const std::string_view entry : entries) FUZZ_CHECK(fuzz::staysOnOneLine(escapeControls(entry)));
  return 0;
}
