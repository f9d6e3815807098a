#include "capture/press.h"

#include "capture/address_check.h"
#include "capture/failure.h"
#include "capture/link_harvest.h"
#include "capture/output_folder.h"
#include "capture/text_decoding.h"
#include "capture/time_bounds.h"
#include "capture/watched_reset.h"

namespace downweb {

LinkList linksOfPage(std::string body, std::string_view contentType, std::string_view name,
                     const std::function<void()>& checkpoint) {
  // Most pages are UTF-8 or a single-byte charset: their links are found in
  // the bytes as they are, and only values that need it are decoded. Other
  // text is decoded whole first. Either way the list is written over the
  // text it comes from, so it takes no memory of its own.
  const PageDecoder decoder(body, contentType);
  if (decoder.decodesValuesAlone()) return harvestLinksInPlace(std::move(body), name, decoder);
  return harvestLinks(decoder.decode(std::move(body), checkpoint), name);
}

std::shared_ptr<const LinkList> pressedLinks(const std::string& name, const LogWrites& log,
                                             PageFetcher& pageFetcher) {
  const auto checkpoint = [&] {
    if (pageFetcher.cancelled()) throw Cancelled();
  };
  if (!isAcceptedAddress(name)) {
    log.showMsg(refusedAddressMessage);
    return nullptr;
  }
  PageFetcher::Response page = pageFetcher.fetchWhole(name);
  auto link =
      std::make_shared<const LinkList>(linksOfPage(std::move(page.body), page.contentType, name, checkpoint));
  checkpoint();
  return link;
}

void getLink(const std::string& name, PressContext& context, PageFetcher& pageFetcher) {
  const auto checkpoint = [&] {
    if (pageFetcher.cancelled()) throw Cancelled();
  };
  // The running worker is stopped first; one stuck past the bound holds the
  // old folder, which the reset removes, so it can't reach this capture, and
  // none of its log writes can come after this press's own.
  context.workers.stop();
  checkpoint();
  // Held open from here on: the path "web" is never looked up again. A
  // file system that stops answering fails the press within seconds.
  OutputFolder folder = resetOutputFolderWatched(outputFolderPath, folderStallBound);
  checkpoint();
  std::shared_ptr<const LinkList> link = pressedLinks(name, context.log, pageFetcher);
  if (!link) return;
  context.out.write(link);
  context.workers.start(link, context.log, context.fetchOptions, std::move(folder));
}

}  // namespace downweb
