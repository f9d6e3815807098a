#pragma once
// Standard error as a test sees it: the lines a press or its worker wrote,
// diagnostics among them.

#include <chrono>
#include <string>
#include <vector>

namespace downweb::test {

// Standard error (the file descriptor, so other threads' writes are caught
// too) goes to a scratch file from construction until lines() or destruction.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // While capturing: waits, at most `bound`, until a diagnostic
  // ("downweb: ...") has been written; false if none came.
  bool waitForDiagnostic(std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  // Ends the capture and returns what was written.
  std::string text();
  // Ends the capture and returns what was written, split into lines.
  std::vector<std::string> lines();
  // Ends the capture and returns its diagnostic lines.
  std::vector<std::string> diagnostics();

 private:
  std::string written() const;
  void restore();
  int saved_ = -1;
  int file_ = -1;
  std::string text_;
};

// The diagnostic lines ("downweb: ...") among `lines`.
std::vector<std::string> diagnosticLines(const std::vector<std::string>& lines);

}  // namespace downweb::test
