// The test server itself: other tests lean on its framing and on stop()
// never hanging, so those are pinned here with a bare socket client.

#include "tests/support/loopback_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace downweb::test {
namespace {

using namespace std::chrono_literals;

// A bare blocking TCP client. Received bytes gather in buffer_; each reading method fills it until
// it has enough and then takes only its own part from the front, so bytes past a head or body wait
// for the next call. When the stream ends, fails or times out, the methods return what there is,
// and the caller's comparison fails on the short result.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // A server bug fails the test instead of hanging it.
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // Kept as a flag because GoogleTest's fatal assertions can't be used in a constructor; fd()
    // reports a failed connect as -1.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int fd() const { return connected_ ? fd_ : -1; }

  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that ends
  // the test program. The assertion leaves only this method, not the calling test.
  void send(std::string_view data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
  }
  // Up to and including the blank line.
  std::string readHead() {
    std::size_t end;
    // The search comes first, so a head that is already buffered needs no further recv, which
    // could block until the timeout.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos && fill()) {
    }
    // The 4 covers the CRLF pair itself. Without a blank line, everything received is handed over.
    return take(end == std::string::npos ? buffer_.size() : end + 4);
  }
  std::string read(std::size_t size) {
    while (buffer_.size() < size && fill()) {
    }
    return take(size);
  }
  // Returns once the server closes the connection; on one kept open it would wait for the receive
  // timeout.
  std::string readToEnd() {
    while (fill()) {
    }
    return take(buffer_.size());
  }

 private:
  // Does a single recv. False covers an orderly close (0) as well as an error or timeout (-1),
  // which callers can't tell apart.
  bool fill() {
    char block[64 * 1024];
    ssize_t got = ::recv(fd_, block, sizeof block, 0);
    if (got <= 0) return false;
    buffer_.append(block, std::size_t(got));
    return true;
  }
  // A size beyond the buffer is fine: substr and erase both stop at its end.
  std::string take(std::size_t size) {
    std::string taken = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return taken;
  }

  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

// Builds the reference one byte at a time from the offset, so a shorter result is a prefix of a
// longer one, which the half-body check relies on.
std::string expectedGenerated(std::uint64_t size) {
  std::string bytes;
  for (std::uint64_t i = 0; i < size; ++i) bytes += generatedByte(i);
  return bytes;
}

