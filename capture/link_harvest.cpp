#include "capture/link_harvest.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "capture/ascii.h"
#include "capture/cpu_features.h"
#include "capture/utf8.h"

#if defined(DOWNWEB_HAVE_AVX2_PATHS)
#include <immintrin.h>
#endif

namespace downweb {
namespace {

constexpr std::string_view hrefOpener = "href=\"";
constexpr std::string_view protocolRelativePrefix = "http:";

// A value's closing quote, and whether the bytes before it are known to be
// ASCII.
struct ClosingQuote {
  std::size_t at;
  bool knownAscii;
};

#if defined(DOWNWEB_HAVE_AVX2_PATHS)
// An "h" with a '"' five bytes on is rare outside openers, so 32 positions
// are tested per step and only those hits are compared whole.
__attribute__((target("avx2"))) std::size_t findOpenerAvx2(std::string_view text, std::size_t from) {
  const char* data = text.data();
  const __m256i h = _mm256_set1_epi8('h');
  const __m256i quote = _mm256_set1_epi8('"');
  while (text.size() - from >= 32 + hrefOpener.size() - 1) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + from));
    const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + from + 5));
    auto hits = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(first, h), _mm256_cmpeq_epi8(last, quote))));
    for (; hits != 0; hits &= hits - 1) {
      const std::size_t at = from + static_cast<std::size_t>(std::countr_zero(hits));
      if (std::memcmp(data + at + 1, "ref=", 4) == 0) return at;
    }
    from += 32;
  }
  return text.find(hrefOpener, from);
}

__attribute__((target("avx2"))) ClosingQuote findQuoteAvx2(std::string_view text, std::size_t from) {
  const char* data = text.data();
  const __m256i quote = _mm256_set1_epi8('"');
  std::uint32_t highBits = 0;
  while (text.size() - from >= 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + from));
    const auto hits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, quote)));
    const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
    if (hits != 0) {
      const int offset = std::countr_zero(hits);
      highBits |= high & ((std::uint32_t{1} << offset) - 1);
      return {from + static_cast<std::size_t>(offset), highBits == 0};
    }
    highBits |= high;
    from += 32;
  }
  return {text.find('"', from), false};
}
#endif

std::size_t findOpener(std::string_view text, std::size_t from) {
#if defined(DOWNWEB_HAVE_AVX2_PATHS)
  if (cpuHasAvx2()) return findOpenerAvx2(text, from);
#endif
  return text.find(hrefOpener, from);
}

ClosingQuote findQuote(std::string_view text, std::size_t from) {
#if defined(DOWNWEB_HAVE_AVX2_PATHS)
  if (cpuHasAvx2()) return findQuoteAvx2(text, from);
#endif
  return {text.find('"', from), false};
}

// Writes the entries' values over the page they come from, behind the scan:
// the page's memory is already in use, and fresh memory for the list of a
// large page costs more than the scan itself. A value never reaches bytes the
// scan has yet to read, since its opener and quotes are left behind; only a
// repaired value, which can be longer than its bytes on the page, may, and it
// moves the list to memory of its own from there on.
class InPlaceListWriter {
 public:
  // Room for as many links as the page can hold (an opener and its quotes
  // take seven bytes), so the slots never move: reserved memory that stays
  // untouched costs only address space.
  InPlaceListWriter(std::string& page, LinkList& link) : page_(page), link_(link) {
    link.reserve(page.size() / 7 + 1);
  }

  // `unread` is the offset of the first page byte the scan still needs.
  void append(LinkNormaliser::Entry entry, std::size_t unread) {
    if (!ownBuffer_ && written_ + entry.value.size() > unread) moveToOwnBuffer(entry.value.size());
    if (ownBuffer_) {
      link_.append(entry.prefix, entry.value);
      return;
    }
    if (!entry.value.empty()) {
      std::memmove(page_.data() + written_, entry.value.data(), entry.value.size());
      written_ += entry.value.size();
    }
    link_.appendLaidOut(entry.prefix, written_);
  }

  void finish() {
    if (ownBuffer_) return;
    page_.resize(written_);
    link_.adoptRests(std::move(page_));
  }

 private:
  // Room for the page's size, or for what is written and the entry that
  // doesn't fit, if that is more: a repaired value can be three times its
  // bytes, and growing would copy it.
  void moveToOwnBuffer(std::size_t entryBytes) {
    std::string own;
    own.reserve(std::max(page_.size(), written_ + entryBytes));
    own.assign(page_, 0, written_);
    link_.adoptRests(std::move(own));
    ownBuffer_ = true;
  }

  std::string& page_;
  LinkList& link_;
  std::size_t written_ = 0;
  bool ownBuffer_ = false;
};

// The offset of the first page byte the scan still needs once it has taken
// `value`: the one after its closing quote.
std::size_t unreadAfter(const std::string& page, std::string_view value) {
  return static_cast<std::size_t>(value.data() - page.data()) + value.size() + 1;
}

}  // namespace

std::optional<HrefScan::Value> HrefScan::next() {
  const std::size_t opener = findOpener(pageText_, from_);
  if (opener == std::string_view::npos) return std::nullopt;
  const std::size_t start = opener + hrefOpener.size();
  const ClosingQuote end = findQuote(pageText_, start);
  if (end.at == std::string_view::npos) {  // an unterminated value matches nothing
    from_ = pageText_.size();
    return std::nullopt;
  }
  from_ = end.at + 1;
  return Value{pageText_.substr(start, end.at - start), end.knownAscii};
}

LinkNormaliser::LinkNormaliser(LinkList& link, std::string_view name)
    : protocolRelative_(link.addPrefix(protocolRelativePrefix)), typedAddress_(link.addPrefix(name)) {}

LinkNormaliser::Entry LinkNormaliser::operator()(std::string_view value) const {
  constexpr Entry dropped{};
  // A short value becomes "abcd", which no rule keeps. Sixteen bytes always
  // hold at least four code points, so only shorter values are counted.
  if (value.size() < 16 && utf8::hasFewerCodePointsThan(value, 4)) return dropped;
  if (value.starts_with("http")) return {LinkList::noPrefix, value};
  const std::size_t second = utf8::codePointLength(value, 0);
  if (second < value.size() && value[second] == '/') return {protocolRelative_, value};
  if (value.front() == '/') return {typedAddress_, value};
  return dropped;
}

LinkList harvestLinks(std::string pageText, std::string_view name) {
  LinkList link;
  const LinkNormaliser normalise(link, name);
  InPlaceListWriter writer(pageText, link);
  for (HrefScan scan(pageText); const std::optional<HrefScan::Value> value = scan.next();)
    writer.append(normalise(value->text), unreadAfter(pageText, value->text));
  writer.finish();
  return link;
}

LinkList harvestLinksInPlace(std::string body, std::string_view name, const PageDecoder& decoder) {
  LinkList link;
  const LinkNormaliser normalise(link, name);
  InPlaceListWriter writer(body, link);
  for (HrefScan scan(body); const std::optional<HrefScan::Value> found = scan.next();) {
    const std::string_view value = found->text;
    const std::size_t unread = unreadAfter(body, value);
    // No character hides an ASCII byte, so the quotes around a value stand
    // where they stand in the decoded text, and decoding the value alone
    // gives the bytes that decoding the whole body would. A byte-order mark
    // can only stand before the first opener.
    if (found->knownAscii || decoder.decodesToItself(value)) {
      writer.append(normalise(value), unread);
    } else {
      std::string decoded;
      decoder.appendDecoded(decoded, value);
      writer.append(normalise(decoded), unread);
    }
  }
  writer.finish();
  return link;
}

}  // namespace downweb
