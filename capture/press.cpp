#include "capture/press.h"

#include "capture/address_check.h"
#include "capture/link_harvest.h"
#include "capture/output_folder.h"
#include "capture/text_decoding.h"

namespace downweb {

LinkList linksOfPage(std::string body, std::string_view contentType, std::string_view name) {
  // Most pages are UTF-8: their links are taken without decoding the body.
  // Other text is decoded to UTF-8 first; either way the list is written
  // over the text it comes from, so it takes no memory of its own.
  if (decodesAsUtf8(body, contentType)) return harvestLinksFromUtf8Body(std::move(body), name);
  return harvestLinks(decodeBodyText(std::move(body), contentType), name);
}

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
  const auto link =
      std::make_shared<const LinkList>(linksOfPage(std::move(page.body), page.contentType, name));
  context.out.write(link);
  context.workers.start(link, context.log, context.fetch);
}

}  // namespace downweb
