#pragma once
// Another program run by a test: started with what the test sets, killed and
// reaped when the test is done with it, if it hasn't ended by then.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace downweb::test {

// What the child gets besides its arguments. It never inherits a descriptor
// of the test's beyond the three standard ones; standard input is /dev/null.
struct ChildOptions {
  std::vector<std::string> arguments;  // the program's path first
  // The program, opened beforehand, to run in place of the path in
  // arguments[0] (which stays its name): the path may lie where `runAs`
  // can't search.
  int executableFd = -1;
  // The whole environment; this process's when not set.
  std::optional<std::vector<std::string>> environment;
  std::filesystem::path workingFolder;  // this process's when empty
  // Where standard output and error go: a file (created or truncated, by
  // the test's path, before the working folder is entered), or a descriptor
  // of the test's; this process's own when neither is set.
  std::filesystem::path standardOutputFile;
  std::filesystem::path standardErrorFile;
  int standardOutputFd = -1;
  bool standardErrorToOutput = false;  // to wherever standard output goes
  std::vector<int> closedDescriptors;  // closed in the child instead
  std::optional<rlim_t> addressSpaceLimit;
  // Killed by the system when the thread that started it ends, so it
  // outlives no test, even one killed by a time-out that runs no destructor.
  bool diesWithTheTest = false;
  // The user and group it runs as (needs root), taken on last, once the
  // working folder is entered and every file above is open.
  std::optional<std::pair<uid_t, gid_t>> runAs;
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // The wait status, once the program has ended within `bound`.
  std::optional<int> waitForExit(std::chrono::milliseconds bound);
  // A figure of its /proc status in KiB, while it runs: "VmHWM" (its peak
  // resident memory so far), "VmSize" and the like; -1 if there is none.
  long memoryKib(std::string_view field) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// The program called `name` in the first folder of PATH that holds one, as
// a shell finds it; throws std::runtime_error when none does.
std::filesystem::path programOnPath(std::string_view name);

// This process's environment without the variables named in `without`
// (names only), plus `extra` ("NAME=value").
std::vector<std::string> environmentWith(const std::vector<std::string>& extra,
                                         const std::vector<std::string>& without = {});

}  // namespace downweb::test
