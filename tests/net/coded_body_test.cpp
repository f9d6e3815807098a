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

using test::LoopbackServer;
using test::Request;
using test::Response;
using Clock = std::chrono::steady_clock;

const char* const allCodings[] = {"gzip", "deflate", "raw-deflate", "br", "zstd"};

// 200 KiB of text, more than one piece of the decoder and of the transfer.
std::string sampleText() {
  std::string text;
  for (int i = 0; text.size() < 200 * 1024; ++i)
    text += "<link href=\"/s/" + std::to_string(i * 104729 % 99991) + ".css\">\n";
  return text;
}

Response coded(std::string_view contentEncoding, std::string body,
               Response::Mode mode = Response::Mode::Normal) {
  Response response;
  response.headers = {{"Content-Type", "text/html"}, {"Content-Encoding", std::string(contentEncoding)}};
  response.body = std::move(body);
  response.mode = mode;
  return response;
}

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
  for (const Response::Mode mode : {Response::Mode::Normal, Response::Mode::Chunked}) {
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
        return coded(test::contentEncodingOf(coding), body, mode);
      });
      PageFetcher fetcher;
      EXPECT_EQ(fetcher.fetchWhole(server.url("/moved")).body, text) << coding;
      const Streamed streamed = stream(fetcher, server.url("/page"));
      EXPECT_EQ(streamed.body, text) << coding;
      EXPECT_LE(streamed.largestPiece, ContentDecoder::pieceBytes) << coding;
      for (const Request& request : server.requests())
        EXPECT_FALSE(request.header("Accept-Encoding").has_value()) << coding;
    }
  }
}

TEST(CodedBody, StackedCodingsAreTakenOffInTurn) {
  const std::string text = sampleText();
  LoopbackServer server([&](const Request&) {
    Response response = coded("gzip", test::encodeBody("br", test::encodeBody("gzip", text)));
    response.headers.emplace_back("Content-Encoding", "identity, br");
    return response;
  });
  PageFetcher fetcher;
  EXPECT_EQ(fetcher.fetchWhole(server.url("/")).body, text);
}

// The coded stream is cut or spoilt while the HTTP framing is complete: the
// Content-Length matches what is sent.
TEST(CodedBody, ThatDoesNotEndProperlyFails) {
  const std::string text = sampleText();
  for (const char* coding : allCodings) {
    const std::string whole = test::encodeBody(coding, text);
    const std::string_view name = test::contentEncodingOf(coding);
    const std::map<std::string, Response> answers = {
        {"/half", coded(name, whole.substr(0, whole.size() / 2))},
        {"/last-byte-missing", coded(name, whole.substr(0, whole.size() - 1))},
        {"/half-chunked", coded(name, whole.substr(0, whole.size() / 2), Response::Mode::Chunked)},
        {"/trailing", coded(name, whole + "trailing garbage")},
    };
    LoopbackServer server([&](const Request& request) { return answers.at(request.target); });
    PageFetcher fetcher;
    for (const auto& [target, answer] : answers) {
      EXPECT_THROW(fetcher.fetchWhole(server.url(target)), Failure) << coding << target;
      std::string streamed;
      EXPECT_THROW(fetcher.fetch(server.url(target), [&](std::string_view piece) { streamed += piece; }),
                   Failure)
          << coding << target;
    }
  }
}

TEST(CodedBody, UnknownCodingFailsNamingIt) {
  LoopbackServer server([](const Request&) { return coded("gzip, compress", "\x1f\x9d\x90 coded bytes"); });
  PageFetcher fetcher;
  std::string streamed;
  try {
    fetcher.fetch(server.url("/x.css"), [&](std::string_view piece) { streamed += piece; });
    FAIL() << "an unknown coding passed";
  } catch (const Failure& failure) {
    EXPECT_NE(std::string(failure.what()).find("'compress'"), std::string::npos) << failure.what();
  }
  EXPECT_EQ(streamed, "");
}

TEST(CodedBody, CancelEndsABombWithinHalfASecond) {
  constexpr std::uint64_t gib = 1024ull * 1024 * 1024;
  struct Bomb {
    const char* contentEncoding;
    std::string body;
    std::uint64_t decoded;
  };
  const Bomb bombs[] = {
      {"zstd", test::bombBody("zstd", 2 * gib), 2 * gib},  // 75 KiB
      {"gzip", test::bombBody("gzip", 2 * gib), 2 * gib},  // 2 MiB
      // Stacked, one piece on the wire decodes to 64 GiB: only a check
      // inside the decoding hears the stop.
      {"zstd, zstd", test::encodeBody("zstd", test::bombBody("zstd", 64 * gib)), 64 * gib},
  };
  for (const Bomb& bomb : bombs) {
    LoopbackServer server([&](const Request&) { return coded(bomb.contentEncoding, bomb.body); });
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
        << bomb.contentEncoding;
    const Clock::time_point ended = Clock::now();
    canceller.join();
    EXPECT_LT(ended - Clock::time_point(Clock::duration(cancelledAt.load())), std::chrono::milliseconds(500))
        << bomb.contentEncoding;
    EXPECT_LT(received.load(), bomb.decoded) << bomb.contentEncoding;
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
