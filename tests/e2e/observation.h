#pragma once
// What the end-to-end tests look at from outside: whole folders, the lines a
// press writes to standard error, and conditions that become true later.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace downweb::test {

// Everything under `root`, by path relative to it: a file's bytes, "<folder>"
// for a folder, "<link to TARGET>" for a symbolic link (never followed).
std::map<std::string, std::string> folderContents(const std::filesystem::path& root);

// Standard error (the file descriptor, so other threads' writes are caught
// too) goes to a scratch file from construction until lines() or destruction.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Ends the capture and returns what was written, split into lines.
  std::vector<std::string> lines();

 private:
  void restore();
  int saved_ = -1;
  int file_ = -1;
  std::string text_;
};

}  // namespace downweb::test
