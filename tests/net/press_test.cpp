#include "capture/press.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/download_worker.h"
#include "capture/failure.h"
#include "capture/output_folder.h"
#include "tests/support/files.h"
#include "tests/support/folder_reset_calls.h"
#include "tests/support/list_recorder.h"
#include "tests/support/log_recorder.h"
#include "tests/support/loopback_server.h"
#include "tests/support/press_once.h"
#include "tests/support/saved_file_calls.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/stuck_output.h"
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

TEST_F(Press, FolderInTheWayEndsThePress) {
  std::ofstream(outputFolderPath) << "not a folder";
  PressContext press = context();
  EXPECT_THROW(test::pressOnce("http://127.0.0.1:9/", press), Failure);
  EXPECT_TRUE(fs::is_regular_file(outputFolderPath));
  EXPECT_EQ(log_.all().size(), 0u);
}

// A page whose two lengths disagree is not harvested as far as either goes:
// the press fails, with no list and no download.
TEST_F(Press, PageFramedTwoWaysEndsThePress) {
  const std::string page = "<a href=\"http://127.0.0.1:9/first.css\">" + std::string(60, ' ');
  const std::string rest = "<a href=\"http://127.0.0.1:9/second.css\">";
  LoopbackServer server([&](const Request&) {
    Response response;
    response.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size() + rest.size()) +
                   "\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page + rest;
    return response;
  });
  PressContext press = context();
  try {
    test::pressOnce(server.url("/index"), press);
    ADD_FAILURE() << "the press harvested " << out_.str();
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()), "fetching " + server.url("/index") +
                                               ": the response gives Content-Length more than once, so the "
                                               "body's framing is unclear");
  }
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(log_.all().size(), 0u);
  EXPECT_TRUE(fs::is_empty(outputFolderPath));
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

// A worker that names its last file just as the next press empties "web":
// held in the naming (where no stop reaches it) until the reset has read the
// folder and removes its first entry, it then names the file while the reset
// is under way.
struct LateNaming {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool naming = false;    // the worker is in the naming of "last.css.css"
  static inline bool emptying = false;  // the reset has begun removing
  static inline bool named = false;     // the worker's file stands in the old folder

  static bool waitUntil(const bool& flag) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return flag; });
  }
  static void set(bool& flag) {
    std::lock_guard lock(mutex);
    flag = true;
    changed.notify_all();
  }
  static int linkAt(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    if (std::string_view(to) != "last.css.css") return ::linkat(fromFolder, from, toFolder, to, flags);
    set(naming);
    waitUntil(emptying);
    const int result = ::linkat(fromFolder, from, toFolder, to, flags);
    set(named);
    return result;
  }
  static int unlinkAt(int folder, const char* name, int flags) {
    bool first = false;
    {
      std::lock_guard lock(mutex);
      first = naming && !emptying;
    }
    if (first) {
      set(emptying);
      waitUntil(named);
    }
    return ::unlinkat(folder, name, flags);
  }
};

TEST_F(Press, OldWorkersLateFileNeverOutlivesTheReset) {
  LoopbackServer server([](const Request& request) {
    Response response;
    if (request.target == "/first")
      response.body = "<a href=\"/a.css\"><a href=\"/last.css\">";
    else if (request.target == "/second")
      response.body = "<a href=\"/two.css\">";
    else
      response.body = "saved " + request.target;
    return response;
  });
  SavedFileCalls files = savedFileCalls();
  files.linkAt = LateNaming::linkAt;
  const test::ScopedSavedFileCalls lateNaming(files);
  const test::ScopedFolderResetCalls resetMeetsIt({LateNaming::unlinkAt});
  test::StderrCapture stderrCapture;
  PressContext press = context();
  test::pressOnce(server.url("/first"), press);
  ASSERT_TRUE(LateNaming::waitUntil(LateNaming::naming));

  const std::string second = server.url("/second");
  EXPECT_NO_THROW(test::pressOnce(second, press));
  EXPECT_TRUE(LateNaming::named);
  ASSERT_TRUE(test::waitFor([&] { return log_.shown().ends_with(completionLine); }));
  EXPECT_EQ(test::savedFiles(outputFolderPath),
            (std::map<std::string, std::string>{{"two.css.css", "saved /second/two.css"}}));
  workers_.stopWithin(std::chrono::seconds(5));  // the old worker too, before the calls come back
  EXPECT_EQ(stderrCapture.diagnostics(), std::vector<std::string>{});
}

// Standard output that takes no list: a reader that doesn't read, so the
// writer's thread sits in its write, or no descriptor at all. How the writer
// meets each is its own test's business; the press and its download go on.
struct UntakenList {
  const char* name;
  bool closed;  // no descriptor at all; else a reader that reads only at the end
  std::string diagnostics;
};

void PrintTo(const UntakenList& untaken, std::ostream* out) { *out << untaken.name; }

class StandardOutputThatTakesNoList : public Press, public ::testing::WithParamInterface<UntakenList> {};

TEST_P(StandardOutputThatTakesNoList, HoldsNeitherThePressNorTheDownload) {
  const UntakenList& untaken = GetParam();
  LoopbackServer server([](const Request& request) {
    Response response;
    response.body =
        request.target == "/" ? "<a href=\"/a.css\"><a href=\"/b.css\">" : "saved " + request.target;
    return response;
  });
  const std::string name = server.url("/");
  const auto output = std::make_shared<test::StuckOutput>();
  test::StderrCapture stderrCapture;
  std::optional<LinkListWriter> out;
  if (untaken.closed)
    out.emplace(-1);
  else
    out.emplace(test::stuckWrite(output));
  PressContext press{log_.writes(), workers_, *out, {}};

  const auto start = std::chrono::steady_clock::now();
  test::pressOnce(name, press);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_TRUE(test::waitFor([&] { return log_.shown().ends_with(completionLine); }));
  EXPECT_EQ(log_.shown(),
            test::progressLine(name + "/a.css") + test::progressLine(name + "/b.css") + completionLine);
  EXPECT_EQ(
      test::savedFiles(outputFolderPath),
      (std::map<std::string, std::string>{{"a.css.css", "saved //a.css"}, {"b.css.css", "saved //b.css"}}));

  if (!untaken.closed) {
    EXPECT_FALSE(out->waitUntilWritten(std::chrono::milliseconds(0)));
    output->release();  // read at last, the list arrives whole
  }
  EXPECT_TRUE(out->waitUntilWritten(std::chrono::seconds(10)));
  EXPECT_EQ(output->text(), !untaken.closed ? "['" + name + "/a.css', '" + name + "/b.css']\n" : "");
  EXPECT_EQ(stderrCapture.text(), untaken.diagnostics);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, StandardOutputThatTakesNoList,
    ::testing::Values(UntakenList{"NotRead", false, ""},
                      UntakenList{
                          "Closed", true,
                          "downweb: writing the link list to standard output: Bad file descriptor\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace downweb
