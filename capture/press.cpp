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
  // The running worker is stopped first; one stuck past the bound holds the
  // old folder, which the reset removes, so it can't reach this capture. None
  // of its log writes may come after this press's own.
  context.workers.stop();
  if (context.log.carryOutPending) context.log.carryOutPending();
  // Held open from here on: the path "web" is never looked up again.
  OutputFolder folder = resetOutputFolder(outputFolderPath);
  if (!isAcceptedAddress(name)) {
    context.log.showMsg(refusedAddressMessage);
    return;
  }
  PageFetcher fetcher(context.fetch);
  PageFetcher::Response page;
  const auto fetchPage = [&] { page = fetcher.fetchWhole(name); };
  if (context.waitForPage)
    context.waitForPage(fetchPage, [&] { fetcher.cancel(); });
  else
    fetchPage();
  const auto link =
      std::make_shared<const LinkList>(linksOfPage(std::move(page.body), page.contentType, name));
  context.out.write(link);
  context.workers.start(link, context.log, context.fetch, std::move(folder));
}

}  // namespace downweb
