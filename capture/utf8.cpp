#include "capture/utf8.h"

#include "capture/ascii.h"
#include "capture/cpu_features.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(DOWNWEB_HAVE_SSE2_PATHS)
#include <immintrin.h>
#endif

namespace downweb::utf8 {

namespace {

// Where a well-formed sequence or an ill-formed subpart starting at some
// position ends. `valid` false means `length` bytes form one maximal invalid
// subpart (always at least 1).
struct Sequence {
  std::size_t length;
  bool valid;
};

bool inRange(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// Classifies the bytes at `pos` (pos < text.size()) by the well-formed byte
// sequence table of the Unicode standard. Stopping at the first byte that
// cannot continue the sequence gives exactly the maximal invalid subpart.
Sequence sequenceAt(std::string_view text, std::size_t pos) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const unsigned char lead = bytes[pos];
  if (lead < 0x80) {
    return {1, true};
  }

  std::size_t need = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (inRange(lead, 0xC2, 0xDF)) {
    need = 1;
  } else if (inRange(lead, 0xE0, 0xEF)) {
    need = 2;
    if (lead == 0xE0) {
      secondLow = 0xA0;  // overlong below U+0800
    } else if (lead == 0xED) {
      secondHigh = 0x9F;  // surrogates
    }
  } else if (inRange(lead, 0xF0, 0xF4)) {
    need = 3;
    if (lead == 0xF0) {
      secondLow = 0x90;  // overlong below U+10000
    } else if (lead == 0xF4) {
      secondHigh = 0x8F;  // above U+10FFFF
    }
  } else {
    return {1, false};  // continuation byte, C0, C1 or F5..FF
  }

  if (pos + 1 >= size || !inRange(bytes[pos + 1], secondLow, secondHigh)) {
    return {1, false};
  }
  for (std::size_t i = 2; i <= need; ++i) {
    if (pos + i >= size || !inRange(bytes[pos + i], 0x80, 0xBF)) {
      return {i, false};
    }
  }
  return {need + 1, true};
}

// The portable validator: ASCII stretches in bulk, the rest by sequence.
bool isValidScalar(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t pos = 0;
  for (;;) {
    pos = ascii::prefixLength(text, pos);
    if (pos == text.size()) {
      return true;
    }
    // Non-ASCII characters tend to come in runs; stay here until one ends.
    do {
      const Sequence seq = sequenceAt(text, pos);
      if (!seq.valid) {
        return false;
      }
      pos += seq.length;
    } while (pos < text.size() && bytes[pos] >= 0x80);
  }
}

#if defined(DOWNWEB_HAVE_AVX2_PATHS)

// Whole-block validation with AVX2, chosen at run time. The harvest calls it
// on href values that hold non-ASCII bytes; mixed text defeats the scalar
// validator through branch misses, while this checks 32 bytes per step
// without branching on the content (2 to 15 times faster on such values,
// bench/href_validation_bench.cpp). Each byte is classified together with the byte before it by
// three 16-entry table lookups whose bitwise AND is non-zero exactly for a
// bad pair; the third and fourth bytes of long sequences are checked by
// looking two and three bytes back.
namespace avx2 {

constexpr std::uint8_t tooShort = 1 << 0;      // lead or ASCII, then a lead or ASCII
constexpr std::uint8_t tooLong = 1 << 1;       // ASCII, then a continuation
constexpr std::uint8_t overlong3 = 1 << 2;     // E0 80..9F
constexpr std::uint8_t tooLarge = 1 << 3;      // F4 90..BF, F5..FF
constexpr std::uint8_t surrogate = 1 << 4;     // ED A0..BF
constexpr std::uint8_t overlong2 = 1 << 5;     // C0, C1
constexpr std::uint8_t tooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr std::uint8_t overlong4 = 1 << 6;     // F0 80..8F
constexpr std::uint8_t twoConts = 1 << 7;      // continuation, then a continuation
constexpr std::uint8_t carry = tooShort | tooLong | twoConts;

// By the high nibble of the first byte of a pair.
alignas(16) constexpr std::uint8_t firstHigh[16] = {
    tooLong,
    tooLong,
    tooLong,
    tooLong,
    tooLong,
    tooLong,
    tooLong,
    tooLong,
    twoConts,
    twoConts,
    twoConts,
    twoConts,
    tooShort | overlong2,
    tooShort,
    tooShort | overlong3 | surrogate,
    tooShort | tooLarge | tooLarge1000 | overlong4,
};

// By the low nibble of the first byte.
alignas(16) constexpr std::uint8_t firstLow[16] = {
    carry | overlong3 | overlong2 | overlong4,
    carry | overlong2,
    carry,
    carry,
    carry | tooLarge,
    carry | tooLarge | tooLarge1000,
    carry | tooLarge | tooLarge1000,
    carry | tooLarge | tooLarge1000,
    carry | tooLarge | tooLarge1000,
    carry | tooLarge | tooLarge1000,
    carry | tooLarge | tooLarge1000,
    carry | tooLarge | tooLarge1000,
    carry | tooLarge | tooLarge1000,
    carry | tooLarge | tooLarge1000 | surrogate,
    carry | tooLarge | tooLarge1000,
    carry | tooLarge | tooLarge1000,
};

// By the high nibble of the second byte.
alignas(16) constexpr std::uint8_t secondHigh[16] = {
    tooShort,
    tooShort,
    tooShort,
    tooShort,
    tooShort,
    tooShort,
    tooShort,
    tooShort,
    tooLong | overlong2 | twoConts | overlong3 | tooLarge1000 | overlong4,
    tooLong | overlong2 | twoConts | overlong3 | tooLarge,
    tooLong | overlong2 | twoConts | surrogate | tooLarge,
    tooLong | overlong2 | twoConts | surrogate | tooLarge,
    tooShort,
    tooShort,
    tooShort,
    tooShort,
};

// A block whose last three bytes start a sequence longer than what is left.
alignas(32) constexpr std::uint8_t incompleteLimit[32] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,      255,      255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1,
};

#define DOWNWEB_AVX2 __attribute__((target("avx2")))

DOWNWEB_AVX2 inline __m256i table(const std::uint8_t (&entries)[16]) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(entries)));
}

