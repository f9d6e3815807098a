#pragma once
// The start-up reachability probe.

#include <chrono>
#include <cstdint>
#include <string>

namespace downweb {

// Whether a TCP connection to `website` on port 443 is established within
// 3 seconds. Nothing is sent; every failure is false.
bool isNetOK(const std::string& website);

// The same test for any port and bound.
bool canConnect(const std::string& host, std::uint16_t port, std::chrono::milliseconds bound);

}  // namespace downweb
