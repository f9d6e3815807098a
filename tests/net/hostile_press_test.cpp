// Whole presses (page, list, worker thread, diagnostics) against servers that
// misbehave, or none at all, without a window. The point is what a press
// leaves behind: the files, the log, the one line on standard error. Each way
// of breaking is met as the page itself and as one link of the page, where it
// can be both.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "capture/download_worker.h"
#include "capture/failure.h"
#include "capture/output_folder.h"
#include "capture/press.h"
#include "capture/worker_slot.h"
#include "tests/support/content_coding.h"
#include "tests/support/files.h"
#include "tests/support/list_recorder.h"
#include "tests/support/log_recorder.h"
#include "tests/support/loopback_server.h"
#include "tests/support/loopback_sockets.h"
#include "tests/support/peak_memory.h"
#include "tests/support/press_once.h"
#include "tests/support/stderr_capture.h"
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
using namespace std::chrono_literals;

// A press as the window makes it, with the log recorded and a stall time
// short enough for a test.
class HostilePress : public ::testing::Test {
 protected:
  HostilePress() { context_.fetchOptions.stallSeconds = 1; }

  test::TempDir dir_;
  test::ScopedWorkingDir cwd_{dir_.path()};
  test::LogRecorder log_;
  test::ListRecorder out_;
  WorkerSlot workers_;  // declared late: stopped before the rest goes
  PressContext context_{log_.writes(), workers_, out_, {}};
};

// Where a page's address points.
enum class PageAt {
  TheServer,      // the server that breaks
  ARefusingPort,  // a port that refuses every connection
  NoHost,         // "http:", which names no host
};

// One address that breaks in its own way.
struct Breakage {
  const char* name;
  std::string path{};
  std::function<Response(const Request&)> answer;
  std::string linkDiagnosticPrefix{};           // after "downweb: ", when a link breaks so
  bool alsoAsPage = true;                       // whether the page itself can break so
  bool stalls = false;                          // ends only after the stall time
  int requests = 1;                             // how often the address is asked for
  PageAt pageAt = PageAt::TheServer;            // a page that no server answers breaks only as the page
  std::string pageFailurePrefix = "fetching ";  // of the press's failure, when the page breaks so
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const Breakage& breakage, std::ostream* out) { *out << breakage.name; }

const std::string longName(300, 'n');

Response nothingAsked(const Request&) {
  ADD_FAILURE() << "the server was asked";
  return Response{};
}

std::vector<Breakage> breakages() {
  return {
      {"ConnectionClosedMidBody", "/cut.bin",
       [](const Request&) {
         Response response;
         response.generatedBodySize = 4 << 20;
         response.mode = Response::Mode::CloseMidBody;
         return response;
       },
       "fetching "},
      {"ServerNeverAnswers", "/hang", [](const Request&) { return test::silence(); }, "fetching ", true,
       true},
      {"RedirectLoop", "/loop", [](const Request& request) { return test::redirectTo(request.target); },
       "fetching ", true, false, 21},  // the first and 20 more
      {"RedirectToALocalFile", "/passwd",
       [](const Request&) { return test::redirectTo("file:///etc/passwd"); }, "fetching "},
      {"NameTooLongForTheFileSystem", "/" + longName + ".css",
       [](const Request&) {
         Response response;
         response.body = std::string(1 << 20, 'x');
         return response;
       },
       "saving 'web/" + longName + ".css.css': ", false},
      {.name = "ConnectionRefused",
       .path = "/",
       .answer = nothingAsked,
       .requests = 0,
       .pageAt = PageAt::ARefusingPort},
      {.name = "AddressWithoutAHost",
       .answer = nothingAsked,
       .requests = 0,
       .pageAt = PageAt::NoHost,
       .pageFailurePrefix = "address "},
  };
}

class BrokenServer : public HostilePress, public ::testing::WithParamInterface<Breakage> {
 protected:
  void expectTook(Clock::duration took) const {
    if (GetParam().stalls) {
      EXPECT_GE(took, 900ms);
      EXPECT_LT(took, 5s);
    }
  }
};

// The press fails before it starts a worker: "web" stays empty, the log
// keeps what it showed, and no list is printed.
class BrokenPage : public BrokenServer {};

TEST_P(BrokenPage, EndsThePressWithTheFolderEmpty) {
  const Breakage& breakage = GetParam();
  LoopbackServer server([&](const Request& request) { return breakage.answer(request); });
  const test::RefusingPort refusing;
  const std::string page = breakage.pageAt == PageAt::TheServer       ? server.url(breakage.path)
                           : breakage.pageAt == PageAt::ARefusingPort ? refusing.url(breakage.path)
                                                                      : "http:" + breakage.path;
  fs::create_directories("web/old");
  log_.writes().showMsg("shown before");

  const auto start = Clock::now();
  try {
    test::pressOnce(page, context_);
    ADD_FAILURE() << "the press did not fail";
  } catch (const Failure& failure) {
    const std::string what = failure.what();
    EXPECT_TRUE(what.starts_with(breakage.pageFailurePrefix)) << what;
    EXPECT_NE(what.find(page), std::string::npos) << what;
  }
  expectTook(Clock::now() - start);
  EXPECT_TRUE(fs::is_empty("web"));
  EXPECT_EQ(log_.shown(), "shown before");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(server.requestsFor(breakage.path), breakage.requests);
}

