/*
 * Serves HTTP/1.x, plain or over TLS, on a free loopback port, and misbehaves on request: late,
 * cut, trickled or missing answers. One thread accepts; each connection gets a thread that parses
 * heads, records the request, asks the handler for a Response and turns it into bytes in answer().
 * What answer() returns decides whether the connection goes on, closes or hangs. A TLS client that
 * agrees on h2 gets a minimal HTTP/2 exchange instead. The connection list and recorded requests
 * share one mutex, the in-flight set has another; stop() shuts the sockets down and joins the
 * threads.
 */
#include "tests/support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <exception>
#include <iterator>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "capture/unique_fd.h"

namespace downweb::test {

using downweb::UniqueFd;

namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Generated bodies are produced and sent in blocks of this size, so a huge one never sits in
// memory whole.
constexpr std::size_t kStreamBlock = 256 * 1024;
// Checked while the blank line is still missing; a head that grows past this gets a 431.
constexpr std::size_t kMaxHead = 64 * 1024;

// Call it straight after the failed system call, before anything else can overwrite errno.
[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Empties the calling thread's OpenSSL error queue. Each entry starts with a line break, so the
// result can be appended to a message as it is.
std::string opensslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    text += "\n";
    text += line;
  }
  return text;
}

// SSL_write to a peer that has gone away raises SIGPIPE, which would kill
// the test run; plain sends use MSG_NOSIGNAL instead. A handler someone
// else installed is left alone.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

// Folds ASCII letters only, independent of the locale, which is enough for header names and
// tokens.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first match wins. The pointer leads into `headers` and holds only as long as that list is
// not changed.
const std::string* findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return &value;
  }
  return nullptr;
}

