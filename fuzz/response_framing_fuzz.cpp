// Response heads. Input: one byte that picks the status line, then the field
// lines, split at line feeds. The head is refused or read; a head that is
// read must frame its body one way only, as a plain scan of the same lines
// sees it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/ascii.h"
#include "capture/response_framing.h"
#include "fuzz/fuzz_check.h"

namespace {

using downweb::FramingError;
using downweb::ResponseFraming;
namespace ascii = downweb::ascii;

bool startsWithIgnoringCase(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && ascii::equalsIgnoringCase(line.substr(0, prefix.size()), prefix);
}

bool namesFraming(std::string_view line) {
  return startsWithIgnoringCase(line, "content-length:") ||
         startsWithIgnoringCase(line, "transfer-encoding:") ||
         startsWithIgnoringCase(line, "content-encoding:");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const statusLines[] = {"HTTP/1.1 200 OK", "HTTP/1.0 200 OK", "HTTP/1.1 204 No Content",
                                            "HTTP/1.1 100 Continue"};
  const std::string statusLine = statusLines[data[0] % 4];
  std::string_view rest = downweb::fuzz::asText(data + 1, size - 1);

  std::vector<std::string> fields;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string line(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.ends_with('\r')) line.pop_back();
    // One head: a blank line or a status line inside would start another.
    if (line.empty() || line.starts_with("HTTP/")) continue;
    fields.push_back(std::move(line));
  }

  ResponseFraming framing;
  try {
    framing.addLine(statusLine + "\r\n");
    for (const std::string& field : fields) framing.addLine(field + "\r\n");
    framing.addLine("\r\n");
  } catch (const FramingError&) {
    return 0;
  }

  int lengths = 0;
  bool transferEncoding = false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view line = fields[i];
    if (startsWithIgnoringCase(line, "content-length:")) {
      ++lengths;
      const std::string_view value = ascii::trimmed(line.substr(15));
      FUZZ_CHECK(!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos);
    }
    if (startsWithIgnoringCase(line, "transfer-encoding:")) transferEncoding = true;
    // A framing header is never read with a continuation libcurl would miss.
    if (i > 0 && (line.front() == ' ' || line.front() == '\t')) FUZZ_CHECK(!namesFraming(fields[i - 1]));
  }
  FUZZ_CHECK(lengths <= 1);
  FUZZ_CHECK(!(transferEncoding && statusLine.starts_with("HTTP/1.0")));
  // A body said to be framed has a length or chunks to frame it.
  const bool bodyless =
      statusLine.find(" 204 ") != std::string::npos || statusLine.find(" 100 ") != std::string::npos;
  if (!framing.bodyEndsWithConnection() && !bodyless) FUZZ_CHECK(lengths == 1 || transferEncoding);
  return 0;
}
