#pragma once
// The two writes to the log area that the window hands to the core. The core
// never sees the window; tests hand in functions that record the text.

#include <functional>
#include <string>

namespace downweb {

struct LogWrites {
  // Replaces the whole log with `text` (the empty text clears it).
  std::function<void(const std::string& text)> showMsg;
  // Inserts `text` at the log's insertion point.
  std::function<void(const std::string& text)> addMsg;
  // Carries out at once the writes that are still on their way to the log
  // (none where writes are made directly), so that nothing a stopped worker
  // wrote can land after what comes next.
  std::function<void()> carryOutPending = {};
};

}  // namespace downweb
