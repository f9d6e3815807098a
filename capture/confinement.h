#pragma once
// The capture process's confinement. Not in force yet: every call is a
// no-op, so the capture runs apart from the window but unconfined.

#include <initializer_list>
#include <string>
#include <vector>

namespace downweb {

struct ConfinementRules {
  int webFd = -1;
  std::vector<std::string> readableFiles;
  int landlockAbiCap = 0;
};

struct ConfinementInForce {
  bool noNewPrivileges = false;
  int landlockAbi = 0;
  bool seccomp = false;
};

inline void keepOnlyDescriptors(std::initializer_list<int>) {}
inline ConfinementInForce confineCapture(const ConfinementRules&) { return {}; }
inline std::string confinementShortfall(const ConfinementInForce&) { return {}; }

}  // namespace downweb
