#include "capture/link_harvest.h"

#include "capture/utf8.h"

namespace downweb {
namespace {

constexpr std::string_view hrefOpener = "href=\"";
constexpr std::string_view shortValuePlaceholder = "abcd";
constexpr std::string_view protocolRelativePrefix = "http:";

}  // namespace

bool isAcceptedAddress(std::string_view name) {
  if (!name.starts_with("http")) return false;
  // The first four code points are ASCII, so the fifth starts at byte 4.
  if (name.size() <= 4) return false;
  if (name[4] == ':') return true;
  const std::size_t sixth = 4 + utf8::codePointLength(name, 4);
  return sixth < name.size() && name[sixth] == ':';
}

// Same matches as the pattern href="(.*?)" with the dot matching line breaks,
// found without a regex engine, whose recursion a long value would overflow.
template <typename OnValue>
static void forEachHrefValue(std::string_view pageText, OnValue onValue) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t opener = pageText.find(hrefOpener, from);
    if (opener == std::string_view::npos) return;
    const std::size_t start = opener + hrefOpener.size();
    const std::size_t end = pageText.find('"', start);
    if (end == std::string_view::npos) return;  // an unterminated value matches nothing
    onValue(pageText.substr(start, end - start));
    from = end + 1;
  }
}

LinkList harvestHrefValues(std::string_view pageText) {
  LinkList values;
  forEachHrefValue(pageText, [&](std::string_view value) { values.emplace_back(value); });
  return values;
}

std::string normaliseLink(std::string value, std::string_view name) {
  if (utf8::hasFewerCodePointsThan(value, 4)) value = shortValuePlaceholder;
  if (value.starts_with("http")) return value;
  const std::size_t second = utf8::codePointLength(value, 0);
  if (second < value.size() && value[second] == '/') return std::string(protocolRelativePrefix) + value;
  if (value.front() == '/') return std::string(name) + value;
  return {};
}

LinkList harvestLinks(std::string_view pageText, std::string_view name) {
  LinkList link;
  forEachHrefValue(pageText,
                   [&](std::string_view value) { link.push_back(normaliseLink(std::string(value), name)); });
  return link;
}

}  // namespace downweb
