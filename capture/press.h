#pragma once
// The Download button's handler: the work of one press.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "capture/link_list.h"
#include "capture/link_list_writer.h"
#include "capture/log_writes.h"
#include "capture/page_fetch.h"
#include "capture/worker_slot.h"

namespace downweb {

inline constexpr const char* refusedAddressMessage = "请输入规范的网址";

// What every press shares: the log, the download worker's slot, standard
// output's writer and the fetch's settings.
struct PressContext {
  LogWrites log;
  WorkerSlot& workers;
  LinkListWriter& out;  // where the link list goes: standard output's one writer
  FetchOptions fetchOptions;
};

// The normalised links of a fetched page: its body decoded to text by its
// charset, harvested and normalised against the typed address `name`.
// `checkpoint` runs between pieces of a long decoding and may throw to stop.
LinkList linksOfPage(std::string body, std::string_view contentType, std::string_view name,
                     const std::function<void()>& checkpoint = {});

// Stops the running worker, empties "web", checks the address, fetches the
// page with `pageFetcher`, harvests and normalises its links, hands the list
// to `out` and starts the download worker on it; the writer and the worker
// share the list, and the press doesn't wait for either. Every step may take
// long (a folder of many files, a slow server, a large page), so a press runs
// off the GUI thread, and `pageFetcher.cancel()` from another thread ends it
// at the next step with Cancelled. A failure throws Failure and ends the press
// there.
void getLink(const std::string& name, PressContext& context, PageFetcher& pageFetcher);

// The press's work once "web" is emptied: checks the address (a refused one
// is shown in the log, and gives no list), fetches the page and harvests
// its links. Throws as getLink does.
std::shared_ptr<const LinkList> pressedLinks(const std::string& name, const LogWrites& log,
                                             PageFetcher& pageFetcher);

}  // namespace downweb
