// The saved file's name for a link. Input: the link's text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/saved_file_naming.h"
#include "capture/utf8.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace downweb;
  // Raw bytes on purpose: the rule works on ASCII bytes alone, and holds for any text.
  const std::string_view link = fuzz::asText(data, size);

  const std::string name = savedFileName(link);
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos);
  FUZZ_CHECK(name.find_first_not_of('.') != std::string::npos);
  // So that it never looks like a body still in flight (one leading dot only).
  const auto dots = std::count(name.begin(), name.end(), '.');
  FUZZ_CHECK(name.ends_with(".html") || dots >= 2);
  // A pure function of the text.
  FUZZ_CHECK(savedFileName(link) == name);
  // Only ASCII is inserted or removed, so UTF-8 text stays UTF-8.
  if (utf8::isValid(link)) FUZZ_CHECK(utf8::isValid(name));
  return 0;
}
