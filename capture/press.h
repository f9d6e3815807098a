#pragma once
// The Download button's handler.

#include <ostream>
#include <string>

#include "capture/log_writes.h"
#include "capture/page_fetch.h"
#include "capture/worker_slot.h"

namespace downweb {

inline constexpr const char* refusedAddressMessage = "请输入规范的网址";

struct PressContext {
  LogWrites log;
  WorkerSlot& workers;
  std::ostream& out;  // where the link list goes: standard output
  FetchOptions fetch;
};

// Stops a running worker, empties "web", checks the address, fetches the page,
// harvests and normalises its links, writes the list to `out` and starts the
// download worker on it. A failure throws Failure and ends the press there.
void getLink(const std::string& name, PressContext& context);

}  // namespace downweb
