#include "capture/text_decoding.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <sys/mman.h>

#include "capture/ascii.h"
#include "capture/utf8.h"

namespace downweb {
namespace {

// How much of a body is decoded between two checkpoints.
constexpr std::size_t checkpointBytes = std::size_t{1} << 20;

// Calls the checkpoint once for every checkpointBytes of input.
class CheckpointPace {
 public:
  explicit CheckpointPace(const PageDecoder::Checkpoint& checkpoint) : checkpoint_(checkpoint) {}
  void advance(std::size_t bytes) {
    sinceLast_ += bytes;
    if (sinceLast_ < checkpointBytes) return;
    sinceLast_ = 0;
    if (checkpoint_) checkpoint_();
  }

 private:
  const PageDecoder::Checkpoint& checkpoint_;
  std::size_t sinceLast_ = 0;
};

// Which bytes can never begin a character of a multi-byte charset: after
// one of them fails, the next is tried at once instead of through another
// iconv call (a page of nothing but such bytes would cost one call a byte).
// A byte is looked at only when it first fails, with every second byte
// after it: if none makes it the start of a character, whole or not yet
// complete, nothing can. Has its own converter: the page's keeps its state.
class NeverLeadingBytes {
 public:
  explicit NeverLeadingBytes(const std::string& iconvName) : iconvName_(iconvName) {}

  bool operator()(unsigned char byte) {
    if (known_[byte] == unknown) known_[byte] = probe(byte) ? never : canLead;
    return known_[byte] == never;
  }

 private:
  enum : std::uint8_t { unknown, canLead, never };

  bool probe(unsigned char byte) {
    if (!converter_) converter_ = std::make_unique<IconvHandle>(iconvName_);
    if (!converter_->ok()) return false;
    for (unsigned second = 0; second < 256; ++second) {
      converter_->reset();
      char in[2] = {static_cast<char>(byte), static_cast<char>(second)};
      char out[16];
      char* inPointer = in;
      char* outPointer = out;
      std::size_t inLeft = sizeof in;
      std::size_t outLeft = sizeof out;
      const std::size_t rc = iconv(converter_->get(), &inPointer, &inLeft, &outPointer, &outLeft);
      if (rc != static_cast<std::size_t>(-1) || errno != EILSEQ || inPointer != in) return false;
    }
    return true;
  }

  std::string iconvName_;
  std::unique_ptr<IconvHandle> converter_;
  std::array<std::uint8_t, 256> known_{};
};

// Gives the kernel back the memory of a body the decoding has read: the
// text is built beside it, and holding both whole would take the body's
// size and the text's together. Whole huge pages only, so none is split;
// released memory reads as zeros, and nothing reads it again.
class ReadBytesRelease {
 public:
  explicit ReadBytesRelease(std::string& body) : body_(body) {}

  void upTo(std::size_t end) {
    constexpr std::uintptr_t hugePage = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(body_.data());
    const std::uintptr_t from = std::max(released_, (begin + hugePage - 1) / hugePage * hugePage);
    const std::uintptr_t to = (begin + end) / hugePage * hugePage;
    if (to <= from) return;
    // Only advice: where it is refused the memory is merely held longer.
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);  // NOLINT(performance-no-int-to-ptr)
    released_ = to;
  }

 private:
  std::string& body_;
  std::uintptr_t released_ = 0;
};

// The most bytes of UTF-8 that one byte of `encoding` can become: a lone
// ill-formed byte becomes U+FFFD; a UTF-16 unit at most three bytes, a
// UTF-32 one at most four. Reserved ahead, memory that is never written is
// only address space.
std::size_t mostTextBytes(const Encoding& encoding, std::size_t bytes) {
  switch (encoding.unit) {
    case 4:
      return bytes + 16;
    case 2:
      return bytes + bytes / 2 + 16;
    default:
      return 3 * bytes + 16;
  }
}

// Converts into `out` through a scratch buffer, so that `out` is touched
// only as far as it is written.
class IconvToText {
 public:
  struct Result {
    bool failed;
    int error;
  };

  IconvToText(iconv_t converter, std::string& out) : converter_(converter), out_(out) {}

