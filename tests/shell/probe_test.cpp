#include "shell/probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/loopback_sockets.h"
#include "tests/support/wait.h"

// Every case runs against 127.0.0.1 or an address literal: nothing here asks
// the machine's name service, which may be slow or missing.

namespace downweb {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr milliseconds bound{3000};

TEST(Probe, ConnectsToAListener) {
  test::Listener listener(1);
  EXPECT_TRUE(canConnect("127.0.0.1", listener.port(), bound));
}

TEST(Probe, RefusedOrUnresolvableIsFalseAtOnce) {
  test::RefusingPort closed;
  for (const auto& [host, port] : {std::pair<std::string, std::uint16_t>{"127.0.0.1", closed.port()},
                                   {"::1", closed.port()}}) {  // no IPv4 address in it
    const auto start = Clock::now();
    EXPECT_FALSE(canConnect(host, port, bound)) << host;
    EXPECT_LT(Clock::now() - start, milliseconds(1500)) << host;
  }
  EXPECT_FALSE(isNetOK("::1"));
}

TEST(Probe, UnansweredConnectGivesUpAtItsBound) {
  test::SilentListener silent;
  constexpr milliseconds shortBound{300};
  const auto start = Clock::now();
  EXPECT_FALSE(canConnect("127.0.0.1", silent.port(), shortBound));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, shortBound);
  EXPECT_LT(took, shortBound + milliseconds(1000));
}

std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1); }

// Signals arriving during the wait interrupt poll; the bound still counts from
// the start, not from the last interruption.
TEST(Probe, InterruptionsDoNotExtendTheBound) {
  struct sigaction action {};
  action.sa_handler = countInterruption;  // no SA_RESTART
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  test::SilentListener silent;
  constexpr milliseconds shortBound{400};
  std::atomic<bool> done{false};
  const pthread_t prober = ::pthread_self();
  interruptions = 0;
  // Interrupts every 20 ms for up to 4 s, or until the probe has returned.
  std::thread interrupter([&] {
    for (int i = 0; i < 200 && !test::waitFor([&] { return done.load(); }, milliseconds(20)); ++i) {
      ::pthread_kill(prober, SIGUSR1);
    }
  });
  const auto start = Clock::now();
  const bool connected = canConnect("127.0.0.1", silent.port(), shortBound);
  const auto took = Clock::now() - start;
  done = true;
  interrupter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_FALSE(connected);
  EXPECT_GT(interruptions.load(), 1);
  EXPECT_GE(took, shortBound);
  EXPECT_LT(took, shortBound + milliseconds(1000));
}

// A name service that answers after `delay`, or never (until the test ends).
class SlowNameService {
 public:
  explicit SlowNameService(std::optional<milliseconds> delay) : delay_(delay) {}
  ~SlowNameService() {
    std::lock_guard lock(state_->mutex);
    state_->over = true;
    state_->wake.notify_all();
  }
  SlowNameService(const SlowNameService&) = delete;
  SlowNameService& operator=(const SlowNameService&) = delete;

  // What the probe calls; it may outlive this object, on the probe's thread.
  HostLookup lookUp() const {
    return [state = state_, delay = delay_](const std::string&) -> std::optional<in_addr> {
      std::unique_lock lock(state->mutex);
      if (delay)
        state->wake.wait_for(lock, *delay, [&] { return state->over; });
      else
        state->wake.wait(lock, [&] { return state->over; });
      in_addr loopback{};
      loopback.s_addr = htonl(INADDR_LOOPBACK);
      return loopback;
    };
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool over = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::optional<milliseconds> delay_;
};

// The probe gives up after its 3 seconds, whatever the name service does:
// the look-up and the connection share them.
TEST(Probe, GivesUpAfterThreeSecondsWhateverTheNameServiceDoes) {
  test::SilentListener silent;
  struct Case {
    const char* name;
    std::optional<milliseconds> lookUpTakes;
  };
  for (const Case& c :
       {Case{"answers at once", milliseconds(0)}, Case{"answers after 2.5 s", milliseconds(2500)},
        Case{"never answers", std::nullopt}}) {
    SlowNameService names(c.lookUpTakes);
    const auto start = Clock::now();
    EXPECT_FALSE(isNetOK("probe.invalid", silent.port(), names.lookUp())) << c.name;
    const auto took = Clock::now() - start;
    EXPECT_GE(took, milliseconds(2900)) << c.name;
    EXPECT_LT(took, milliseconds(3500)) << c.name;
  }
}

}  // namespace
}  // namespace downweb
