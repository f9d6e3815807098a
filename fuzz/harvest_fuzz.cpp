// Harvest and normalisation of a page's links, then the list they print as.
// Input: the entered address up to the first line feed, the page after.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/link_harvest.h"
#include "capture/text_decoding.h"
#include "capture/utf8.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/list_reader.h"
#include "tests/support/harvest_steps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace downweb;
  const std::string_view input = fuzz::asText(data, size);
  const std::size_t lineEnd = input.find('\n');
  // The core receives decoded page text and the window's text: both UTF-8.
  const std::string name = utf8::makeValid(std::string(input.substr(0, lineEnd)));
  const std::string page = lineEnd == std::string_view::npos
                               ? std::string()
                               : utf8::makeValid(std::string(input.substr(lineEnd + 1)));

  const LinkList values = test::harvestHrefValues(page);
  const LinkList link = harvestLinks(page, name);
  FUZZ_CHECK(link.size() == values.size());
  for (std::size_t i = 0; i < link.size(); ++i) {
    const std::string entry = link[i].text();
    FUZZ_CHECK(entry == test::normaliseLink(values[i].text(), name));
    if (!entry.empty()) FUZZ_CHECK(entry.starts_with("http") || entry.starts_with(name));
    // Normalisation only prefixes ASCII or the name, so text stays UTF-8.
    FUZZ_CHECK(utf8::isValid(entry));
  }

  // Taking the links straight from the raw bytes must give what decoding the
  // whole body first gives.
  const std::string rawPage =
      lineEnd == std::string_view::npos ? std::string() : std::string(input.substr(lineEnd + 1));
  for (const char* contentType : {"", "text/html; charset=windows-1252"}) {
    const PageDecoder decoder(rawPage, contentType);
    if (decoder.decodesValuesAlone())
      FUZZ_CHECK(harvestLinksInPlace(rawPage, name, decoder) ==
                 harvestLinks(decodeBodyText(rawPage, contentType), name));
  }

  const std::string line = fuzz::listLine(link);
  FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
  FUZZ_CHECK(line.starts_with('[') && line.ends_with(']'));
  FUZZ_CHECK(fuzz::staysOnOneLine(line));
  const auto readBack = fuzz::readList(line);
  FUZZ_CHECK(readBack && fuzz::sameEntries(*readBack, link));
  return 0;
}
