// The floor under any HTTP client on this machine: sequential GETs over one
// kept-alive plain socket, bodies counted and dropped, no parsing beyond the
// Content-Length. capture_bench.py runs it beside the real clients so that
// the per-file figures can be read against what the loopback and the server
// cost by themselves.
//
//   loopback_floor LIST     (http://127.0.0.1:PORT/... addresses, one a line)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Target {
  int port = 0;
  std::string path;
};

// Splits at the first slash after the prefix and keeps that slash in the path: a remainder of
// "8080/web/a.css" gives port 8080 and path "/web/a.css".
bool parse(std::string_view url, Target& target) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return false;
  url.remove_prefix(prefix.size());
  const std::size_t slash = url.find('/');
  if (slash == std::string_view::npos) return false;
  target.port = std::stoi(std::string(url.substr(0, slash)));
  target.path = url.substr(slash);
  return true;
}

// perror reads errno, so call this straight after the failing call, before anything can overwrite
// it. The result is the exit status for main.
int fail(const char* what) {
  std::perror(what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: loopback_floor LIST\n");
    return 2;
  }
  std::ifstream list(argv[1]);
  std::vector<Target> targets;
  for (std::string line; std::getline(list, line);) {
    if (line.empty()) continue;
    Target target;
    // One connection serves the whole list, so every address must have the port of the first.
    if (!parse(line, target) || (!targets.empty() && target.port != targets[0].port)) {
      std::fprintf(stderr, "loopback_floor: only http://127.0.0.1:PORT/ on one port\n");
      return 2;
    }
    targets.push_back(std::move(target));
  }
  if (targets.empty()) return 2;

  // The list is already parsed here, so the time covers connecting, the transfers and closing, but
  // no file reading.
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fail("socket");
  // Without TCP_NODELAY the kernel may hold back a small request while earlier data is
  // unacknowledged, and that wait would show in the times.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(targets[0].port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail("connect");

  std::vector<char> buffer(256 * 1024);
  std::string head;
  std::size_t total = 0;
  for (const Target& target : targets) {
    // HTTP/1.1 keeps the connection open unless told otherwise, so no Connection header is needed.
    const std::string request = "GET " + target.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
      return fail("send");
    head.clear();
    std::size_t body = 0;
    // npos means that the header has not fully arrived; once it has, this is the body size to wait
    // for. Reading the body to its end keeps the next response starting at its own status line.
    std::size_t length = std::string::npos;
    while (length == std::string::npos || body < length) {
      const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (got <= 0) return fail("recv");
      if (length != std::string::npos) {
        body += static_cast<std::size_t>(got);
        continue;
      }
      head.append(buffer.data(), static_cast<std::size_t>(got));
      const std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const std::size_t field = head.find("Content-Length: ");
      // A match beyond the blank line belongs to the body, not to the header.
      if (field == std::string::npos || field > end) {
        std::fprintf(stderr, "loopback_floor: no Content-Length\n");
        return 1;
      }
      // 16 is the length of "Content-Length: "; stoul stops at the carriage return after the
      // digits.
      length = std::stoul(head.substr(field + 16));
      // The read that completes the header may bring body bytes with it: 300 bytes held with the
      // blank line at 196 leave 300 - 196 - 4 = 100.
      body = head.size() - end - 4;
    }
    total += body;
  }
  ::close(fd);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("total_s=%.6f bytes=%zu\n", seconds, total);
  return 0;
}
