// Coded bodies. Input: the Content-Encoding value up to the first line feed,
// one byte that seeds the piece sizes, then the coded body. Decoded in pieces
// of random sizes and in one piece, the body must give the same bytes and the
// same outcome, never a piece larger than the bound.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/content_decoding.h"
#include "fuzz/fuzz_check.h"

namespace {

using downweb::CodingError;
using downweb::ContentDecoder;

// Enough to see that pieces agree; a bomb stops here.
constexpr std::size_t outputCap = 1 << 20;

struct Capped {};

struct Outcome {
  enum { whole, broken, capped } end = whole;
  std::string body;
};

Outcome decode(const std::vector<downweb::ContentCoding>& codings, std::string_view coded,
               std::uint32_t seed) {
  Outcome outcome;
  try {
    ContentDecoder decoder(codings, [&](std::string_view piece) {
      FUZZ_CHECK(piece.size() <= ContentDecoder::pieceBytes || codings.empty());
      outcome.body.append(piece.substr(0, outputCap - outcome.body.size()));
      if (outcome.body.size() >= outputCap) throw Capped{};
    });
    while (!coded.empty()) {
      // seed 0: all at once; otherwise pieces of 1 to 64 bytes.
      seed = seed * 1103515245u + 12345u;
      const std::size_t size = seed == 0 ? coded.size() : 1 + (seed >> 16) % 64;
      decoder.write(coded.substr(0, size));
      coded.remove_prefix(std::min(size, coded.size()));
    }
    decoder.finish();
  } catch (const CodingError&) {
    outcome.end = Outcome::broken;
  } catch (const Capped&) {
    outcome.end = Outcome::capped;
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = downweb::fuzz::asText(data, size);
  const std::size_t lineEnd = input.find('\n');
  if (lineEnd == std::string_view::npos || lineEnd + 1 >= input.size()) return 0;
  const std::string_view header = input.substr(0, lineEnd);
  const auto seed = static_cast<unsigned char>(input[lineEnd + 1]);
  const std::string_view coded = input.substr(lineEnd + 2);

  std::vector<downweb::ContentCoding> codings;
  try {
    codings = downweb::parseBodyCodings(std::vector<std::string_view>{header});
  } catch (const CodingError&) {
    return 0;
  }
  const Outcome whole = decode(codings, coded, 0);
  const Outcome pieces = decode(codings, coded, seed | 1u);
  if (whole.end == Outcome::capped || pieces.end == Outcome::capped) {
    // Both reached the cap with the same bytes, or one broke off before it.
    const std::size_t common = std::min(whole.body.size(), pieces.body.size());
    FUZZ_CHECK(whole.body.compare(0, common, pieces.body, 0, common) == 0);
    return 0;
  }
  FUZZ_CHECK(whole.end == pieces.end);
  if (whole.end == Outcome::whole) FUZZ_CHECK(whole.body == pieces.body);
  if (codings.empty()) FUZZ_CHECK(whole.body == coded.substr(0, outputCap));
  return 0;
}
