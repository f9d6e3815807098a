#include "capture/page_fetch.h"

#include <sys/mman.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "capture/address_encoding.h"
#include "capture/ascii.h"
#include "capture/content_decoding.h"
#include "capture/curl_handles.h"
#include "capture/failure.h"
#include "capture/request_headers.h"
#include "capture/response_framing.h"
#include "capture/response_headers.h"
#include "capture/text_escaping.h"
#include "capture/time_bounds.h"
#include "capture/tls_close_watch.h"
#include "capture/transfer_result.h"

namespace downweb {
namespace {

constexpr long maxRedirects = 20;
// Large reads keep the per-byte cost of big bodies down; memory stays bounded.
constexpr long receiveBufferBytes = 256L * 1024;

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw Failure("starting the HTTP client", "libcurl failed to initialise");
  });
}

CurlList makeList(std::initializer_list<const char*> lines) {
  curl_slist* list = nullptr;
  for (const char* line : lines) {
    curl_slist* grown = curl_slist_append(list, line);
    if (grown == nullptr) {
      curl_slist_free_all(list);
      throw Failure("setting up the transfer", "out of memory");
    }
    list = grown;
  }
  return CurlList(list);
}

// "Accept:" with no value removes the header libcurl would add: the
// user-agent line is the only header of ours on the wire. Without
// CURLOPT_ACCEPT_ENCODING libcurl asks for no coding either.
CurlList makeHeaderList() {
  const std::string userAgent = std::string(headers.name) + ": " + std::string(headers.value);
  return makeList({userAgent.c_str(), "Accept:"});
}

// What goes to a proxy besides: nothing. The empty header removes the
// "Proxy-Connection: Keep-Alive" libcurl would add to requests through a
// proxy and to CONNECT, which then carries only Host.
CurlList makeProxyHeaderList() { return makeList({"Proxy-Connection:"}); }

// Whether the final response came over TLS; when libcurl can't say, the
// stricter answer.
bool usedTls(CURL* easy) {
  char* scheme = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme) != CURLE_OK || scheme == nullptr) return true;
  return !ascii::equalsIgnoringCase(scheme, "http");
}

// Fresh memory is faulted in one 4 KiB page at a time, and for a large page
// the faults cost more than the transfer itself: huge pages take 512 times
// fewer. Only advice; where it is refused nothing changes. At most one huge
// page is touched beyond the bytes that arrive.
void adviseHugePages(std::string& body) {
  constexpr std::uintptr_t hugePage = std::uintptr_t{2} << 20;
  if (body.capacity() < 2 * hugePage) return;
  char* const begin = body.data();
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(begin);
  // The advice takes whole huge pages: from the first boundary inside the
  // buffer to the last one.
  const std::size_t head = (hugePage - address % hugePage) % hugePage;
  const std::size_t length = (body.capacity() - head) / hugePage * hugePage;
  if (length > 0) ::madvise(begin + head, length, MADV_HUGEPAGE);
}

// Why a body is refused, thrown by a sink; the transfer names the address.
class BodyRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

void prepareHttpClient() { initialiseCurlOnce(); }

// What libcurl's callbacks need of the fetch in progress.
struct PageFetcher::TransferState {
  TransferState(const std::atomic<bool>& cancelled, CURL* easy, const BodySink& sink,
                const LengthCheck* announced)
      : cancelled(cancelled), easy(easy), sink(sink), announced(announced) {}

  const std::atomic<bool>& cancelled;
  CURL* easy;
  const BodySink& sink;
  const LengthCheck* announced;
  bool bodyStarted = false;
  ResponseFraming framing;
  std::unique_ptr<ContentDecoder> decoder;  // null for a body with no coding
  std::exception_ptr failure;

  void checkpoint() const {
    if (cancelled.load()) throw Cancelled();
  }

