// Body bytes to text. Input: the Content-Type value up to the first line
// feed, the body after it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/text_decoding.h"
#include "capture/utf8.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace downweb;
  const std::string_view input = fuzz::asText(data, size);
  const std::size_t lineEnd = input.find('\n');
  const std::string_view contentType = input.substr(0, lineEnd);
  std::string body =
      lineEnd == std::string_view::npos ? std::string() : std::string(input.substr(lineEnd + 1));

  const bool bodyValid = utf8::isValid(body);
  const std::string text = decodeBodyText(body, contentType);
  FUZZ_CHECK(utf8::isValid(text));
  // Room for the text is reserved ahead at three bytes a byte: no byte, in
  // any charset, becomes more.
  FUZZ_CHECK(text.size() <= 3 * body.size() + 16);
  // With nothing naming a charset, UTF-8 text comes back unchanged (less a BOM).
  if (bodyValid && contentType.find(';') == std::string_view::npos && body.find("<") == std::string::npos &&
      !body.starts_with("\xEF\xBB\xBF"))
    FUZZ_CHECK(text == body);
  return 0;
}
