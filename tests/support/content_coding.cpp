#include "tests/support/content_coding.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>
#include <vector>

namespace downweb::test {
namespace {

constexpr std::uint64_t bombStep = 4ull * 1024 * 1024;

// windowBits as deflateInit2 takes them: 15 zlib, 15 + 16 gzip, -15 raw.
std::string deflateWith(int windowBits, std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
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

std::string brotliCompress(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t size = out.size();
  if (BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                            reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE)
    throw std::runtime_error("brotli failed");
  out.resize(size);
  return out;
}

std::string zstdCompress(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1);
  if (ZSTD_isError(size)) throw std::runtime_error("zstd failed");
  out.resize(size);
  return out;
}

// A gzip header and blocks of zeros, each full-flushed so that every block
// after the first comes out the same and can be repeated; no end.
std::string gzipBomb(std::uint64_t decodedBytes) {
  z_stream stream{};
  // Z_RLE: the longest matches, quickly.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_RLE) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  const std::vector<char> zeros(bombStep, '\0');
  auto flushed = [&] {
    std::string out(deflateBound(&stream, zeros.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(zeros.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FULL_FLUSH) != Z_OK || stream.avail_in != 0)
      throw std::runtime_error("deflate failed");
    out.resize(out.size() - stream.avail_out);
    return out;
  };
  std::string body = flushed();
  const std::string step = flushed();
  deflateEnd(&stream);
  for (std::uint64_t made = bombStep; made < decodedBytes; made += bombStep) body += step;
  return body;
}

}  // namespace

std::string encodeBody(std::string_view coding, std::string_view data) {
  if (coding == "gzip") return deflateWith(15 + 16, data);
  if (coding == "deflate") return deflateWith(15, data);
  if (coding == "raw-deflate") return deflateWith(-15, data);
  if (coding == "br") return brotliCompress(data);
  if (coding == "zstd") return zstdCompress(data);
  throw std::invalid_argument("no such coding: " + std::string(coding));
}

std::string_view contentEncodingOf(std::string_view coding) {
  return coding == "raw-deflate" ? "deflate" : coding;
}

std::string bombBody(std::string_view coding, std::uint64_t decodedBytes) {
  if (coding == "gzip") return gzipBomb(decodedBytes);
  if (coding != "zstd") throw std::invalid_argument("no bomb for: " + std::string(coding));
  const std::string frame = zstdCompress(std::string(bombStep, '\0'));
  std::string body;
  for (std::uint64_t made = 0; made < decodedBytes; made += bombStep) body += frame;
  return body;
}

}  // namespace downweb::test
