#pragma once
// Diagnostics on standard error: one line "downweb: <what failed>: <why>".

#include <string_view>

namespace downweb {

// Writes the line in a single write, so lines of concurrent threads never mix.
void reportFailure(std::string_view message);

}  // namespace downweb
