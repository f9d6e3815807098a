#pragma once
// Diagnostics on standard error: one line "downweb: <what failed>: <why>".
//
// Standard error may be a pipe nobody reads (a launcher that ignores it), so
// no press, download or close ever waits on it: lines wait in a short queue
// and a thread of their own writes them. When the queue is full the oldest
// waiting line gives way to the newest, and the next line written says how
// many were dropped.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace downweb {

// How many lines may wait for standard error before the oldest is dropped.
inline constexpr std::size_t waitingFailureLines = 16;

// Queues the line for the writer thread, which writes each line in a single
// write, so lines of concurrent threads never mix. The message is escaped as
// the link list's entries are, quotes and backslashes apart (text_escaping.h):
// words a server sent, such as a certificate's subject, can neither break the
// line nor send the terminal a control sequence, whatever their bytes. Never
// throws and never blocks on standard error.
void reportFailure(std::string_view message) noexcept;

// Waits, at most `bound`, until every line reported so far has been written;
// false if some still wait. For the end of the program, and for tests that
// read standard error.
bool waitUntilFailuresWritten(std::chrono::milliseconds bound) noexcept;

// Where a capture process's diagnostics go instead: to the window's process,
// which writes them as its own. Takes the message as reportFailure got it;
// it must not throw. Set once, before any other thread starts.
using FailureRoute = void (*)(std::string_view message) noexcept;
void routeFailures(FailureRoute route) noexcept;

}  // namespace downweb
