#pragma once
// One press of the core, run to its end on the test's thread: what the
// window's press thread runs, with a page fetcher of its own.

#include <string>

#include "capture/page_fetch.h"
#include "capture/press.h"

namespace downweb::test {

inline void pressOnce(const std::string& name, PressContext& context) {
  PageFetcher pageFetcher(context.fetchOptions);
  getLink(name, context, pageFetcher);
}

}  // namespace downweb::test
