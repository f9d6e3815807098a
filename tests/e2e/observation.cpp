/*
 * Maps a folder tree to strings, and diverts descriptor 2 into an unnamed scratch file. A
 * non-negative saved_ marks a running capture, which lines() and the destructor both end through
 * restore().
 */
#include "tests/e2e/observation.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <system_error>

namespace downweb::test {

namespace fs = std::filesystem;

std::map<std::string, std::string> folderContents(const fs::path& root) {
  std::map<std::string, std::string> contents;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    // Tested first, since is_directory() follows links and would take a linked folder for a real
    // one.
    if (entry.is_symlink()) {
      contents[name] = "<link to " + fs::read_symlink(entry.path()).string() + ">";
    } else if (entry.is_directory()) {
      contents[name] = "<folder>";
    } else {
      contents[name] = readFile(entry.path());
    }
  }
  return contents;
}

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  std::FILE* scratch = std::tmpfile();
  if (scratch == nullptr) throw std::system_error(errno, std::generic_category(), "tmpfile");
  // The duplicate keeps the file alive after fclose().
  file_ = ::dup(::fileno(scratch));
  std::fclose(scratch);
  saved_ = ::dup(STDERR_FILENO);
  if (file_ < 0 || saved_ < 0 || ::dup2(file_, STDERR_FILENO) < 0)
    throw std::system_error(errno, std::generic_category(), "redirecting standard error");
}

StderrCapture::~StderrCapture() { restore(); }

void StderrCapture::restore() {
  if (saved_ < 0) return;
  // Flushed before switching back, so buffered text still lands in the scratch file.
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
  char block[4096];
  // Writing left the shared file offset at the end, so pread() passes its own: 5000 bytes come as
  // 4096, then 904, then 0 ends the loop.
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(file_, block, sizeof block, at);
    if (got <= 0) break;
    text_.append(block, static_cast<std::size_t>(got));
    at += got;
  }
  ::close(file_);
  file_ = -1;
}

std::vector<std::string> StderrCapture::lines() {
  // Does nothing on a second call, which splits the same text_ again.
  restore();
  std::vector<std::string> lines;
  std::istringstream in(text_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace downweb::test
