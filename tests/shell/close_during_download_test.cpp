// Closing the window ends the program at once, with success, at every moment
// of a press and of its download, and leaves no half-written file behind.
// The close comes as a window manager sends it: a close request through the
// window system (press_launcher turns SIGUSR1 into one), never a call of the
// widget's close().

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "capture/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/content_coding.h"
#include "tests/support/files.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace downweb {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::Request;
using test::Response;
using test::waitFor;
using namespace std::chrono_literals;

// Closing takes at most half a second, the process's teardown included; the
// margin is a sanitizer's slower exit.
constexpr auto closeBound = 500ms;
#ifdef DOWNWEB_SANITIZER_BUILD
constexpr auto margin = 400ms;
#else
constexpr auto margin = 0ms;
#endif

std::vector<std::string> filesInWeb() {  // sorted
  std::vector<std::string> found;
  if (!fs::is_directory("web")) return found;
  for (const fs::directory_entry& entry : fs::directory_iterator("web"))
    found.push_back(entry.path().filename());
  std::sort(found.begin(), found.end());
  return found;
}

bool asked(const test::LoopbackServer& server, std::string_view target) {
  for (const Request& request : server.requests())
    if (request.target == target) return true;
  return false;
}

// The page as the first link of many that never answer.
std::string pageOfHangingLinks(int count) {
  std::string page;
  for (int i = 0; i < count; ++i) page += "<a href=\"/hang/" + std::to_string(i) + "\">";
  return page;
}

// A moment to close the window at: what the press or its download is doing.
struct Moment {
  const char* name;
  std::function<void()> prepare = [] {};  // in the working folder, before the start
  test::LoopbackServer::Handler answer = {};
  // When to close: once the server has been asked for this, or else once
  // the launcher has written this note.
  std::string closeAfterRequestFor = {};
  std::string closeAfterNote = "press_launcher: clicked";
  std::chrono::milliseconds closeLater{0};  // after either
  bool unreadStandardOutput = false;        // a pipe nobody reads
  bool stuckWrites = false;                 // every write of a body hangs, as on a hung disk
  bool pageRequested = true;
  std::optional<std::vector<std::string>> filesInWeb = {};  // afterwards; not looked at if unset
  bool listPrinted = false;
};

void PrintTo(const Moment& moment, std::ostream* out) { *out << moment.name; }

