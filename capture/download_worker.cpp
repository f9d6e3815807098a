#include "capture/download_worker.h"

#include "capture/failure.h"
#include "capture/output_folder.h"
#include "capture/saved_file.h"
#include "capture/saved_file_naming.h"

namespace downweb {
namespace {

// Built in one piece: a link can be as long as the page it came from.
std::string progressLine(std::string_view entry) {
  std::string line;
  line.reserve(std::string_view(progressLinePrefix).size() + entry.size() + 1);
  return line.append(progressLinePrefix).append(entry).append("\n");
}

}  // namespace

void downWeb(const LinkList& link, const LogWrites& log, PageFetcher& fetcher, const OutputFolder& folder) {
  // A stopped worker must not write over the log of the press that stopped it.
  const auto write = [&](const auto& logWrite, std::string text) {
    if (fetcher.cancelled()) throw Cancelled();
    logWrite(std::move(text));
  };

  write(log.showMsg, "");
  const std::size_t count = link.size();
  for (std::size_t i = 0; i < count; ++i) {
    const LinkList::Entry listed = link[i];
    if (listed.empty()) continue;
    std::string entry = listed.text();
    write(log.addMsg, progressLine(entry));
    SavedFile file(folder);
    fetcher.fetch(entry, [&](std::string_view piece) { file.write(piece); });
    // A worker stopped while it was busy elsewhere names no more files.
    if (fetcher.cancelled()) throw Cancelled();
    file.commit(savedFileName(entry));
  }
  write(log.addMsg, completionLine);
}

}  // namespace downweb
