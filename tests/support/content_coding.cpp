/*
 * Makes compressed bodies in memory. `encodeBody` picks a compressor by name and codes the data
 * given, while the two functions for zeros compress a single 4 MiB step and repeat its bytes, so
 * their cost hardly grows with the decoded size. `deflateWith` serves both ways: it makes whole
 * zlib, gzip or raw streams, and the open pieces that `gzipOfZeros` strings together. A compressor
 * that fails ends in std::runtime_error.
 */
#include "tests/support/content_coding.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace downweb::test {
namespace {

constexpr std::uint64_t bombStep = 4ull * 1024 * 1024;

// windowBits as deflateInit2 takes them: 15 zlib, 15 + 16 gzip, -15 raw.
// With `flush` other than Z_FINISH the stream is left open after `data`.
std::string deflateWith(int windowBits, std::string_view data, int flush = Z_FINISH,
                        int strategy = Z_DEFAULT_STRATEGY) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, strategy) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // Sized for the worst case, with some room to spare, because deflate is called just once and
  // must take all the input in that call.
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, flush);
  deflateEnd(&stream);
  // A finished stream returns Z_STREAM_END, one left open Z_OK. The stream is freed before this
  // check, so the throw leaks nothing.
  if (rc != (flush == Z_FINISH ? Z_STREAM_END : Z_OK) || stream.avail_in != 0)
    throw std::runtime_error("deflate failed");
  out.resize(stream.total_out);
  return out;
}

std::string brotliCompress(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  // In goes the room in `out`, back comes the length written.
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

// A raw deflate of one step of zeros ended by a full flush is byte-aligned
// and independent of what came before, so the same bytes can simply be
// repeated: the zeros are never deflated all.
std::string gzipOfZeros(std::uint64_t decodedBytes, bool ended) {
  // Z_RLE: the longest matches, quickly.
  const std::string zeros(bombStep, '\0');
  const std::string step = deflateWith(-15, zeros, Z_FULL_FLUSH, Z_RLE);
  const uLong stepCrc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), uInt(zeros.size()));
  // The length is given because the literal holds zero bytes, the first of which would otherwise
  // end the string.
  std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  uLong crc = crc32(0, nullptr, 0);
  for (std::uint64_t made = 0; made < decodedBytes; made += bombStep) {
    gzip += step;
    // Works out the checksum of the joined data from the two checksums and the second one's
    // length, without reading the zeros again. For 8 MiB the loop runs twice.
    crc = crc32_combine(crc, stepCrc, z_off_t(bombStep));
  }
  if (!ended) return gzip;
  gzip += deflateWith(-15, "");                   // the final, empty block
  const auto size = std::uint32_t(decodedBytes);  // modulo 2^32, as gzip wants
  // The trailer is the checksum and then the size, each with its low byte first: 8 MiB is
  // 0x00800000 and goes out as 00 00 80 00.
  for (const std::uint32_t word : {std::uint32_t(crc), size})
    for (int shift = 0; shift < 32; shift += 8) gzip += char((word >> shift) & 0xff);
  return gzip;
}

}  // namespace

std::string sampleText() {
  std::string text;
  // The multiplication makes the link numbers jump (0, 7919, 15838) instead of counting up, so
  // they compress less well. Nothing is random: each call gives the same text.
  for (int i = 0; text.size() < std::size_t{300} * 1024; ++i)
    text += "<a href=\"/item/" + std::to_string(i * 7919 % 100003) + "\">第" + std::to_string(i) + "项</a>\n";
  return text;
}

std::string encodeBody(std::string_view coding, std::string_view data) {
  if (coding == "gzip") return deflateWith(15 + 16, data);
  if (coding == "deflate") return deflateWith(15, data);
  if (coding == "raw-deflate") return deflateWith(-15, data);
  if (coding == "br") return brotliCompress(data);
  if (coding == "zstd") return zstdCompress(data);
  throw std::invalid_argument("no such coding: " + std::string(coding));
}

std::string_view contentEncodingOf(std::string_view coding) {
  // Except for "raw-deflate" the result points into the caller's own characters, so these must
  // outlive it.
  return coding == "raw-deflate" ? "deflate" : coding;
}

std::string bombBody(std::string_view coding, std::uint64_t decodedBytes) {
  if (coding == "gzip") return gzipOfZeros(decodedBytes, false);
  if (coding != "zstd") throw std::invalid_argument("no bomb for: " + std::string(coding));
  // A zstd body may hold several frames in a row, decoded one after another, so a whole frame can
  // be repeated as it is; 8 MiB is two copies.
  const std::string frame = zstdCompress(std::string(bombStep, '\0'));
  std::string body;
  for (std::uint64_t made = 0; made < decodedBytes; made += bombStep) body += frame;
  return body;
}

std::string wholeGzipOfZeros(std::uint64_t decodedBytes) { return gzipOfZeros(decodedBytes, true); }

}  // namespace downweb::test
