// Whole presses (page, list, worker thread, diagnostics) against servers that
// misbehave, and a working folder the program may not write in. The fetch
// rules themselves are pinned in tests/net; here the point is what a press
// leaves behind: the files, the log, the one line on standard error.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capture/download_worker.h"
#include "capture/failure.h"
#include "capture/press.h"
#include "capture/unique_fd.h"
#include "capture/worker_slot.h"
#include "tests/e2e/observation.h"
#include "tests/support/list_recorder.h"
#include "tests/support/log_recorder.h"
#include "tests/support/loopback_server.h"
#include "tests/support/peak_memory.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace downweb {
namespace {

namespace fs = std::filesystem;
using test::LoopbackServer;
using test::progressLine;
using test::Request;
using test::Response;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::vector<std::string> diagnosticLines(const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.starts_with("downweb: ")) found.push_back(line);
  return found;
}

int requestsFor(const LoopbackServer& server, const std::string& target) {
  int count = 0;
  for (const Request& request : server.requests()) count += request.target == target;
  return count;
}

// A press as the window makes it, with the log recorded and a stall time
// short enough for a test.
class HostilePress : public ::testing::Test {
 protected:
  HostilePress() { context_.fetch.stallSeconds = 1; }

  test::TempDir dir_;
  test::ScopedWorkingDir cwd_{dir_.path()};
  test::LogRecorder log_;
  test::ListRecorder out_;
  WorkerSlot workers_;  // declared late: stopped before the rest goes
  PressContext context_{log_.writes(), workers_, out_, {}, {}};
};

// One link of the page breaks in its own way; the links before it are saved,
// the ones after it are never asked for.
struct Breakage {
  const char* name;
  std::string path;  // under the page's address
  std::function<Response(const Request&)> answer;
  std::string diagnosticPrefix;  // after "downweb: ", given the link's address
  bool stalls = false;
};

Response redirectTo(const std::string& location) {
  Response moved;
  moved.status = 302;
  moved.reason = "Found";
  moved.headers = {{"Location", location}};
  return moved;
}

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const Breakage& breakage, std::ostream* out) { *out << breakage.name; }

const std::string longName(300, 'n');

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
      {"ServerNeverAnswers", "/hang",
       [](const Request&) {
         Response response;
         response.mode = Response::Mode::NeverAnswer;
         return response;
       },
       "fetching ", true},
      {"RedirectLoop", "/loop", [](const Request& request) { return redirectTo(request.target); },
       "fetching "},
      {"RedirectToALocalFile", "/passwd", [](const Request&) { return redirectTo("file:///etc/passwd"); },
       "fetching "},
      {"NameTooLongForTheFileSystem", "/" + longName + ".css",
       [](const Request&) {
         Response response;
         response.body = std::string(1 << 20, 'x');
         return response;
       },
       "saving 'web/" + longName + ".css.css': "},
  };
}

