// Bodies that a response frames ambiguously, or two ways, and bodies cut by
// an HTTP/2 stream reset: never saved as if whole, by the page fetch or the
// worker, over HTTP/1.0, HTTP/1.1 and HTTPS.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "capture/download_worker.h"
#include "capture/failure.h"
#include "capture/page_fetch.h"
#include "tests/support/empty_web_test.h"
#include "tests/support/files.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace downweb {
namespace {

using test::LoopbackServer;
using test::Request;
using test::Response;

// 800 bytes, each hundred marked so a shortened or still-chunked copy shows.
std::string measuredBody() {
  std::string body;
  for (char mark = '0'; mark < '8'; ++mark) body += mark + std::string(99, 'x');
  return body;
}

// Chunks of 100 bytes (hex 64), then the last chunk.
std::string chunked(const std::string& body) {
  std::string framed;
  for (std::size_t at = 0; at < body.size(); at += 100) framed += "64\r\n" + body.substr(at, 100) + "\r\n";
  return framed + "0\r\n\r\n";
}

struct Framing {
  const char* name;
  std::string fields;  // the head after the status line, each line with its CRLF
  bool chunkedBody;    // the 800 bytes go out in chunks rather than as they are
  // What a correct reading makes of it, over HTTP/1.1; over HTTP/1.0 every
  // Transfer-Encoding is refused.
  enum Reading { whole, refused } reading;
  bool transferEncoding = false;
  bool endsWithConnection = false;  // needs close_notify over TLS
};

const std::vector<Framing>& framings() {
  static const std::vector<Framing> all = {
      {"length", "Content-Length: 800\r\n", false, Framing::whole},
      {"length with leading zeros", "Content-Length: 0800\r\n", false, Framing::whole},
      {"until close", "", false, Framing::whole, false, true},
      {"chunks", "Transfer-Encoding: chunked\r\n", true, Framing::whole, true},
      {"chunks overriding a length", "Transfer-Encoding: chunked\r\nContent-Length: 100\r\n", true,
       Framing::whole, true},
      {"a coding overriding a length", "Content-Length: 100\r\nTransfer-Encoding: identity\r\n", false,
       Framing::whole, true, true},
      {"another header folded", "Content-Length: 800\r\nX-Note: one,\r\n two\r\n", false, Framing::whole},
      {"after an interim head", "Content-Length: 800\r\n", false, Framing::whole},
      {"two lengths, short first", "Content-Length: 100\r\nContent-Length: 800\r\n", false, Framing::refused},
      {"two lengths, short last", "Content-Length: 800\r\nContent-Length: 100\r\n", false, Framing::refused},
      {"one length twice", "Content-Length: 800\r\nContent-Length: 800\r\n", false, Framing::refused},
      {"a list of lengths", "Content-Length: 100, 800\r\n", false, Framing::refused},
      {"a signed length", "Content-Length: +800\r\n", false, Framing::refused},
      {"an empty length", "Content-Length: \r\n", false, Framing::refused},
      {"a length past 64 bits", "Content-Length: 18446744073709552416\r\n", false, Framing::refused},
      {"space before the colon", "Content-Length : 100\r\n", false, Framing::refused},
      {"folded length", "Content-Length: 100,\r\n 800\r\n", false, Framing::refused},
      {"folded chunked", "Transfer-Encoding: identity,\r\n chunked\r\n", true, Framing::refused, true},
      {"folded coding", "Content-Length: 800\r\nContent-Encoding: identity,\r\n\tgzip\r\n", false,
       Framing::refused},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", true, Framing::refused, true},
      {"chunked not last", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", true,
       Framing::refused, true},
  };
  return all;
}

// The whole answer as the server sends it, with `version` in its status line.
std::string answerFor(const Framing& framing, const std::string& version) {
  std::string answer;
  if (std::string(framing.name) == "after an interim head") answer = version + " 100 Continue\r\n\r\n";
  answer += version + " 200 OK\r\nContent-Type: text/plain\r\n" + framing.fields + "\r\n";
  return answer + (framing.chunkedBody ? chunked(measuredBody()) : measuredBody());
}

class AmbiguousFraming : public test::EmptyWebTest {};

// Every framing over HTTP/1.0 and 1.1, plain and over TLS (where the answer
// ends without close_notify, so only a framed body may pass), through the
// press's page fetch and through the worker, which must leave no file.
TEST_F(AmbiguousFraming, IsRefusedWhereverABodyCouldBeReadTwoWays) {
  test::TempDir certificates;
  const test::TlsFiles tls = test::makeTestCa(certificates.path());
  const auto answer = [](const Request& request) {
    const std::string path = request.target.substr(1);
    const std::size_t slash = path.rfind('/');
    Response response;
    response.raw = answerFor(framings().at(std::stoul(path.substr(slash + 1))), path.substr(0, slash));
    response.mode = Response::Mode::UntilCloseWithoutNotify;
    return response;
  };
  LoopbackServer plain(answer);
  LoopbackServer secure(answer, &tls);
  FetchOptions trusting;
  trusting.extraCaFile = tls.caCert;

  for (const LoopbackServer* server : {&plain, &secure}) {
    const bool overTls = server == &secure;
    for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
      for (std::size_t index = 0; index < framings().size(); ++index) {
        const Framing& framing = framings()[index];
        const bool whole = framing.reading == Framing::whole &&
                           !(framing.transferEncoding && std::string(version) == "HTTP/1.0") &&
                           !(framing.endsWithConnection && overTls);
        // Named apart, so that no earlier case's file stands in for this one's.
        const std::string name = std::to_string(index) + (overTls ? "s" : "p") + version[7];
        const std::string address = server->url("/" + std::string(version) + "/" + name);
        const std::string label =
            std::string(framing.name) + " over " + version + (overTls ? " with TLS" : "");

        PageFetcher pageFetcher(trusting);
        PageFetcher workerFetcher(trusting);
        if (whole) {
          EXPECT_EQ(pageFetcher.fetchWhole(address).body, measuredBody()) << label;
          EXPECT_NO_THROW(downWeb({address}, log_.writes(), workerFetcher, folder_)) << label;
          EXPECT_EQ(test::savedFiles(outputFolderPath).at(name + ".html"), measuredBody()) << label;
          continue;
        }
        try {
          const std::string body = pageFetcher.fetchWhole(address).body;
          ADD_FAILURE() << label << ": " << body.size() << " bytes passed as the page";
        } catch (const Failure& failure) {
          const std::string message = failure.what();
          EXPECT_TRUE(message.starts_with("fetching " + address + ": ")) << label << ": " << message;
        }
        EXPECT_THROW(downWeb({address}, log_.writes(), workerFetcher, folder_), Failure) << label;
        EXPECT_EQ(test::savedFiles(outputFolderPath).count(name + ".html"), 0u) << label;
      }
    }
  }
}

