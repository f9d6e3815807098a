#pragma once
// Diagnostics on standard error: one line "downweb: <what failed>: <why>".

#include <string_view>

namespace downweb {

// Writes the line in a single write, so lines of concurrent threads never mix.
// The message is escaped as the link list's entries are, quotes and
// backslashes apart (text_escaping.h): words a server sent, such as a
// certificate's subject, can neither break the line nor send the terminal a
// control sequence, whatever their bytes. Never throws.
void reportFailure(std::string_view message) noexcept;

}  // namespace downweb
