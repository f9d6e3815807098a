/*
 * Finds the first byte with its high bit set by testing ever smaller steps: 64 and 16 bytes where
 * the SSE2 paths are built in, then 8, then single bytes.
 */
#include "capture/ascii.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "capture/cpu_features.h"

#if defined(DOWNWEB_HAVE_SSE2_PATHS)
#include <immintrin.h>
#endif

namespace downweb::ascii {
namespace {

constexpr std::uint64_t highBits = 0x8080808080808080ULL;

}  // namespace

// `pos` must not exceed the text's size: `size - pos` is unsigned and would wrap, letting the
// loops read past the end.
std::size_t prefixLength(std::string_view text, std::size_t pos) {
  const char* data = text.data();
  const std::size_t size = text.size();
#if defined(DOWNWEB_HAVE_SSE2_PATHS)
  while (size - pos >= 64) {
    const auto* block = reinterpret_cast<const __m128i*>(data + pos);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(block), _mm_loadu_si128(block + 1)),
                                     _mm_or_si128(_mm_loadu_si128(block + 2), _mm_loadu_si128(block + 3)));
    // The OR only tells that one of the four vectors holds a high bit; the 16-byte loop then finds
    // which.
    if (_mm_movemask_epi8(any) != 0) {
      break;
    }
    pos += 64;
  }
  while (size - pos >= 16) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos)));
    if (high != 0) {
      return pos + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(high)));
    }
    pos += 16;
  }
#endif
  while (size - pos >= 8) {
    std::uint64_t w;
    std::memcpy(&w, data + pos, sizeof w);
    const std::uint64_t high = w & highBits;
    if (high != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        // With byte 2 the first high one, the lowest set bit is 23, and 23 / 8 = 2.
        return pos + static_cast<std::size_t>(std::countr_zero(high)) / 8;
      } else {
        return pos + static_cast<std::size_t>(std::countl_zero(high)) / 8;
      }
    }
    pos += 8;
  }
  while (pos < size && static_cast<unsigned char>(data[pos]) < 0x80) {
    ++pos;
  }
  return pos;
}

}  // namespace downweb::ascii