// The links before the broken one are saved, the ones after it are never
// asked for.
class BrokenLink : public BrokenServer {};

TEST_P(BrokenLink, EndsTheDownloadThereKeepingEarlierFiles) {
  const Breakage& breakage = GetParam();
  LoopbackServer server([&](const Request& request) {
    Response response;
    if (request.target == "/page") {
      response.body = "<a href=\"/ok.css\"> <a href=\"" + breakage.path + "\"> <a href=\"/never.css\">";
    } else if (request.target == "/page" + breakage.path) {
      return breakage.answer(request);
    } else {
      response.body = "saved " + request.target;
    }
    return response;
  });
  const std::string page = server.url("/page");
  const std::string broken = page + breakage.path;

  test::StderrCapture stderrCapture;
  const auto start = Clock::now();
  test::pressOnce(page, context_);
  // The worker's last act is its diagnostic.
  ASSERT_TRUE(stderrCapture.waitForDiagnostic(10s));
  expectTook(Clock::now() - start);
  const std::vector<std::string> diagnostics = stderrCapture.diagnostics();

  EXPECT_EQ(test::savedFiles("web"),
            (std::map<std::string, std::string>{{"ok.css.css", "saved /page/ok.css"}}));
  EXPECT_EQ(log_.shown(), progressLine(page + "/ok.css") + progressLine(broken));
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_TRUE(diagnostics[0].starts_with("downweb: " + breakage.linkDiagnosticPrefix)) << diagnostics[0];
  if (breakage.linkDiagnosticPrefix == "fetching ") {
    EXPECT_NE(diagnostics[0].find(broken), std::string::npos) << diagnostics[0];
  }
  EXPECT_EQ(server.requestsFor("/page/never.css"), 0);
  EXPECT_EQ(server.requestsFor("/page" + breakage.path), breakage.requests);
}

std::string caseName(const ::testing::TestParamInfo<Breakage>& info) { return info.param.name; }

std::vector<Breakage> pageBreakages() {
  std::vector<Breakage> cases = breakages();
  std::erase_if(cases, [](const Breakage& breakage) { return !breakage.alsoAsPage; });
  return cases;
}

std::vector<Breakage> linkBreakages() {
  std::vector<Breakage> cases = breakages();
  std::erase_if(cases, [](const Breakage& breakage) { return breakage.pageAt != PageAt::TheServer; });
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Servers, BrokenPage, ::testing::ValuesIn(pageBreakages()), caseName);
INSTANTIATE_TEST_SUITE_P(Servers, BrokenLink, ::testing::ValuesIn(linkBreakages()), caseName);

TEST_F(HostilePress, GzipBombIsSavedWholeWithFlatMemory) {
  constexpr std::uint64_t size = std::uint64_t(1) << 30;  // 1 GiB once inflated
  const std::string bomb = test::wholeGzipOfZeros(size);
  ASSERT_LT(bomb.size(), std::size_t(2) << 20);
  LoopbackServer server([&](const Request& request) {
    Response response;
    if (request.target == "/page") {
      response.body = "<a href=\"/zeros.bin\">";
    } else {
      response.body = bomb;
      response.headers = {{"Content-Encoding", "gzip"}};
    }
    return response;
  });
  const test::PeakMemory memory;
  test::pressOnce(server.url("/page"), context_);
  ASSERT_TRUE(test::waitFor([&] { return log_.shown().ends_with(completionLine); }, 60s));
  const std::size_t growthKiB = memory.growthKiB();

  EXPECT_EQ(log_.shown(), progressLine(server.url("/page/zeros.bin")) + completionLine);
  const fs::path saved = "web/zeros.bin.bin";
  ASSERT_EQ(fs::file_size(saved), size);
  std::ifstream in(saved, std::ios::binary);
  std::vector<char> block(1 << 20);
  const std::vector<char> zeros(1 << 20, '\0');
  for (std::uint64_t mib = 0; mib < size >> 20; ++mib) {
    in.read(block.data(), std::streamsize(block.size()));
    ASSERT_EQ(block, zeros) << "in MiB " << mib;
  }
  // Peak memory must not follow the inflated size.
  EXPECT_LT(growthKiB, 64u * 1024);
}

}  // namespace
}  // namespace downweb
