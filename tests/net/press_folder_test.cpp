// The press and the output folder: the folder it made is the one its worker
// fills, whatever happens to the path "web" meanwhile.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "capture/download_worker.h"
#include "capture/output_folder.h"
#include "capture/press.h"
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
using test::Request;
using test::Response;

TEST(PressFolder, FolderSwappedForALinkDuringThePageFetchKeepsFilesInside) {
  test::TempDir dir;
  test::ScopedWorkingDir cwd(dir.path());
  test::LogRecorder log;
  test::ListRecorder out;
  LoopbackServer server([](const Request& request) {
    Response response;
    if (request.target == "/") {
      // "web" is made and the page on its way: swap it for a link now.
      fs::rename(outputFolderPath, "moved");
      fs::create_directory("elsewhere");
      fs::create_directory_symlink("elsewhere", outputFolderPath);
      response.body = "<a href=\"/done.css\"><a href=\"/more.css\">";
    } else {
      response.body = "saved " + request.target;
    }
    return response;
  });
  WorkerSlot workers;
  PressContext press{log.writes(), workers, out, {}};
  test::pressOnce(server.url("/"), press);
  ASSERT_TRUE(test::waitFor([&] { return log.shown().ends_with(completionLine); }));

  EXPECT_EQ(log.shown(), test::progressLine(server.url("/") + "/done.css") +
                             test::progressLine(server.url("/") + "/more.css") + completionLine);
  EXPECT_TRUE(fs::is_empty("elsewhere"));
  EXPECT_EQ(test::savedFiles("moved"),
            (std::map<std::string, std::string>{{"done.css.css", "saved //done.css"},
                                                {"more.css.css", "saved //more.css"}}));
}

}  // namespace
}  // namespace downweb
