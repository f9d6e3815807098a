/*
 * Runs downWeb against a loopback HTTP server and checks what each run leaves behind: the files in
 * the output folder, the recorded log and the requests the server saw. The tests pass the shared
 * log_ and folder_ to downWeb together with a PageFetcher of their own. Answers depend on the
 * request target alone, so the expected file contents can be written out literally. Runs that
 * break off must throw, keep the files already finished and show no completion line.
 */
#include "capture/download_worker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "capture/failure.h"
#include "capture/output_folder.h"
#include "capture/saved_file_calls.h"
#include "capture/write_all.h"
#include "tests/support/content_coding.h"
#include "tests/support/empty_web_test.h"
#include "tests/support/files.h"
#include "tests/support/log_recorder.h"
#include "tests/support/loopback_server.h"
#include "tests/support/peak_memory.h"
#include "tests/support/saved_file_calls.h"
#include "tests/support/temp_dir.h"

namespace downweb {
namespace {

namespace fs = std::filesystem;
using test::LoopbackServer;
using test::progressLine;
using test::Request;
using test::Response;

// Every file in "web", by name, with its bytes.
std::map<std::string, std::string> savedFiles() { return test::savedFiles(outputFolderPath); }

class DownloadWorker : public test::EmptyWebTest {};

// The length is passed because the first byte is NUL: built from the pointer alone, the string
// would be empty.
const std::string binaryBody("\x00\x01\xff\xfe\r\n\x89PNG\x00", 11);

// A target not named here gets its own name echoed in the body, so a saved file's contents tell
// which address filled it.
Response siteAnswer(const Request& request) {
  Response response;
  if (request.target == "/missing.js") {
    response.status = 404;
    response.reason = "Not Found";
    response.body = "no such page";
  } else if (request.target == "/logo.png") {
    response.body = binaryBody;
  } else if (request.target == "/zipped.css") {
    // The body travels compressed, while the test expects the plain body{} on disk, so the run
    // must undo the coding before saving.
    response.body = test::encodeBody("gzip", "body{}");
    response.headers = {{"Content-Encoding", "gzip"}};
  } else {
    response.body = "body of " + request.target;
  }
  return response;
}

TEST_F(DownloadWorker, SavesEveryEntryUnderItsName) {
  LoopbackServer server(siteAnswer);
  // Seven of the eight entries are non-empty. /a/ and /b/ both end in a slash and so share the
  // name .html; /logo.png is listed twice.
  const LinkList link = {server.url("/a/"),
                         "",
                         server.url("/page.php?id=3"),
                         server.url("/logo.png"),
                         server.url("/missing.js"),
                         server.url("/zipped.css"),
                         server.url("/logo.png"),
                         server.url("/b/")};
  PageFetcher fetcher;
  downWeb(link, log_.writes(), fetcher, folder_);

  // Names end in their extension twice, as in logo.png.png. For /page.php?id=3 the question mark
  // is dropped and the added extension stops before the equals sign. The body of a 404 is saved
  // like any other.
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
  // This first write has no text, so the comparison of shown text above can't prove it happened.
  EXPECT_EQ(log_.all().front(), (test::LogRecorder::Write{true, ""}));
  EXPECT_EQ(server.requests().size(), 7u);  // the duplicate is fetched twice
  EXPECT_EQ(server.connectionCount(), 1);
}

TEST_F(DownloadWorker, EmptyListShowsOnlyTheCompletionLine) {
  PageFetcher fetcher;
  downWeb({"", ""}, log_.writes(), fetcher, folder_);
  EXPECT_EQ(log_.all(), (std::vector<test::LogRecorder::Write>{{true, ""}, {false, completionLine}}));
  EXPECT_TRUE(savedFiles().empty());
}

TEST_F(DownloadWorker, FirstFailureEndsTheRunKeepingEarlierFiles) {
  LoopbackServer server(siteAnswer);
  // The middle address fails without reaching the server, hence one request in total. Its progress
  // line still appears, because that is shown before the fetch.
  const LinkList link = {server.url("/first.css"), "http:./x.css", server.url("/never.css")};
  PageFetcher fetcher;
  EXPECT_THROW(downWeb(link, log_.writes(), fetcher, folder_), Failure);
  EXPECT_EQ(savedFiles(), (std::map<std::string, std::string>{{"first.css.css", "body of /first.css"}}));
  EXPECT_EQ(log_.shown(), progressLine(link[0].text()) + progressLine(link[1].text()));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadWorker, NameWithNulIsRefusedWhole) {
  LoopbackServer server(siteAnswer);
  // The NUL is added as a counted one-character string, since a plain literal would end at it.
  const std::string entry = server.url("/a") + std::string(1, '\0') + "b.css";
  std::ofstream(outputFolderPath / "a") << "kept";  // what a cut-short name would hit
  PageFetcher fetcher;
  EXPECT_THROW(downWeb({entry}, log_.writes(), fetcher, folder_), Failure);
  EXPECT_EQ(savedFiles(), (std::map<std::string, std::string>{{"a", "kept"}}));
}

TEST_F(DownloadWorker, LargeBodyIsStreamedToDiskExactly) {
  constexpr std::uint64_t size = 200ull * 1024 * 1024;
  LoopbackServer server([](const Request&) {
    Response response;
    response.generatedBodySize = size;
    return response;
  });
  const test::PeakMemory memory;
  PageFetcher fetcher;
  downWeb({server.url("/big.iso")}, log_.writes(), fetcher, folder_);
  // Taken before the comparison below, so that its two 1 MiB blocks don't count.
  const std::size_t growthKiB = memory.growthKiB();

  const fs::path saved = outputFolderPath / "big.iso.iso";
  ASSERT_EQ(fs::file_size(saved), size);
  std::ifstream in(saved, std::ios::binary);
  std::vector<char> block(1 << 20), expected(1 << 20);
  // The size is exactly 200 blocks, so each read fills the whole block; with an uneven size the
  // last one would keep stale bytes.
  for (std::uint64_t offset = 0; offset < size; offset += block.size()) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    test::generatedBytes(offset, expected);
    ASSERT_EQ(block, expected) << "at offset " << offset;
  }
  // Peak memory must not follow the body's size.
  EXPECT_LT(growthKiB, 64u * 1024);
}

// The fetcher a body's last piece stops, from inside the sink that writes it.
PageFetcher* stoppedByLastPiece = nullptr;
constexpr std::string_view lastPieceMark = "<end of the body>";

// A plain function can't capture the fetcher, so it goes through the pointer above. It cancels
// first and still writes the piece, returning writeAll's own result, so the stop doesn't look like
// a failed write.
int writeAndStopAtTheLastPiece(int fd, std::string_view bytes) {
  if (bytes.ends_with(lastPieceMark)) stoppedByLastPiece->cancel();
  return writeAll(fd, bytes);
}

// A stop that comes while the last piece of the last entry is written: the
// body is whole, yet no file gets its name, and no completion line is shown.
TEST_F(DownloadWorker, StopDuringTheLastPieceNamesNoFile) {
  LoopbackServer server([](const Request& request) {
    Response response;
    response.body = "body of " + request.target;
    if (request.target == "/last.css") response.body += lastPieceMark;
    return response;
  });
  const LinkList link = {server.url("/first.css"), server.url("/last.css")};
  PageFetcher fetcher;
  // Must be set before the run, because the sink dereferences it.
  stoppedByLastPiece = &fetcher;
  // Starts from the calls in force and replaces writeAll alone.
  SavedFileCalls calls = savedFileCalls();
  calls.writeAll = writeAndStopAtTheLastPiece;
  {
    const test::ScopedSavedFileCalls stopping(calls);
    EXPECT_THROW(downWeb(link, log_.writes(), fetcher, folder_), Cancelled);
  }
  EXPECT_TRUE(fetcher.cancelled());
  EXPECT_EQ(savedFiles(), (std::map<std::string, std::string>{{"first.css.css", "body of /first.css"}}));
  EXPECT_EQ(log_.shown(), progressLine(link[0].text()) + progressLine(link[1].text()));
}

}  // namespace
}  // namespace downweb
