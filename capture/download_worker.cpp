#include "capture/download_worker.h"

#include "capture/failure.h"
#include "capture/output_folder.h"
#include "capture/saved_file.h"
#include "capture/saved_file_naming.h"

namespace downweb {

void downWeb(const LinkList& link, const LogWrites& log, PageFetcher& fetcher, const OutputFolder& folder) {
  // A stopped worker must not write over the log of the press that stopped it.
  const auto write = [&](const auto& logWrite, const std::string& text) {
    if (fetcher.cancelled()) throw Cancelled();
    logWrite(text);
  };

  write(log.showMsg, "");
  const std::size_t count = link.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string entry = link[i].text();
    if (entry.empty()) continue;
    write(log.addMsg, std::string(progressLinePrefix).append(entry).append("\n"));
    SavedFile file(folder);
    fetcher.fetch(entry, [&](std::string_view piece) { file.write(piece); });
    // A worker stopped while it was busy elsewhere names no more files.
    if (fetcher.cancelled()) throw Cancelled();
    file.commit(savedFileName(entry));
  }
  write(log.addMsg, completionLine);
}

}  // namespace downweb
