#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "tests/support/wait.h"

extern char** environ;

namespace downweb::test {
namespace {

std::vector<char*> pointersTo(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// In the child of a threaded process: only async-signal-safe calls.
[[noreturn]] void failInChild() { ::_exit(127); }

void redirect(const std::filesystem::path& file, int fd, int target) {
  if (fd >= 0) {
    if (::dup2(fd, target) < 0) failInChild();
    return;
  }
  if (file.empty()) return;
  const int opened = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (opened < 0 || ::dup2(opened, target) < 0) failInChild();
  ::close(opened);
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  const std::vector<std::string> environment =
      options.environment ? *options.environment : environmentWith({});
  std::vector<char*> argv = pointersTo(options.arguments);
  std::vector<char*> envp = pointersTo(environment);
  pid_ = ::fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ != 0) return;
  if (!options.workingFolder.empty() && ::chdir(options.workingFolder.c_str()) != 0) failInChild();
  const int devNull = ::open("/dev/null", O_RDONLY);
  if (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0) failInChild();
  ::close(devNull);
  redirect(options.standardOutputFile, options.standardOutputFd, STDOUT_FILENO);
  redirect(options.standardErrorFile, -1, STDERR_FILENO);
  for (int fd : options.closedDescriptors) ::close(fd);
  if (options.addressSpaceLimit) {
    const rlimit limit{*options.addressSpaceLimit, *options.addressSpaceLimit};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) failInChild();
  }
  ::execve(argv[0], argv.data(), envp.data());
  failInChild();
}

ChildProcess::~ChildProcess() {
  if (!started() || reaped_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void ChildProcess::signal(int number) const {
  if (started() && !reaped_) ::kill(pid_, number);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds bound) {
  if (!started()) return std::nullopt;
  reaped_ = reaped_ || waitFor([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, bound);
  return reaped_ ? std::optional(status_) : std::nullopt;
}

long ChildProcess::memoryKib(std::string_view field) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  const std::string label = std::string(field) + ":";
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
    const bool dropped = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return variable.starts_with(name + "=");
    });
    if (!dropped) result.emplace_back(variable);
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

}  // namespace downweb::test
