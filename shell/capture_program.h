#pragma once
// Starting a capture process: the program beside this one, with one end of a
// new socket pair, and nothing else of this process's.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "capture/unique_fd.h"

namespace downweb {

// The capture program installed with this one: libexec/downweb/ one step up
// from this program's own folder (so also in the build tree).
std::string captureProgramBesideThisOne();

struct CaptureProgram {
  std::string path = captureProgramBesideThisOne();
  // Only a test build of the capture program takes any.
  std::vector<std::string> arguments;
};

// A started capture process.
struct CaptureChild {
  pid_t pid = -1;
  UniqueFd pidfd;   // for signals that can't reach another process by a reused pid
  UniqueFd socket;  // this process's end of the channel
};

// Starts `program` with the other end of the channel as its descriptor 3,
// standard input and output on /dev/null, this process's standard error,
// and only the environment a capture needs: the locale, the time zone, the
// proxy and resolver settings; no display, session bus, agent or authority.
// Throws Failure when it can't be started.
CaptureChild startCaptureProcess(const CaptureProgram& program);

// startCaptureProcess of the program beside this one, started before the
// window so that its libraries load while the probe runs; nothing if it
// can't be (the first press then starts one itself, and says why not).
std::optional<CaptureChild> startCaptureAhead() noexcept;

// The environment a capture process gets from `environment` (as environ).
std::vector<std::string> captureEnvironment(char** environment);

}  // namespace downweb
