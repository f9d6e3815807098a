/*
 * Packs a text into one gzip stream in memory with a single zlib call, and throws
 * std::runtime_error if zlib fails.
 */
#include "tests/support/gzip.h"

#include <zlib.h>

#include <stdexcept>

namespace downweb::test {

std::string gzipCompress(std::string_view data) {
  z_stream stream{};
  // 15 + 16: a gzip wrapper rather than a bare zlib one.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // The bound depends on the settings above, so it is asked for after deflateInit2; with that much
  // room one Z_FINISH call can reach Z_STREAM_END.
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(stream.total_out);
  return out;
}

}  // namespace downweb::test
