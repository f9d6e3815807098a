#include "capture/page_fetch.h"

#include <exception>
#include <mutex>

#include "capture/address_encoding.h"
#include "capture/curl_handles.h"
#include "capture/failure.h"
#include "capture/request_headers.h"

namespace downweb {
namespace {

constexpr long maxRedirects = 20;
// Large reads keep the per-byte cost of big bodies down; memory stays bounded.
constexpr long receiveBufferBytes = 256L * 1024;
// How long one wait for the network may last before the loop looks again;
// cancel() wakes it at once, so this only bounds a missed wake-up.
constexpr int pollMilliseconds = 1000;

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw Failure("starting the HTTP client", "libcurl failed to initialise");
  });
}

CurlList makeHeaderList() {
  // "Accept:" and "Accept-Encoding:" with no value remove the headers libcurl
  // would add: the user-agent line is the only header of ours on the wire.
  const std::string userAgent = std::string(headers.name) + ": " + std::string(headers.value);
  curl_slist* list = nullptr;
  for (const char* line : {userAgent.c_str(), "Accept:", "Accept-Encoding:"}) {
    curl_slist* grown = curl_slist_append(list, line);
    if (grown == nullptr) {
      curl_slist_free_all(list);
      throw Failure("setting up the transfer", "out of memory");
    }
    list = grown;
  }
  return CurlList(list);
}

}  // namespace

struct PageFetcher::Handles {
  CurlEasy easy{curl_easy_init()};
  CurlMulti multi{curl_multi_init()};
  CurlList headerList = makeHeaderList();
  char errorText[CURL_ERROR_SIZE] = {};

  // State of the transfer in progress.
  const BodySink* sink = nullptr;
  std::exception_ptr sinkFailure;
  std::string contentType;

  static size_t receive(char* data, size_t size, size_t count, void* self) {
    auto* handles = static_cast<Handles*>(self);
    try {
      (*handles->sink)(std::string_view(data, size * count));
      return size * count;
    } catch (...) {
      // Exceptions must not cross libcurl's C frames: keep it for later.
      handles->sinkFailure = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }
};

PageFetcher::PageFetcher(const FetchOptions& options) : maxPageBytes_(options.maxPageBytes) {
  initialiseCurlOnce();
  handles_ = std::make_unique<Handles>();
  CURL* easy = handles_->easy.get();
  if (easy == nullptr || handles_->multi == nullptr)
    throw Failure("setting up the transfer", "libcurl could not create a handle");

  setOption(easy, CURLOPT_NOSIGNAL, 1L);
  // A stopped transfer must not wait for a name look-up that hangs.
  setOption(easy, CURLOPT_QUICK_EXIT, 1L);
  setOption(easy, CURLOPT_HTTPHEADER, handles_->headerList.get());
  // Take off any content coding the server applies unasked; the emptied
  // Accept-Encoding header above keeps us from asking.
  setOption(easy, CURLOPT_ACCEPT_ENCODING, "");
  setOption(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  setOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  setOption(easy, CURLOPT_FOLLOWLOCATION, 1L);
  setOption(easy, CURLOPT_MAXREDIRS, maxRedirects);
  setOption(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  setOption(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.extraCaFile.empty()) setOption(easy, CURLOPT_CAINFO, options.extraCaFile.c_str());
  setOption(easy, CURLOPT_CONNECTTIMEOUT, options.connectTimeoutSeconds);
  setOption(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  setOption(easy, CURLOPT_LOW_SPEED_TIME, options.stallSeconds);
  setOption(easy, CURLOPT_BUFFERSIZE, receiveBufferBytes);
  setOption(easy, CURLOPT_ERRORBUFFER, handles_->errorText);
  setOption(easy, CURLOPT_WRITEFUNCTION, &Handles::receive);
  setOption(easy, CURLOPT_WRITEDATA, handles_.get());
}

PageFetcher::~PageFetcher() = default;

void PageFetcher::cancel() {
  cancelled_.store(true);
  curl_multi_wakeup(handles_->multi.get());
}

void PageFetcher::fetch(std::string_view address, const BodySink& sink) {
  if (cancelled()) throw Cancelled();
  const std::string url = encodeAddress(address);
  Handles& h = *handles_;
  CURL* easy = h.easy.get();
  CURLM* multi = h.multi.get();
  setOption(easy, CURLOPT_URL, url.c_str());
  h.sink = &sink;
  h.sinkFailure = nullptr;
  h.errorText[0] = '\0';
  h.contentType.clear();

  if (curl_multi_add_handle(multi, easy) != CURLM_OK)
    throw Failure("fetching " + url, "libcurl could not start the transfer");
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi, easy};

  for (;;) {
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi, &running);
    if (cancelled()) throw Cancelled();
    if (performed != CURLM_OK) throw Failure("fetching " + url, curl_multi_strerror(performed));
    if (running == 0) break;
    const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, pollMilliseconds, nullptr);
    if (polled != CURLM_OK) throw Failure("fetching " + url, curl_multi_strerror(polled));
  }

  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued))
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;

  if (h.sinkFailure) std::rethrow_exception(h.sinkFailure);
  if (result != CURLE_OK) {
    const std::string why = h.errorText[0] != '\0' ? h.errorText : curl_easy_strerror(result);
    throw Failure("fetching " + url, why);
  }
  char* type = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
    h.contentType = type;
}

PageFetcher::Response PageFetcher::fetchWhole(std::string_view address) {
  Response response;
  fetch(address, [&](std::string_view piece) {
    if (piece.size() > maxPageBytes_ - response.body.size())
      throw Failure("fetching " + encodeAddress(address),
                    "the page is larger than " + std::to_string(maxPageBytes_ >> 20) + " MiB");
    response.body.append(piece);
  });
  response.contentType = handles_->contentType;
  return response;
}

}  // namespace downweb
