#pragma once
// Content codings for test servers that send coded bodies nobody asked for,
// whole, cut or as bombs.

#include <cstdint>
#include <string>
#include <string_view>

namespace downweb::test {

// Every coding encodeBody makes.
inline constexpr const char* allCodings[] = {"gzip", "deflate", "raw-deflate", "br", "zstd"};

// Text that compresses, but not to nothing: 300 KiB of links and Chinese
// words, more than one piece of the decoder and of a transfer.
std::string sampleText();

// `data` coded as `coding` says: "gzip", "deflate" (zlib-wrapped, as the
// standard says), "raw-deflate" (what some servers send as deflate), "br" or
// "zstd". Throws std::invalid_argument for any other name.
std::string encodeBody(std::string_view coding, std::string_view data);

// The Content-Encoding name under which a body made by encodeBody(coding)
// is sent ("raw-deflate" goes as "deflate").
std::string_view contentEncodingOf(std::string_view coding);

// A coded body that decodes to `decodedBytes` zero bytes (a multiple of
// 4 MiB) from a small fraction of that: "zstd" as repeated frames, "gzip" as
// one stream of repeated flushed blocks, which is never ended.
std::string bombBody(std::string_view coding, std::uint64_t decodedBytes);

// The gzip bomb made whole: the same zeros, ended properly, so a client may
// save it all (a multiple of 4 MiB).
std::string wholeGzipOfZeros(std::uint64_t decodedBytes);

}  // namespace downweb::test
