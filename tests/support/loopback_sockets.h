#pragma once
// Bare sockets on 127.0.0.1 at ports the system picks, for what a client
// meets before any HTTP is spoken: a refused connection, a listener that
// never accepts, and one that never completes a handshake.

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "capture/unique_fd.h"

namespace downweb::test {

// A TCP socket bound to a port of 127.0.0.1, which it holds until it goes.
class BoundSocket {
 public:
  std::uint16_t port() const { return ntohs(address_.sin_port); }
  std::string url(std::string_view path) const;  // "http://127.0.0.1:PORT" + path

 protected:
  BoundSocket();

  UniqueFd socket_;
  sockaddr_in address_{};
};

// Bound but not listening: a connect to the port is refused at once.
class RefusingPort : public BoundSocket {};

// Listening: a connect succeeds while the accept queue (`backlog` long) has
// room, though nothing ever accepts it.
class Listener : public BoundSocket {
 public:
  explicit Listener(int backlog);
};

// A listener that never completes another handshake, for connect time-outs.
// With a backlog of 0 its accept queue is full once it holds one connection,
// which is never accepted; Linux then drops every further SYN (with or
// without SYN cookies), so a connect to it stays pending until the client
// gives up.
class SilentListener : public Listener {
 public:
  SilentListener();

 private:
  UniqueFd queued_;
};

}  // namespace downweb::test
