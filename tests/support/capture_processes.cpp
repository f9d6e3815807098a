/*
 * Finds the capture program's processes among this process's children by reading /proc, and tells
 * them apart by whether a descriptor of theirs leads to a path ending in "/web". Both lookups for
 * a single process filter the list of children through that test. Nothing is kept between calls,
 * so a process may open "web" or end between two reads; one already gone when its entries are
 * opened just yields empty results.
 */
#include "tests/support/capture_processes.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace downweb::test {
namespace {

namespace fs = std::filesystem;

std::string programOf(pid_t pid) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename().string();
}

// The link's target must end there: "/tmp/x/web" counts, while an open file such as
// "/tmp/x/web/a.css" does not.
bool holdsWeb(pid_t pid) {
  for (const auto& [number, target] : openDescriptors(pid))
    if (target.ends_with("/web")) return true;
  return false;
}

// When the process started, in clock ticks since boot (/proc/PID/stat's 22nd
// field, counted after the command's closing parenthesis).
unsigned long long startTimeOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command may itself hold spaces and parentheses, so counting starts after the last one. For
  // an unread, empty file, npos + 1 wraps to 0 and the start time stays 0.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  // The first field after the command is number 3, so this skips 3 to 21 and leaves 22 next.
  for (int index = 3; index < 22 && fields >> field; ++index) {
  }
  unsigned long long start = 0;
  fields >> start;
  return start;
}

}  // namespace

std::vector<pid_t> captureProcesses() {
  std::vector<pid_t> found;
  std::error_code error;
  // The kernel lists a child under the thread that forked it, hence the walk over every thread.
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task", error)) {
    std::ifstream children(task.path() / "children");
    pid_t pid = 0;
    while (children >> pid)
      if (programOf(pid) == "downweb-capture") found.push_back(pid);
  }
  return found;
}

std::optional<pid_t> capturingProcess() {
  for (const pid_t pid : captureProcesses())
    if (holdsWeb(pid)) return pid;
  return std::nullopt;
}

std::optional<pid_t> readyCaptureProcess() {
  // The newest: one an earlier window killed may not be gone yet. Start
  // times count in ticks of 10 ms, so two may tie: the later pid is newer.
  std::optional<pid_t> newest;
  std::pair<unsigned long long, pid_t> newestStart{0, 0};
  for (const pid_t pid : captureProcesses()) {
    if (holdsWeb(pid)) continue;
    const std::pair<unsigned long long, pid_t> start{startTimeOf(pid), pid};
    if (!newest || start > newestStart) {
      newest = pid;
      newestStart = start;
    }
  }
  return newest;
}

std::vector<std::pair<int, std::string>> openDescriptors(pid_t pid) {
  std::vector<std::pair<int, std::string>> found;
  std::error_code error;
  for (const fs::directory_entry& fd :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    // A descriptor closed since the listing keeps its number, with an empty target.
    found.emplace_back(std::stoi(fd.path().filename().string()),
                       fs::read_symlink(fd.path(), unreadable).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::string> environmentOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> variables;
  std::istringstream split(all);
  for (std::string variable; std::getline(split, variable, '\0');)
    if (!variable.empty()) variables.push_back(variable);
  return variables;
}

}  // namespace downweb::test
