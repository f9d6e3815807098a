// Bodies with a content coding nobody asked for, whole, cut short, unknown
// or inflating without end, through the fetch and through the worker.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "capture/content_decoding.h"
#include "capture/download_worker.h"
#include "capture/failure.h"
#include "capture/output_folder.h"
#include "capture/page_fetch.h"
#include "tests/support/content_coding.h"
#include "tests/support/files.h"
#include "tests/support/log_recorder.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace downweb {
namespace {

using test::allCodings;
using test::LoopbackServer;
using test::Request;
using test::Response;
using test::sampleText;
using Clock = std::chrono::steady_clock;

Response coded(std::string_view contentEncoding, std::string body,
               Response::Mode mode = Response::Mode::Normal) {
  Response response;
  response.headers = {{"Content-Type", "text/html"}, {"Content-Encoding", std::string(contentEncoding)}};
  response.body = std::move(body);
  response.mode = mode;
  return response;
}

// How a coding reaches the client: as a content coding, or as a transfer
// coding, which libcurl leaves on once it has taken the chunks off.
struct Carrier {
  const char* name;
  Response::Mode mode;
  bool transfer;

  Response send(std::string_view coding, std::string body) const {
    if (!transfer) return coded(coding, std::move(body), mode);
    Response response;
    const bool chunked = mode == Response::Mode::Chunked;
    response.headers = {{"Content-Type", "text/html"},
                        {"Transfer-Encoding", std::string(coding) + (chunked ? ", chunked" : "")}};
    // Ended by the connection, the body has no length: the Transfer-Encoding
    // overrides a Content-Length, which here would be far past the page's cap.
    if (!chunked) response.headers.emplace_back("Content-Length", std::to_string(std::uint64_t{1} << 40));
    response.body = std::move(body);
    response.mode = mode;
    return response;
  }
};

const Carrier carriers[] = {
    {"Content-Encoding", Response::Mode::Normal, false},
    {"Content-Encoding, chunked", Response::Mode::Chunked, false},
    {"Transfer-Encoding, chunked", Response::Mode::Chunked, true},
    {"Transfer-Encoding until close", Response::Mode::UntilClose, true},
};

// Everything `fetch` hands on, with the biggest piece.
struct Streamed {
  std::string body;
  std::size_t largestPiece = 0;
};

Streamed stream(PageFetcher& fetcher, const std::string& url) {
  Streamed streamed;
  fetcher.fetch(url, [&](std::string_view piece) {
    streamed.body += piece;
    streamed.largestPiece = std::max(streamed.largestPiece, piece.size());
  });
  return streamed;
}

TEST(CodedBody, IsDecodedHereWithoutBeingAskedFor) {
  const std::string text = sampleText();
  for (const Carrier& carrier : carriers) {
    for (const char* coding : allCodings) {
      const std::string body = test::encodeBody(coding, text);
      LoopbackServer server([&](const Request& request) {
        if (request.target == "/moved") {
          // A redirect's own coding and body count for nothing.
          Response moved = coded("br", "not brotli at all");
          moved.status = 301;
          moved.headers.emplace_back("Location", "/page");
          return moved;
        }
        return carrier.send(test::contentEncodingOf(coding), body);
      });
      PageFetcher fetcher;
      EXPECT_TRUE(fetcher.fetchWhole(server.url("/moved")).body == text) << coding << " as " << carrier.name;
      const Streamed streamed = stream(fetcher, server.url("/page"));
      EXPECT_TRUE(streamed.body == text) << coding << " as " << carrier.name;
      EXPECT_LE(streamed.largestPiece, ContentDecoder::pieceBytes) << coding << " as " << carrier.name;
      for (const Request& request : server.requests())
        EXPECT_FALSE(request.header("Accept-Encoding").has_value()) << coding;
    }
  }
}

// Transfer codings are applied after content codings, so they come off first.
TEST(CodedBody, StackedCodingsAreTakenOffInTurn) {
  const std::string text = sampleText();
  LoopbackServer server([&](const Request& request) {
    const std::string contentCoded = test::encodeBody("br", test::encodeBody("gzip", text));
    Response response = coded("gzip", contentCoded);
    response.headers.emplace_back("Content-Encoding", "identity, br");
    if (request.target == "/transfer-coded") {
      response.body = test::encodeBody("deflate", test::encodeBody("zstd", contentCoded));
      response.headers.emplace_back("Transfer-Encoding", "ZSTD");
      response.headers.emplace_back("Transfer-Encoding", "deflate , chunked");
      response.mode = Response::Mode::Chunked;
    }
    return response;
  });
  PageFetcher fetcher;
  EXPECT_TRUE(fetcher.fetchWhole(server.url("/content-coded")).body == text);
  EXPECT_TRUE(fetcher.fetchWhole(server.url("/transfer-coded")).body == text);
}

// The coded stream is cut or spoilt while the HTTP framing is complete: the
// Content-Length or the chunks match what is sent, or the server ends the
// connection properly.
TEST(CodedBody, ThatDoesNotEndProperlyFails) {
  const std::string text = sampleText();
  for (const Carrier& carrier : carriers) {
    for (const char* coding : allCodings) {
      const std::string whole = test::encodeBody(coding, text);
      const std::map<std::string, std::string> bodies = {
          {"/half", whole.substr(0, whole.size() / 2)},
          {"/last-byte-missing", whole.substr(0, whole.size() - 1)},
          {"/trailing", whole + "trailing garbage"},
      };
      LoopbackServer server([&](const Request& request) {
        return carrier.send(test::contentEncodingOf(coding), bodies.at(request.target));
      });
      PageFetcher fetcher;
      for (const auto& [target, body] : bodies) {
        EXPECT_THROW(fetcher.fetchWhole(server.url(target)), Failure) << coding << target << carrier.name;
        std::string streamed;
        EXPECT_THROW(fetcher.fetch(server.url(target), [&](std::string_view piece) { streamed += piece; }),
                     Failure)
            << coding << target << " as " << carrier.name;
      }
    }
  }
}

// Codings that can't be taken off fail before any byte is handed on, the
// diagnostic naming why.
TEST(CodedBody, UnknownCodingFailsNamingIt) {
  struct Case {
    const char* contentEncoding;
    const char* transferEncoding;
    const char* named;
  };
  const Case cases[] = {
      {"gzip, compress", "", "content coding downweb can't decode: 'compress'"},
      {"", "x-foo, chunked", "transfer coding downweb can't decode: 'x-foo'"},
      // Chunks inside another coding can't be framed: libcurl would read
      // them as chunks all the same.
      {"", "chunked, gzip", "chunked is not the last transfer coding"},
      {"gzip, gzip", "gzip, gzip, gzip, chunked", "more than 4 codings"},
  };
  for (const Case& c : cases) {
    LoopbackServer server([&](const Request&) {
      Response response;
      response.body = "\x1f\x9d\x90 coded bytes";
      response.mode = Response::Mode::Chunked;
      for (const auto& [name, value] : {std::pair{"Content-Encoding", c.contentEncoding},
                                        std::pair{"Transfer-Encoding", c.transferEncoding}})
        if (*value != '\0') response.headers.emplace_back(name, value);
      return response;
    });
    PageFetcher fetcher;
    std::string streamed;
    try {
      fetcher.fetch(server.url("/x.css"), [&](std::string_view piece) { streamed += piece; });
      ADD_FAILURE() << c.named << " passed";
    } catch (const Failure& failure) {
      EXPECT_NE(std::string(failure.what()).find(c.named), std::string::npos) << failure.what();
    }
    EXPECT_EQ(streamed, "") << c.named;
    EXPECT_THROW(fetcher.fetchWhole(server.url("/x.css")), Failure) << c.named;
  }
}

TEST(CodedBody, CancelEndsABombWithinHalfASecond) {
  constexpr std::uint64_t gib = 1024ull * 1024 * 1024;
  struct Bomb {
    const char* coding;
    std::string body;
    std::uint64_t decoded;
    const Carrier& carrier = carriers[0];
  };
  const Bomb bombs[] = {
      {"zstd", test::bombBody("zstd", 2 * gib), 2 * gib},  // 75 KiB
      {"gzip", test::bombBody("gzip", 2 * gib), 2 * gib},  // 2 MiB
      // Stacked, one piece on the wire decodes to 64 GiB: only a check
      // inside the decoding hears the stop.
      {"zstd, zstd", test::encodeBody("zstd", test::bombBody("zstd", 64 * gib)), 64 * gib},
      {"zstd, zstd", test::encodeBody("zstd", test::bombBody("zstd", 64 * gib)), 64 * gib, carriers[2]},
  };
  for (const Bomb& bomb : bombs) {
    LoopbackServer server([&](const Request&) { return bomb.carrier.send(bomb.coding, bomb.body); });
    PageFetcher fetcher;
    std::atomic<std::uint64_t> received{0};
    std::atomic<Clock::rep> cancelledAt{0};
    std::thread canceller([&] {
      test::waitFor([&] { return received.load() > 0; });
      cancelledAt = Clock::now().time_since_epoch().count();
      fetcher.cancel();
    });
    EXPECT_THROW(
        fetcher.fetch(server.url("/bomb.bin"), [&](std::string_view piece) { received += piece.size(); }),
        Cancelled)
        << bomb.coding << " as " << bomb.carrier.name;
    const Clock::time_point ended = Clock::now();
    canceller.join();
    EXPECT_LT(ended - Clock::time_point(Clock::duration(cancelledAt.load())), std::chrono::milliseconds(500))
        << bomb.coding << " as " << bomb.carrier.name;
    EXPECT_LT(received.load(), bomb.decoded) << bomb.coding << " as " << bomb.carrier.name;
  }
}

// What the worker makes of a coded body that doesn't end: no file under its
// name, and the run ends there.
TEST(CodedBody, CutShortLeavesNoSavedFile) {
  test::TempDir dir;
  test::ScopedWorkingDir cwd(dir.path());
  const OutputFolder folder = resetOutputFolder(outputFolderPath);
  const std::string text = sampleText();
  const std::string gzipped = test::encodeBody("gzip", text);
  LoopbackServer server([&](const Request& request) {
    if (request.target == "/whole.css") return coded("gzip", gzipped);
    return coded("gzip", gzipped.substr(0, gzipped.size() / 2));
  });
  test::LogRecorder log;
  PageFetcher fetcher;
  EXPECT_THROW(downWeb({server.url("/whole.css"), server.url("/cut.js"), server.url("/never.css")},
                       log.writes(), fetcher, folder),
               Failure);
  const std::map<std::string, std::string> saved = test::savedFiles(outputFolderPath);
  ASSERT_EQ(saved.size(), 1u) << saved.rbegin()->first;
  EXPECT_TRUE(saved.begin()->first == "whole.css.css" && saved.begin()->second == text);
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace downweb
