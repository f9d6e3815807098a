// The UTF-8 helpers against a plain byte-by-byte reading of the Unicode
// standard's well-formed sequence table. The fast validator takes other paths
// for long inputs, so they are compared on every input. Input: any bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/utf8.h"
#include "fuzz/fuzz_check.h"

namespace {

// Length of the well-formed sequence at `pos`, or 0 when there is none.
std::size_t wellFormedLength(std::string_view text, std::size_t pos) {
  const auto at = [&](std::size_t i) -> int {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : -1;
  };
  const auto in = [](int b, int low, int high) { return b >= low && b <= high; };
  const int b0 = at(0);
  if (in(b0, 0x00, 0x7F)) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  int low = 0x80, high = 0xBF;
  if (b0 == 0xE0) low = 0xA0;
  if (b0 == 0xED) high = 0x9F;
  if (in(b0, 0xE0, 0xEF)) return in(at(1), low, high) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  low = 0x80, high = 0xBF;
  if (b0 == 0xF0) low = 0x90;
  if (b0 == 0xF4) high = 0x8F;
  if (in(b0, 0xF0, 0xF4))
    return in(at(1), low, high) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  return 0;
}

bool referenceIsValid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = wellFormedLength(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

// Maximal invalid subpart at `pos`, where no well-formed sequence starts: the
// longest proper prefix of some well-formed sequence, else one byte. Bytes
// after the second may be any of 80..BF, so filling with 80 tells.
std::size_t invalidSubpartLength(std::string_view text, std::size_t pos) {
  const std::string_view start = text.substr(pos, 3);
  for (std::size_t n = start.size(); n > 1; --n) {
    std::string completed(start.substr(0, n));
    completed.resize(4, '\x80');
    if (wellFormedLength(completed, 0) > n) return n;
  }
  return 1;
}

std::string referenceMakeValid(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = wellFormedLength(text, pos);
    if (length != 0) {
      out.append(text.substr(pos, length));
      pos += length;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += invalidSubpartLength(text, pos);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace downweb;
  const std::string_view bytes = fuzz::asText(data, size);

  const bool valid = utf8::isValid(bytes);
  FUZZ_CHECK(valid == referenceIsValid(bytes));
  // Every suffix start, so that sequences straddle the fast path's blocks differently.
  if (size <= 256) {
    for (std::size_t skip = 1; skip < size && skip < 64; ++skip)
      FUZZ_CHECK(utf8::isValid(bytes.substr(skip)) == referenceIsValid(bytes.substr(skip)));
  }

  const std::string fixed = utf8::makeValid(std::string(bytes));
  FUZZ_CHECK(utf8::isValid(fixed));
  FUZZ_CHECK(fixed == referenceMakeValid(bytes));
  if (valid) FUZZ_CHECK(fixed == bytes);

  // Walking by code points visits each well-formed sequence whole.
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < bytes.size(); ++count) {
    const std::size_t length = utf8::codePointLength(bytes, pos);
    const std::size_t reference = wellFormedLength(bytes, pos);
    FUZZ_CHECK(length == (reference == 0 ? 1 : reference));
    pos += length;
  }
  FUZZ_CHECK(utf8::offsetOfCodePoint(bytes, count) == std::string_view::npos);
  if (count > 0) FUZZ_CHECK(utf8::offsetOfCodePoint(bytes, count - 1) != std::string_view::npos);
  FUZZ_CHECK(utf8::hasFewerCodePointsThan(bytes, count + 1));
  FUZZ_CHECK(!utf8::hasFewerCodePointsThan(bytes, count));
  return 0;
}
