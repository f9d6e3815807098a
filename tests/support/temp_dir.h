#pragma once
// Scoped folders for tests that write files.

#include <filesystem>
#include <string>

namespace downweb::test {

// A fresh, empty folder under $TMPDIR (else /tmp), removed with everything
// in it on destruction (read-only contents included).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "downweb-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes `dir` the working folder until destruction, then goes back to the
// previous one. The working folder is process-wide: not for concurrent tests.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::filesystem::path& dir);
  ~ScopedWorkingDir();
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace downweb::test
