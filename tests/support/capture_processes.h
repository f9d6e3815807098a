#pragma once
// The capture processes a window under test has started: its children, told
// apart by whether they hold a press's "web" open.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace downweb::test {

// This process's children that run the capture program.
std::vector<pid_t> captureProcesses();

// The one that captures (it holds "web" open), if there is one.
std::optional<pid_t> capturingProcess();

// The one waiting for the next press (the newest such), if there is one.
std::optional<pid_t> readyCaptureProcess();

// The targets of `pid`'s open descriptors, by number.
std::vector<std::pair<int, std::string>> openDescriptors(pid_t pid);

// `pid`'s environment, one "NAME=value" each.
std::vector<std::string> environmentOf(pid_t pid);

}  // namespace downweb::test
