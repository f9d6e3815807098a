/*
 * Points the standard error descriptor at a temporary file, then puts the original back and keeps
 * the text. The calls that return the text and the destructor all end the capture through
 * restore(), which acts only once. Before each switch, pending failure reports and the stdio
 * buffer are drained, so that lines land on the right side of it.
 */
#include "tests/support/stderr_capture.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <system_error>

#include "capture/diagnostics.h"
#include "tests/support/wait.h"

namespace downweb::test {

namespace {

constexpr const char* diagnosticPrefix = "downweb: ";

// Lines reported before a capture begins or ends belong to what came before
// it, or to it; the writer thread is given time to put them where they belong.
constexpr std::chrono::seconds writerGrace{10};

}  // namespace

StderrCapture::StderrCapture() {
  waitUntilFailuresWritten(writerGrace);
  std::fflush(stderr);
  std::FILE* scratch = std::tmpfile();
  if (scratch == nullptr) throw std::system_error(errno, std::generic_category(), "tmpfile");
  // The duplicate keeps the file's contents reachable after fclose, though tmpfile's file is
  // deleted on closing.
  file_ = ::dup(::fileno(scratch));
  std::fclose(scratch);
  saved_ = ::dup(STDERR_FILENO);
  if (file_ < 0 || saved_ < 0 || ::dup2(file_, STDERR_FILENO) < 0)
    throw std::system_error(errno, std::generic_category(), "redirecting standard error");
}

StderrCapture::~StderrCapture() { restore(); }

std::string StderrCapture::written() const {
  std::string text;
  char block[4096];
  for (off_t at = 0;;) {
    // Descriptor 2 shares its file offset with file_, so a plain read or seek would move where the
    // next write lands; pread leaves the offset alone.
    const ssize_t got = ::pread(file_, block, sizeof block, at);
    if (got <= 0) break;
    text.append(block, static_cast<std::size_t>(got));
    at += got;
  }
  return text;
}

bool StderrCapture::waitForDiagnostic(std::chrono::milliseconds bound) const {
  return waitFor(
      [&] {
        // A whole diagnostic line: it is written in one write, ended by a line feed.
        const std::string text = "\n" + written();
        // The line feed added in front lets a diagnostic on the very first line match too.
        // Searching on from at + 1 skips the feed before the prefix and finds the one that ends
        // the line.
        const std::size_t at = text.find(std::string("\n") + diagnosticPrefix);
        return at != std::string::npos && text.find('\n', at + 1) != std::string::npos;
      },
      bound);
}

void StderrCapture::restore() {
  // saved_ doubles as the sign that a capture is running, so later calls keep the text_ of the
  // first.
  if (saved_ < 0) return;
  waitUntilFailuresWritten(writerGrace);
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
  text_ = written();
  ::close(file_);
  file_ = -1;
}

std::string StderrCapture::text() {
  restore();
  return text_;
}

std::vector<std::string> StderrCapture::lines() {
  restore();
  std::vector<std::string> lines;
  std::istringstream in(text_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> StderrCapture::diagnostics() { return diagnosticLines(lines()); }

std::vector<std::string> diagnosticLines(const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.starts_with(diagnosticPrefix)) found.push_back(line);
  return found;
}

}  // namespace downweb::test
