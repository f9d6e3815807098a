#include "capture/link_list_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "capture/unique_fd.h"
#include "tests/support/files.h"
#include "tests/support/list_line.h"
#include "tests/support/list_recorder.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/stuck_output.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace downweb {
namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<const LinkList> shared(LinkList link) {
  return std::make_shared<const LinkList>(std::move(link));
}

// 20,000 links behind a typed address: about 1 MB of line.
LinkList longList() {
  LinkList link;
  const std::size_t address = link.addPrefix("https://example.org/some/typed/address/");
  for (int i = 0; i < 20'000; ++i) link.append(address, "/page-" + std::to_string(i) + ".html");
  return link;
}

TEST(LinkListWriter, WritesListsInTheOrderTheyCame) {
  test::ListRecorder out;
  const LinkList big = longList();
  out.write(shared(big));
  out.write(shared({"a", ""}));  // waits while the first is written
  EXPECT_EQ(out.str(), test::listLine(big) + "['a', '']\n");
  out.write(shared({}));
  EXPECT_EQ(out.str(), test::listLine(big) + "['a', '']\n[]\n");
}

TEST(LinkListWriter, AReaderThatDoesNotReadHoldsNeitherTheWriteNorTheEnd) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const LinkList link = longList();
  const std::string expected = test::listLine(link);
  ASSERT_GT(expected.size(), std::size_t{4} * ::fcntl(ends[1], F_GETPIPE_SZ));
  const Clock::time_point start = Clock::now();
  {
    LinkListWriter out(ends[1]);
    out.write(shared(link));
    out.write(shared({"second"}));
    EXPECT_FALSE(out.waitUntilWritten(std::chrono::milliseconds(50)));  // held by the full pipe
  }  // and its end doesn't wait for it either
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));

  // Once read, both lines arrive whole and in order.
  std::string read;
  char block[65536];
  while (read.size() < expected.size() + 11) {
    pollfd readable{ends[0], POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 10'000), 1) << "the writer stopped after " << read.size() << " bytes";
    const ssize_t got = ::read(ends[0], block, sizeof block);
    ASSERT_GT(got, 0);
    read.append(block, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(read, expected + "['second']\n");
  ::close(ends[0]);
  ::close(ends[1]);
}

// Standard output a file on a disk that fills up mid-line and then has room
// again: the next list starts on a line of its own.
TEST(LinkListWriter, AListAfterOneCutByAFullDiskStartsOnItsOwnLine) {
  test::TempDir dir;
  const std::string path = dir.path() / "stdout";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
  test::StderrCapture stderrCapture;
  {
    LinkListWriter out(fd);
    rlimit full = before;
    full.rlim_cur = 100;  // the disk fills after 100 bytes
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    out.write(shared({"https://example.org/a-long-first-entry-that-reaches-beyond-the-end-of-the-disk",
                      "https://example.org/b-long-second-entry-that-reaches-beyond-the-end-of-the-disk"}));
    const bool written = out.waitUntilWritten(std::chrono::seconds(10));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);  // room again
    ASSERT_TRUE(written);
    out.write(shared({"a", ""}));
    ASSERT_TRUE(out.waitUntilWritten(std::chrono::seconds(10)));
  }
  std::signal(SIGXFSZ, previousHandler);
  ::close(fd);
  const std::string text = test::readFile(path);
  ASSERT_EQ(text.size(), 100u + 11u) << text;
  EXPECT_EQ(text.substr(100), "\n['a', '']\n");
  EXPECT_EQ(stderrCapture.diagnostics().size(), 1u);
}

TEST(LinkListWriter, ClosedOutputGivesOneDiagnosticPerList) {
  test::StderrCapture stderrCapture;
  {
    LinkListWriter out(-1);  // no descriptor at all, as with standard output closed
    out.write(shared(longList()));
    out.write(shared({"x"}));
    EXPECT_TRUE(out.waitUntilWritten(std::chrono::seconds(10)));
  }
  const std::string line = "downweb: writing the link list to standard output: Bad file descriptor\n";
  EXPECT_EQ(stderrCapture.text(), line + line);
}

// A reader that stops reading holds at most two lists: the one being written
// and the newest; each one replaced unwritten is said once on standard error.
TEST(LinkListWriter, StuckOutputHoldsOnlyTheListBeingWrittenAndTheNewest) {
  const auto output = std::make_shared<test::StuckOutput>();
  LinkListWriter out(test::stuckWrite(output));
  std::vector<std::weak_ptr<const LinkList>> lists;
  const auto handOver = [&](LinkList link) {
    auto shared = std::make_shared<const LinkList>(std::move(link));
    lists.push_back(shared);
    out.write(std::move(shared));
  };
  handOver({"first"});
  ASSERT_TRUE(test::waitFor([&] { return output->hasEntered(); }));
  test::StderrCapture stderrCapture;
  handOver({"second"});
  handOver({"third"});
  handOver({"fourth"});
  const std::string dropped =
      "downweb: writing the link list to standard output: an earlier list was dropped, standard output is "
      "not read fast enough\n";
  EXPECT_EQ(stderrCapture.text(), dropped + dropped);
  EXPECT_FALSE(lists[0].expired());
  EXPECT_TRUE(lists[1].expired());
  EXPECT_TRUE(lists[2].expired());
  EXPECT_FALSE(lists[3].expired());
  EXPECT_FALSE(out.waitUntilWritten(std::chrono::milliseconds(20)));

  output->release();
  EXPECT_TRUE(out.waitUntilWritten(std::chrono::seconds(10)));
  EXPECT_EQ(output->text(), "['first']\n['fourth']\n");
  EXPECT_TRUE(test::waitFor([&] { return lists[0].expired() && lists[3].expired(); }));
}

// A line laid out elsewhere (by a capture process) in a memory file, with a
// pipe whose bytes say it grew.
struct GrowingLine {
  UniqueFd file{::memfd_create("line", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
  UniqueFd grown, growing;

  GrowingLine() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      grown = UniqueFd(ends[0]);
      growing = UniqueFd(ends[1]);
    }
  }
  void add(std::string_view text, bool tell = true) {
    ASSERT_EQ(::write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (tell) {
      ASSERT_EQ(::write(growing.get(), "", 1), 1);
    }
  }
  // Hands the line over as the window's reader does: the file as it was sent, and the pipe.
  void handTo(LinkListWriter& out) {
    out.write(UniqueFd(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0)), std::move(grown));
  }
  void seal() { ASSERT_EQ(::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0); }
};

// Standard output as a file, read at any moment.
struct OutputFile {
  test::TempDir dir;
  std::string path = dir.path() / "stdout";
  UniqueFd fd{::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600)};
  std::string text() const { return test::readFile(path); }
};

