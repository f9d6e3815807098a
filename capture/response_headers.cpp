/*
 * Gathers a header's values by asking libcurl for one index after another.
 */
#include "capture/response_headers.h"

#include "capture/content_decoding.h"

namespace downweb {

std::vector<std::string> responseHeaderValues(CURL* easy, const char* name) {
  std::vector<std::string> values;
  for (std::size_t index = 0;; ++index) {
    curl_header* header = nullptr;
    const CURLHcode rc = curl_easy_header(easy, name, index, CURLH_HEADER, -1, &header);
    // An absent header isn't an error: the list stays empty.
    if (rc == CURLHE_MISSING || rc == CURLHE_NOHEADERS || rc == CURLHE_BADINDEX) break;
    if (rc != CURLHE_OK)
      throw CodingError(std::string("libcurl can't report the response's ") + name + " header");
    // Copied at once, since libcurl may reuse the struct on its next call.
    values.emplace_back(header->value);
    if (index + 1 >= header->amount) break;
  }
  return values;
}

}  // namespace downweb
