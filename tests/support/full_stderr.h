#pragma once
// Standard error as a launcher that never reads it leaves it: a pipe whose
// buffer is full, so any write to it blocks until the test drains it.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "capture/diagnostics.h"

namespace downweb::test {

class FullStderr {
 public:
  FullStderr() {
    waitUntilFailuresWritten(std::chrono::seconds(10));  // earlier lines go where they belonged
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read_ = ends[0];
    const int write = ends[1];
    ::fcntl(write, F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(write, block.data(), block.size()) > 0) {
    }
    while (::write(write, "x", 1) > 0) {
    }
    ::fcntl(write, F_SETFL, 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(write, STDERR_FILENO);
    ::close(write);
  }
  ~FullStderr() { (void)drain(); }
  FullStderr(const FullStderr&) = delete;
  FullStderr& operator=(const FullStderr&) = delete;

  // Reads the pipe until every reported line has been written, puts standard
  // error back, and returns what was written after the filler.
  std::string drain() {
    if (saved_ < 0) return text_;
    ::fcntl(read_, F_SETFL, O_NONBLOCK);
    std::string all;
    char block[4096];
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const ssize_t got = ::read(read_, block, sizeof block);
      if (got > 0) {
        all.append(block, static_cast<std::size_t>(got));
        continue;
      }
      if (waitUntilFailuresWritten(std::chrono::milliseconds(0)) ||
          std::chrono::steady_clock::now() > give_up)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    while (true) {  // the last line, written while standard error was put back
      const ssize_t got = ::read(read_, block, sizeof block);
      if (got <= 0) break;
      all.append(block, static_cast<std::size_t>(got));
    }
    ::close(read_);
    const std::size_t filler = all.find_first_not_of('x');
    text_ = filler == std::string::npos ? "" : all.substr(filler);
    return text_;
  }

 private:
  int read_ = -1;
  int saved_ = -1;
  std::string text_;
};

}  // namespace downweb::test
