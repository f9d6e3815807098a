#pragma once
// Takes the codings a server applied to a body (Content-Encoding, then
// Transfer-Encoding: the formats are the same) off it, piece by piece.
// Whatever a piece inflates to, the decoded bytes leave in pieces of at most
// ContentDecoder::pieceBytes, so memory stays bounded, and a checkpoint runs
// before each of them, so a stop is heard inside a bomb too.
//
// A coded body counts as whole only when its stream ended properly (zlib's
// Z_STREAM_END, a zstd frame's end, brotli's success): finish() throws
// CodingError otherwise. Bytes after the end are an error too, except where
// the format itself allows more (further gzip members, further zstd frames).

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace downweb {

enum class ContentCoding { gzip, deflate, brotli, zstd };

// Why a body can't be decoded; the fetch turns it into a Failure naming the
// address.
class CodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// More codings stacked on one body only multiply a bomb and the decoders'
// memory (up to 16 MiB of window each); real servers send one, rarely two.
// Content and transfer codings count together.
inline constexpr std::size_t maxBodyCodings = 4;

// The codings to take off a body, in the order they must be taken off, from
// the values of a response's Content-Encoding and Transfer-Encoding headers
// (each a comma-separated list, in the order applied; transfer codings are
// applied after content codings, so they come off first). "identity" and
// empty elements are no coding; names are matched without regard to case,
// "x-gzip" is gzip. "chunked" is the framing, which libcurl takes off: it
// must be the last transfer coding, since libcurl reads chunks wherever it
// stands. Throws CodingError for a coding downweb can't take off, so that
// coded bytes are never passed off as the body, and for more than
// maxBodyCodings in all.
std::vector<ContentCoding> parseBodyCodings(std::span<const std::string_view> contentEncoding,
                                            std::span<const std::string_view> transferEncoding = {});

class ContentDecoder {
 public:
  using Sink = std::function<void(std::string_view piece)>;
  using Checkpoint = std::function<void()>;

  static constexpr std::size_t pieceBytes = std::size_t{64} * 1024;

  // `codings` in the order to take them off (as parseBodyCodings gives
  // them); none passes the body through. `checkpoint` runs before every piece
  // any stage hands on and may throw to stop the decoding.
  ContentDecoder(const std::vector<ContentCoding>& codings, Sink sink, Checkpoint checkpoint = {});
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  // Decodes the next piece of the coded body. Throws CodingError for a
  // malformed stream, and whatever the sink or the checkpoint throws.
  void write(std::string_view coded);
  // The coded body is over: throws CodingError unless every stream ended.
  void finish();

  class Stage;

 private:
  void deliver(std::size_t stage, std::string_view piece);

  std::vector<std::unique_ptr<Stage>> stages_;
  Sink sink_;
  Checkpoint checkpoint_;
};

}  // namespace downweb
