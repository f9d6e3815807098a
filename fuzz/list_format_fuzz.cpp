// The one-line link list. Input: a separator byte, then the entries split at
// every occurrence of it (so entries may hold any other byte, line breaks too).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/link_harvest.h"
#include "capture/link_list_output.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/list_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace downweb;
  if (size == 0) return 0;
  const char separator = static_cast<char>(data[0]);
  std::string_view rest = fuzz::asText(data + 1, size - 1);

  LinkList link;
  if (!rest.empty()) {
    for (;;) {
      const std::size_t cut = rest.find(separator);
      link.push_back(rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }

  const std::string line = formatLinkList(link);
  FUZZ_CHECK(line.starts_with('[') && line.ends_with(']'));
  FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
  FUZZ_CHECK(fuzz::staysOnOneLine(line));
  // Escapes are unambiguous even for ill-formed UTF-8 (a raw C2 is never
  // followed by 80..9F, which is always escaped), so every input reads back.
  const auto readBack = fuzz::readList(line);
  FUZZ_CHECK(readBack && std::ranges::equal(*readBack, link));
  if (link.size() == 1) FUZZ_CHECK(line == "[" + quoteEntry(link[0]) + "]");
  return 0;
}
