#include "capture/page_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture/failure.h"
#include "capture/request_headers.h"
#include "tests/support/gzip.h"
#include "tests/support/loopback_server.h"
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

TEST(PageFetch, TakesOffAnUnaskedContentCoding) {
  const std::string html = "<a href=\"/gzipped\">gz</a>";
  LoopbackServer server([&](const Request&) {
    Response response = page(test::gzipCompress(html));
    response.headers.emplace_back("Content-Encoding", "gzip");
    return response;
  });
  PageFetcher fetcher;
  EXPECT_EQ(fetcher.fetchWhole(server.url("/")).body, html);
  EXPECT_FALSE(server.requests().at(0).header("Accept-Encoding").has_value());
}

TEST(PageFetch, FollowsRedirectsAndKeepsErrorBodies) {
  LoopbackServer server([](const Request& request) {
    if (request.target == "/old") {
      Response moved;
      moved.status = 302;
      moved.reason = "Found";
      moved.headers = {{"Location", "/new"}};
      return moved;
    }
    if (request.target == "/new") return page("new", "text/plain; charset=GBK");
    if (request.target == "/loop") {
      Response loop;
      loop.status = 302;
      loop.headers = {{"Location", "/loop"}};
      return loop;
    }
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
  EXPECT_THROW(fetcher.fetchWhole(server.url("/loop")), Failure);
  EXPECT_EQ(server.requests().size(), 3u + 21u);  // the first request and 20 redirects
}

TEST(PageFetch, RefusesRedirectsOutsideHttp) {
  LoopbackServer server([](const Request&) {
    Response moved;
    moved.status = 302;
    moved.headers = {{"Location", "file:///etc/passwd"}};
    return moved;
  });
  PageFetcher fetcher;
  std::string received;
  EXPECT_THROW(fetcher.fetch(server.url("/"), [&](std::string_view piece) { received += piece; }), Failure);
  EXPECT_EQ(received.find("root:"), std::string::npos);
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

TEST(PageFetch, StalledTransferFailsAfterTheStallTime) {
  LoopbackServer server([](const Request&) {
    Response silent;
    silent.mode = Response::Mode::NeverAnswer;
    return silent;
  });
  FetchOptions impatient;
  impatient.stallSeconds = 1;
  PageFetcher fetcher(impatient);
  const auto start = Clock::now();
  EXPECT_THROW(fetcher.fetchWhole(server.url("/")), Failure);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(PageFetch, CancelAbortsATransferAtOnce) {
  LoopbackServer server([](const Request&) {
    Response silent;
    silent.mode = Response::Mode::NeverAnswer;
    return silent;
  });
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

TEST(PageFetch, AddressWithoutHostFailsBeforeAnyRequest) {
  PageFetcher fetcher;
  for (const char* address : {"http:", "http:./x.css", "httpdocs/x.html", "httpx://example.org"})
    EXPECT_THROW(fetcher.fetchWhole(address), Failure) << address;
}

}  // namespace
}  // namespace downweb
