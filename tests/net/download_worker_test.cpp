#include "capture/download_worker.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "capture/failure.h"
#include "capture/output_folder.h"
#include "capture/worker_slot.h"
#include "tests/support/files.h"
#include "tests/support/gzip.h"
#include "tests/support/log_recorder.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace downweb {
namespace {

namespace fs = std::filesystem;
using test::LoopbackServer;
using test::progressLine;
using test::Request;
using test::Response;
using Clock = std::chrono::steady_clock;
using test::waitFor;

// Every file in "web", by name, with its bytes.
std::map<std::string, std::string> savedFiles() { return test::savedFiles(outputFolder); }

// A working folder with an empty "web" in it, for one test.
class DownloadWorker : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(outputFolder); }

  test::TempDir dir_;
  test::ScopedWorkingDir cwd_{dir_.path()};
  test::LogRecorder log_;
};

const std::string binaryBody("\x00\x01\xff\xfe\r\n\x89PNG\x00", 11);

Response siteAnswer(const Request& request) {
  Response response;
  if (request.target == "/missing.js") {
    response.status = 404;
    response.reason = "Not Found";
    response.body = "no such page";
  } else if (request.target == "/logo.png") {
    response.body = binaryBody;
  } else if (request.target == "/zipped.css") {
    response.body = test::gzipCompress("body{}");
    response.headers = {{"Content-Encoding", "gzip"}};
  } else {
    response.body = "body of " + request.target;
  }
  return response;
}

TEST_F(DownloadWorker, SavesEveryEntryUnderItsName) {
  LoopbackServer server(siteAnswer);
  const LinkList link = {server.url("/a/"),
                         "",
                         server.url("/page.php?id=3"),
                         server.url("/logo.png"),
                         server.url("/missing.js"),
                         server.url("/zipped.css"),
                         server.url("/logo.png"),
                         server.url("/b/")};
  PageFetcher fetcher;
  downWeb(link, log_.writes(), fetcher);

  const std::map<std::string, std::string> expected = {
      {".html", "body of /b/"},  // the later of two links with one name wins
      {"page.phpid=3.phpid", "body of /page.php?id=3"},
      {"logo.png.png", binaryBody},
      {"missing.js.js", "no such page"},
      {"zipped.css.css", "body{}"},
  };
  EXPECT_EQ(savedFiles(), expected);

  std::string shown;
  for (const LinkList::Entry entry : link)
    if (!entry.empty()) shown += progressLine(entry.text());
  EXPECT_EQ(log_.shown(), shown + completionLine);
  EXPECT_EQ(log_.all().front(), (test::LogRecorder::Write{true, ""}));
  EXPECT_EQ(server.requests().size(), 7u);  // the duplicate is fetched twice
  EXPECT_EQ(server.connectionCount(), 1);
}

TEST_F(DownloadWorker, EmptyListShowsOnlyTheCompletionLine) {
  PageFetcher fetcher;
  downWeb({"", ""}, log_.writes(), fetcher);
  EXPECT_EQ(log_.all(), (std::vector<test::LogRecorder::Write>{{true, ""}, {false, completionLine}}));
  EXPECT_TRUE(savedFiles().empty());
}

TEST_F(DownloadWorker, FirstFailureEndsTheRunKeepingEarlierFiles) {
  LoopbackServer server(siteAnswer);
  const LinkList link = {server.url("/first.css"), "http:./x.css", server.url("/never.css")};
  PageFetcher fetcher;
  EXPECT_THROW(downWeb(link, log_.writes(), fetcher), Failure);
  EXPECT_EQ(savedFiles(), (std::map<std::string, std::string>{{"first.css.css", "body of /first.css"}}));
  EXPECT_EQ(log_.shown(), progressLine(link[0].text()) + progressLine(link[1].text()));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadWorker, NameWithNulIsRefusedWhole) {
  LoopbackServer server(siteAnswer);
  const std::string entry = server.url("/a") + std::string(1, '\0') + "b.css";
  std::ofstream(outputFolder / "a") << "kept";  // what a cut-short name would hit
  PageFetcher fetcher;
  EXPECT_THROW(downWeb({entry}, log_.writes(), fetcher), Failure);
  EXPECT_EQ(savedFiles(), (std::map<std::string, std::string>{{"a", "kept"}}));
}

TEST_F(DownloadWorker, BodyCutShortLeavesNoFile) {
  LoopbackServer server([](const Request& request) {
    Response response = siteAnswer(request);
    if (request.target == "/cut.bin") response.mode = Response::Mode::CloseMidBody;
    return response;
  });
  PageFetcher fetcher;
  EXPECT_THROW(downWeb({server.url("/ok.css"), server.url("/cut.bin")}, log_.writes(), fetcher), Failure);
  EXPECT_EQ(savedFiles(), (std::map<std::string, std::string>{{"ok.css.css", "body of /ok.css"}}));
}

TEST_F(DownloadWorker, LargeBodyIsStreamedToDiskExactly) {
  constexpr std::uint64_t size = 200ull * 1024 * 1024;
  LoopbackServer server([](const Request&) {
    Response response;
    response.generatedBodySize = size;
    return response;
  });
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  PageFetcher fetcher;
  downWeb({server.url("/big.iso")}, log_.writes(), fetcher);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);

  const fs::path saved = outputFolder / "big.iso.iso";
  ASSERT_EQ(fs::file_size(saved), size);
  std::ifstream in(saved, std::ios::binary);
  std::vector<char> block(1 << 20), expected(1 << 20);
  for (std::uint64_t offset = 0; offset < size; offset += block.size()) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    test::generatedBytes(offset, expected);
    ASSERT_EQ(block, expected) << "at offset " << offset;
  }
  // Peak memory must not follow the body's size (ru_maxrss is in KiB).
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
}

TEST_F(DownloadWorker, NewPressStopsTheRunningWorkerAtOnce) {
  LoopbackServer server([](const Request& request) {
    Response response = siteAnswer(request);
    if (request.target == "/hang") response.mode = Response::Mode::NeverAnswer;
    return response;
  });
  WorkerSlot slot;
  slot.start(std::make_shared<const LinkList>(
                 LinkList{server.url("/done.css"), server.url("/hang"), server.url("/after.css")}),
             log_.writes(), {});
  ASSERT_TRUE(waitFor([&] { return server.requests().size() == 2; }));

  const auto start = Clock::now();
  slot.stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  const std::size_t writes = log_.all().size();
  EXPECT_EQ(savedFiles(), (std::map<std::string, std::string>{{"done.css.css", "body of /done.css"}}));
  EXPECT_EQ(log_.shown(), progressLine(server.url("/done.css")) + progressLine(server.url("/hang")));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log_.all().size(), writes);  // nothing written after the stop
}

TEST_F(DownloadWorker, StopWithinGivesUpOnlyAfterItsBound) {
  WorkerSlot slot;
  slot.start(std::make_shared<const LinkList>(), log_.writes(), {});
  EXPECT_TRUE(slot.waitUntilIdle(std::chrono::seconds(5)));
  EXPECT_TRUE(slot.stopWithin(std::chrono::milliseconds(500)));
  EXPECT_EQ(log_.shown(), completionLine);
}

}  // namespace
}  // namespace downweb
