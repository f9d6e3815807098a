// Writing everything to a descriptor: a pipe that a parent left non-blocking
// takes a long text whole once its reader catches up, instead of failing
// halfway through a line.

#include "capture/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace downweb
