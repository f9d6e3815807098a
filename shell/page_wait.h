#pragma once
// How the window waits for the page of a press.

#include <functional>

namespace downweb {

// Runs `fetch` on a thread of its own while the GUI thread waits in an event
// loop that leaves user input waiting but lets the window be painted and
// closed. If the application is told to quit meanwhile (the window closed),
// `abort` is called and the wait ends as soon as `fetch` has returned.
// Whatever `fetch` throws is thrown here.
void waitWhileClosable(const std::function<void()>& fetch, const std::function<void()>& abort);

}  // namespace downweb
