#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: every request goes to a
// handler that says what to answer and how to frame or break the answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/test_tls.h"

namespace downweb::test {

struct Request {
  std::string raw;  // the exact bytes of the request head, up to and including the blank line
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  int connection = 0;  // 1-based number of the TCP connection it came on

  // The value of the first header called `name` (any case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string reason = "OK";
  // Extra headers, e.g. Content-Type, Location, Content-Encoding. The server
  // adds the framing headers itself unless one of the same name is here: a
  // Transfer-Encoding here (say "gzip, chunked", with the body coded to
  // match) goes out in place of "chunked", and the mode still frames the body.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  enum class Mode {
    Normal,       // Content-Length framing, keep-alive
    Chunked,      // Transfer-Encoding: chunked, body split into a few chunks
    NeverAnswer,  // read the request, send nothing, keep the socket open until the server stops
    // Content-Length announces body.size()*2 (or generatedBodySize); half of
    // that is sent, then the connection closes.
    CloseMidBody,
    // No Content-Length: the body ends when the connection closes (with
    // close_notify first over TLS).
    UntilClose,
    // The same, but over TLS the connection closes without close_notify, as
    // when someone on the path cuts it.
    UntilCloseWithoutNotify,
  } mode = Mode::Normal;
  // If > 0: the body's bytes are sent one at a time with this pause before
  // each, for as long as the client stays (a trickling server).
  std::chrono::milliseconds trickle{0};
  // If > 0: the answer starts only after this pause, unless the client hangs
  // up first (the answer is then abandoned, see LoopbackServer::abandoned).
  std::chrono::milliseconds delay{0};
  // If > 0: the body is this many generatedByte()s, streamed without holding
  // it in memory; `body` is ignored.
  std::uint64_t generatedBodySize = 0;
  // If not empty: these bytes go out as they stand in place of the whole
  // answer (status line, head and body, framed however the test writes
  // them), then the connection closes, over TLS with close_notify unless
  // `mode` is UntilCloseWithoutNotify. Every other member is ignored.
  std::string raw{};
};

// An answer that never comes: the request is read, nothing is sent.
Response silence();
// A "302 Found" to `location`.
Response redirectTo(std::string location);

// The generated body's byte at `index`: a fixed pseudo-random pattern with
// 0x00 and high bytes and no short period, so a misplaced block shows.
char generatedByte(std::uint64_t index);
// generatedByte(offset + i) for each byte of `out`, fast enough for 1 GB.
void generatedBytes(std::uint64_t offset, std::span<char> out);

// Listens on 127.0.0.1 at a port the system picks, ready once constructed.
// Each connection has its own thread, so the handler must be thread-safe
// when clients connect in parallel. Requests are read as GETs without
// bodies; connections persist until either side says `Connection: close`.
class LoopbackServer {
 public:
  using Handler = std::function<Response(const Request&)>;

  // Over TLS, whether ALPN picks HTTP/2 when the client offers it. A
  // connection that speaks it answers its first request, whatever it asks
  // for, with half the handler's body (for a request with no target) and no
  // length, then resets the stream with NO_ERROR, as a server may that gives
  // up on a stream: the body is cut, though nothing says so but the reset.
  enum class Http2 { refused, cutsBodies };

  // With `tls`, speaks HTTPS with tls->serverCert and tls->serverKey.
  explicit LoopbackServer(Handler handler, const TlsFiles* tls = nullptr, Http2 http2 = Http2::refused);
  // Closes the listener and every connection, NeverAnswer ones included, and
  // joins all threads. A handler that is still running is waited for.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  std::string origin() const;                      // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
  std::string url(std::string_view path) const;    // origin() + path
  int connectionCount() const;                     // TCP connections accepted so far
  std::vector<Request> requests() const;           // every request so far, in arrival order
  int requestsFor(std::string_view target) const;  // how many of them asked for `target`
  // The most requests that were being answered at once. A request counts
  // from its arrival until its answer starts or its client hangs up; a client
  // that hung up just before a later request arrived is not counted against
  // it, however late its connection's thread notices.
  int maxInFlight() const;
  int abandoned() const;  // delayed answers whose client hung up first
  // Over TLS, the protocols each connection's client offered by ALPN, in
  // connection order, each as a list such as "h2,http/1.1" ("" for none).
  std::vector<std::string> alpnOffers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace downweb::test
