#pragma once
// The two writes to the log area that the window hands to the core. The core
// never sees the window; tests hand in functions that record the text.
//
// The text is taken by value, so that a line built for the log (a progress
// line can be as long as the longest link) moves on to the window instead of
// being copied.

#include <functional>
#include <string>

namespace downweb {

struct LogWrites {
  // Replaces the whole log with `text` (the empty text clears it).
  std::function<void(std::string text)> showMsg;
  // Adds `text` where the last write ended.
  std::function<void(std::string text)> addMsg;
};

}  // namespace downweb
