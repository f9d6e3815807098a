#pragma once
// The page fetch: an HTTP(S) GET with the one user-agent header and nothing
// else of ours (no credentials from the address, no proxy header either),
// certificates verified, redirects followed (at most 20, http and https only),
// nothing kept from one response for the next request.
//
// A body counts as received only when it ended as its framing says: its
// response frames it one way only (see response_framing.h), the stream of
// every content and transfer coding ended properly (see content_decoding.h;
// libcurl takes off only the chunks), and a body delimited by the end of a
// TLS connection ended with the server's close_notify. Anything else, a
// coding that can't be taken off included, fails like a body cut short.
//
// A PageFetcher keeps one transfer handle, so that a worker's successive
// fetches to one host reuse the connection. Only cancel() may be called from
// another thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "capture/time_bounds.h"

namespace downweb {

struct FetchOptions {
  // A CA certificate file trusted beside the system store. Only tests set it;
  // the program never does.
  std::string extraCaFile;
  long connectTimeoutSeconds = connectBound.count();
  // A transfer that moves less than one byte per second for this long fails.
  long stallSeconds = stallBound.count();
  // The page fetch (fetchWhole) fails once it has taken this long in all, so
  // a server that trickles bytes can't hold it for ever. The worker's fetches
  // have no such limit: a large file may take as long as it needs.
  long pageTimeoutSeconds = pageBound.count();
  // The page whose links are harvested is held in memory; a larger one (or
  // one that inflates past this) fails instead of exhausting memory.
  std::size_t maxPageBytes = std::size_t{256} * 1024 * 1024;
};

// Sets up libcurl and its TLS library, as the first PageFetcher would: a
// capture process does it while it waits for its press, off the click's path.
void prepareHttpClient();

class PageFetcher {
 public:
  using BodySink = std::function<void(std::string_view piece)>;

  explicit PageFetcher(const FetchOptions& options = {});
  ~PageFetcher();
  PageFetcher(const PageFetcher&) = delete;
  PageFetcher& operator=(const PageFetcher&) = delete;

  // Fetches `address` and hands the body, with any transfer or content coding
  // taken off, to `sink` piece by piece (a coded body in pieces of at most
  // ContentDecoder::pieceBytes). Throws Failure when the address can't be
  // fetched, the body is cut short or can't be decoded (what reached `sink`
  // is then not the whole body), or `sink` throws; Cancelled after cancel().
  void fetch(std::string_view address, const BodySink& sink);

  struct Response {
    std::string body;
    std::string contentType;  // of the final response, after redirects
  };
  // The whole body in memory, for the page whose links are harvested; fails
  // past FetchOptions::maxPageBytes (at once when the Content-Length of an
  // uncoded body says so) and past FetchOptions::pageTimeoutSeconds.
  Response fetchWhole(std::string_view address);

  // Thread-safe. Aborts the running transfer at once and every later one.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

 private:
  struct Handles;
  struct TransferState;
  // An uncoded body's announced length, before any of it is handed on.
  using LengthCheck = std::function<void(std::uint64_t length)>;
  void transfer(std::string_view address, const BodySink& sink, const LengthCheck* announced,
                long timeoutSeconds);

  std::unique_ptr<Handles> handles_;
  std::size_t maxPageBytes_;
  long pageTimeoutSeconds_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace downweb
