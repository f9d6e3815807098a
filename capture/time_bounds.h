#pragma once
// Every time bound of the program, in one place. docs/internals.md says why
// each has its value; tests pin the documented numbers, not these names.

#include <chrono>

namespace downweb {

// Closing the window: from the end of the event loop to the end of the
// process, whatever a press or a download is doing.
inline constexpr std::chrono::milliseconds closeBound{500};
// Of that, what a reader of standard output gets to take the last list.
inline constexpr std::chrono::milliseconds listReaderGrace{100};
// And what the process's own teardown is left: a press or a download that
// hasn't stopped by closeBound less this is left behind, and the process ends.
inline constexpr std::chrono::milliseconds teardownAllowance{150};

// How long a new press waits for the download it stops.
inline constexpr std::chrono::milliseconds workerStopBound{500};

// Emptying "web": a call into the file system that has not returned this
// long fails the press, so a hung disk doesn't hold the window.
inline constexpr std::chrono::seconds folderStallBound{5};

// The start-up probe: the name look-up and the connection together.
inline constexpr std::chrono::seconds probeBound{3};

// The fetch: connecting; a transfer slower than one byte per second for this
// long; the page's whole fetch (the linked files have no overall limit).
inline constexpr std::chrono::seconds connectBound{30};
inline constexpr std::chrono::seconds stallBound{60};
inline constexpr std::chrono::seconds pageBound{5 * 60};
// How long one wait for the network lasts before the transfer loop looks
// again; a cancel wakes it at once, so this only bounds a missed wake-up.
inline constexpr std::chrono::milliseconds networkPollInterval{1000};

// While a download keeps writing to the log, how often the window takes in
// what has come: short beside what a person sees, long beside one line.
inline constexpr std::chrono::milliseconds logGatherInterval{4};

}  // namespace downweb