std::vector<Moment> moments() {
  using Files = std::vector<std::string>;
  return {
      // The press empties a "web" full of files from before.
      {.name = "WhileWebIsEmptied",
       .prepare =
           [] {
             fs::create_directory("web");
             for (int i = 0; i < 40'000; ++i)
               UniqueFd(::open(("web/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
           },
       .answer =
           [](const Request&) {
             Response response;
             response.body = "<a href=\"/a.css\">";
             return response;
           },
       .pageRequested = false},
      // A page of 250 MiB on its way in: its buffer grows by copies.
      {.name = "WhileALargePageComesIn",
       .answer =
           [](const Request&) {
             Response response;
             response.generatedBodySize = std::size_t{250} << 20;
             return response;
           },
       .closeAfterRequestFor = "/",
       .closeLater = 300ms,
       .filesInWeb = Files{}},
      // The page never answers.
      {.name = "WhileThePageHangs",
       .answer = [](const Request&) { return test::silence(); },
       .closeAfterRequestFor = "/",
       .filesInWeb = Files{}},
      // The page comes a byte at a time.
      {.name = "WhileThePageTrickles",
       .answer =
           [](const Request&) {
             Response response;
             response.body = std::string(4096, 'x');
             response.trickle = 200ms;
             return response;
           },
       .closeAfterRequestFor = "/",
       .filesInWeb = Files{}},
      // A small coded page that decodes to 64 MiB of a legacy charset whose
      // every other byte is ill-formed: seconds of decoding.
      {.name = "WhileALegacyCharsetIsDecoded",
       .answer =
           [](const Request&) {
             std::string text(std::size_t{64} << 20, ' ');
             for (std::size_t i = 0; i < text.size(); i += 2) text[i] = '\x81';
             Response response;
             response.body = test::encodeBody("gzip", text);
             response.headers = {{"Content-Encoding", "gzip"},
                                 {"Content-Type", "text/html; charset=gb18030"}};
             return response;
           },
       .closeAfterRequestFor = "/",
       .filesInWeb = Files{}},
      // The list is longer than a pipe holds, and nobody reads standard
      // output; the download waits on its first link.
      {.name = "WhileTheListIsHandedOver",
       .answer =
           [](const Request& request) {
             if (request.target != "/") return test::silence();
             Response response;
             response.body = pageOfHangingLinks(20'000);
             return response;
           },
       .closeAfterRequestFor = "//hang/0",  // the page's "/hang/0" after the typed "/"
       .unreadStandardOutput = true,
       .filesInWeb = Files{}},
      // A link never answers: the worker is cut off, the file before it stays.
      {.name = "WhileALinkIsDownloaded",
       .answer =
           [](const Request& request) {
             if (request.target == "//hang") return test::silence();
             Response response;
             response.body = request.target == "/"
                                 ? "<a href=\"/first.css\"><a href=\"/hang\"><a href=\"/never.css\">"
                                 : "saved";
             return response;
           },
       .closeAfterRequestFor = "//hang",
       .filesInWeb = Files{"first.css.css"},
       .listPrinted = true},
      // The download is stuck in a write that never returns: the program
      // ends without it, and nothing of the body stands in "web".
      {.name = "WhileADownloadIsStuckInAWrite",
       .answer =
           [](const Request& request) {
             Response response;
             response.body = request.target == "/" ? "<a href=\"/big.iso\">" : std::string(1 << 20, 'b');
             return response;
           },
       .closeAfterNote = "downweb-capture: a write hangs",
       .stuckWrites = true,
       .filesInWeb = Files{},
       .listPrinted = true},
  };
}

class CloseDuringPress : public ::testing::TestWithParam<Moment> {};

TEST_P(CloseDuringPress, EndsAtOnceWithSuccess) {
  const Moment& moment = GetParam();
  test::LoopbackServer server(moment.answer);
  test::TempDir dir;
  test::ScopedWorkingDir cwd(dir.path());
  moment.prepare();
  int unread[2] = {-1, -1};
  ASSERT_EQ(::pipe2(unread, O_CLOEXEC), 0);
  const UniqueFd readEnd(unread[0]);
  const UniqueFd writeEnd(unread[1]);

  test::ChildOptions options;
  options.arguments = {PRESS_LAUNCHER_PATH, server.url("/")};
  if (moment.stuckWrites) options.arguments.push_back("stuck-writes");
  options.standardErrorFile = dir.path() / "stderr";
  if (moment.unreadStandardOutput)
    options.standardOutputFd = writeEnd.get();
  else
    options.standardOutputFile = dir.path() / "stdout";
  test::ChildProcess launcher(options);
  ASSERT_TRUE(launcher.started());
  const auto due = [&] {
    if (!moment.closeAfterRequestFor.empty()) return asked(server, moment.closeAfterRequestFor);
    return test::readFile(dir.path() / "stderr").find(moment.closeAfterNote) != std::string::npos;
  };
  ASSERT_TRUE(waitFor(due, 20s));
  std::this_thread::sleep_for(moment.closeLater);

  const auto closing = Clock::now();
  launcher.signal(SIGUSR1);
  const std::optional<int> status = launcher.waitForExit(10s);
  const auto took = Clock::now() - closing;
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_LT(took, closeBound + margin);
  EXPECT_EQ(asked(server, "/"), moment.pageRequested);
  if (moment.filesInWeb) {
    EXPECT_EQ(filesInWeb(), *moment.filesInWeb);
  }
  if (!moment.unreadStandardOutput) {
    EXPECT_EQ(!test::readFile(dir.path() / "stdout").empty(), moment.listPrinted);
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, CloseDuringPress, ::testing::ValuesIn(moments()),
                         [](const auto& info) { return std::string(info.param.name); });

// A signal that ends the program mid-body, on a file system without unnamed
// files: the body's part file goes with it.
class SignalDuringABody : public ::testing::TestWithParam<int> {};

TEST_P(SignalDuringABody, LeavesNoPartFile) {
  test::LoopbackServer server([](const Request& request) {
    Response response;
    if (request.target == "/") {
      response.body = "<a href=\"/big.iso\">";
    } else {
      response.body = std::string(4096, 'b');
      response.trickle = 50ms;
    }
    return response;
  });
  test::TempDir dir;
  test::ScopedWorkingDir cwd(dir.path());
  test::ChildOptions options;
  options.arguments = {PRESS_LAUNCHER_PATH, server.url("/"), "no-unnamed-files"};
  options.standardErrorFile = dir.path() / "stderr";
  options.standardOutputFile = dir.path() / "stdout";
  test::ChildProcess launcher(options);
  ASSERT_TRUE(launcher.started());
  const auto partFileThere = [] {
    const std::vector<std::string> files = filesInWeb();
    return files.size() == 1 && files[0].starts_with(".downweb-part-");
  };
  ASSERT_TRUE(waitFor(partFileThere, 20s)) << test::readFile(dir.path() / "stderr");

  launcher.signal(GetParam());
  const std::optional<int> status = launcher.waitForExit(10s);
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), GetParam());
  // The capture process ends with the window, as by SIGTERM, a moment later.
  EXPECT_TRUE(waitFor([] { return filesInWeb().empty(); }, 5s));
  EXPECT_EQ(filesInWeb(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringABody, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace downweb
