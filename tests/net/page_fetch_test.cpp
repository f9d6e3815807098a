#include "capture/page_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "capture/curl_handles.h"
#include "capture/failure.h"
#include "capture/request_headers.h"
#include "capture/transfer_result.h"
#include "tests/support/loopback_server.h"
#include "tests/support/loopback_sockets.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"
#include "tests/support/wait.h"

namespace downweb {
namespace {

using test::LoopbackServer;
using test::Request;
using test::Response;
using Clock = std::chrono::steady_clock;

Response page(std::string body, std::string type = "text/html") {
  Response response;
  response.body = std::move(body);
  response.headers = {{"Content-Type", std::move(type)}};
  return response;
}

TEST(PageFetch, SendsOnlyHostAndUserAgentOnAnEncodedRequestLine) {
  LoopbackServer server([](const Request&) { return page("ok"); });
  PageFetcher fetcher;
  EXPECT_EQ(fetcher.fetchWhole(server.url("/a b/首页\t\"x\"?q=1 2&r=%41#frag ment")).body, "ok");

  const std::vector<Request> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string expected =
      "GET /a%20b/%E9%A6%96%E9%A1%B5%09%22x%22?q=1%202&r=%41 HTTP/1.1\r\n"
      "Host: 127.0.0.1:" +
      std::to_string(server.port()) + "\r\n" + std::string(headers.name) + ": " + std::string(headers.value) +
      "\r\n\r\n";
  EXPECT_EQ(requests[0].raw, expected);
}

TEST(PageFetch, SendsNoCredentialsFromAnAddressOrARedirect) {
  LoopbackServer server([](const Request& request) {
    if (request.target == "/login") {
      Response moved;
      moved.status = 302;
      moved.headers = {
          {"Location", "http://admin:secret@127.0.0.1:" + request.header("Host")->substr(10) + "/in"}};
      return moved;
    }
    return page("ok");
  });
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  PageFetcher fetcher;
  EXPECT_EQ(fetcher.fetchWhole("http://user:pw@" + authority + "/typed").body, "ok");
  EXPECT_EQ(fetcher.fetchWhole("http://user@" + authority + "/login").body, "ok");

  const std::vector<Request> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const Request& request : requests) {
    EXPECT_EQ(request.raw, "GET " + request.target + " HTTP/1.1\r\nHost: " + authority + "\r\n" +
                               std::string(headers.name) + ": " + std::string(headers.value) + "\r\n\r\n");
  }
}

// A loop of redirects and one to a local file: tests/net/hostile_press_test.cpp.
TEST(PageFetch, FollowsRedirectsAndKeepsErrorBodies) {
  LoopbackServer server([](const Request& request) {
    if (request.target == "/old") return test::redirectTo("/new");
    if (request.target == "/new") return page("new", "text/plain; charset=GBK");
    Response missing = page("not here");
    missing.status = 404;
    missing.reason = "Not Found";
    return missing;
  });
  PageFetcher fetcher;
  const PageFetcher::Response moved = fetcher.fetchWhole(server.url("/old"));
  EXPECT_EQ(moved.body, "new");
  EXPECT_EQ(moved.contentType, "text/plain; charset=GBK");
  EXPECT_EQ(fetcher.fetchWhole(server.url("/gone")).body, "not here");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(PageFetch, VerifiesCertificates) {
  test::TempDir dir;
  const test::TlsFiles tls = test::makeTestCa(dir.path());
  LoopbackServer server([](const Request&) { return page("secret"); }, &tls);

  PageFetcher untrusting;
  EXPECT_THROW(untrusting.fetchWhole(server.url("/")), Failure);

  FetchOptions trusting;
  trusting.extraCaFile = tls.caCert;
  PageFetcher fetcher(trusting);
  EXPECT_EQ(fetcher.fetchWhole(server.url("/")).body, "secret");

  // Signed by the trusted CA, but for another host than the one asked for.
  const test::TlsFiles otherHost = test::makeOtherHostCert(dir.path());
  LoopbackServer impostor([](const Request&) { return page("impostor"); }, &otherHost);
  PageFetcher pageFetcher(trusting);
  EXPECT_THROW(pageFetcher.fetchWhole(impostor.url("/")), Failure);
  PageFetcher workerFetcher(trusting);
  EXPECT_THROW(workerFetcher.fetch(impostor.url("/"), [](std::string_view) {}), Failure);
  EXPECT_TRUE(impostor.requests().empty());
}

TEST(PageFetch, ReusesOneConnectionAndCarriesNoCookie) {
  LoopbackServer server([](const Request&) {
    Response response = page("x");
    response.headers.emplace_back("Set-Cookie", "session=1; Path=/");
    return response;
  });
  PageFetcher fetcher;
  for (int i = 0; i < 20; ++i) fetcher.fetchWhole(server.url("/f" + std::to_string(i)));
  EXPECT_EQ(server.connectionCount(), 1);
  for (const Request& request : server.requests()) EXPECT_FALSE(request.header("Cookie").has_value());
}

// The stall time: tests/net/hostile_press_test.cpp.
TEST(PageFetch, CancelAbortsATransferAtOnce) {
  LoopbackServer server([](const Request&) { return test::silence(); });
  PageFetcher fetcher;
  std::thread canceller([&] {
    test::waitFor([&] { return !server.requests().empty(); });
    fetcher.cancel();
  });
  const auto start = Clock::now();
  EXPECT_THROW(fetcher.fetchWhole(server.url("/")), Cancelled);
  canceller.join();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_THROW(fetcher.fetchWhole(server.url("/")), Cancelled);  // and every later one
}

TEST(PageFetch, PageLargerThanTheCapFails) {
  LoopbackServer server([](const Request&) {
    Response big;
    big.generatedBodySize = 2 * 1024 * 1024;
    return big;
  });
  FetchOptions capped;
  capped.maxPageBytes = 1024 * 1024;
  PageFetcher fetcher(capped);
  EXPECT_THROW(fetcher.fetchWhole(server.url("/")), Failure);
  std::uint64_t streamed = 0;
  fetcher.fetch(server.url("/"), [&](std::string_view piece) { streamed += piece.size(); });
  EXPECT_EQ(streamed, 2u * 1024 * 1024);  // the cap is for the page in memory only
}

TEST(PageFetch, PageIsHeldInTheSpaceItsLengthAnnounces) {
  const std::string body(3 * 1024 * 1024 + 5, 'x');
  LoopbackServer server([&](const Request& request) {
    if (request.target == "/huge") {
      // Announces far more than the cap, then sends little and waits.
      Response huge = page("<html>");
      huge.headers.emplace_back("Content-Length", std::to_string(std::uint64_t{1} << 40));
      return huge;
    }
    return page(body);
  });
  FetchOptions options;
  options.stallSeconds = 5;
  PageFetcher fetcher(options);
  const PageFetcher::Response response = fetcher.fetchWhole(server.url("/page"));
  EXPECT_EQ(response.body, body);
  EXPECT_EQ(response.body.capacity(), body.size());  // not grown by doubling

  const auto start = Clock::now();
  try {
    fetcher.fetchWhole(server.url("/huge"));
    FAIL() << "a page announced larger than the cap was fetched";
  } catch (const Failure& failure) {
    EXPECT_NE(std::string(failure.what()).find("larger than 256 MiB"), std::string::npos) << failure.what();
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST(PageFetch, TricklingPageFailsAfterTheTotalTimeOutButAWorkerBodyMayTakeLonger) {
  LoopbackServer server([](const Request&) {
    Response slow = page(std::string(16, 'x'));
    slow.trickle = std::chrono::milliseconds(125);
    return slow;
  });
  FetchOptions options;
  options.pageTimeoutSeconds = 1;
  PageFetcher fetcher(options);
  const auto start = Clock::now();
  EXPECT_THROW(fetcher.fetchWhole(server.url("/")), Failure);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1900));

  std::string streamed;
  fetcher.fetch(server.url("/"), [&](std::string_view piece) { streamed += piece; });
  EXPECT_EQ(streamed, std::string(16, 'x'));
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(2));
}

// Over TLS a body that only the end of the connection delimits is whole
// only when the server said close_notify; one its framing delimits is whole
// without. Transfer codings are names in a list, not letters in a text.
TEST(PageFetch, TlsBodyEndedWithoutCloseNotifyIsCutShort) {
  test::TempDir dir;
  const test::TlsFiles tls = test::makeTestCa(dir.path());
  const std::string body(100 * 1024, 'b');
  const auto framed = [](std::string text, Response::Mode mode, std::string transferEncoding = "") {
    Response response = page(std::move(text));
    response.mode = mode;
    if (!transferEncoding.empty()) response.headers.emplace_back("Transfer-Encoding", transferEncoding);
    return response;
  };
  using Mode = Response::Mode;
  struct Case {
    Response answer;
    bool whole;
  };
  const std::map<std::string, Case> cases = {
      {"/notified", {framed(body, Mode::UntilClose), true}},
      {"/cut", {framed(body, Mode::UntilCloseWithoutNotify), false}},
      // Kept alive: the length or the chunks say where the body ends.
      {"/empty", {framed("", Mode::Normal), true}},
      {"/chunked", {framed(body, Mode::Chunked, "Chunked"), true}},
      {"/x-chunked-x", {framed(body, Mode::UntilCloseWithoutNotify, "x-chunked-x"), false}},
      {"/x-chunked-x-empty", {framed("", Mode::UntilCloseWithoutNotify, "x-chunked-x"), false}},
  };
  const auto answer = [&](const Request& request) { return cases.at(request.target).answer; };
  LoopbackServer secure(answer, &tls);
  LoopbackServer plain(answer);
  FetchOptions trusting;
  trusting.extraCaFile = tls.caCert;
  PageFetcher fetcher(trusting);

  for (const auto& [target, expected] : cases) {
    std::string streamed;
    const auto fetchSecure = [&] {
      fetcher.fetch(secure.url(target), [&](std::string_view piece) { streamed += piece; });
    };
    if (expected.whole) {
      EXPECT_EQ(fetcher.fetchWhole(secure.url(target)).body, expected.answer.body) << target;
      EXPECT_NO_THROW(fetchSecure()) << target;
      EXPECT_EQ(streamed, expected.answer.body) << target;
    } else {
      EXPECT_THROW(fetcher.fetchWhole(secure.url(target)), Failure) << target;
      EXPECT_THROW(fetchSecure(), Failure) << target;
    }
  }
  // Without TLS nothing can tell the two apart.
  EXPECT_EQ(fetcher.fetchWhole(plain.url("/cut")).body, body);
}

// The connect time-out holds where nothing answers a connect: a fetch that
// waits longer is stopped here, and fails the test by ending as Cancelled.
TEST(PageFetch, ConnectGivesUpAtItsTimeOut) {
  test::SilentListener silent;
  FetchOptions options;
  options.connectTimeoutSeconds = 1;
  PageFetcher fetcher(options);
  std::atomic<bool> ended{false};
  std::thread guard([&] {
    if (!test::waitFor([&] { return ended.load(); }, std::chrono::seconds(5))) fetcher.cancel();
  });
  const auto start = Clock::now();
  EXPECT_THROW(fetcher.fetch(silent.url("/"), [](std::string_view) {}), Failure);
  const auto took = Clock::now() - start;
  ended = true;
  guard.join();
  EXPECT_GE(took, std::chrono::milliseconds(800));
  EXPECT_LT(took, std::chrono::seconds(3));
}

// A stand-in for a proxy: it records what it is asked and answers itself.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : {"no_proxy", "NO_PROXY", "http_proxy", "https_proxy"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value == nullptr ? std::nullopt : std::optional<std::string>(value));
      ::unsetenv(name);
    }
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::setenv("https_proxy", proxy.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(PageFetch, RequestsThroughAProxyCarryOnlyHostAndUserAgent) {
  LoopbackServer proxy([](const Request& request) {
    if (request.method == "CONNECT") {
      Response refused;
      refused.status = 403;
      refused.reason = "Forbidden";
      return refused;
    }
    return page("from the proxy");
  });
  ProxyEnvironment environment(proxy.origin());
  PageFetcher fetcher;
  EXPECT_EQ(fetcher.fetchWhole("http://user:pw@downweb.test/page?q=1").body, "from the proxy");
  EXPECT_THROW(fetcher.fetchWhole("https://downweb.test/"), Failure);

  const std::string userAgent = std::string(headers.name) + ": " + std::string(headers.value) + "\r\n";
  const std::vector<Request> requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].raw,
            "GET http://downweb.test/page?q=1 HTTP/1.1\r\nHost: downweb.test\r\n" + userAgent + "\r\n");
  // The tunnel's request needs no user-agent: it never reaches the server.
  EXPECT_EQ(requests[1].raw, "CONNECT downweb.test:443 HTTP/1.1\r\nHost: downweb.test:443\r\n\r\n");
}

