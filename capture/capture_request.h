#pragma once
// What the window's process asks of a capture process: the typed address,
// and the fetch's settings (which only tests change).

#include <optional>
#include <string>

#include "capture/page_fetch.h"

namespace downweb {

struct PressRequest {
  std::string name;  // the typed address, as typed
  FetchOptions fetchOptions;
  // Whether an earlier capture's pidfd comes with the request, after the
  // working folder's descriptor: the capture waits for that one to be gone
  // before it touches the folder.
  bool afterEarlierCapture = false;
};

std::string encodePressRequest(const PressRequest& request);
// Nothing when `bytes` is not a request as encodePressRequest writes it.
std::optional<PressRequest> decodePressRequest(std::string_view bytes);

}  // namespace downweb
