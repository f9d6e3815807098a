#pragma once
// What the fetch needs to know of the response libcurl is receiving: read
// from its header store, always for the latest response (after redirects).

#include <curl/curl.h>

#include <string>
#include <vector>

namespace downweb {

// The values of every header called `name` in the latest response, in order.
// Throws CodingError when libcurl can't say, so a coding is never missed.
std::vector<std::string> responseHeaderValues(CURL* easy, const char* name);

// Whether the latest response's body is delimited by the end of the
// connection, i.e. HTTP/1.x with a status that has a body and neither a
// Content-Length (which any Transfer-Encoding overrides) nor chunked as its
// last transfer coding. Only the end of the connection tells whether such a
// body is whole. Call it after the transfer; throws CodingError like
// responseHeaderValues.
bool bodyEndsWithConnection(CURL* easy);

}  // namespace downweb
