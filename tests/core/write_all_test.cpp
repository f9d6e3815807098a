// Writing everything to a descriptor: a pipe that a parent left non-blocking
// takes a long text whole once its reader catches up, instead of failing
// halfway through a line.

#include "capture/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <string>
#include <thread>

#include "capture/unique_fd.h"

namespace downweb {
namespace {

TEST(WriteAll, NonBlockingPipeTakesEverythingOnceItsReaderReads) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  ASSERT_EQ(::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string text(std::size_t{1} << 20, 'x');  // many times what the pipe holds

  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer meets a full pipe
    char buffer[65536];
    for (ssize_t got; (got = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;)
      received.append(buffer, static_cast<std::size_t>(got));
  });
  const int result = writeAll(writeEnd.get(), text);
  writeEnd.reset();  // the reader's end of file
  reader.join();
  EXPECT_EQ(result, 0) << writeFailureText(result);
  EXPECT_EQ(received.size(), text.size());
}

// A signal whose handler doesn't restart calls, landing while the write waits
// for room in a full pipe, interrupts it before it took a byte: the write
// goes on once the reader reads.
TEST(WriteAll, SignalWhileWaitingForRoomDoesNotEndTheWrite) {
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);

  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd readEnd(ends[0]);
  const UniqueFd writeEnd(ends[1]);
  // Filled to the brim, then blocking again.
  ASSERT_EQ(::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK), 0);
  std::size_t filled = 0;
  for (char block[4096] = {}; ::write(writeEnd.get(), block, sizeof block) > 0;) filled += sizeof block;
  for (char byte = 0; ::write(writeEnd.get(), &byte, 1) == 1;) ++filled;
  ASSERT_EQ(::fcntl(writeEnd.get(), F_SETFL, 0), 0);

  const std::string text(100, 'y');
  int result = -1;
  std::thread writer([&] { result = writeAll(writeEnd.get(), text); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer waits in write()
  ::pthread_kill(writer.native_handle(), SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::string received(filled, '\0');
  for (std::size_t got = 0; got < filled;) {
    const ssize_t n = ::read(readEnd.get(), received.data() + got, filled - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_EQ(::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK), 0);
  char rest[200];
  const ssize_t tail = ::read(readEnd.get(), rest, sizeof rest);
  EXPECT_EQ(result, 0) << writeFailureText(result);
  EXPECT_EQ(tail, 100);
}

}  // namespace
}  // namespace downweb
