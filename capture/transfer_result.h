#pragma once
// The outcome libcurl reports for a finished transfer.

#include <curl/curl.h>

#include <string>

namespace downweb {

// Reads every message `multi` holds and returns the result of `easy`'s
// transfer. A transfer that reported no result did not finish: that throws
// Failure(what, ...) rather than pass for success.
CURLcode takeTransferResult(CURLM* multi, CURL* easy, const std::string& what);

// The reason for a name that could not be resolved in `url`. A name under
// ".local" is answered by a service of this machine (mDNS) over a local
// socket, which the capture process can't reach: the reason says so.
std::string unresolvedNameText(const std::string& url, std::string reason);

}  // namespace downweb
