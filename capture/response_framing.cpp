#include "capture/response_framing.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "capture/ascii.h"
#include "capture/header_list.h"

namespace downweb {
namespace {

constexpr std::string_view contentLength = "Content-Length";
constexpr std::string_view transferEncoding = "Transfer-Encoding";
constexpr std::string_view contentEncoding = "Content-Encoding";

// libcurl keeps a length as a signed 64-bit number and takes a larger one
// for none at all.
constexpr std::uint64_t maxLength = INT64_MAX;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The framing or coding header `name` is, as written here; empty for any
// other.
std::string_view framingHeader(std::string_view name) {
  for (const std::string_view known : {contentLength, transferEncoding, contentEncoding})
    if (ascii::equalsIgnoringCase(name, known)) return known;
  return {};
}

[[noreturn]] void refuse(std::string_view why) {
  throw FramingError(std::string(why) + ", so the body's framing is unclear");
}

}  // namespace

void ResponseFraming::addLine(std::string_view line) {
  if (bodyStarted_) return;  // trailers
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!inHead_) {
    if (line.starts_with("HTTP/")) startHead(line);
    return;
  }
  if (line.empty()) {
    finishHead();
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete continuation of the field before: libcurl takes it for a
    // line of its own, the standard for more of that field's value.
    if (!current_.hasField) refuse("the response's head begins with a folded line");
    if (!current_.lastFraming.empty())
      refuse("the response's " + std::string(current_.lastFraming) + " header is folded onto a further line");
    return;
  }
  addField(line);
}

bool ResponseFraming::bodyEndsWithConnection() const {
  if (!finished_) return true;
  const Head& head = *finished_;
  if (head.status / 100 == 1 || head.status == 204 || head.status == 304) return false;
  if (head.transferEncoding) return !head.lastCodingChunked;
  return head.lengths == 0;
}

void ResponseFraming::startHead(std::string_view statusLine) {
  const bool http10 = statusLine.starts_with("HTTP/1.0 ");
  const bool http11 = statusLine.starts_with("HTTP/1.1 ");
  const std::string_view code = statusLine.substr(std::min(statusLine.size(), std::size_t{9}));
  if (!(http10 || http11) || code.size() < 3 || !isDigit(code[0]) || !isDigit(code[1]) || !isDigit(code[2]) ||
      (code.size() > 3 && code[3] != ' '))
    refuse("the response's status line is not one of HTTP/1.0 or HTTP/1.1");
  current_ = Head{};
  current_.http10 = http10;
  current_.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  inHead_ = true;
}

void ResponseFraming::addField(std::string_view line) {
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  const std::string_view framing =
      colon == std::string_view::npos ? std::string_view() : framingHeader(ascii::trimmed(name));
  current_.hasField = true;
  current_.lastFraming = framing;
  if (framing.empty()) return;
  // libcurl doesn't know such a field; the standard forbids the space.
  if (name != ascii::trimmed(name))
    refuse("the response's " + std::string(framing) + " header has space in its name");
  const std::string_view value = ascii::trimmed(line.substr(colon + 1));
  if (framing == contentLength) addContentLength(value);
  if (framing == transferEncoding) addTransferEncoding(value);
}

void ResponseFraming::addContentLength(std::string_view value) {
  if (++current_.lengths > 1) refuse("the response gives Content-Length more than once");
  bool plain = !value.empty();
  std::uint64_t length = 0;
  for (const char c : value) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (!isDigit(c) || length > (maxLength - digit) / 10) {
      plain = false;
      break;
    }
    length = length * 10 + digit;
  }
  if (!plain) refuse("the response's Content-Length is not a plain number of bytes");
}

void ResponseFraming::addTransferEncoding(std::string_view value) {
  // Only HTTP/1.1 has transfer codings: an HTTP/1.0 message with one is to be
  // taken as badly framed.
  if (current_.http10) refuse("an HTTP/1.0 response has a Transfer-Encoding");
  current_.transferEncoding = true;
  const std::array<std::string_view, 1> values{value};
  for (const std::string_view coding : headerListElements(values)) {
    if (current_.lastCodingChunked) refuse("chunked is not the last transfer coding");
    current_.lastCodingChunked = ascii::equalsIgnoringCase(coding, "chunked");
  }
}

void ResponseFraming::finishHead() {
  finished_ = current_;
  inHead_ = false;
}

}  // namespace downweb
