#pragma once
// Owners for libcurl's C handles, and option setting that never fails
// silently: an option that didn't take (a protocol limit, a time-out) would be
// a hole, so every refusal throws.

#include <curl/curl.h>

#include <memory>
#include <string>

#include "capture/failure.h"

namespace downweb {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

template <typename Value>
void setOption(CURL* handle, CURLoption option, Value value) {
  const CURLcode code = curl_easy_setopt(handle, option, value);
  if (code != CURLE_OK) throw Failure("setting up the transfer", curl_easy_strerror(code));
}

}  // namespace downweb
