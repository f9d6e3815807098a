#pragma once
// The start-up reachability probe.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace downweb {

// Looks up an IPv4 address of a host name; nothing if there is none. May take
// as long as the name service takes.
using HostLookup = std::function<std::optional<in_addr>(const std::string& host)>;

// The system's look-up (getaddrinfo).
std::optional<in_addr> lookUpIpv4(const std::string& host);

inline constexpr std::uint16_t probePort = 443;

// Whether a TCP connection to `website` on `port` is established within
// probeBound (3 seconds), the look-up of its name included. Nothing is sent;
// every failure is false. The program probes port 443 with the system's
// look-up; tests give their own.
bool isNetOK(const std::string& website, std::uint16_t port = probePort,
             const HostLookup& lookUp = lookUpIpv4);

// The same test with any bound: the look-up runs on a
// thread of its own, so a name service that never answers costs the bound
// and no more; the connection gets what is left of it.
bool canConnect(const std::string& host, std::uint16_t port, std::chrono::milliseconds bound,
                const HostLookup& lookUp = lookUpIpv4);

}  // namespace downweb