// Whether a comma-separated header such as Connection lists `token`.
bool hasToken(const HeaderList& headers, std::string_view name, std::string_view token) {
  // Goes on past the first matching header, because a list may be spread over several lines of the
  // same name. "keep-alive, Close" lists the token "close".
  for (const auto& [key, value] : headers) {
    if (!equalsIgnoreCase(key, name)) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      if (equalsIgnoreCase(trim(rest.substr(0, comma)), token)) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

// Expects a head that ends with its blank line. Views into `head` are used throughout, and the
// caller passes request.raw, so raw must not change in here.
bool parseHead(const std::string& head, Request& request) {
  std::string_view rest(head);
  // What remains ends each line with one CRLF, so `rest` becomes empty exactly after the last
  // header and the loop below stops there.
  rest.remove_suffix(2);  // the blank line's CRLF
  auto nextLine = [&rest] {
    std::size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    return line;
  };
  std::string_view line = nextLine();
  std::size_t space1 = line.find(' ');
  // Without a first space the search starts at the end of the line and finds nothing, so the check
  // below refuses the line. Exactly two spaces are accepted: "GET /a HTTP/1.1" passes, "GET /a b
  // HTTP/1.1" does not.
  std::size_t space2 = line.find(' ', space1 == std::string_view::npos ? line.size() : space1 + 1);
  if (space1 == std::string_view::npos || space2 == std::string_view::npos ||
      line.find(' ', space2 + 1) != std::string_view::npos) {
    return false;
  }
  request.method = line.substr(0, space1);
  request.target = line.substr(space1 + 1, space2 - space1 - 1);
  request.version = line.substr(space2 + 1);
  if (request.method.empty() || request.target.empty() || !request.version.starts_with("HTTP/")) {
    return false;
  }
  while (!rest.empty()) {
    line = nextLine();
    std::size_t colon = line.find(':');
    // The colon tests come first, so front() is not reached for an empty line. A line that starts
    // with a blank would continue the previous header; such folding is refused.
    if (colon == 0 || colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') {
      return false;
    }
    request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  return true;
}

// Lower-case digits without a prefix, as a chunk size needs them: 262144 gives "40000". A 64-bit
// value takes at most 16 digits, so the buffer suffices.
std::string hex(std::uint64_t value) {
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  return std::string(digits, end);
}

// Depends on nothing but the word's index, so a test can check any part of a generated body
// without producing what comes before. The + 1 keeps word 0 from mapping to 0.
std::uint64_t mixWord(std::uint64_t word) {
  std::uint64_t z = (word + 1) * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// One connection's byte stream, plain or TLS.
class Stream {
 public:
  // Owns neither the socket nor the TLS session; a null `ssl` selects plain reads and writes.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Some bytes into `buffer`; 0 at the end of the stream or on any error.
  std::size_t read(char* buffer, std::size_t size) {
    if (ssl_ != nullptr) {
      // The error queue belongs to the thread, so leftovers of an earlier call are dropped before
      // this one adds its own.
      ERR_clear_error();
      std::size_t got = 0;
      return SSL_read_ex(ssl_, buffer, size, &got) == 1 ? got : 0;
    }
    for (;;) {
      ssize_t got = ::recv(fd_, buffer, size, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return 0;
    }
  }

  // Waits `pause` unless the peer sends, hangs up or the server stops first;
  // false in those cases.
  bool pause(std::chrono::milliseconds pause) {
    pollfd wait{fd_, POLLIN, 0};
    for (;;) {
      // Polls the socket without reading, so bytes that end the wait stay there for a later read.
      // A signal starts the full pause again.
      const int ready = ::poll(&wait, 1, static_cast<int>(pause.count()));
      if (ready == 0) return true;
      if (ready > 0 || errno != EINTR) return false;
    }
  }

  // Returns true once the whole of `data` is handed over, going round again after a short send.
  // Empty data succeeds without touching the socket.
  bool write(std::string_view data) {
    while (!data.empty()) {
      std::size_t sent = 0;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        if (SSL_write_ex(ssl_, data.data(), data.size(), &sent) != 1) return false;
      } else {
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        sent = static_cast<std::size_t>(n);
      }
      data.remove_prefix(sent);
    }
    return true;
  }

 private:
  // Borrowed from the connection, which closes it after serve() has returned.
  int fd_;
  SSL* ssl_;
};

// What a connection does after answering.
enum class After { KeepAlive, Close, Abort, Hold };

}  // namespace

// Hands out a copy, so the result may outlive the request.
std::optional<std::string> Request::header(std::string_view name) const {
  if (const std::string* value = findHeader(headers, name)) return *value;
  return std::nullopt;
}

// The request is read and recorded as usual; answer() then returns Hold, and the connection stays
// open until the client leaves or the server stops.
Response silence() {
  Response response;
  response.mode = Response::Mode::NeverAnswer;
  return response;
}

Response redirectTo(std::string location) {
  Response response;
  response.status = 302;
  response.reason = "Found";
  response.headers = {{"Location", std::move(location)}};
  return response;
}

char generatedByte(std::uint64_t index) {
  // Takes the low byte of a word first: index 13 is byte 5 of word 1, so that word is shifted
  // right by 40 bits. generatedBytes() must keep the same order.
  return static_cast<char>(static_cast<unsigned char>(mixWord(index / 8) >> (8 * (index % 8))));
}

// Gives the same bytes as generatedByte() one by one, but mixes each whole word once. For offset 5
// and 20 bytes, the first loop writes 3 bytes up to index 8, the second writes words 1 and 2, and
// the last writes the one byte left, index 24.
void generatedBytes(std::uint64_t offset, std::span<char> out) {
  std::size_t i = 0;
  for (; i < out.size() && (offset + i) % 8 != 0; ++i) out[i] = generatedByte(offset + i);
  for (; i + 8 <= out.size(); i += 8) {
    std::uint64_t word = mixWord((offset + i) / 8);
    for (std::size_t b = 0; b < 8; ++b) {
      out[i + b] = static_cast<char>(static_cast<unsigned char>(word >> (8 * b)));
    }
  }
  for (; i < out.size(); ++i) out[i] = generatedByte(offset + i);
}

// Lives behind a pointer, so its address stays fixed for the threads and the TLS callback that
// hold on to it.
struct LoopbackServer::Impl {
  // Created by the accept loop and used by one thread through a reference. The entry must stay in
  // some list until that thread is joined.
  struct Connection {
    UniqueFd fd;  // closed, under the mutex, by the connection's own thread
    int number = 0;
    // Set under the mutex as the thread's last step; it tells the accept loop that joining will
    // not take long.
    bool done = false;
    std::thread thread;
  };

  // Called from the connection threads with no lock held, so calls may overlap and a handler has
  // to guard its own state.
  Handler handler;
  SslCtxPtr ctx;
  // Stays open until the object goes, so stop() needs `wake` to end the accept loop.
  UniqueFd listener;
  UniqueFd wake;  // an eventfd that ends the accept loop
  std::uint16_t port = 0;
  std::thread acceptor;
  std::atomic<int> accepted{0};

  // Requests being answered; their own mutex, since arrive() may wait for
  // hang-ups while holding it.
  std::mutex flightMutex;
  // Descriptors of the connections whose request has arrived and not yet been released for its
  // answer.
  std::set<int> inFlight;
  std::atomic<int> maxInFlight{0};
  std::atomic<int> abandoned{0};

  // Guards the members below it, and the descriptor and `done` flag inside each connection.
  mutable std::mutex mutex;
  bool stopping = false;
  std::list<Connection> connections;  // a list: threads hold references to their entries
  std::vector<Request> requests;
  Http2 http2 = Http2::refused;
  std::vector<std::string> alpnOffers;

  static int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                            const unsigned char* offered, unsigned int offeredLength, void* self);
  void serveHttp2(Stream& stream, int number);

  void acceptLoop();
  void arrive(int fd);
  void leave(int fd);
  void run(Connection& connection);
  void serve(int fd, int number);
  After answer(Stream& stream, const Request& request, const Response& response, bool keepAlive);
  void stop();
};

LoopbackServer::LoopbackServer(Handler handler, const TlsFiles* tls, Http2 http2)
    : impl_(std::make_unique<Impl>()) {
  // Must happen before the first TLS write, which has no per-call flag against the signal.
  ignoreSigpipe();
  impl_->handler = std::move(handler);
  impl_->http2 = http2;

  if (tls != nullptr) {
    impl_->ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!impl_->ctx || SSL_CTX_use_certificate_chain_file(impl_->ctx.get(), tls->serverCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ctx.get(), tls->serverKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(impl_->ctx.get()) != 1) {
      // A failure here leaves no thread behind, since the acceptor is started last.
      throw std::runtime_error("test TLS server setup failed:" + opensslErrors());
    }
    // The callback gets the Impl as its `self` and runs inside SSL_accept on the connection's
    // thread.
    SSL_CTX_set_alpn_select_cb(impl_->ctx.get(), &Impl::selectProtocol, impl_.get());
  }

  impl_->listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl_->listener.get() < 0) throwErrno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one, so servers can run side by side; getsockname below
  // tells which it was.
  address.sin_port = 0;
  if (::bind(impl_->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throwErrno("bind");
  }
  if (::listen(impl_->listener.get(), SOMAXCONN) != 0) throwErrno("listen");
  socklen_t length = sizeof address;
  if (::getsockname(impl_->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throwErrno("getsockname");
  }
  impl_->port = ntohs(address.sin_port);

  impl_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (impl_->wake.get() < 0) throwErrno("eventfd");
  // Started last, because the loop uses the sockets, handler and TLS context set up above. A
  // client that connects earlier waits in the listen backlog.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

LoopbackServer::~LoopbackServer() { impl_->stop(); }

std::uint16_t LoopbackServer::port() const { return impl_->port; }

std::string LoopbackServer::origin() const {
  // The TLS context exists only when certificate files were given, so it also decides the scheme.
  return std::string(impl_->ctx ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string LoopbackServer::url(std::string_view path) const { return origin() + std::string(path); }

// Counts accepted connections, including those that never send a request or fail the TLS
// handshake.
int LoopbackServer::connectionCount() const { return impl_->accepted.load(); }

// Returns a snapshot, since connection threads may add requests meanwhile.
std::vector<Request> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::string> LoopbackServer::alpnOffers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->alpnOffers;
}

// Records what the client offers; picks HTTP/1.1, or h2 where this server
// cuts bodies that way.
int LoopbackServer::Impl::selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                                         const unsigned char* offered, unsigned int offeredLength,
                                         void* self) {
  auto* impl = static_cast<Impl*>(self);
  std::string list;
  // The offer is a row of names, each after a length byte. For 2 "h2" 8 "http/1.1" the index goes
  // 0, 3, 12 and the text becomes "h2,http/1.1". The min() keeps a length that points past the end
  // from reading beyond the offer.
  for (unsigned int at = 0; at < offeredLength; at += 1u + offered[at]) {
    if (!list.empty()) list += ',';
    list.append(reinterpret_cast<const char*>(offered) + at + 1,
                std::min<unsigned int>(offered[at], offeredLength - at - 1));
  }
  {
    std::lock_guard lock(impl->mutex);
    impl->alpnOffers.push_back(list);
  }
  // Static, because the selected name may point into these arrays and OpenSSL reads it after the
  // callback has returned.
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  static const unsigned char kH2First[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  const bool h2 = impl->http2 == Http2::cutsBodies;
  unsigned char* selected = nullptr;
  // The server's order decides: with kH2First a client that offers both names gets h2.
  if (SSL_select_next_proto(&selected, outLength, h2 ? kH2First : kHttp11,
                            h2 ? sizeof kH2First : sizeof kHttp11, offered,
                            offeredLength) == OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  // With no common name the handshake goes on without a protocol, and serve() then speaks
  // HTTP/1.x.
  return SSL_TLSEXT_ERR_NOACK;
}

int LoopbackServer::maxInFlight() const { return impl_->maxInFlight.load(); }

int LoopbackServer::abandoned() const { return impl_->abandoned.load(); }

// Compares the target exactly as it stood in the request line, query included.
int LoopbackServer::requestsFor(std::string_view target) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                        [&](const Request& request) { return request.target == target; }));
}

void LoopbackServer::Impl::stop() {
  {
    std::lock_guard lock(mutex);
    // Set under the same lock the accept loop takes to add a connection. A new one is therefore
    // either in the list and shut down here, or dropped by the loop.
    stopping = true;
    // Ends blocked reads and writes at once, NeverAnswer waits included.
    for (auto& connection : connections) {
      if (connection.fd.get() >= 0) ::shutdown(connection.fd.get(), SHUT_RDWR);
    }
  }
  // Wakes the accept loop's poll. Joining it before the list is taken over means no connection can
  // be added afterwards.
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake.get(), &one, sizeof one);
  if (acceptor.joinable()) acceptor.join();

  std::list<Connection> all;
  {
    std::lock_guard lock(mutex);
    // Splicing moves the list nodes without copying, so the references held by running threads
    // stay valid.
    all.splice(all.end(), connections);
  }
  for (auto& connection : all) {
    // Done without the mutex, because run() needs it for its last steps; holding it here would
    // deadlock.
    if (connection.thread.joinable()) connection.thread.join();
  }
}

void LoopbackServer::Impl::acceptLoop() {
  for (;;) {
    pollfd waits[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so a stop wins over a client that is waiting to be accepted.
    if (waits[1].revents != 0) return;
    if ((waits[0].revents & POLLIN) == 0) return;
    UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.get() < 0) continue;
    // Small responses and chunk framing must not wait for Nagle.
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    // Finished threads are collected under the lock and joined after it, so the list doesn't grow
    // with each connection and others don't wait for the join.
    std::list<Connection> finished;
    {
      std::lock_guard lock(mutex);
      // Nothing has been spliced into `finished` yet, and the new descriptor closes itself on
      // return.
      if (stopping) return;
      for (auto it = connections.begin(); it != connections.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), connections, it);
        it = next;
      }
      Connection& connection = connections.emplace_back();
      connection.fd = std::move(fd);
      connection.number = ++accepted;
      // Started with the mutex held. run() needs that mutex to set `done`, so the thread member is
      // assigned before anyone can collect the entry.
      connection.thread = std::thread([this, &connection] { run(connection); });
    }
    for (auto& connection : finished) connection.thread.join();
  }
}

