#include "capture/press.h"

#include "capture/link_harvest.h"
#include "capture/link_list_output.h"
#include "capture/output_folder.h"
#include "capture/text_decoding.h"

namespace downweb {

void getLink(const std::string& name, PressContext& context) {
  // Never empty the folder under a worker that still writes into it.
  context.workers.stop();
  resetOutputFolder(outputFolder);
  if (!isAcceptedAddress(name)) {
    context.log.showMsg(refusedAddressMessage);
    return;
  }
  PageFetcher fetcher(context.fetch);
  PageFetcher::Response page = fetcher.fetchWhole(name);
  const std::string text = decodeBodyText(std::move(page.body), page.contentType);
  LinkList link = harvestLinks(text, name);
  context.out << formatLinkList(link) << '\n' << std::flush;
  context.workers.start(std::move(link), context.log, context.fetch);
}

}  // namespace downweb
