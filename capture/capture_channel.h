#pragma once
// The one socket between the window's process and its capture process. Each
// message is a frame: its kind and its length, four bytes each in the host's
// order (both ends are one machine and one build), then that many bytes. A
// frame may carry descriptors with it (SCM_RIGHTS).
//
// Window to capture: one press. Capture to window: the log writes, in call
// order; the link list, in a memory file that grows as it is laid out; the
// end of the press's own work (the worker goes on); the diagnostics the
// capture reports.

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "capture/unique_fd.h"

namespace downweb {

enum class FrameKind : std::uint32_t {
  press = 1,    // window → capture: a PressRequest (capture_request.h), with its descriptors
  showMsg,      // the text of one showMsg
  addMsg,       // the text of one addMsg
  linkList,     // the list's line for standard output: the memory file it grows in, and a pipe that says so
  pressEnded,   // the press's work is done; the window takes input again
  failure,      // a diagnostic for standard error, without "downweb: "
  confinement,  // what confinement is missing on this machine (once per program run is said)
};

// The largest frame either end takes: a log line can be as long as a link,
// and a link as long as a page's harvest allows (under 1 GiB).
inline constexpr std::uint32_t maxFrameBytes = std::uint32_t{1} << 30;

// Writes frames to one socket; callable from any thread, one frame at a time.
class FrameWriter {
 public:
  explicit FrameWriter(int fd) : fd_(fd) {}

  // Sends one frame, with the descriptors `passed` (at most maxPassed). False
  // when the socket takes no more (the other end is gone).
  bool send(FrameKind kind, std::string_view payload, std::initializer_list<int> passed = {}) noexcept;
  static constexpr std::size_t maxPassed = 2;

 private:
  int fd_;
  std::mutex mutex_;
};

struct Frame {
  FrameKind kind{};
  std::string payload;
};

// Reads frames from one socket, buffered, so that a worker's many short log
// writes cost one read between them.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  // The next frame; false at the end of the stream. Throws Failure on a read
  // error, a cut frame or one larger than maxFrameBytes.
  bool next(Frame& frame);

  // The oldest descriptor received and not yet taken, or none. A descriptor
  // travels with its frame's first bytes, so it is here by the time that
  // frame is; the frames that carry one take it.
  UniqueFd takePassed();

  // Whether bytes already read wait in the buffer: the next frame, or its
  // start, needs no read from the socket.
  bool buffered() const { return start_ < buffer_.size(); }

 private:
  // Fills the buffer with more bytes; false at the end of the stream.
  bool fill();
  // Takes `count` bytes from the buffer into `out`, reading as needed.
  bool take(char* out, std::size_t count);

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  // Descriptors received, oldest first; a peer that sends more than a
  // frame's worth gets the surplus closed.
  std::deque<UniqueFd> passed_;
};

}  // namespace downweb