// A failing link as long as a page makes a diagnostic of bounded size.
TEST(PageFetch, FailureNamesALongAddressCutShort) {
  const test::RefusingPort closed;
  const std::string address = closed.url("/") + std::string(100'000, 'a');
  PageFetcher fetcher;
  try {
    fetcher.fetchWhole(address);
    FAIL() << "a refused connection gave a body";
  } catch (const Failure& failure) {
    const std::string message = failure.what();
    EXPECT_LT(message.size(), 2048u) << message.substr(0, 2048);
    EXPECT_EQ(message.rfind("fetching " + closed.url("/a"), 0), 0u) << message.substr(0, 200);
    EXPECT_NE(message.find("... (" + std::to_string(address.size()) + " bytes)"), std::string::npos);
  }
}

TEST(PageFetch, TransferWithoutAResultIsNoSuccess) {
  CurlMulti multi(curl_multi_init());
  CurlEasy easy(curl_easy_init());
  EXPECT_THROW(takeTransferResult(multi.get(), easy.get(), "fetching"), Failure);
}

TEST(PageFetch, AddressWithoutHostFailsBeforeAnyRequest) {
  PageFetcher fetcher;
  for (const char* address : {"http:", "http:./x.css", "httpdocs/x.html", "httpx://example.org"})
    EXPECT_THROW(fetcher.fetchWhole(address), Failure) << address;
}

}  // namespace
}  // namespace downweb

namespace downweb {
namespace {

// A name that only a service of this machine answers says why it failed.
TEST(UnresolvedName, SaysWhenTheNameIsOneOnlyALocalServiceAnswers) {
  const std::string reason = "Could not resolve host";
  const std::string why =
      " (names under .local are answered by a service of this machine, which the capture process does not "
      "reach)";
  const std::pair<const char*, bool> cases[] = {
      {"http://printer.local/", true},      {"https://Printer.LOCAL./x", true},
      {"http://a.b.local:8080/", true},     {"http://local/", true},
      {"http://printer.localhost/", false}, {"http://example.org/local", false},
      {"http://notlocal/", false},          {"not an address", false},
  };
  for (const auto& [url, local] : cases)
    EXPECT_EQ(unresolvedNameText(url, reason), local ? reason + why : reason) << url;
}

}  // namespace
}  // namespace downweb
