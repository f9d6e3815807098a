/*
 * Reduces a finished transfer to its libcurl result code, and extends the reason for a failed name
 * look-up when the host is under .local.
 */
#include "capture/transfer_result.h"

#include <memory>
#include <optional>

#include "capture/ascii.h"
#include "capture/failure.h"

namespace downweb {

CURLcode takeTransferResult(CURLM* multi, CURL* easy, const std::string& what) {
  std::optional<CURLcode> result;
  int queued = 0;
  // Reading takes each message off the queue, so results of other transfers on `multi` are dropped
  // here.
  while (CURLMsg* message = curl_multi_info_read(multi, &queued))
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
  if (!result) throw Failure(what, "the transfer ended without a result");
  return *result;
}

std::string unresolvedNameText(const std::string& url, std::string reason) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  // A URL that doesn't parse leaves the reason as it came.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return reason;
  std::string name = ascii::lowered(host);
  curl_free(host);
  // A trailing root dot would hide the suffix: "printer.local." has to match just as
  // "printer.local" does.
  if (name.ends_with('.')) name.pop_back();
  if (name == "local" || name.ends_with(".local"))
    reason +=
        " (names under .local are answered by a service of this machine, which the capture process does "
        "not reach)";
  return reason;
}

}  // namespace downweb
