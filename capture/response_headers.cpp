#include "capture/response_headers.h"

#include <string_view>

#include "capture/ascii.h"
#include "capture/content_decoding.h"
#include "capture/header_list.h"

namespace downweb {

std::vector<std::string> responseHeaderValues(CURL* easy, const char* name) {
  std::vector<std::string> values;
  for (std::size_t index = 0;; ++index) {
    curl_header* header = nullptr;
    const CURLHcode rc = curl_easy_header(easy, name, index, CURLH_HEADER, -1, &header);
    if (rc == CURLHE_MISSING || rc == CURLHE_NOHEADERS || rc == CURLHE_BADINDEX) break;
    if (rc != CURLHE_OK)
      throw CodingError(std::string("libcurl can't report the response's ") + name + " header");
    values.emplace_back(header->value);
    if (index + 1 >= header->amount) break;
  }
  return values;
}

bool bodyEndsWithConnection(CURL* easy) {
  long version = 0;
  long status = 0;
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
      curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
    return true;  // can't tell: the stricter answer
  if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return false;
  if (status / 100 == 1 || status == 204 || status == 304 || length >= 0) return false;
  // Chunks frame the body only as the last transfer coding.
  const std::vector<std::string> values = responseHeaderValues(easy, "Transfer-Encoding");
  const std::vector<std::string_view> views(values.begin(), values.end());
  const std::vector<std::string_view> codings = headerListElements(views);
  return codings.empty() || !ascii::equalsIgnoringCase(codings.back(), "chunked");
}

}  // namespace downweb
