#pragma once
// The rule that names the file a link's body is saved in.

#include <string>
#include <string_view>

namespace downweb {

// The saved file's name for a link: a pure function of the text. The result
// never holds "/" or "\" and never consists of dots alone.
std::string savedFileName(std::string_view link);

}  // namespace downweb
