// The press and the output folder: the folder it made is the one its worker
// fills, whatever happens to the path "web" meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include "capture/download_worker.h"
#include "capture/output_folder.h"
#include "capture/press.h"
#include "capture/worker_slot.h"
#include "tests/support/files.h"
#include "tests/support/list_recorder.h"
#include "tests/support/log_recorder.h"
#include "tests/support/loopback_server.h"
#include "tests/support/press_once.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace downweb {
namespace {

namespace fs = std::filesystem;
using test::LoopbackServer;
using test::progressLine;
using test::Request;
using test::Response;

// Where in the press someone who may write in the working folder swaps "web"
// for a link to a folder of their own.
enum class SwapMoment {
  DuringThePageFetch,  // "web" is made and the page is on its way
  BeforeTheFirstFile,  // the worker's first log write, which clears the log
  BetweenTwoFiles,     // the progress line of the second link
};

struct Swap {
  const char* name;
  SwapMoment moment;
};

void PrintTo(const Swap& swap, std::ostream* out) { *out << swap.name; }

class FolderSwappedForALink : public ::testing::TestWithParam<Swap> {
 protected:
  test::TempDir dir_;
  test::ScopedWorkingDir cwd_{dir_.path()};
};

TEST_P(FolderSwappedForALink, KeepsEveryFileInTheFolderThePressMade) {
  const SwapMoment moment = GetParam().moment;
  std::atomic<int> swaps{0};
  const auto swapAt = [&](SwapMoment now) {
    if (now != moment) return;
    fs::rename(outputFolderPath, "moved");
    fs::create_directory("elsewhere");
    fs::create_directory_symlink("elsewhere", outputFolderPath);
    ++swaps;
  };
  LoopbackServer server([&](const Request& request) {
    Response response;
    if (request.target == "/page") {
      swapAt(SwapMoment::DuringThePageFetch);
      response.body = "<a href=\"/first.css\"><a href=\"/second.css\"><a href=\"/third.css\">";
    } else {
      response.body = "saved " + request.target;
    }
    return response;
  });
  const std::string page = server.url("/page");

  test::LogRecorder log;
  const LogWrites recorded = log.writes();
  const LogWrites swapping{[&](std::string text) {
                             if (text.empty()) swapAt(SwapMoment::BeforeTheFirstFile);
                             recorded.showMsg(text);
                           },
                           [&](std::string text) {
                             if (text == progressLine(page + "/second.css"))
                               swapAt(SwapMoment::BetweenTwoFiles);
                             recorded.addMsg(text);
                           }};
  test::ListRecorder out;
  WorkerSlot workers;
  PressContext press{swapping, workers, out, {}};
  test::pressOnce(page, press);
  ASSERT_TRUE(test::waitFor([&] { return log.shown().ends_with(completionLine); }));

  EXPECT_EQ(swaps.load(), 1);
  EXPECT_EQ(log.shown(), progressLine(page + "/first.css") + progressLine(page + "/second.css") +
                             progressLine(page + "/third.css") + completionLine);
  EXPECT_TRUE(fs::is_empty("elsewhere"));
  EXPECT_EQ(test::savedFiles("moved"),
            (std::map<std::string, std::string>{{"first.css.css", "saved /page/first.css"},
                                                {"second.css.css", "saved /page/second.css"},
                                                {"third.css.css", "saved /page/third.css"}}));
}

INSTANTIATE_TEST_SUITE_P(Moments, FolderSwappedForALink,
                         ::testing::Values(Swap{"DuringThePageFetch", SwapMoment::DuringThePageFetch},
                                           Swap{"BeforeTheFirstFile", SwapMoment::BeforeTheFirstFile},
                                           Swap{"BetweenTwoFiles", SwapMoment::BetweenTwoFiles}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace downweb