TEST(LoopbackServerTest, SequentialRequestsShareOneConnectionAndAreRecorded) {
  LoopbackServer server([](const Request& request) {
    Response response;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = "asked for " + request.target;
    return response;
  });
  EXPECT_EQ(server.origin(), "http://127.0.0.1:" + std::to_string(server.port()));

  Client client(server.port());
  ASSERT_GE(client.fd(), 0);
  // The value of X-Order has two spaces before it and one after. The parsed headers must lose
  // them, while raw must keep the request byte for byte.
  const std::string first = "GET /a?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Order:  one \r\n\r\n";
  client.send(first);
  // "asked for " is 10 bytes and "/a?x=1" is 6, hence 16.
  EXPECT_EQ(client.readHead(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 16\r\n\r\n");
  EXPECT_EQ(client.read(16), "asked for /a?x=1");

  // Asking for close makes the server end the connection after this answer, and without that
  // readToEnd() would wait for the timeout.
  client.send("GET /b HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string head = client.readHead();
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(client.readToEnd(), "asked for /b");  // then the server closes

  EXPECT_EQ(server.connectionCount(), 1);
  const std::vector<Request> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].raw, first);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/a?x=1");
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  const std::vector<std::pair<std::string, std::string>> headers{{"Host", "127.0.0.1"}, {"X-Order", "one"}};
  EXPECT_EQ(requests[0].headers, headers);
  EXPECT_EQ(requests[1].target, "/b");
  // Sent as "Connection", looked up in capitals: header() must ignore case.
  EXPECT_EQ(requests[1].header("CONNECTION"), "close");
  EXPECT_EQ(requests[0].connection, 1);
  EXPECT_EQ(requests[1].connection, 1);
}

TEST(LoopbackServerTest, ChunkedBodyComesInSeveralWellFormedChunks) {
  const std::string body = "0123456789abcdefghijklmnopqrstuvwxyz";
  LoopbackServer server([&](const Request&) {
    Response response;
    response.body = body;
    response.mode = Response::Mode::Chunked;
    return response;
  });
  Client client(server.port());
  client.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::string head = client.readHead();
  EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;

  std::string rest = client.readToEnd(), decoded;
  int chunks = 0;
  // Each round removes one chunk: a hexadecimal size line, the data and a CRLF. For "a\r\n" and
  // ten bytes of data, lineEnd is 1 and size is 10, so 1 + 2 + 10 + 2 = 15 bytes go.
  for (;;) {
    const std::size_t lineEnd = rest.find("\r\n");
    ASSERT_NE(lineEnd, std::string::npos) << rest;
    const std::size_t size = std::stoul(rest.substr(0, lineEnd), nullptr, 16);
    if (size == 0) {
      // The whole remainder is compared, so trailers or stray bytes after the last chunk fail too.
      EXPECT_EQ(rest, "0\r\n\r\n");
      break;
    }
    // Guards the substr calls below, which throw when they start past the end of a truncated body.
    ASSERT_GE(rest.size(), lineEnd + 2 + size + 2);
    decoded += rest.substr(lineEnd + 2, size);
    EXPECT_EQ(rest.substr(lineEnd + 2 + size, 2), "\r\n");
    rest.erase(0, lineEnd + 2 + size + 2);
    ++chunks;
  }
  EXPECT_EQ(decoded, body);
  // A body sent as one chunk would decode just as well, but would not test that a client joins the
  // pieces.
  EXPECT_GT(chunks, 1);
}

TEST(LoopbackServerTest, GeneratedBodyIsStreamedAndCloseMidBodySendsHalf) {
  constexpr std::uint64_t kWhole = 600'000;  // spans several stream blocks
  LoopbackServer server([&](const Request& request) {
    Response response;
    response.generatedBodySize = request.target == "/whole" ? kWhole : 1000;
    if (request.target == "/broken") response.mode = Response::Mode::CloseMidBody;
    return response;
  });
  Client client(server.port());
  client.send("GET /whole HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(client.readHead(), "HTTP/1.1 200 OK\r\nContent-Length: 600000\r\n\r\n");
  const std::string whole = client.read(kWhole);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print 600,000 binary bytes.
  EXPECT_TRUE(whole == expectedGenerated(kWhole));
  // The generated bytes must include NUL and values with the high bit set, so that code treating a
  // body as text gets caught.
  EXPECT_NE(whole.find('\0'), std::string::npos);
  EXPECT_TRUE(std::any_of(whole.begin(), whole.end(), [](char c) { return c & 0x80; }));

  // Goes out on the same connection, which the first answer left open. The head promises 1000
  // bytes but only the first 500 follow.
  client.send("GET /broken HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(client.readHead(), "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(client.readToEnd() == expectedGenerated(500));

  char unaligned[21];
  // Starting at offset 5, the 21 bytes must equal positions 5 to 25 of the sequence, so filling
  // may begin anywhere and not just at a block's start.
  generatedBytes(5, unaligned);
  EXPECT_EQ(std::string(unaligned, sizeof unaligned), expectedGenerated(26).substr(5));
}

TEST(LoopbackServerTest, StopsPromptlyWhileClientsWaitOrStopReading) {
  // Fulfilled inside the handler, so the test knows that both requests have arrived. Each can be
  // set only once: a repeated request would make set_value throw.
  std::promise<void> asked, streaming;
  // Held by pointer so that reset() can run the destructor at a chosen moment and be timed.
  auto server = std::make_unique<LoopbackServer>([&](const Request& request) {
    Response response;
    if (request.target == "/wait") {
      response.mode = Response::Mode::NeverAnswer;
      asked.set_value();
    } else {
      response.generatedBodySize = std::uint64_t{1} << 30;  // far more than socket buffers
      streaming.set_value();
    }
    return response;
  });
  Client waiting(server->port()), notReading(server->port());
  waiting.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  notReading.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  // Stopping earlier could find the server with no request in hand, and the test would prove
  // nothing.
  ASSERT_EQ(asked.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(streaming.get_future().wait_for(10s), std::future_status::ready);

  const auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(waiting.readToEnd(), "");  // closed without a byte of answer
}

TEST(LoopbackServerTest, BodyEndedByTheConnectionAndTrickledBodies) {
  LoopbackServer server([](const Request& request) {
    Response response;
    response.body = "abcd";
    if (request.target == "/until-close") response.mode = Response::Mode::UntilClose;
    if (request.target == "/trickle") response.trickle = 50ms;
    return response;
  });
  Client untilClose(server.port());
  untilClose.send("GET /until-close HTTP/1.1\r\nHost: h\r\n\r\n");
  // With no Content-Length and no chunking, the close is the only sign of the body's end, so the
  // head has to announce it.
  EXPECT_EQ(untilClose.readHead(), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(untilClose.readToEnd(), "abcd");

  Client trickled(server.port());
  const auto start = std::chrono::steady_clock::now();
  trickled.send("GET /trickle HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(trickled.readHead(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(trickled.read(4), "abcd");
  // Four bytes at 50 ms each make 200 ms; the clock started before the request was sent.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  // A trickle that would take hours doesn't hold the server's stop.
  auto stopping = std::make_unique<LoopbackServer>([](const Request&) {
    Response response;
    // At 50 ms a byte this is 5,000 seconds of sending, far beyond the one second allowed for the
    // stop.
    response.body = std::string(100'000, 'x');
    response.trickle = 50ms;
    return response;
  });
  Client slow(stopping->port());
  slow.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // Having the head shows that the answer is under way when the stop comes.
  EXPECT_EQ(slow.readHead(), "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
  const auto stop = std::chrono::steady_clock::now();
  stopping.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 1s);
}

// The exit status of `openssl verify -CAfile caCert arguments...`, once it
// has ended; its output goes to `log`.
std::optional<int> opensslVerify(const std::string& caCert, const std::vector<std::string>& arguments,
                                 const std::filesystem::path& log) {
  ChildOptions options;
  options.arguments = {programOnPath("openssl").string(), "verify", "-CAfile", caCert};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.standardOutputFile = log;
  options.standardErrorToOutput = true;
  ChildProcess openssl(options);
  const std::optional<int> status = openssl.waitForExit(1min);
  // A timeout or death by signal gives no value, so callers can tell a certificate that was
  // refused from a check that never finished. WEXITSTATUS is meaningful only after a normal exit.
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

TEST(TestTlsTest, TestCaVouchesForItsServerCertificateOnly) {
  TempDir dir;
  const TlsFiles ca = makeTestCa(dir.path());
  const TlsFiles selfSigned = makeSelfSignedCert(dir.path());
  const std::filesystem::path log = dir.path() / "verify.log";
  // An empty optional doesn't equal 0, so an unfinished check fails here too. Address and host
  // name are checked in separate runs, as the certificate must hold for both.
  EXPECT_EQ(opensslVerify(ca.caCert, {"-verify_ip", "127.0.0.1", ca.serverCert}, log), 0) << readFile(log);
  EXPECT_EQ(opensslVerify(ca.caCert, {"-verify_hostname", "localhost", ca.serverCert}, log), 0)
      << readFile(log);
  const std::optional<int> refused = opensslVerify(ca.caCert, {selfSigned.serverCert}, log);
  // Needed before the dereference, and so that the non-zero status below is openssl's own verdict.
  ASSERT_TRUE(refused) << readFile(log);
  EXPECT_NE(*refused, 0);
}

TEST(LoopbackServerTest, ServesHttpsWithTheTestCertificateAsHttp11) {
  TempDir dir;
  const TlsFiles tls = makeTestCa(dir.path());
  LoopbackServer server(
      [](const Request&) {
        Response response;
        response.body = "secret";
        return response;
      },
      &tls);
  EXPECT_EQ(server.origin(), "https://127.0.0.1:" + std::to_string(server.port()));

  Client client(server.port());
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), tls.caCert.c_str(), nullptr), 1);
  // Makes SSL_connect fail when the chain or the address set below doesn't match, instead of
  // leaving the result to be asked for afterwards.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
  // Each protocol name follows a byte with its length: 2 for h2, 8 for http/1.1. The literal's
  // closing NUL isn't part of the list, hence the - 1 below.
  static const unsigned char kOffer[] = "\x02h2\x08http/1.1";  // as libcurl offers
  SSL_set_alpn_protos(ssl.get(), kOffer, sizeof kOffer - 1);
  // SSL_free leaves a descriptor set this way open, so Client stays its owner and closes it.
  // Client is declared first and therefore destroyed last.
  SSL_set_fd(ssl.get(), client.fd());
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  const unsigned char* alpn = nullptr;
  unsigned int alpnLength = 0;
  SSL_get0_alpn_selected(ssl.get(), &alpn, &alpnLength);
  // h2 was offered first, so this shows the server choosing HTTP/1.1 rather than taking the first
  // offer.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpnLength), "http/1.1");

  const std::string request = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl.get(), request.data(), int(request.size())), int(request.size()));
  std::string answer;
  char block[4096];
  int got;
  while ((got = SSL_read(ssl.get(), block, sizeof block)) > 0) answer.append(block, got);
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecret");
  // Needs the value of the read that ended the loop, since SSL_get_error interprets the latest
  // call on this connection.
  EXPECT_EQ(SSL_get_error(ssl.get(), got), SSL_ERROR_ZERO_RETURN);  // a clean close_notify
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace downweb::test
