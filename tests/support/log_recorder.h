#pragma once
// Log writes for tests: records every write and replays them onto a text, as
// the log area would show them with the insertion point left at the end.

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/download_worker.h"
#include "capture/log_writes.h"

namespace downweb::test {

// The log line the worker writes before fetching `entry`.
inline std::string progressLine(std::string_view entry) {
  return std::string(progressLinePrefix).append(entry).append("\n");
}

class LogRecorder {
 public:
  struct Write {
    bool replaces;  // showMsg rather than addMsg
    std::string text;
    bool operator==(const Write&) const = default;
    // How a failed comparison shows it.
    friend void PrintTo(const Write& write, std::ostream* out) {
      *out << (write.replaces ? "showMsg(\"" : "addMsg(\"") << write.text << "\")";
    }
  };

  LogWrites writes() {
    return LogWrites{[this](std::string text) { record(true, std::move(text)); },
                     [this](std::string text) { record(false, std::move(text)); }};
  }

  std::vector<Write> all() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

  std::string shown() const {
    std::string text;
    for (const Write& write : all()) text = write.replaces ? write.text : text + write.text;
    return text;
  }

 private:
  void record(bool replaces, std::string text) {
    std::lock_guard lock(mutex_);
    writes_.push_back({replaces, std::move(text)});
  }

  mutable std::mutex mutex_;
  std::vector<Write> writes_;
};

}  // namespace downweb::test
