// A hostile page's longest link: a small coded page holding one link of
// 32 MiB of bytes that are not UTF-8. Each becomes U+FFFD, three bytes, so
// the link is 96 MiB as text; the fetch then refuses it as longer than any
// address can be. The whole program (press_launcher) must stay within half a
// GiB, show the whole link in its log, and, where memory runs out, fail the
// press or the download with a diagnostic and stay open.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/content_coding.h"
#include "tests/support/files.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace downweb {
namespace {

using namespace std::chrono_literals;
using test::Request;
using test::Response;

constexpr std::size_t badBytes = std::size_t{32} << 20;

// Serves the page, once the test lets it: it may want to limit the
// program's memory first.
class LongLinkServer {
 public:
  LongLinkServer() : page_(test::encodeBody("gzip", "<a href=\"/" + std::string(badBytes, '\xFF') + "\">")) {}

  std::string url() const { return server_.url("/"); }
  bool asked() const { return server_.requestsFor("/") > 0; }
  void letThePageGo() {
    std::lock_guard lock(mutex_);
    released_ = true;
    wake_.notify_all();
  }

 private:
  Response answer() {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, 20s, [&] { return released_; });
    Response response;
    response.body = page_;
    response.headers = {{"Content-Encoding", "gzip"}};
    return response;
  }

  const std::string page_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
  test::LoopbackServer server_{[this](const Request&) { return answer(); }};
};

struct ProgramRun {
  test::TempDir dir;
  test::ChildProcess launcher;

  explicit ProgramRun(const std::string& address) : launcher(options(dir.path(), address)) {}

  static test::ChildOptions options(const std::filesystem::path& dir, const std::string& address) {
    test::ChildOptions options;
    options.arguments = {PRESS_LAUNCHER_PATH, address};
    options.workingFolder = dir;
    options.standardOutputFile = dir / "stdout";
    options.standardErrorFile = dir / "stderr";
    return options;
  }
  std::string err() const { return test::readFile(dir.path() / "stderr"); }
  bool saidWhy() const { return err().find("\ndownweb: ") != std::string::npos; }

  // Waits until the program has said why the press or the download failed;
  // it must still run then.
  void expectADiagnosticAndTheProgramRunning() {
    std::optional<int> ended;
    ASSERT_TRUE(
        test::waitFor([&] { return saidWhy() || (ended = launcher.waitForExit(0ms)).has_value(); }, 60s))
        << "neither a diagnostic nor an end\n"
        << err();
    ASSERT_FALSE(ended.has_value()) << "the program ended"
                                    << (WIFSIGNALED(*ended) ? " by signal " + std::to_string(WTERMSIG(*ended))
                                                            : "")
                                    << ":\n"
                                    << err();
  }

  // Closes the window as a window manager does; the program must end with
  // success at once.
  void closeAndExpectSuccess() {
    launcher.signal(SIGUSR1);
    const std::optional<int> status = launcher.waitForExit(10s);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << err();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
};

TEST(LongLink, StaysWithinHalfAGibibyteAndShowsTheWholeLink) {
  LongLinkServer server;
  server.letThePageGo();
  ProgramRun run(server.url());
  ASSERT_TRUE(run.launcher.started());
  run.expectADiagnosticAndTheProgramRunning();
  if (HasFatalFailure()) return;
  const long peakKib = run.launcher.memoryKib("VmHWM");
  run.closeAndExpectSuccess();

  EXPECT_GT(peakKib, 0);
#if !defined(__SANITIZE_ADDRESS__)  // its shadow memory and quarantine count too
  EXPECT_LE(peakKib, 512L * 1024) << "peak resident memory in KiB";
#endif
  const std::string err = run.err();
  const std::size_t diagnostic = err.find("\ndownweb: ") + 1;
  const std::string line = err.substr(diagnostic, err.find('\n', diagnostic) - diagnostic);
  EXPECT_TRUE(line.starts_with("downweb: address 'http://127.0.0.1:")) << line.substr(0, 200);
  EXPECT_LT(line.size(), 4096u);
  // "正在下载: " (six characters), the link as the harvest made it, a line
  // break; the download ended there.
  const std::size_t link = server.url().size() + 1 + badBytes;
  EXPECT_NE(err.find("press_launcher: the log holds " + std::to_string(6 + link + 1) + " characters"),
            std::string::npos)
      << err.substr(err.rfind("press_launcher:"));
}

// With only so much address space left beyond what the program has when
// the page comes, some allocation on its way fails: in the press, in the
// download or in the window's log. None may end the program.
class LongLinkUnderAMemoryLimit : public ::testing::TestWithParam<long> {};

TEST_P(LongLinkUnderAMemoryLimit, FailsWithADiagnosticAndTheWindowStays) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own address space does not fit under a limit";
#endif
  LongLinkServer server;
  ProgramRun run(server.url());
  ASSERT_TRUE(run.launcher.started());
  ASSERT_TRUE(test::waitFor([&] { return server.asked(); }, 20s));
  const long sizeKib = run.launcher.memoryKib("VmSize");
  ASSERT_GT(sizeKib, 0);
  const rlim_t bytes = static_cast<rlim_t>(sizeKib + GetParam() * 1024) * 1024;
  const rlimit limit{bytes, bytes};
  ASSERT_EQ(::prlimit(run.launcher.pid(), RLIMIT_AS, &limit, nullptr), 0);
  server.letThePageGo();

  run.expectADiagnosticAndTheProgramRunning();
  if (HasFatalFailure()) return;
  run.closeAndExpectSuccess();
}

// MiB of address space beyond what the program has when the page comes; on
// the machine they were chosen on, memory ran out in the press, in the
// download, in the log, and (the last two) where a program that doesn't
// take care ends by std::terminate.
INSTANTIATE_TEST_SUITE_P(Limits, LongLinkUnderAMemoryLimit, ::testing::Values(128L, 384L, 512L, 640L, 896L),
                         [](const auto& info) { return std::to_string(info.param) + "MiBMore"; });

}  // namespace
}  // namespace downweb
