#pragma once
// Page bytes to UTF-8 text for the link harvest, in the charset chosen for
// them (charset_choice.h). Ill-formed input becomes U+FFFD and never fails.
// The text is built beside the body, whose read part is given back on the
// way, so a page's decoding peaks near the larger of the two.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "capture/charset_choice.h"

namespace downweb {

class PageDecoder {
 public:
  using Checkpoint = std::function<void()>;

  // Chooses the charset of `body` as chooseCharset does.
  PageDecoder(std::string_view body, std::string_view contentType);
  ~PageDecoder();
  PageDecoder(PageDecoder&&) noexcept;
  PageDecoder& operator=(PageDecoder&&) noexcept;

  // Whether the page's links can be found in its bytes as they are, and only
  // the values decoded: true for UTF-8 and for single-byte charsets, where
  // every ASCII byte stands for itself and no character hides one in its
  // bytes.
  bool decodesValuesAlone() const;

  // Whether `bytes`, a stretch of the page between two ASCII bytes, decode
  // to themselves: ASCII, and in UTF-8 any well-formed text.
  bool decodesToItself(std::string_view bytes) const;

  // Appends the text of `bytes`, a stretch of the page between two ASCII
  // bytes; only where decodesValuesAlone().
  void appendDecoded(std::string& out, std::string_view bytes) const;

  // The whole body as text. `checkpoint` runs between pieces of a long body
  // and may throw to stop the decoding.
  std::string decode(std::string body, const Checkpoint& checkpoint = {}) const;

 private:
  struct ByteTable;
  Charset charset_;
  Encoding::Decoding decoding_;             // the encoding's, or iconv where no table could be built
  std::unique_ptr<const ByteTable> table_;  // for a single-byte charset
};

// The body's text in one step: PageDecoder(body, contentType).decode(body).
std::string decodeBodyText(std::string body, std::string_view contentType);

}  // namespace downweb
