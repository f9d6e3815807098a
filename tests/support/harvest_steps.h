#pragma once
// The harvest's two steps one at a time, for tests, fuzz targets and
// benchmarks that look at one of them alone: the program runs them
// together, in one pass (harvestLinks).

#include <optional>
#include <string>
#include <string_view>

#include "capture/link_harvest.h"
#include "capture/link_list.h"

namespace downweb::test {

// Every value of href="..." in page order, verbatim.
inline LinkList harvestHrefValues(std::string_view pageText) {
  LinkList values;
  for (HrefScan scan(pageText); const std::optional<HrefScan::Value> value = scan.next();)
    values.push_back(value->text);
  return values;
}

// One value after the normalisation rules; the empty text marks a dropped link.
inline std::string normaliseLink(std::string_view value, std::string_view name) {
  LinkList link;
  const LinkNormaliser normalise(link, name);
  const LinkNormaliser::Entry entry = normalise(value);
  link.append(entry.prefix, entry.value);
  return link[0].text();
}

}  // namespace downweb::test
