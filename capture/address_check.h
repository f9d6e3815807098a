#pragma once
// The press's check of the entered address, made before anything is fetched.

#include <string_view>

namespace downweb {

// Whether the entered address passes the check: it starts with "http" and its
// fifth or (failing that) sixth code point is ":".
bool isAcceptedAddress(std::string_view name);

}  // namespace downweb
