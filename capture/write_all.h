#pragma once
// The one loop that writes a whole buffer to a descriptor.

#include <string>
#include <string_view>

namespace downweb {

// Why writeAll stopped: 0 when every byte went out, an errno value, or
// writeTookNothing for a write that returned 0 (tried again, it would spin).
inline constexpr int writeTookNothing = -1;

// Writes all of `bytes` to `fd`, going on after a signal interrupts a write
// and waiting for room in a non-blocking one.
// Returns 0 or why it stopped, as above, and, through `written` if given, how
// many bytes went out. Allocates nothing, so a diagnostic can be written with
// it when memory has run out.
int writeAll(int fd, std::string_view bytes, std::size_t* written = nullptr) noexcept;

// The words for what writeAll returned.
std::string writeFailureText(int code);

}  // namespace downweb
