#include "capture/text_decoding.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "capture/ascii.h"
#include "capture/utf8.h"

namespace downweb {
namespace {

constexpr std::string_view utf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view utf16LeBom = "\xFF\xFE";
constexpr std::string_view utf16BeBom = "\xFE\xFF";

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

std::string decodeWithIconv(std::string body, const Charset& charset,
                            const PageDecoder::Checkpoint& checkpoint) {
  IconvHandle& converter = *charset.converter;
  converter.reset();
  // A leading ASCII run means the same in UTF-8, so only the rest goes
  // through iconv; a wholly ASCII body is handed back as it is.
  const std::size_t start = charset.asciiPrefixKept ? ascii::prefixLength(body) : 0;
  if (start == body.size()) return body;

  std::string out(body.size() + body.size() / 2 + 16, '\0');
  std::memcpy(out.data(), body.data(), start);
  std::size_t used = start;
  char* in = body.data() + start;
  std::size_t left = body.size() - start;
  NeverLeadingBytes neverLeading(charset.iconvName);
  CheckpointPace pace(checkpoint);
  const auto append = [&](std::string_view bytes) {
    if (out.size() - used < bytes.size()) out.resize(out.size() * 2 + bytes.size());
    std::memcpy(out.data() + used, bytes.data(), bytes.size());
    used += bytes.size();
  };

  while (left > 0) {
    // A slice at a time, so the checkpoint runs in a long body too.
    std::size_t sliceLeft = std::min(left, checkpointBytes);
    const bool lastSlice = sliceLeft == left;
    const std::size_t sliceSize = sliceLeft;
    char* outPointer = out.data() + used;
    std::size_t outLeft = out.size() - used;
    const std::size_t rc = iconv(converter.get(), &in, &sliceLeft, &outPointer, &outLeft);
    const int error = errno;
    used = static_cast<std::size_t>(outPointer - out.data());
    left -= sliceSize - sliceLeft;
    pace.advance(sliceSize - sliceLeft);
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (error == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // A character cut by the slice's end: the next slice brings the rest.
    if (error == EINVAL && !lastSlice) continue;
    // Ill-formed, or cut by the body's end: one replacement per unit.
    const std::size_t skip = std::min(charset.unit, left);
    in += skip;
    left -= skip;
    pace.advance(skip);
    append(utf8::replacementCharacter);
    if (charset.unit != 1) continue;
    while (left > 0 && neverLeading(static_cast<unsigned char>(*in))) {
      ++in;
      --left;
      pace.advance(1);
      append(utf8::replacementCharacter);
    }
  }
  for (;;) {  // the shift state's closing bytes, if any
    char* outPointer = out.data() + used;
    std::size_t outLeft = out.size() - used;
    const std::size_t rc = iconv(converter.get(), nullptr, nullptr, &outPointer, &outLeft);
    used = static_cast<std::size_t>(outPointer - out.data());
    if (rc != static_cast<std::size_t>(-1) || errno != E2BIG) break;
    out.resize(out.size() * 2);
  }
  out.resize(used);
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
    : charset_(chooseCharset(body, contentType)) {
  if (charset_.kind == Charset::Kind::singleByte) {
    table_ = ByteTable::build(*charset_.converter);
    if (!table_) charset_.kind = Charset::Kind::iconv;
  }
}

PageDecoder::~PageDecoder() = default;
PageDecoder::PageDecoder(PageDecoder&&) noexcept = default;
PageDecoder& PageDecoder::operator=(PageDecoder&&) noexcept = default;

bool PageDecoder::decodesValuesAlone() const { return charset_.kind != Charset::Kind::iconv; }

bool PageDecoder::decodesToItself(std::string_view bytes) const {
  if (ascii::isAscii(bytes)) return true;
  return charset_.kind == Charset::Kind::utf8 && utf8::isValid(bytes);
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
  switch (charset_.kind) {
    case Charset::Kind::utf8:
      // A byte-order mark that agrees with the charset is not text.
      if (body.starts_with(utf8Bom)) body.erase(0, utf8Bom.size());
      return utf8::makeValid(std::move(body));
    case Charset::Kind::singleByte: {
      if (ascii::isAscii(body)) return body;
      std::string out;
      out.reserve(table_->decodedSize(body));
      CheckpointPace pace(checkpoint);
      for (std::size_t at = 0; at < body.size(); at += checkpointBytes) {
        const std::string_view slice = std::string_view(body).substr(at, checkpointBytes);
        table_->append(out, slice);
        pace.advance(slice.size());
      }
      return out;
    }
    case Charset::Kind::iconv:
      if ((charset_.iconvName == "UTF-16LE" && body.starts_with(utf16LeBom)) ||
          (charset_.iconvName == "UTF-16BE" && body.starts_with(utf16BeBom)))
        body.erase(0, 2);
      return decodeWithIconv(std::move(body), charset_, checkpoint);
  }
  return body;
}

std::string decodeBodyText(std::string body, std::string_view contentType) {
  const PageDecoder decoder(body, contentType);
  return decoder.decode(std::move(body));
}

}  // namespace downweb