TEST(LinkListWriter, ALaidOutLineIsCopiedAsItGrowsUntilItIsSealed) {
  OutputFile output;
  test::StderrCapture stderrCapture;
  LinkListWriter out(output.fd.get());
  GrowingLine line;
  line.add("['a', ");
  line.handTo(out);
  EXPECT_TRUE(test::waitFor([&] { return output.text() == "['a', "; }));
  EXPECT_FALSE(out.waitUntilWritten(std::chrono::milliseconds(20)));
  // What is laid out before the pipe closes is copied, told or not.
  line.add("'b']\n", false);
  line.seal();
  line.growing.reset();
  ASSERT_TRUE(out.waitUntilWritten(std::chrono::seconds(10)));
  EXPECT_EQ(output.text(), "['a', 'b']\n");
  EXPECT_EQ(stderrCapture.text(), "");
}

// The capture process ended (killed, crashed) while it laid the line out.
TEST(LinkListWriter, ALaidOutLineThatEndsUnsealedIsCutAndSaidSo) {
  OutputFile output;
  test::StderrCapture stderrCapture;
  LinkListWriter out(output.fd.get());
  GrowingLine line;
  line.add("['cut");
  line.handTo(out);
  line.growing.reset();
  ASSERT_TRUE(out.waitUntilWritten(std::chrono::seconds(10)));
  out.write(shared({"a"}));
  ASSERT_TRUE(out.waitUntilWritten(std::chrono::seconds(10)));
  EXPECT_EQ(output.text(), "['cut\n['a']\n");
  EXPECT_EQ(stderrCapture.text(),
            "downweb: reading the link list from the capture process: the line ended before it was laid out "
            "whole\n");
}

// A capture gone wrong sizes its file far past what it wrote (which costs it
// nothing): no zero byte of the holes reaches standard output.
TEST(LinkListWriter, ALaidOutLineWithHolesIsRefused) {
  OutputFile output;
  test::StderrCapture stderrCapture;
  LinkListWriter out(output.fd.get());
  GrowingLine line;
  line.add("['a");
  ASSERT_EQ(::ftruncate(line.file.get(), off_t{64} << 20), 0);
  line.seal();
  line.handTo(out);
  line.growing.reset();
  ASSERT_TRUE(out.waitUntilWritten(std::chrono::seconds(10)));
  EXPECT_EQ(output.text(), "");
  EXPECT_EQ(stderrCapture.text(),
            "downweb: reading the link list from the capture process: the line's file has holes\n");
}

}  // namespace
}  // namespace downweb
