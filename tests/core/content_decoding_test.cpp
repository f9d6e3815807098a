#include "capture/content_decoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "tests/support/content_coding.h"

namespace downweb {
namespace {

using test::allCodings;
using test::encodeBody;
using test::sampleText;

struct Decoded {
  std::string body;
  std::size_t largestPiece = 0;
};

// Decodes `coded` handed over in pieces of `pieceSize` bytes (0: in one),
// with the codings of these Content-Encoding and Transfer-Encoding values.
Decoded decode(std::vector<std::string_view> contentEncoding, std::string_view coded,
               std::size_t pieceSize = 0, std::vector<std::string_view> transferEncoding = {}) {
  Decoded decoded;
  ContentDecoder decoder(parseBodyCodings(contentEncoding, transferEncoding), [&](std::string_view piece) {
    decoded.body += piece;
    decoded.largestPiece = std::max(decoded.largestPiece, piece.size());
  });
  const std::size_t step = pieceSize == 0 ? std::max<std::size_t>(coded.size(), 1) : pieceSize;
  for (std::size_t at = 0; at < coded.size(); at += step) decoder.write(coded.substr(at, step));
  decoder.finish();
  return decoded;
}

TEST(ContentDecoding, TakesEveryCodingOffWhateverThePieces) {
  // Also a text that ends exactly where an output piece is full, and none.
  const std::string texts[] = {sampleText(), std::string(2 * ContentDecoder::pieceBytes, 'z'), ""};
  for (const std::string& text : texts) {
    for (const char* coding : allCodings) {
      const std::string coded = encodeBody(coding, text);
      const std::vector<std::string_view> header = {test::contentEncodingOf(coding)};
      for (const std::size_t pieceSize : {std::size_t{0}, std::size_t{1}, std::size_t{4093}}) {
        const Decoded decoded = decode(header, coded, pieceSize);
        EXPECT_TRUE(decoded.body == text)
            << coding << " of " << text.size() << " bytes in pieces of " << pieceSize;
        EXPECT_LE(decoded.largestPiece, ContentDecoder::pieceBytes) << coding;
      }
    }
  }
}

TEST(ContentDecoding, ReadsTheHeaderAsAListAppliedInOrder) {
  const std::string text = "body{color:red}";
  const std::string gzipThenBrotli = encodeBody("br", encodeBody("gzip", text));
  EXPECT_EQ(decode({"gzip, br"}, gzipThenBrotli).body, text);
  EXPECT_EQ(decode({"gzip", "br"}, gzipThenBrotli).body, text);  // two headers make one list
  EXPECT_EQ(decode({" X-GZIP ,identity,, "}, encodeBody("gzip", text)).body, text);
  EXPECT_EQ(decode({"Identity"}, text).body, text);
  EXPECT_EQ(decode({}, text).body, text);
  EXPECT_THROW(decode({"br, gzip"}, gzipThenBrotli), CodingError);  // the other order
  // Transfer codings are applied after content codings; chunked, last, is
  // the framing and no coding here.
  EXPECT_EQ(decode({"gzip"}, gzipThenBrotli, 0, {"br, chunked"}).body, text);
  EXPECT_THROW(decode({"br"}, gzipThenBrotli, 0, {"gzip, chunked"}), CodingError);
  EXPECT_EQ(decode({}, encodeBody("gzip", text), 0, {"GZip", " Chunked "}).body, text);
  EXPECT_EQ(decode({}, text, 0, {"identity,, chunked"}).body, text);
  EXPECT_EQ(decode({"identity"}, text, 0, {"chunked"}).body, text);
}

TEST(ContentDecoding, RefusesCodingsItCantTakeOff) {
  struct Headers {
    std::vector<std::string_view> content, transfer;
  };
  const Headers refused[] = {
      {{"compress"}, {}},
      {{"gzip, pack200-gzip"}, {}},
      {{"gzip;q=1"}, {}},
      {{"chunked"}, {}},  // no content coding
      {{}, {"compress, chunked"}},
      {{}, {"x-chunked-x"}},
      // libcurl reads chunks wherever chunked stands, and the bytes are not.
      {{}, {"chunked, gzip"}},
      {{}, {"chunked", "chunked"}},
      // At most four codings in all.
      {{"gzip, gzip, gzip, gzip, gzip"}, {}},
      {{"gzip, gzip", "gzip, gzip", "gzip"}, {}},
      {{"gzip, gzip"}, {"gzip, gzip, gzip, chunked"}},
  };
  for (const Headers& headers : refused) {
    EXPECT_THROW(parseBodyCodings(headers.content, headers.transfer), CodingError)
        << (headers.content.empty() ? "" : headers.content.front()) << " | "
        << (headers.transfer.empty() ? "" : headers.transfer.front());
  }
  EXPECT_EQ(parseBodyCodings(std::vector<std::string_view>{"gzip, gzip, gzip, gzip"}).size(), 4u);
  EXPECT_EQ(parseBodyCodings(std::vector<std::string_view>{"gzip, gzip"},
                             std::vector<std::string_view>{"identity, gzip, gzip, chunked"})
                .size(),
            4u);
}

TEST(ContentDecoding, StreamThatDoesNotEndIsCutShort) {
  const std::string text = sampleText();
  for (const char* coding : allCodings) {
    const std::string coded = encodeBody(coding, text);
    const std::vector<std::string_view> header = {test::contentEncodingOf(coding)};
    for (const std::size_t kept : {std::size_t{1}, coded.size() / 2, coded.size() - 1}) {
      ContentDecoder decoder(parseBodyCodings(header), [](std::string_view) {});
      decoder.write(std::string_view(coded).substr(0, kept));
      EXPECT_THROW(decoder.finish(), CodingError) << coding << " cut to " << kept << " bytes";
    }
  }
  // Stacked, the inner stream is cut inside an outer one that ends properly.
  const std::string cutGzip = encodeBody("gzip", text).substr(0, 1000);
  EXPECT_THROW(decode({"gzip, br"}, encodeBody("br", cutGzip)), CodingError);
  EXPECT_THROW(decode({"gzip"}, encodeBody("zstd", cutGzip), 0, {"zstd, chunked"}), CodingError);
}

TEST(ContentDecoding, BytesAfterTheEndAreAnErrorUnlessTheFormatAllowsMore) {
  const std::string text = "<p>whole</p>";
  for (const char* coding : allCodings) {
    const std::string coded = encodeBody(coding, text);
    const std::vector<std::string_view> header = {test::contentEncodingOf(coding)};
    for (const std::string& trailing : {std::string("\0", 1), std::string("garbage after the end")}) {
      EXPECT_THROW(decode(header, coded + trailing), CodingError) << coding;
      EXPECT_THROW(decode(header, coded + trailing, 1), CodingError) << coding;
    }
  }
  // A second whole stream: further gzip members and zstd frames are part of
  // the body, in the other formats nothing may follow the end.
  for (const char* coding : allCodings) {
    const std::string twice = encodeBody(coding, text) + encodeBody(coding, "<p>more</p>");
    const std::vector<std::string_view> header = {test::contentEncodingOf(coding)};
    if (coding == std::string_view("gzip") || coding == std::string_view("zstd")) {
      EXPECT_EQ(decode(header, twice, 5).body, text + "<p>more</p>") << coding;
    } else {
      EXPECT_THROW(decode(header, twice), CodingError) << coding;
      EXPECT_THROW(decode(header, twice, 5), CodingError) << coding;
    }
  }
  EXPECT_THROW(decode({"gzip"}, encodeBody("gzip", text) + encodeBody("gzip", "x").substr(0, 12)),
               CodingError);
}

// Handed only the first byte of a frame that is no frame, libzstd 1.5.4 can
// end it as an empty one. Such a body fails wherever its first piece ends;
// real frames pass with a cut anywhere in their starts.
TEST(ContentDecoding, BrokenZstdFailsWhereverItsFirstPieceEnds) {
  const std::string broken("\x28\x25\xb5\x2f\xfd\x00\xe6\x26\xb2", 9);  // found by the fuzzer
  const std::vector<std::string_view> zstd = {"zstd"};
  for (std::size_t cut = 1; cut < broken.size(); ++cut) {
    ContentDecoder decoder(parseBodyCodings(zstd), [](std::string_view) {});
    EXPECT_THROW(
        {
          decoder.write(std::string_view(broken).substr(0, cut));
          decoder.write(std::string_view(broken).substr(cut));
          decoder.finish();
        },
        CodingError)
        << cut;
  }
  const std::string frames = encodeBody("zstd", "<p>one</p>") + encodeBody("zstd", "<p>two</p>");
  for (std::size_t piece = 1; piece <= 5; ++piece)
    EXPECT_EQ(decode({"zstd"}, frames, piece).body, "<p>one</p><p>two</p>") << piece;
}

TEST(ContentDecoding, CheckpointRunsBeforeEveryPieceOfEveryStage) {
  struct Stop {};
  for (const char* coding : {"zstd", "gzip"}) {
    const std::string bomb = test::bombBody(coding, 256ull * 1024 * 1024);
    std::size_t checks = 0;
    std::size_t received = 0;
    ContentDecoder decoder(
        parseBodyCodings(std::vector<std::string_view>{coding}),
        [&](std::string_view piece) { received += piece.size(); },
        [&] {
          if (++checks == 10) throw Stop{};
        });
    EXPECT_THROW(decoder.write(bomb), Stop) << coding;
    EXPECT_EQ(received, 9 * ContentDecoder::pieceBytes) << coding;
  }
  // Inside a stack too: a gzip stream of zstd frames that decode to nothing
  // but skippable frames still hears the stop.
  std::string skippable;
  const std::string skip = std::string("\x50\x2A\x4D\x18", 4) + std::string("\x00\x00\x10\x00", 4);  // 1 MiB
  for (int i = 0; i < 2; ++i) skippable += skip + std::string(1024 * 1024, '\0');
  std::size_t checks = 0;
  ContentDecoder stacked(
      parseBodyCodings(std::vector<std::string_view>{"zstd, gzip"}), [](std::string_view) {},
      [&] {
        if (++checks == 10) throw Stop{};
      });
  EXPECT_THROW(stacked.write(encodeBody("gzip", skippable)), Stop);
}

}  // namespace
}  // namespace downweb