namespace {

// Whether the client of `fd` hangs up within `waitMs`.
bool hungUp(int fd, int waitMs) {
  // Data waiting to be read doesn't count, only a closed or failed connection, so a client that
  // sends its next request early is not taken for gone.
  pollfd wait{fd, POLLRDHUP, 0};
  return ::poll(&wait, 1, waitMs) > 0 && (wait.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

void LoopbackServer::Impl::arrive(int fd) {
  // Held during the waits below, so arrivals are counted one after another. A request that meets a
  // living one is delayed by up to 200 ms for each.
  std::lock_guard lock(flightMutex);
  // Starts with this request itself: two others still connected make 3, and one of them hanging up
  // makes it 2.
  int concurrent = 1;
  // Another client may have closed just before sending this request; on
  // loopback its hang-up is visible within a moment.
  for (const int other : inFlight)
    if (!hungUp(other, 200)) ++concurrent;
  if (concurrent > maxInFlight) maxInFlight = concurrent;
  inFlight.insert(fd);
}

// May block while another request is in arrive(), as that one keeps the lock during its waits.
void LoopbackServer::Impl::leave(int fd) {
  std::lock_guard lock(flightMutex);
  inFlight.erase(fd);
}

void LoopbackServer::Impl::run(Connection& connection) {
  try {
    serve(connection.fd.get(), connection.number);
  } catch (...) {
    // A broken connection only ends that connection.
  }
  std::lock_guard lock(mutex);
  // By now serve() has freed the TLS session. Closing under the mutex keeps stop() from shutting
  // down a descriptor number that has meanwhile been given to something else.
  connection.fd.reset();
  connection.done = true;
}

void LoopbackServer::Impl::serve(int fd, int number) {
  SslPtr ssl;
  if (ctx) {
    ssl.reset(SSL_new(ctx.get()));
    ERR_clear_error();
    // A failed handshake ends the connection without a recorded request.
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
  }
  Stream stream(fd, ssl.get());
  if (ssl) {
    const unsigned char* protocol = nullptr;
    unsigned int protocolLength = 0;
    SSL_get0_alpn_selected(ssl.get(), &protocol, &protocolLength);
    // Without an agreed protocol the length is 0, the comparison fails and the HTTP/1.x loop below
    // takes over.
    if (std::string_view(reinterpret_cast<const char*>(protocol), protocolLength) == "h2") {
      serveHttp2(stream, number);
      return;
    }
  }

  // Outlives a single request: bytes read beyond one head are the start of the next request or of
  // a body to skip.
  std::string buffer;
  char block[16 * 1024];
  auto fill = [&] {
    std::size_t got = stream.read(block, sizeof block);
    buffer.append(block, got);
    return got > 0;
  };

  After after = After::Close;
  for (;;) {
    // Stray CRLFs between requests are allowed and ignored.
    while (buffer.starts_with("\r\n")) buffer.erase(0, 2);
    std::size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
      // Applies only while no complete head is in the buffer.
      if (buffer.size() > kMaxHead) {
        stream.write(
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
        break;
      }
      if (!fill()) return;  // the client went away
      continue;
    }
    Request request;
    // The 4 takes in the blank line, which parseHead expects at the end.
    request.raw = buffer.substr(0, end + 4);
    buffer.erase(0, end + 4);
    request.connection = number;
    // Transfer-Encoding is refused because the skipping below knows only Content-Length; a chunked
    // body would be read as the next request.
    if (!parseHead(request.raw, request) || findHeader(request.headers, "Transfer-Encoding")) {
      stream.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    // Clients should send no body, but one announced is skipped, not parsed.
    if (const std::string* length = findHeader(request.headers, "Content-Length")) {
      std::uint64_t skip = 0;
      std::from_chars(length->data(), length->data() + length->size(), skip);
      // For a length of 10 with 4 bytes buffered, 6 are left to skip after the first round. The
      // final erase takes just those, so a request that follows stays in the buffer. A value that
      // isn't a number skips nothing.
      while (buffer.size() < skip) {
        skip -= buffer.size();
        buffer.clear();
        if (!fill()) return;
      }
      buffer.erase(0, skip);
    }
    {
      // Recorded before the handler runs, so a request counts even when the handler throws. The
      // lock is gone by then, and a handler may ask the server for its requests.
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }

    arrive(fd);
    Response response;
    try {
      response = handler(request);
    } catch (const std::exception& error) {
      // An exception in the handler becomes a 500 with its message as the body, so the test sees
      // the reason instead of a dropped connection.
      response = Response{500,
                          "Internal Server Error",
                          {{"Connection", "close"}},
                          std::string("handler threw: ") + error.what()};
    }
    // HTTP/1.1 stays open unless one side says close; HTTP/1.0 closes unless the client asks for
    // keep-alive.
    const bool keepAlive =
        !hasToken(request.headers, "Connection", "close") &&
        (request.version != "HTTP/1.0" || hasToken(request.headers, "Connection", "keep-alive")) &&
        !hasToken(response.headers, "Connection", "close");
    // The delay is spent waiting for a hang-up, so a client that gives up ends it early and is
    // counted as abandoned. Otherwise the answer goes out once the time is over.
    if (response.delay.count() > 0 && hungUp(fd, static_cast<int>(response.delay.count()))) {
      ++abandoned;
      leave(fd);
      return;
    }
    // Before the answer goes out: once the client has it, it may go on at
    // once, before this thread gets round to it.
    leave(fd);
    after = answer(stream, request, response, keepAlive);
    if (after != After::KeepAlive) break;
  }

  if (after == After::Hold) {
    // Until the client gives up or stop() shuts the socket down.
    while (stream.read(block, sizeof block) > 0) {
    }
    return;
  }
  if (after == After::Close && ssl) {
    ERR_clear_error();
    // Sends close_notify, which tells a TLS client that the stream ended on purpose. Abort leaves
    // it out, so the end looks like a cut.
    SSL_shutdown(ssl.get());
  }
  // Half-close, then read what is left, so closing can't reset the
  // connection and destroy a response the client has not read yet.
  ::shutdown(fd, SHUT_WR);
  // Reads the socket directly, even under TLS, since the bytes are thrown away. It ends when the
  // client closes or stop() shuts the socket down.
  while (::recv(fd, block, sizeof block, 0) > 0) {
  }
}

namespace {

// A frame starts with 9 bytes, highest byte first: three for the length, one for the type, one for
// the flags and four for the stream number. Each shifted value is cut to its low byte in the loop.
std::string http2Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                       std::string_view payload) {
  std::string frame;
  const auto size = static_cast<std::uint32_t>(payload.size());
  for (const std::uint32_t byte : {size >> 16, size >> 8, size, std::uint32_t{type}, std::uint32_t{flags},
                                   stream >> 24, stream >> 16, stream >> 8, stream})
    frame += static_cast<char>(byte & 0xff);
  return frame.append(payload);
}

}  // namespace

// Just enough HTTP/2 for one answer: the preface, settings and their
// acknowledgement, then the first request's answer cut as the header says.
void LoopbackServer::Impl::serveHttp2(Stream& stream, int number) {
  constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  constexpr std::uint8_t data = 0, headersFrame = 1, reset = 3, settings = 4;
  constexpr std::uint8_t ack = 1, endHeaders = 4;
  std::string buffer;
  char block[16 * 1024];
  // Reads until the buffer holds at least `size` bytes. It may hold more, so callers erase just
  // what they have used.
  const auto need = [&](std::size_t size) {
    while (buffer.size() < size) {
      const std::size_t got = stream.read(block, sizeof block);
      if (got == 0) return false;
      buffer.append(block, got);
    }
    return true;
  };
  if (!need(preface.size()) || !buffer.starts_with(preface)) return;
  buffer.erase(0, preface.size());
  if (!stream.write(http2Frame(settings, 0, 0, ""))) return;
  for (;;) {
    if (!need(9)) return;
    const auto byte = [&](std::size_t at) { return std::uint32_t{static_cast<unsigned char>(buffer[at])}; };
    const std::uint32_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    const std::uint32_t type = byte(3), flags = byte(4);
    // The top bit of the stream number is reserved and masked off.
    const std::uint32_t id = (byte(5) & 0x7f) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8);
    if (!need(9 + length)) return;
    buffer.erase(0, 9 + length);
    // Only settings that are not themselves an acknowledgement are answered.
    if (type == settings && (flags & ack) == 0 && !stream.write(http2Frame(settings, ack, 0, ""))) return;
    // Other frames, such as window updates, have been taken out of the buffer and need no answer
    // here.
    if (type != headersFrame) continue;

    // The header block is not decoded, so the handler sees no method, target or headers. These
    // requests are recorded but don't pass through arrive(), so maxInFlight leaves them out.
    Request request;
    request.version = "HTTP/2";
    request.connection = number;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    const std::string body = handler(request).body;
    // HPACK: ":status: 200" from the static table, and no length: the end
    // of the stream ends the body.
    const std::string head = "\x88";
    // Sends half of the body without an end-of-stream flag and then resets the stream: of 10 bytes
    // the client gets 5. The reset carries error code 0, so the code alone doesn't announce a
    // failure.
    if (!stream.write(http2Frame(headersFrame, endHeaders, id, head)) ||
        !stream.write(http2Frame(data, 0, id, std::string_view(body).substr(0, body.size() / 2))) ||
        !stream.write(http2Frame(reset, 0, id, std::string(4, '\0'))))
      return;
    // Until the client gives up or stop() shuts the socket down.
    while (stream.read(block, sizeof block) > 0) {
    }
    return;
  }
}

After LoopbackServer::Impl::answer(Stream& stream, const Request& request, const Response& response,
                                   bool keepAlive) {
  using Mode = Response::Mode;
  // Raw bytes go out untouched and win over the other fields, NeverAnswer included. The connection
  // ends afterwards in either case.
  if (!response.raw.empty()) {
    const bool notify = response.mode != Mode::UntilCloseWithoutNotify;
    return stream.write(response.raw) && notify ? After::Close : After::Abort;
  }
  if (response.mode == Mode::NeverAnswer) return After::Hold;

  const bool generated = response.generatedBodySize > 0;
  // A generated size above 0 replaces the body text.
  const std::uint64_t bodySize = generated ? response.generatedBodySize : response.body.size();
  const bool noBody = request.method == "HEAD" || response.status / 100 == 1 || response.status == 204 ||
                      response.status == 304;

  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  auto add = [&](std::string_view name, const std::string& value) {
    // Headers set by the test win, so it can announce a wrong length or encoding on purpose.
    if (!findHeader(response.headers, name)) head += std::string(name) + ": " + value + "\r\n";
  };

  std::uint64_t toSend = noBody ? 0 : bodySize;
  switch (response.mode) {
    case Mode::Normal:
      // HEAD still gets the length its body would have, though no body follows; the statuses
      // listed here get no length.
      if (!(response.status / 100 == 1 || response.status == 204 || response.status == 304)) {
        add("Content-Length", std::to_string(bodySize));
      }
      break;
    case Mode::Chunked:
      add("Transfer-Encoding", "chunked");
      break;
    case Mode::CloseMidBody: {
      // A body text of 10 bytes is announced as 20 and sent whole, while 1000 generated bytes are
      // announced as 1000 and stop after 500. Either way the client gets half of what it was
      // promised.
      const std::uint64_t announced = generated ? bodySize : bodySize * 2;
      add("Content-Length", std::to_string(announced));
      toSend = noBody ? 0 : announced / 2;
      keepAlive = false;
      break;
    }
    case Mode::UntilClose:
    case Mode::UntilCloseWithoutNotify:
      // No length is announced, so the end of the connection is what ends the body.
      keepAlive = false;
      break;
    case Mode::NeverAnswer:
      break;
  }
  if (!keepAlive) add("Connection", "close");
  head += "\r\n";
  // Abort skips close_notify.
  const After finished = response.mode == Mode::CloseMidBody || response.mode == Mode::UntilCloseWithoutNotify
                             ? After::Abort
                         : keepAlive ? After::KeepAlive
                                     : After::Close;
  const bool chunked = response.mode == Mode::Chunked && !noBody;
  const bool trickled = response.trickle.count() > 0 && !noBody;
  if (trickled) {
    if (!stream.write(head)) return After::Abort;
    const std::string_view body = std::string_view(response.body).substr(0, static_cast<std::size_t>(toSend));
    for (std::size_t i = 0; i < body.size(); ++i) {
      // Anything the client does during a pause, sending included, ends the answer.
      if (!stream.pause(response.trickle)) return After::Abort;
      const std::string_view byte = body.substr(i, 1);
      // Each byte goes out in a write of its own; when chunked it is a whole chunk of size 1.
      if (!(chunked ? stream.write("1\r\n") && stream.write(byte) && stream.write("\r\n")
                    : stream.write(byte)))
        return After::Abort;
    }
    if (chunked && !stream.write("0\r\n\r\n")) return After::Abort;
    return finished;
  }
  if (!generated && !chunked) {
    // One write, so a small response arrives in one piece.
    head.append(response.body, 0, static_cast<std::size_t>(toSend));
    return stream.write(head) ? finished : After::Abort;
  }
  if (!stream.write(head)) return After::Abort;

  auto sendPiece = [&](std::string_view piece) {
    // Chunked pieces must not be empty, since a chunk of size 0 ends the body.
    if (!chunked) return stream.write(piece);
    return stream.write(hex(piece.size()) + "\r\n") && stream.write(piece) && stream.write("\r\n");
  };

  bool ok = true;
  if (generated) {
    std::vector<char> block(kStreamBlock);
    // The offset moves by whole blocks and the last piece is shorter: 300 KiB go out as 256 and
    // 44. A failed write ends the loop.
    for (std::uint64_t offset = 0; ok && offset < toSend; offset += block.size()) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), toSend - offset));
      generatedBytes(offset, std::span(block.data(), size));
      ok = sendPiece(std::string_view(block.data(), size));
    }
  } else {
    // A few uneven chunks, so a client that only reads the first one shows.
    const std::string_view body = response.body;
    // A body of 10 bytes is cut at 3 and 5 into chunks of 3, 2 and 5. A body of 1 byte has two
    // empty cuts, which the check below leaves out.
    const std::size_t cuts[] = {0, body.size() / 3, body.size() / 2, body.size()};
    for (std::size_t i = 0; ok && i + 1 < std::size(cuts); ++i) {
      if (cuts[i + 1] > cuts[i]) ok = sendPiece(body.substr(cuts[i], cuts[i + 1] - cuts[i]));
    }
  }
  // The closing chunk is sent only after the pieces before it went out; a client that misses it
  // knows the body is incomplete.
  if (ok && chunked) ok = stream.write("0\r\n\r\n");
  return ok ? finished : After::Abort;
}

}  // namespace downweb::test
