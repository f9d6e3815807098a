#pragma once
// How a response frames its body, read here from the head as the server sent
// it, line by line, beside libcurl. Where a head could be read two ways (a
// length given twice, as a list or with a sign; a Transfer-Encoding that an
// HTTP/1.0 server can't send or that applies chunked anywhere but last; a
// framing or coding header folded onto a further line, which libcurl doesn't
// unfold), libcurl's reading may cut the body short or keep its chunks, and
// the body would pass for whole. Such a head is refused instead.
//
// Keeps a few flags per head, never the head itself: memory stays bounded
// whatever a server sends.

#include <optional>
#include <stdexcept>
#include <string_view>

namespace downweb {

// Why a response's framing is refused; the fetch turns it into a Failure
// naming the address.
class FramingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ResponseFraming {
 public:
  // One line of a head as it arrived (the status line, a field line, the
  // blank line ending the head), with or without its line break. Lines that
  // come between heads, or once the body has started (trailers), are passed
  // over. Throws FramingError when the head frames its body ambiguously.
  void addLine(std::string_view line);

  // The body of the latest finished head has started: what follows is not a
  // head.
  void startBody() { bodyStarted_ = true; }

  // Whether the body of the latest finished head is delimited only by the
  // end of the connection: a status that has a body, and neither a length
  // nor chunked as the last transfer coding (a Transfer-Encoding overrides
  // any length). Only a clean end of the connection says such a body is
  // whole. True when no head has finished: the stricter answer.
  bool bodyEndsWithConnection() const;

 private:
  struct Head {
    bool http10 = false;
    int status = 0;
    int lengths = 0;
    bool transferEncoding = false;
    bool lastCodingChunked = false;
    bool hasField = false;
    // The framing or coding header the last field line named; empty for
    // any other.
    std::string_view lastFraming;
  };

  void startHead(std::string_view statusLine);
  void addField(std::string_view line);
  void addContentLength(std::string_view value);
  void addTransferEncoding(std::string_view value);
  void finishHead();

  Head current_;
  std::optional<Head> finished_;
  bool inHead_ = false;
  bool bodyStarted_ = false;
};

}  // namespace downweb
