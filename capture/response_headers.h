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

}  // namespace downweb
