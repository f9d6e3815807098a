#include "capture/press.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "capture/download_worker.h"
#include "capture/failure.h"
#include "capture/output_folder.h"
#include "tests/support/files.h"
#include "tests/support/list_recorder.h"
#include "tests/support/log_recorder.h"
#include "tests/support/loopback_server.h"
#include "tests/support/press_once.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace downweb {
namespace {

namespace fs = std::filesystem;
using test::LoopbackServer;
using test::Request;
using test::Response;

class Press : public ::testing::Test {
 protected:
  PressContext context() { return PressContext{log_.writes(), workers_, out_, {}}; }

  test::TempDir dir_;
  test::ScopedWorkingDir cwd_{dir_.path()};
  test::LogRecorder log_;
  test::ListRecorder out_;
  WorkerSlot workers_;  // last: stopped before the rest goes
};

TEST_F(Press, RefusedAddressShowsTheMessageAfterEmptyingTheFolder) {
  for (const std::string name : {"", " http://example.org", "HTTP://example.org", "http//x", "https"}) {
    fs::create_directories(outputFolderPath / "old");
    PressContext press = context();
    test::pressOnce(name, press);
    EXPECT_TRUE(fs::is_empty(outputFolderPath)) << name;
    EXPECT_EQ(log_.shown(), refusedAddressMessage);
  }
  EXPECT_EQ(out_.str(), "");
}

TEST_F(Press, HarvestsTheDecodedPageAndStartsTheWorker) {
  // "中文" in GBK, inside a root-relative link.
  const std::string gbkPage = "<a href=\"/\xD6\xD0\xCE\xC4.css\">x</a><a href=\"rel.html\"><a href=\"/ab\">";
  LoopbackServer server([&](const Request& request) {
    Response response;
    if (request.target == "/index") {
      response.body = gbkPage;
      response.headers = {{"Content-Type", "text/html; charset=GBK"}};
    } else {
      response.body = "saved " + request.target;
    }
    return response;
  });
  const std::string name = server.url("/index");
  PressContext press = context();
  test::pressOnce(name, press);
  EXPECT_EQ(out_.str(), "['" + name + "/中文.css', '', '']\n");
  ASSERT_TRUE(test::waitFor([&] { return log_.shown().ends_with(completionLine); }));
  EXPECT_EQ(log_.shown(), std::string(progressLinePrefix) + name + "/中文.css\n" + completionLine);
  EXPECT_TRUE(fs::exists(outputFolderPath / "中文.css.css"));
}

TEST_F(Press, FailedFetchEndsThePressWithTheFolderEmpty) {
  std::string name;
  {
    LoopbackServer closed([](const Request&) { return Response{}; });
    name = closed.url("/");
  }  // the port is closed now
  log_.writes().showMsg("before");
  PressContext press = context();
  EXPECT_THROW(test::pressOnce(name, press), Failure);
  EXPECT_THROW(test::pressOnce("http:", press), Failure);
  EXPECT_TRUE(fs::is_empty(outputFolderPath));
  EXPECT_EQ(log_.shown(), "before");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(Press, FolderInTheWayEndsThePress) {
  std::ofstream(outputFolderPath) << "not a folder";
  PressContext press = context();
  EXPECT_THROW(test::pressOnce("http://127.0.0.1:9/", press), Failure);
  EXPECT_TRUE(fs::is_regular_file(outputFolderPath));
  EXPECT_EQ(log_.all().size(), 0u);
}

// What comes after the running worker's writes: a refused address or a
// capture of its own.
struct NextPress {
  const char* name;
  const char* path;  // on the server; nullptr for a refused address
};

void PrintTo(const NextPress& next, std::ostream* out) { *out << next.name; }

class NewPress : public Press, public ::testing::WithParamInterface<NextPress> {};

TEST_P(NewPress, StopsTheRunningWorkerFirst) {
  LoopbackServer server([](const Request& request) {
    Response response;
    if (request.target == "/first/hang") {
      response.delay = std::chrono::minutes(1);  // abandoned when the client hangs up
      return response;
    }
    if (request.target == "/first")
      response.body = "<a href=\"/done.css\"><a href=\"/hang\"><a href=\"/never.css\">";
    else if (request.target == "/second")
      response.body = "<a href=\"/two.css\">";
    else
      response.body = "saved " + request.target;
    return response;
  });
  PressContext press = context();
  press.fetchOptions.stallSeconds = 60;  // only the new press may end it
  test::StderrCapture stderrCapture;
  const std::string first = server.url("/first");
  test::pressOnce(first, press);
  ASSERT_TRUE(test::waitFor([&] { return server.requestsFor("/first/hang") == 1; }));
  ASSERT_TRUE(fs::exists(outputFolderPath / "done.css.css"));

  const NextPress& next = GetParam();
  const std::string second = next.path == nullptr ? "refused" : server.url(next.path);
  const auto start = std::chrono::steady_clock::now();
  test::pressOnce(second, press);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(test::waitFor([&] { return server.abandoned() == 1; }, std::chrono::seconds(1)))
      << "the running worker still waits for its transfer";

  // Every write in order: the stopped worker wrote nothing after its transfer
  // was aborted, the new press's writes come after that.
  using Write = test::LogRecorder::Write;
  std::vector<Write> expected = {{true, ""},
                                 {false, test::progressLine(first + "/done.css")},
                                 {false, test::progressLine(first + "/hang")}};
  std::map<std::string, std::string> files;  // no temporary file of the stopped worker either
  if (next.path == nullptr) {
    expected.push_back({true, refusedAddressMessage});
  } else {
    ASSERT_TRUE(test::waitFor([&] { return log_.shown().ends_with(completionLine); }));
    expected.insert(expected.end(),
                    {{true, ""}, {false, test::progressLine(second + "/two.css")}, {false, completionLine}});
    files = {{"two.css.css", "saved /second/two.css"}};
  }
  EXPECT_EQ(log_.all(), expected);
  EXPECT_EQ(test::savedFiles(outputFolderPath), files);
  EXPECT_EQ(server.requestsFor("/first/never.css"), 0);
  EXPECT_EQ(stderrCapture.diagnostics(), std::vector<std::string>{});  // a stop is no failure
}

INSTANTIATE_TEST_SUITE_P(Presses, NewPress,
                         ::testing::Values(NextPress{"RefusedAddress", nullptr},
                                           NextPress{"AnotherPage", "/second"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Press, StandardOutputThatIsNotReadHoldsNeitherThePressNorTheDownload) {
  // 20,000 links (about 1 MB of list) into a pipe that nobody reads.
  std::string page = "<a href=\"/first.css\">";
  for (int i = 0; i < 20'000; ++i) page += "<a href=\"/hang/" + std::to_string(i) + "\">";
  LoopbackServer server([&](const Request& request) {
    Response response;
    if (request.target == "/")
      response.body = page;
    else if (request.target.starts_with("/hang/"))
      response.mode = Response::Mode::NeverAnswer;
    else
      response.body = "saved";
    return response;
  });
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const std::string name = server.url("/");
  {
    LinkListWriter unread(ends[1]);
    PressContext press{log_.writes(), workers_, unread, {}};
    const auto start = std::chrono::steady_clock::now();
    test::pressOnce(name, press);  // returns, though the list can't be written
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(test::waitFor([&] { return fs::exists(outputFolderPath / "first.css.css"); }));
    EXPECT_FALSE(unread.waitUntilWritten(std::chrono::milliseconds(0)));
    workers_.stop();
  }
  // Read at last, the list arrives whole.
  std::string line;
  char block[65536];
  while (!line.ends_with("\n")) {
    pollfd readable{ends[0], POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 10'000), 1) << "the list stopped after " << line.size() << " bytes";
    const ssize_t got = ::read(ends[0], block, sizeof block);
    ASSERT_GT(got, 0);
    line.append(block, static_cast<std::size_t>(got));
  }
  EXPECT_TRUE(line.starts_with("['" + name + "/first.css', '" + name + "/hang/0', ")) << line.substr(0, 200);
  EXPECT_TRUE(line.ends_with(", '" + name + "/hang/19999']\n"));
  EXPECT_EQ(std::count(line.begin(), line.end(), ','), 20'000);
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST_F(Press, ClosedStandardOutputGivesOneDiagnosticAndTheDownloadStillRuns) {
  LoopbackServer server([](const Request& request) {
    Response response;
    response.body = request.target == "/" ? "<a href=\"/a.css\">" : "saved";
    return response;
  });
  test::StderrCapture stderrCapture;
  {
    LinkListWriter closed(-1);
    PressContext press{log_.writes(), workers_, closed, {}};
    test::pressOnce(server.url("/"), press);
    EXPECT_TRUE(test::waitFor([&] { return log_.shown().ends_with(completionLine); }));
    EXPECT_TRUE(closed.waitUntilWritten(std::chrono::seconds(10)));
  }
  EXPECT_EQ(stderrCapture.text(), "downweb: writing the link list to standard output: Bad file descriptor\n");
  EXPECT_EQ(log_.shown(), test::progressLine(server.url("/") + "/a.css") + completionLine);
  EXPECT_EQ(test::readFile(outputFolderPath / "a.css.css"), "saved");
}

}  // namespace
}  // namespace downweb
