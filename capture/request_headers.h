#pragma once
// The one request header that every fetch sends.

#include <string_view>

namespace downweb {

struct RequestHeader {
  std::string_view name;
  std::string_view value;
};

inline constexpr RequestHeader headers{
    "user-agent",
    "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/69.0.3464.0 Safari/537.36"};

}  // namespace downweb
