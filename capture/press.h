#pragma once
// The Download button's handler.

#include <functional>
#include <string>
#include <string_view>

#include "capture/link_list.h"
#include "capture/link_list_writer.h"
#include "capture/log_writes.h"
#include "capture/page_fetch.h"
#include "capture/worker_slot.h"

namespace downweb {

inline constexpr const char* refusedAddressMessage = "请输入规范的网址";

// Runs `fetch` to its end; `abort` makes it end at once. The window hands in
// one that keeps it closable while the page is fetched.
using PageWait = std::function<void(const std::function<void()>& fetch, const std::function<void()>& abort)>;

struct PressContext {
  LogWrites log;
  WorkerSlot& workers;
  LinkListWriter& out;  // where the link list goes: standard output's one writer
  FetchOptions fetch;
  PageWait waitForPage = {};  // empty: the fetch runs right in getLink
};

// The normalised links of a fetched page: its body decoded to text by its
// charset, harvested and normalised against the typed address `name`.
LinkList linksOfPage(std::string body, std::string_view contentType, std::string_view name);

// Stops a running worker and carries out its last log writes, empties "web",
// checks the address, fetches the page, harvests and normalises its links,
// hands the list to `out` and starts the download worker on it; the writer and
// the worker share the list, and the press doesn't wait for either. A failure
// throws Failure and ends the press there.
void getLink(const std::string& name, PressContext& context);

}  // namespace downweb
