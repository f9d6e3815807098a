#pragma once
// The download worker: fetches each non-empty entry of the link list in turn
// and saves its body under its derived name in the output folder.

#include "capture/link_list.h"
#include "capture/log_writes.h"
#include "capture/output_folder.h"
#include "capture/page_fetch.h"

namespace downweb {

// Clears the log, then for each non-empty entry shows the progress line,
// fetches it and saves the body in `folder`; ends with the completion line.
// The first failure throws Failure and ends the run there; a cancel() of
// `fetcher` throws Cancelled and no further log write or file name is made.
void downWeb(const LinkList& link, const LogWrites& log, PageFetcher& fetcher, const OutputFolder& folder);

inline constexpr const char* progressLinePrefix = "正在下载: ";
inline constexpr const char* completionLine = "下载完成";

}  // namespace downweb
