#include "capture/link_list_output.h"

#include <string>

#include "capture/text_escaping.h"

namespace downweb {
namespace {

constexpr std::size_t listPieceBytes = std::size_t{64} * 1024;
// Escaping at most quadruples a byte (\xNN), so feeding this much at a time
// keeps a piece within twice listPieceBytes, and the few bytes of a character
// the escaper held back from the step before.
constexpr std::size_t feedBytes = listPieceBytes / 4;

class PieceBuffer {
 public:
  explicit PieceBuffer(const ListPieceWrite& write) : write_(write) { piece_.reserve(2 * listPieceBytes); }

  std::string& text() { return piece_; }
  void handOverIfFull() {
    if (piece_.size() >= listPieceBytes) handOver();
  }
  void handOver() {
    write_(piece_);
    piece_.clear();
  }

 private:
  const ListPieceWrite& write_;
  std::string piece_;
};

void feedInSteps(TextEscaper& escaper, std::string_view text, PieceBuffer& buffer) {
  for (std::size_t at = 0; at < text.size(); at += feedBytes) {
    escaper.feed(text.substr(at, feedBytes), buffer.text());
    buffer.handOverIfFull();
  }
}

}  // namespace

void writeLinkList(const LinkList& link, const ListPieceWrite& write) {
  PieceBuffer buffer(write);
  buffer.text() += '[';
  for (std::size_t i = 0; i < link.size(); ++i) {
    if (i != 0) buffer.text() += ", ";
    buffer.text() += '\'';
    const LinkList::Entry entry = link[i];
    if (entry.prefix.size() + entry.rest.size() <= feedBytes && needsNoQuotingEscape(entry.prefix) &&
        needsNoQuotingEscape(entry.rest)) {
      // Most entries: copied as they are, as the escaper would copy them.
      buffer.text() += entry.prefix;
      buffer.text() += entry.rest;
    } else {
      // One escaper over both pieces: a character may straddle them.
      TextEscaper escaper(true);
      feedInSteps(escaper, entry.prefix, buffer);
      feedInSteps(escaper, entry.rest, buffer);
      escaper.finish(buffer.text());
    }
    buffer.text() += '\'';
    buffer.handOverIfFull();
  }
  buffer.text() += "]\n";
  buffer.handOver();
}

}  // namespace downweb