  // Converts from `*in` (null: the shift state's closing bytes) until the
  // input ends or stops at an ill-formed or cut character.
  Result operator()(char** in, std::size_t* left) {
    for (;;) {
      char* outPointer = scratch_.data();
      std::size_t outLeft = scratch_.size();
      const std::size_t rc = iconv(converter_, in, left, &outPointer, &outLeft);
      const int error = errno;
      out_.append(scratch_.data(), static_cast<std::size_t>(outPointer - scratch_.data()));
      if (rc != static_cast<std::size_t>(-1)) return {false, 0};
      if (error != E2BIG) return {true, error};
    }
  }

 private:
  iconv_t converter_;
  std::string& out_;
  std::array<char, std::size_t{16} << 10> scratch_{};
};

// The text of `body` from `from` on, decoded in slices into the text, while
// the body's read part is released: the peak stays near the larger of the
// two, not their sum.
std::string decodeWithIconv(std::string body, std::size_t from, const Charset& charset,
                            const PageDecoder::Checkpoint& checkpoint) {
  const Encoding& encoding = *charset.encoding;
  IconvHandle& converter = *charset.converter;
  converter.reset();
  // A leading ASCII run means the same in UTF-8, so only the rest goes
  // through iconv; a wholly ASCII body is handed back as it is.
  const std::size_t start = encoding.asciiCompatible ? ascii::prefixLength(body, from) : from;
  if (start == body.size()) {
    body.erase(0, from);
    return body;
  }

  std::string out;
  out.reserve(start - from + mostTextBytes(encoding, body.size() - start));
  out.append(body, from, start - from);
  char* in = body.data() + start;
  std::size_t left = body.size() - start;
  NeverLeadingBytes neverLeading(std::string(encoding.iconvName));
  CheckpointPace pace(checkpoint);
  ReadBytesRelease release(body);
  IconvToText convert(converter.get(), out);
  const auto advance = [&](std::size_t bytes) {
    in += bytes;
    left -= bytes;
    pace.advance(bytes);
  };

  while (left > 0) {
    // A slice at a time, so the checkpoint runs in a long body too.
    std::size_t sliceLeft = std::min(left, checkpointBytes);
    const bool lastSlice = sliceLeft == left;
    const std::size_t sliceSize = sliceLeft;
    char* sliceIn = in;
    const IconvToText::Result result = convert(&sliceIn, &sliceLeft);
    advance(sliceSize - sliceLeft);
    release.upTo(static_cast<std::size_t>(in - body.data()));
    if (!result.failed) continue;
    // A character cut by the slice's end: the next slice brings the rest.
    if (result.error == EINVAL && !lastSlice) continue;
    // Ill-formed, or cut by the body's end: one replacement per unit.
    advance(std::min(encoding.unit, left));
    out.append(utf8::replacementCharacter);
    if (encoding.unit != 1) continue;
    while (left > 0 && neverLeading(static_cast<unsigned char>(*in))) {
      advance(1);
      out.append(utf8::replacementCharacter);
    }
  }
  convert(nullptr, nullptr);  // the shift state's closing bytes, if any
  return out;
}

}  // namespace

// The UTF-8 text of every byte of a single-byte charset, U+FFFD where the
// charset leaves a byte undefined. Such a page decodes by table lookup.
struct PageDecoder::ByteTable {
  std::array<std::array<char, 3>, 256> text{};
  std::array<std::uint8_t, 256> length{};

  // Null unless every byte maps on its own, to three bytes of UTF-8 at most,
  // and every ASCII byte to itself.
  static std::unique_ptr<const ByteTable> build(const IconvHandle& converter) {
    auto table = std::make_unique<ByteTable>();
    for (unsigned byte = 0; byte < 256; ++byte) {
      converter.reset();
      char in = static_cast<char>(byte);
      char out[8];
      char* inPointer = &in;
      char* outPointer = out;
      std::size_t inLeft = 1;
      std::size_t outLeft = sizeof out;
      const std::size_t rc = iconv(converter.get(), &inPointer, &inLeft, &outPointer, &outLeft);
      if (rc == static_cast<std::size_t>(-1) && errno != EILSEQ) return nullptr;
      if (rc != static_cast<std::size_t>(-1) &&
          iconv(converter.get(), nullptr, nullptr, &outPointer, &outLeft) == static_cast<std::size_t>(-1))
        return nullptr;
      std::string_view decoded(out, static_cast<std::size_t>(outPointer - out));
      if (rc == static_cast<std::size_t>(-1)) decoded = utf8::replacementCharacter;
      if (decoded.empty() || decoded.size() > 3) return nullptr;
      if (byte < 0x80 && (decoded.size() != 1 || decoded[0] != in)) return nullptr;
      std::copy(decoded.begin(), decoded.end(), table->text[byte].begin());
      table->length[byte] = static_cast<std::uint8_t>(decoded.size());
    }
    converter.reset();
    return table;
  }

