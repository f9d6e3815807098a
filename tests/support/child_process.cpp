/*
 * Starts a program by fork and exec, then signals it, waits for it and reaps it. The constructor
 * builds the argument and environment arrays before the fork, because the child may not allocate;
 * the child then sets up its descriptors, folder, limits and user in a fixed order and ends in
 * exec or in exit status 127. Once the child is reaped its pid is never used again, since the
 * system may give it to another process.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "tests/support/wait.h"

extern char** environ;

namespace downweb::test {
namespace {

// The pointers borrow the strings' storage, so the vector passed in must outlive the exec. The
// closing null ends the array, as exec requires.
std::vector<char*> pointersTo(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Everything below runs in the child of a threaded process, between fork
// and exec: async-signal-safe calls only, no allocation.

// Writes "child process: <step> failed: errno N" to standard error and ends.
[[noreturn]] void failInChild(const char* step) {
  // Saved first, before a later call can change it.
  const int error = errno;
  char digits[16];
  int length = 0;
  // Digits come out last first: 13 is stored as '3', '1', and the loop below writes them
  // backwards. The length test makes a 0 still print one digit.
  for (int value = error; length == 0 || value != 0; value /= 10) digits[length++] = char('0' + value % 10);
  const auto put = [](const char* text, std::size_t size) {
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text, size);
  };
  // The 15 is the text's length, counted by hand, here and in the second fixed text; change them
  // together.
  put("child process: ", 15);
  put(step, std::strlen(step));
  put(" failed: errno ", 15);
  while (length > 0) put(&digits[--length], 1);
  put("\n", 1);
  ::_exit(127);
}

// A descriptor wins over a file; with neither, the child keeps the stream it inherited.
void redirect(const std::filesystem::path& file, int fd, int target) {
  if (fd >= 0) {
    if (::dup2(fd, target) < 0) failInChild("redirecting standard output");
    return;
  }
  if (file.empty()) return;
  const int opened = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (opened < 0 || ::dup2(opened, target) < 0) failInChild("opening a file to write to");
  // With the target closed in the parent, open may return that very number; closing it would then
  // undo the redirection.
  if (opened != target) ::close(opened);
}

[[noreturn]] void runChild(const ChildOptions& options, char* const* argv, char* const* envp, pid_t parent) {
  if (options.diesWithTheTest) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The test may have ended before the line above.
    if (::getppid() != parent) ::_exit(127);
  }
  const int devNull = ::open("/dev/null", O_RDONLY);
  if (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0) failInChild("opening /dev/null");
  if (devNull != STDIN_FILENO) ::close(devNull);
  redirect(options.standardOutputFile, options.standardOutputFd, STDOUT_FILENO);
  // Done after standard output is in place, so both streams share one open file and its offset.
  if (options.standardErrorToOutput) {
    if (::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) failInChild("redirecting standard error");
  } else {
    redirect(options.standardErrorFile, -1, STDERR_FILENO);
  }
  // Comes after the redirections, so a listed 0, 1 or 2 is really closed when the program starts.
  for (int fd : options.closedDescriptors) ::close(fd);
  // No socket or file of the test's stays open in the child; the program to
  // run, when given by a descriptor, is still there for the exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // The output files were opened before this, so their relative paths start from the test's
  // folder, while a relative program path starts from the new one.
  if (!options.workingFolder.empty() && ::chdir(options.workingFolder.c_str()) != 0)
    failInChild("entering the working folder");
  if (options.addressSpaceLimit) {
    const rlimit limit{*options.addressSpaceLimit, *options.addressSpaceLimit};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) failInChild("limiting the address space");
  }
  // The user id goes last: once root is given up, the groups can no longer be changed.
  if (options.runAs && (::setgroups(0, nullptr) != 0 || ::setgid(options.runAs->second) != 0 ||
                        ::setuid(options.runAs->first) != 0))
    failInChild("taking on the user to run as");
  if (options.executableFd >= 0)
    ::fexecve(options.executableFd, argv, envp);
  else
    ::execve(argv[0], argv, envp);
  // Reached only when exec has returned, which means it failed.
  failInChild("starting the program");
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  const std::vector<std::string> environment =
      options.environment ? *options.environment : environmentWith({});
  const std::vector<char*> argv = pointersTo(options.arguments);
  const std::vector<char*> envp = pointersTo(environment);
  // Taken before the fork, for the child to compare with its parent's pid.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ == 0) runChild(options, argv.data(), envp.data(), parent);
}

// Kills a child still running and waits for it, so that no zombie outlives the object.
ChildProcess::~ChildProcess() {
  if (!started() || reaped_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void ChildProcess::signal(int number) const {
  if (started() && !reaped_) ::kill(pid_, number);
}

// Gives the raw wait status, to be read with WIFEXITED and WEXITSTATUS: an exit with 2 comes back
// as 512. When the bound passes, the result is empty and the child can be waited for again; once
// reaped, later calls return the stored status.
std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds bound) {
  if (!started()) return std::nullopt;
  reaped_ = reaped_ || waitFor([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, bound);
  return reaped_ ? std::optional(status_) : std::nullopt;
}

std::filesystem::path programOnPath(std::string_view name) {
  const char* const path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const std::size_t end = folders.find(':');
    const std::string_view folder = folders.substr(0, end);
    // An empty entry means the current folder: "/a::/b" tries "/a", "." and then "/b".
    std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
    // Folders pass the X_OK test too, hence the second check.
    if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate))
      return candidate;
    if (end == std::string_view::npos) break;
    folders.remove_prefix(end + 1);
  }
  throw std::runtime_error(std::string(name) + " is not in any folder of PATH");
}

long ChildProcess::memoryKib(std::string_view field) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  const std::string label = std::string(field) + ":";
  // For "VmRSS:   1234 kB", stol skips the blanks and stops at the unit, giving 1234. A missing
  // field or a process that is gone gives -1.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(label)) return std::stol(line.substr(label.size()));
  return -1;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& extra,
                                         const std::vector<std::string>& without) {
  // A variable that `extra` sets is dropped too, so the new value is the one.
  std::vector<std::string> names = without;
  for (const std::string& variable : extra) names.push_back(variable.substr(0, variable.find('=')));
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    // Comparing with the "=" included keeps "PATH_EXTRA" when only "PATH" is dropped.
    const bool dropped = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return variable.starts_with(name + "=");
    });
    if (!dropped) result.emplace_back(variable);
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

}  // namespace downweb::test
