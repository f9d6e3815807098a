#include "capture/part_file_note.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

namespace downweb {
namespace {

// Fixed places, filled and read without locks or allocation, so that the
// handler may read them whatever the interrupted thread was doing.
struct Place {
  enum State : int { free, filling, noted };
  std::atomic<int> state{free};
  int folder = -1;
  char name[64] = {};
};
constexpr std::size_t placeCount = 8;
std::array<Place, placeCount> places;

void removeNotedFiles() noexcept {
  for (Place& place : places)
    if (place.state.load(std::memory_order_acquire) == Place::noted) ::unlinkat(place.folder, place.name, 0);
}

void onEndingSignal(int signal) {
  const int savedErrno = errno;
  removeNotedFiles();
  // SA_RESETHAND put back the default action and SA_NODEFER lets the signal
  // through at once: the process ends as the signal would have ended it.
  ::raise(signal);
  errno = savedErrno;
}

}  // namespace

void PartFileNote::set(int folder, const std::string& name) noexcept {
  clear();
  if (name.size() >= sizeof(Place::name)) return;
  for (std::size_t i = 0; i < places.size(); ++i) {
    int expected = Place::free;
    if (!places[i].state.compare_exchange_strong(expected, Place::filling, std::memory_order_acquire))
      continue;
    places[i].folder = folder;
    std::memcpy(places[i].name, name.c_str(), name.size() + 1);
    places[i].state.store(Place::noted, std::memory_order_release);
    slot_ = static_cast<int>(i);
    return;
  }
}

void PartFileNote::clear() noexcept {
  if (slot_ < 0) return;
  places[static_cast<std::size_t>(slot_)].state.store(Place::free, std::memory_order_release);
  slot_ = -1;
}

void removePartFilesWhenSignalsEnd() noexcept {
  struct sigaction action {};
  action.sa_handler = onEndingSignal;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
    // A crash too: the process still ends by its signal, without the part
    // file. A sanitizer's own handlers stay, for their reports.
#ifndef DOWNWEB_SANITIZER_BUILD
  for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(signal, &action, nullptr);
#endif
}

}  // namespace downweb
