#include "capture/transfer_result.h"

#include <optional>

#include "capture/failure.h"

namespace downweb {

CURLcode takeTransferResult(CURLM* multi, CURL* easy, const std::string& what) {
  std::optional<CURLcode> result;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued))
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
  if (!result) throw Failure(what, "the transfer ended without a result");
  return *result;
}

}  // namespace downweb
