#pragma once
// What the process writes to standard error while `work` runs, through a
// scratch file put in its place.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace downweb::test {

template <typename Work>
std::string stderrDuring(Work work) {
  std::fflush(stderr);
  std::FILE* scratch = std::tmpfile();
  if (scratch == nullptr) throw std::system_error(errno, std::generic_category(), "tmpfile");
  const int saved = ::dup(STDERR_FILENO);
  if (saved < 0 || ::dup2(::fileno(scratch), STDERR_FILENO) < 0)
    throw std::system_error(errno, std::generic_category(), "redirecting standard error");
  work();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  char block[4096];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(::fileno(scratch), block, sizeof block, at);
    if (got <= 0) break;
    text.append(block, static_cast<std::size_t>(got));
    at += got;
  }
  std::fclose(scratch);
  return text;
}

}  // namespace downweb::test
