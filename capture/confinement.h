#pragma once
// The capture process's confinement. Once `web` is emptied and held open, and
// while the process still has one thread, it gives up everything a capture
// doesn't need before it reads a byte from the network: new privileges, every
// file but the system's read-only ones and `web`, binding ports, and the
// system calls that reach other processes, namespaces or the kernel's rarer
// corners. Each mechanism is applied as far as the kernel offers it.

#include <initializer_list>
#include <string>
#include <vector>

namespace downweb {

struct ConfinementRules {
  int webFd = -1;  // the emptied output folder, held open
  // Read-only beside the system's own files (the CA file the capture is told to use).
  std::vector<std::string> readableFiles;
  // Tests only: act as if the kernel's Landlock ABI were at most this; 0: the kernel's.
  int landlockAbiCap = 0;
};

struct ConfinementInForce {
  bool noNewPrivileges = false;
  int landlockAbi = 0;      // the ABI whose rights are in force; 0: no Landlock
  int landlockMissing = 0;  // why there is none: the errno of the call that refused
  bool seccomp = false;
};

// Closes every descriptor but those in `keep`.
void keepOnlyDescriptors(std::initializer_list<int> keep);

// Confines the calling process, which must have one thread: Landlock and the
// seccomp filter bind the caller and the threads it starts later, never a
// sibling. An unavailable mechanism is left out, never an error.
ConfinementInForce confineCapture(const ConfinementRules& rules);

// Empty when everything is in force; otherwise one line saying what is
// missing, e.g. "the capture runs with less confinement than it can have:
// no seccomp filter".
std::string confinementShortfall(const ConfinementInForce& inForce);

}  // namespace downweb