// libcurl 7.88 takes an HTTP/2 stream reset with NO_ERROR for a body's clean
// end, whatever its length said; so HTTP/2 is never offered, and a server
// that would speak it is spoken to in HTTP/1.1.
TEST_F(AmbiguousFraming, Http2IsNeverOfferedSoAResetStreamCantCutABody) {
  test::TempDir certificates;
  const test::TlsFiles tls = test::makeTestCa(certificates.path());
  const std::string body(896, 'h');
  LoopbackServer server(
      [&](const Request&) {
        Response response;
        response.body = body;
        return response;
      },
      &tls, LoopbackServer::Http2::cutsBodies);
  FetchOptions trusting;
  trusting.extraCaFile = tls.caCert;
  PageFetcher pageFetcher(trusting);
  EXPECT_EQ(pageFetcher.fetchWhole(server.url("/page")).body.size(), body.size());
  PageFetcher workerFetcher(trusting);
  EXPECT_NO_THROW(downWeb({server.url("/file.css")}, log_.writes(), workerFetcher, folder_));
  const std::map<std::string, std::string> saved = test::savedFiles(outputFolderPath);
  ASSERT_EQ(saved.count("file.css.css"), 1u);
  EXPECT_EQ(saved.at("file.css.css").size(), body.size());
  EXPECT_TRUE(saved.at("file.css.css") == body);

  EXPECT_EQ(server.alpnOffers(), (std::vector<std::string>{"http/1.1", "http/1.1"}));
  for (const Request& request : server.requests()) EXPECT_EQ(request.version, "HTTP/1.1");
}

}  // namespace
}  // namespace downweb
