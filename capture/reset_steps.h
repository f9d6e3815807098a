#pragma once
// The steps of a reset of the output folder, each a call into the file
// system, as a watcher on another thread sees them: when the last one began,
// and whether the reset was given up. A reset given up takes no further step,
// so one left behind in a hung call never touches the folder again once the
// call returns.

#include <atomic>
#include <cerrno>
#include <chrono>

namespace downweb {

// Thrown by a step of a reset that was given up; it ends the reset quietly.
struct ResetAbandoned {};

class ResetSteps {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs one call into the file system, errno kept as it left it; throws
  // ResetAbandoned instead once the reset was given up.
  template <typename Call>
  auto step(Call call) {
    begin();
    const auto result = call();
    const int code = errno;
    end();
    errno = code;
    return result;
  }

  Clock::time_point lastBegun() const { return Clock::time_point(Clock::duration(lastBegun_.load())); }

  // No step begins after this; one under way is left to end by itself.
  void abandon() { state_.store(abandoned); }

 private:
  static constexpr int idle = 0;
  static constexpr int busy = 1;
  static constexpr int abandoned = 2;

  void begin() {
    int expected = idle;
    if (!state_.compare_exchange_strong(expected, busy)) throw ResetAbandoned();
    lastBegun_.store(Clock::now().time_since_epoch().count());
  }
  void end() {
    int expected = busy;
    state_.compare_exchange_strong(expected, idle);
  }

  std::atomic<int> state_{idle};
  std::atomic<Clock::rep> lastBegun_{Clock::now().time_since_epoch().count()};
};

}  // namespace downweb