// The block shifted right by N bytes, with the end of the previous block
// shifted in.
template <int N>
DOWNWEB_AVX2 inline __m256i previous(__m256i input, __m256i prior) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prior, input, 0x21), 16 - N);
}

DOWNWEB_AVX2 inline __m256i highNibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

DOWNWEB_AVX2 inline __m256i blockErrors(__m256i input, __m256i prior) {
  const __m256i prev1 = previous<1>(input, prior);
  const __m256i pairs = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(table(firstHigh), highNibbles(prev1)),
                       _mm256_shuffle_epi8(table(firstLow), _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)))),
      _mm256_shuffle_epi8(table(secondHigh), highNibbles(input)));
  // Bytes two after E0..FF or three after F0..FF must be continuations;
  // the pair tables flag those as two continuations in a row, so the two
  // marks must agree.
  const __m256i third = _mm256_subs_epu8(previous<2>(input, prior), _mm256_set1_epi8(0xE0 - 0x80));
  const __m256i fourth = _mm256_subs_epu8(previous<3>(input, prior), _mm256_set1_epi8(0xF0 - 0x80));
  const __m256i mustContinue =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(mustContinue, pairs);
}

DOWNWEB_AVX2 bool isValid(const unsigned char* data, std::size_t size) {
  const __m256i limit = _mm256_load_si256(reinterpret_cast<const __m256i*>(incompleteLimit));
  __m256i error = _mm256_setzero_si256();
  __m256i prior = _mm256_setzero_si256();
  __m256i priorIncomplete = _mm256_setzero_si256();

  std::size_t pos = 0;
  for (; size - pos >= 32; pos += 32) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + pos));
    if (_mm256_movemask_epi8(input) == 0) {
      // ASCII: fine unless the previous block left a sequence open.
      error = _mm256_or_si256(error, priorIncomplete);
      priorIncomplete = _mm256_setzero_si256();
    } else {
      error = _mm256_or_si256(error, blockErrors(input, prior));
      priorIncomplete = _mm256_subs_epu8(input, limit);
    }
    prior = input;
  }
  // The tail, padded with NULs, goes through the full check: the padding is
  // ASCII, so a sequence left open at the very end shows as too short.
  alignas(32) unsigned char last[32] = {};
  std::memcpy(last, data + pos, size - pos);
  const __m256i input = _mm256_load_si256(reinterpret_cast<const __m256i*>(last));
  error = _mm256_or_si256(error, blockErrors(input, prior));
  return _mm256_testz_si256(error, error) != 0;
}

#undef DOWNWEB_AVX2

}  // namespace avx2

#endif

}  // namespace

std::size_t codePointLength(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) {
    return 0;
  }
  const Sequence seq = sequenceAt(text, pos);
  return seq.valid ? seq.length : 1;
}

std::size_t offsetOfCodePoint(std::string_view text, std::size_t index) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < index && pos < text.size(); ++i) {
    pos += codePointLength(text, pos);
  }
  return pos < text.size() ? pos : std::string_view::npos;
}

bool hasFewerCodePointsThan(std::string_view text, std::size_t count) {
  if (count == 0) {
    return false;
  }
  return offsetOfCodePoint(text, count - 1) == std::string_view::npos;
}

bool isValid(std::string_view bytes) {
#if defined(DOWNWEB_HAVE_AVX2_PATHS)
  if (cpuHasAvx2()) {
    return avx2::isValid(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
#endif
  return isValidScalar(bytes);
}

namespace {

// Calls `take` with each piece of the repaired text of `text`, in order.
template <typename Take>
void forEachRepairedPiece(std::string_view text, Take take) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t asciiEnd = ascii::prefixLength(text, pos);
    if (asciiEnd > pos) take(text.substr(pos, asciiEnd - pos));
    pos = asciiEnd;
    if (pos == text.size()) break;
    const Sequence seq = sequenceAt(text, pos);
    take(seq.valid ? text.substr(pos, seq.length) : replacementCharacter);
    pos += seq.length;
  }
}

}  // namespace

void appendValid(std::string& out, std::string_view bytes) {
  if (isValid(bytes)) {
    out.append(bytes);
    return;
  }
  // Measured first: an ill-formed byte grows to three, and growing the
  // buffer on the way would touch up to twice the memory.
  std::size_t size = 0;
  forEachRepairedPiece(bytes, [&](std::string_view piece) { size += piece.size(); });
  out.reserve(out.size() + size);
  forEachRepairedPiece(bytes, [&](std::string_view piece) { out.append(piece); });
}

std::string makeValid(std::string bytes) {
  if (isValid(bytes)) {
    return bytes;  // the common case: hand the buffer back untouched
  }
  std::string out;
  appendValid(out, bytes);
  return out;
}

}  // namespace downweb::utf8