  // x-user-defined: the bytes from 0x80 on stand for U+F780 to U+F7FF.
  static std::unique_ptr<const ByteTable> userDefined() {
    auto table = std::make_unique<ByteTable>();
    for (unsigned byte = 0; byte < 256; ++byte) {
      if (byte < 0x80) {
        table->text[byte] = {static_cast<char>(byte)};
        table->length[byte] = 1;
        continue;
      }
      const unsigned codePoint = 0xF700 + byte;
      table->text[byte] = {static_cast<char>(0xE0 | (codePoint >> 12)),
                           static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (codePoint & 0x3F))};
      table->length[byte] = 3;
    }
    return table;
  }

  std::size_t decodedSize(std::string_view bytes) const {
    std::size_t size = 0;
    for (const char c : bytes) size += length[static_cast<unsigned char>(c)];
    return size;
  }

  void append(std::string& out, std::string_view bytes) const {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      const std::size_t asciiEnd = ascii::prefixLength(bytes, pos);
      out.append(bytes, pos, asciiEnd - pos);
      for (pos = asciiEnd; pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) >= 0x80; ++pos) {
        const auto byte = static_cast<unsigned char>(bytes[pos]);
        out.append(text[byte].data(), length[byte]);
      }
    }
  }
};

PageDecoder::PageDecoder(std::string_view body, std::string_view contentType)
    : charset_(chooseCharset(body, contentType)), decoding_(charset_.encoding->decoding) {
  if (decoding_ == Encoding::Decoding::userDefined) table_ = ByteTable::userDefined();
  if (decoding_ == Encoding::Decoding::byteTable) {
    table_ = ByteTable::build(*charset_.converter);
    if (!table_) decoding_ = Encoding::Decoding::iconv;
  }
}

PageDecoder::~PageDecoder() = default;
PageDecoder::PageDecoder(PageDecoder&&) noexcept = default;
PageDecoder& PageDecoder::operator=(PageDecoder&&) noexcept = default;

bool PageDecoder::decodesValuesAlone() const {
  return decoding_ == Encoding::Decoding::utf8 || table_ != nullptr;
}

bool PageDecoder::decodesToItself(std::string_view bytes) const {
  if (ascii::isAscii(bytes)) return true;
  return decoding_ == Encoding::Decoding::utf8 && utf8::isValid(bytes);
}

void PageDecoder::appendDecoded(std::string& out, std::string_view bytes) const {
  if (table_) {
    out.reserve(out.size() + table_->decodedSize(bytes));
    table_->append(out, bytes);
  } else {
    utf8::appendValid(out, bytes);
  }
}

std::string PageDecoder::decode(std::string body, const Checkpoint& checkpoint) const {
  // A byte-order mark is not text.
  const std::size_t from = std::min(charset_.byteOrderMarkLength, body.size());
  switch (decoding_) {
    case Encoding::Decoding::utf8:
      body.erase(0, from);
      return utf8::makeValid(std::move(body));
    case Encoding::Decoding::byteTable:
    case Encoding::Decoding::userDefined: {
      if (ascii::isAscii(body)) return body;
      std::string out;
      out.reserve(table_->decodedSize(body));
      CheckpointPace pace(checkpoint);
      ReadBytesRelease release(body);
      for (std::size_t at = 0; at < body.size(); at += checkpointBytes) {
        const std::string_view slice = std::string_view(body).substr(at, checkpointBytes);
        table_->append(out, slice);
        release.upTo(at + slice.size());
        pace.advance(slice.size());
      }
      return out;
    }
    case Encoding::Decoding::iconv:
      return decodeWithIconv(std::move(body), from, charset_, checkpoint);
    case Encoding::Decoding::replacement:
      return body.empty() ? std::string() : std::string(utf8::replacementCharacter);
  }
  return body;
}

std::string decodeBodyText(std::string body, std::string_view contentType) {
  const PageDecoder decoder(body, contentType);
  return decoder.decode(std::move(body));
}

}  // namespace downweb