  // At the first piece of the body, when the final response's head is in.
  void startBody() {
    bodyStarted = true;
    framing.startBody();
    // libcurl has taken the chunks off; every other coding, content or
    // transfer, is still on (its own decoding is off, see the constructor).
    const std::vector<std::string> content = responseHeaderValues(easy, "Content-Encoding");
    const std::vector<std::string> transfer = responseHeaderValues(easy, "Transfer-Encoding");
    const std::vector<ContentCoding> codings =
        parseBodyCodings(std::vector<std::string_view>(content.begin(), content.end()),
                         std::vector<std::string_view>(transfer.begin(), transfer.end()));
    if (!codings.empty()) {
      decoder = std::make_unique<ContentDecoder>(codings, sink, [this] { checkpoint(); });
      return;
    }
    // A coded body's Content-Length is that of the coded bytes, so only an
    // uncoded body's is announced. With a Transfer-Encoding, chunked or not,
    // libcurl reports none: that header overrides the Content-Length.
    curl_off_t length = -1;
    if (announced != nullptr &&
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      (*announced)(static_cast<std::uint64_t>(length));
  }

  static size_t receive(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<TransferState*>(self);
    try {
      transfer->checkpoint();
      if (!transfer->bodyStarted) transfer->startBody();
      const std::string_view piece(data, size * count);
      if (transfer->decoder)
        transfer->decoder->write(piece);
      else
        transfer->sink(piece);
      return size * count;
    } catch (...) {
      // Exceptions must not cross libcurl's C frames: keep it for later.
      transfer->failure = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }

  // Every line of every head, redirects' too, and the trailers.
  static size_t receiveHead(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<TransferState*>(self);
    try {
      transfer->checkpoint();
      transfer->framing.addLine(std::string_view(data, size * count));
      return size * count;
    } catch (...) {
      transfer->failure = std::current_exception();
      return 0;
    }
  }
};

struct PageFetcher::Handles {
  // First, so that it outlives the connections that report to it.
  TlsCloseWatch tlsClose;
  CurlEasy easy{curl_easy_init()};
  CurlMulti multi{curl_multi_init()};
  CurlList headerList = makeHeaderList();
  CurlList proxyHeaderList = makeProxyHeaderList();
  char errorText[CURL_ERROR_SIZE] = {};
};

PageFetcher::PageFetcher(const FetchOptions& options)
    : maxPageBytes_(options.maxPageBytes), pageTimeoutSeconds_(options.pageTimeoutSeconds) {
  initialiseCurlOnce();
  handles_ = std::make_unique<Handles>();
  CURL* easy = handles_->easy.get();
  if (easy == nullptr || handles_->multi == nullptr)
    throw Failure("setting up the transfer", "libcurl could not create a handle");

  setOption(easy, CURLOPT_NOSIGNAL, 1L);
  // A stopped transfer must not wait for a name look-up that hangs.
  setOption(easy, CURLOPT_QUICK_EXIT, 1L);
  setOption(easy, CURLOPT_HTTPHEADER, handles_->headerList.get());
  // The request headers go to the server only, the proxy headers to a proxy.
  setOption(easy, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  setOption(easy, CURLOPT_PROXYHEADER, handles_->proxyHeaderList.get());
  // Content and transfer codings are taken off here, where a stream that
  // doesn't end is noticed; libcurl's decoding doesn't say. This turns off
  // libcurl's transfer decoding too, all but the chunks.
  setOption(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Credentials are stripped from our addresses; none that a redirect's
  // Location carries are sent either.
  setOption(easy, CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_NONE));
  setOption(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  setOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  setOption(easy, CURLOPT_FOLLOWLOCATION, 1L);
  setOption(easy, CURLOPT_MAXREDIRS, maxRedirects);
  setOption(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  setOption(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.extraCaFile.empty()) setOption(easy, CURLOPT_CAINFO, options.extraCaFile.c_str());
  handles_->tlsClose.install(easy);
  setOption(easy, CURLOPT_CONNECTTIMEOUT, options.connectTimeoutSeconds);
  setOption(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  setOption(easy, CURLOPT_LOW_SPEED_TIME, options.stallSeconds);
  setOption(easy, CURLOPT_BUFFERSIZE, receiveBufferBytes);
  setOption(easy, CURLOPT_ERRORBUFFER, handles_->errorText);
  setOption(easy, CURLOPT_WRITEFUNCTION, &TransferState::receive);
  setOption(easy, CURLOPT_HEADERFUNCTION, &TransferState::receiveHead);
  // A proxy's answer to CONNECT is no response of the server's.
  setOption(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // HTTP/1.1 only, so ALPN offers nothing else: libcurl 7.88 takes an HTTP/2
  // stream reset with NO_ERROR halfway through a body for its clean end, and
  // the cut body would pass for whole.
  setOption(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
}

PageFetcher::~PageFetcher() = default;

void PageFetcher::cancel() {
  cancelled_.store(true);
  curl_multi_wakeup(handles_->multi.get());
}

void PageFetcher::fetch(std::string_view address, const BodySink& sink) {
  transfer(address, sink, nullptr, 0);
}

void PageFetcher::transfer(std::string_view address, const BodySink& sink, const LengthCheck* announced,
                           long timeoutSeconds) {
  if (cancelled()) throw Cancelled();
  const std::string url = encodeAddress(address);
  const std::string what = "fetching " + shortenForDiagnostic(url);
  Handles& h = *handles_;
  CURL* easy = h.easy.get();
  CURLM* multi = h.multi.get();
  TransferState current{cancelled_, easy, sink, announced};
  setOption(easy, CURLOPT_URL, url.c_str());
  setOption(easy, CURLOPT_TIMEOUT, timeoutSeconds);
  setOption(easy, CURLOPT_WRITEDATA, &current);
  setOption(easy, CURLOPT_HEADERDATA, &current);
  h.errorText[0] = '\0';
  h.tlsClose.reset();

  if (curl_multi_add_handle(multi, easy) != CURLM_OK)
    throw Failure(what, "libcurl could not start the transfer");
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi, easy};

  for (;;) {
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi, &running);
    if (cancelled()) throw Cancelled();
    if (performed != CURLM_OK) throw Failure(what, curl_multi_strerror(performed));
    if (running == 0) break;
    const CURLMcode polled =
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(networkPollInterval.count()), nullptr);
    if (polled != CURLM_OK) throw Failure(what, curl_multi_strerror(polled));
  }

  const CURLcode result = takeTransferResult(multi, easy, what);
  try {
    if (current.failure) std::rethrow_exception(current.failure);
    if (result != CURLE_OK) {
      std::string reason = h.errorText[0] != '\0' ? h.errorText : curl_easy_strerror(result);
      if (result == CURLE_COULDNT_RESOLVE_HOST) reason = unresolvedNameText(url, std::move(reason));
      throw Failure(what, reason);
    }
    if (current.decoder) current.decoder->finish();
    if (usedTls(easy) && current.framing.bodyEndsWithConnection() && !h.tlsClose.closeNotified())
      throw Failure(what, "the connection ended without TLS close_notify, so the body may be cut short");
  } catch (const CodingError& error) {
    throw Failure(what, error.what());
  } catch (const FramingError& error) {
    throw Failure(what, error.what());
  } catch (const BodyRefused& refused) {
    throw Failure(what, refused.what());
  }
}

PageFetcher::Response PageFetcher::fetchWhole(std::string_view address) {
  Response response;
  const auto tooLarge = [&] {
    return BodyRefused("the page is larger than " + std::to_string(maxPageBytes_ >> 20) + " MiB");
  };
  const LengthCheck announced = [&](std::uint64_t length) {
    if (length > maxPageBytes_) throw tooLarge();
    // Exactly the page, not the doubling growth's up to twice (and a copy).
    response.body.reserve(static_cast<std::size_t>(length));
    adviseHugePages(response.body);
  };
  transfer(
      address,
      [&](std::string_view piece) {
        if (piece.size() > maxPageBytes_ - response.body.size()) throw tooLarge();
        response.body.append(piece);
      },
      &announced, pageTimeoutSeconds_);
  char* type = nullptr;
  if (curl_easy_getinfo(handles_->easy.get(), CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
    response.contentType = type;
  return response;
}

}  // namespace downweb