class BrokenLink : public HostilePress, public ::testing::WithParamInterface<Breakage> {};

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
  getLink(page, context_);
  ASSERT_TRUE(workers_.waitUntilIdle(10s));
  const auto took = Clock::now() - start;
  const std::vector<std::string> diagnostics = diagnosticLines(stderrCapture.lines());

  EXPECT_EQ(test::savedFiles("web"),
            (std::map<std::string, std::string>{{"ok.css.css", "saved /page/ok.css"}}));
  EXPECT_EQ(log_.shown(), progressLine(page + "/ok.css") + progressLine(broken));
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_TRUE(diagnostics[0].starts_with("downweb: " + breakage.diagnosticPrefix)) << diagnostics[0];
  if (breakage.diagnosticPrefix == "fetching ") {
    EXPECT_NE(diagnostics[0].find(broken), std::string::npos) << diagnostics[0];
  }
  EXPECT_EQ(requestsFor(server, "/page/never.css"), 0);
  if (breakage.stalls) {
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
  }
  if (breakage.path == "/loop") {
    EXPECT_EQ(requestsFor(server, "/page/loop"), 21);  // the first and 20 more
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, BrokenLink, ::testing::ValuesIn(breakages()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostilePress, StalledPageEndsThePressAfterTheStallTime) {
  LoopbackServer server([](const Request&) {
    Response silent;
    silent.mode = Response::Mode::NeverAnswer;
    return silent;
  });
  fs::create_directories("web/old");
  log_.writes().showMsg("shown before");
  const auto start = Clock::now();
  EXPECT_THROW(getLink(server.url("/page"), context_), Failure);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(fs::is_empty("web"));
  EXPECT_EQ(log_.shown(), "shown before");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(HostilePress, NewPressEndsAStalledDownloadAtOnce) {
  context_.fetch.stallSeconds = 60;  // only the new press may end it
  LoopbackServer server([](const Request& request) {
    Response response;
    if (request.target == "/first") {
      response.body = "<a href=\"/done.css\"><a href=\"/hang\"><a href=\"/never.css\">";
    } else if (request.target == "/second") {
      response.body = "<a href=\"/two.css\">";
    } else if (request.target == "/first/hang") {
      response.mode = Response::Mode::NeverAnswer;
    } else {
      response.body = "saved " + request.target;
    }
    return response;
  });
  test::StderrCapture stderrCapture;
  getLink(server.url("/first"), context_);
  ASSERT_TRUE(test::waitFor([&] { return requestsFor(server, "/first/hang") == 1; }));
  ASSERT_TRUE(fs::exists("web/done.css.css"));

  const auto start = Clock::now();
  getLink(server.url("/second"), context_);
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_TRUE(workers_.waitUntilIdle(10s));

  EXPECT_EQ(test::savedFiles("web"),
            (std::map<std::string, std::string>{{"two.css.css", "saved /second/two.css"}}));
  EXPECT_EQ(log_.shown(), progressLine(server.url("/second/two.css")) + completionLine);
  EXPECT_EQ(requestsFor(server, "/first/never.css"), 0);
  EXPECT_EQ(diagnosticLines(stderrCapture.lines()), std::vector<std::string>{});  // a stop is no failure
}

// gzip of `blocks` MiB of zeros, made without deflating them all: a raw
// deflate of one MiB ended by a full flush is byte-aligned and independent of
// what came before, so the same bytes can simply be repeated.
std::string gzipOfZeros(unsigned blocks) {
  const std::string zeros(1 << 20, '\0');
  auto rawDeflate = [](const std::string& input, int flush) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2 failed");
    std::string output(deflateBound(&stream, input.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    deflate(&stream, flush);
    output.resize(stream.total_out);
    deflateEnd(&stream);
    return output;
  };
  const std::string block = rawDeflate(zeros, Z_FULL_FLUSH);
  const uLong blockCrc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), uInt(zeros.size()));

  std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  uLong crc = crc32(0, nullptr, 0);
  for (unsigned i = 0; i < blocks; ++i) {
    gzip += block;
    crc = crc32_combine(crc, blockCrc, z_off_t(zeros.size()));
  }
  gzip += rawDeflate("", Z_FINISH);                                       // the final, empty block
  const std::uint32_t size = std::uint32_t(std::uint64_t(blocks) << 20);  // modulo 2^32, as gzip wants
  for (const std::uint32_t word : {std::uint32_t(crc), size})
    for (int shift = 0; shift < 32; shift += 8) gzip += char((word >> shift) & 0xff);
  return gzip;
}

TEST_F(HostilePress, GzipBombIsSavedWholeWithFlatMemory) {
  constexpr unsigned blocks = 1024;  // 1 GiB once inflated
  const std::string bomb = gzipOfZeros(blocks);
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
  getLink(server.url("/page"), context_);
  ASSERT_TRUE(workers_.waitUntilIdle(60s));
  const std::size_t growthKiB = memory.growthKiB();

  EXPECT_EQ(log_.shown(), progressLine(server.url("/page/zeros.bin")) + completionLine);
  const fs::path saved = "web/zeros.bin.bin";
  ASSERT_EQ(fs::file_size(saved), std::uint64_t(blocks) << 20);
  std::ifstream in(saved, std::ios::binary);
  std::vector<char> block(1 << 20);
  const std::vector<char> zeros(1 << 20, '\0');
  for (unsigned i = 0; i < blocks; ++i) {
    in.read(block.data(), std::streamsize(block.size()));
    ASSERT_EQ(block, zeros) << "in MiB " << i;
  }
  // Peak memory must not follow the inflated size.
  EXPECT_LT(growthKiB, 64u * 1024);
}

// The working folder is read-only to the program. Permission bits don't stop
// root, so as root the program runs as "nobody": the whole program, through
// the test launcher, which presses the address and closes at once.
struct ReadOnlyCase {
  const char* name;
  bool webExists;
  std::string diagnosticPrefix;
};

void PrintTo(const ReadOnlyCase& readOnly, std::ostream* out) { *out << readOnly.name; }

class ReadOnlyWorkingFolder : public ::testing::TestWithParam<ReadOnlyCase> {};

// In the forked child of a threaded process: writes "<step> failed: errno N"
// to standard error with async-signal-safe calls only, then exits.
[[noreturn]] void failInChild(const char* step, int exitStatus) {
  const int error = errno;
  char digits[16];
  int length = 0;
  for (int value = error; length == 0 || value != 0; value /= 10) digits[length++] = char('0' + value % 10);
  const auto put = [](const char* text, std::size_t size) {
    [[maybe_unused]] auto ignored = ::write(2, text, size);
  };
  put(step, std::strlen(step));
  put(" failed: errno ", 15);
  while (length > 0) put(&digits[--length], 1);
  put("\n", 1);
  ::_exit(exitStatus);
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "the launcher exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "the launcher was killed by signal " + std::to_string(WTERMSIG(status));
  return "the launcher ended with wait status " + std::to_string(status);
}

TEST_P(ReadOnlyWorkingFolder, PressEndsWithADiagnosticAndTouchesNothingOutsideWeb) {
  const ReadOnlyCase& readOnly = GetParam();
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "no user nobody to run the program as";
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  test::TempDir dir;
  const fs::path work = dir.path() / "work";
  fs::create_directory(work);
  std::ofstream(work / "keep.txt") << "beside web\n";
  if (readOnly.webExists) {
    fs::create_directory(work / "web");
    std::ofstream(work / "web" / "old.txt") << "from an earlier press\n";
    // The program's own "web", in a folder that is not its own.
    ASSERT_EQ(::chown((work / "web").c_str(), uid, gid), 0);
    ASSERT_EQ(::chown((work / "web" / "old.txt").c_str(), uid, gid), 0);
  }
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(work, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  auto outside = test::folderContents(work);
  std::erase_if(outside, [](const auto& item) { return item.first.starts_with("web/"); });

  const fs::path output = dir.path() / "launcher.out";
  // Qt wants a private runtime folder; without one it makes it in /tmp.
  const fs::path runtime = dir.path() / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ASSERT_EQ(::chown(runtime.c_str(), uid, gid), 0);
  std::vector<std::string> args = {PRESS_LAUNCHER_PATH, "http://127.0.0.1:9/page", ""};
  std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "no_proxy=*", "NO_PROXY=*",
                                  "HOME=" + dir.path().string(), "XDG_RUNTIME_DIR=" + runtime.string()};
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::strncmp(*entry, "PATH=", 5) == 0 || std::strncmp(*entry, "LANG=", 5) == 0) env.push_back(*entry);
  std::vector<char*> argv, envp;
  for (std::string& arg : args) argv.push_back(arg.data());
  for (std::string& item : env) envp.push_back(item.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const bool drop = ::geteuid() == 0;
  const pid_t parent = ::getpid();
  // Opened here, and the working folder entered, while the test's own user
  // can still reach them: the build tree or the scratch folder may sit in a
  // folder that "nobody" may not search (a home folder of mode 0700).
  const UniqueFd launcher(::open(PRESS_LAUNCHER_PATH, O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(launcher) << "opening " << PRESS_LAUNCHER_PATH << ": " << std::strerror(errno);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::getppid() != parent || out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
    if (::chdir(work.c_str()) != 0) failInChild("chdir to the working folder", 126);
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
      failInChild("dropping to nobody", 126);
    ::fexecve(launcher.get(), argv.data(), envp.data());
    failInChild("fexecve of the launcher", 127);
  }
  int status = 0;
  const bool ended = test::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20s);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the launcher did not end:\n" << test::readFile(output);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << describeStatus(status) << (drop ? " (run as nobody)" : "") << ", its output:\n"
      << test::readFile(output);

  std::vector<std::string> lines;
  std::istringstream text(test::readFile(output));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  const std::vector<std::string> diagnostics = diagnosticLines(lines);
  ASSERT_EQ(diagnostics.size(), 1u) << test::readFile(output);
  EXPECT_TRUE(diagnostics[0].starts_with("downweb: " + readOnly.diagnosticPrefix)) << diagnostics[0];

  auto after = test::folderContents(work);
  std::erase_if(after, [](const auto& item) { return item.first.starts_with("web/"); });
  EXPECT_EQ(after, outside);
  EXPECT_EQ(fs::is_directory(work / "web"), readOnly.webExists);
}

INSTANTIATE_TEST_SUITE_P(Folders, ReadOnlyWorkingFolder,
                         ::testing::Values(ReadOnlyCase{"WithoutWeb", false, "creating the folder web: "},
                                           ReadOnlyCase{"WithWebInIt", true, "emptying the folder web: "}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace downweb
