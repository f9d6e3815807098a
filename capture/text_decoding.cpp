#include "capture/text_decoding.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "capture/ascii.h"
#include "capture/utf8.h"

namespace downweb {

namespace {

constexpr std::size_t metaScanLength = 1024;
constexpr std::string_view utf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view utf16LeBom = "\xFF\xFE";
constexpr std::string_view utf16BeBom = "\xFE\xFF";

struct Encoding {
  std::string iconvName;          // empty: UTF-8, decoded without iconv
  std::size_t unit = 1;           // bytes skipped per error, so UTF-16 stays aligned
  bool asciiTransparent = false;  // bytes below 0x80 always decode to themselves
};

struct Alias {
  std::string_view label;
  std::string_view iconvName;
  std::size_t unit;
  bool asciiTransparent;
};

// Labels and the glibc converter each one is read with. As on the web, the
// legacy Chinese, Japanese and Korean names go to their supersets, and
// Latin-1 and ASCII mean windows-1252. The bytes are then glibc's to map, not
// a browser's: a byte its converter leaves undefined becomes U+FFFD, such as
// windows-1252's 0x81, 0x8D, 0x8F, 0x90 and 0x9D (a browser gives U+0081 and
// so on) and a lone 0x80 in GB18030 (a browser gives U+20AC).
constexpr std::array aliases{
    Alias{"utf-8", "", 1, true},
    Alias{"utf8", "", 1, true},
    Alias{"unicode-1-1-utf-8", "", 1, true},
    Alias{"gb2312", "GB18030", 1, true},
    Alias{"gbk", "GB18030", 1, true},
    Alias{"x-gbk", "GB18030", 1, true},
    Alias{"gb18030", "GB18030", 1, true},
    Alias{"csgb2312", "GB18030", 1, true},
    Alias{"chinese", "GB18030", 1, true},
    Alias{"iso-8859-1", "CP1252", 1, true},
    Alias{"iso8859-1", "CP1252", 1, true},
    Alias{"iso_8859-1", "CP1252", 1, true},
    Alias{"latin1", "CP1252", 1, true},
    Alias{"l1", "CP1252", 1, true},
    Alias{"us-ascii", "CP1252", 1, true},
    Alias{"ascii", "CP1252", 1, true},
    Alias{"windows-1252", "CP1252", 1, true},
    Alias{"cp1252", "CP1252", 1, true},
    Alias{"x-cp1252", "CP1252", 1, true},
    Alias{"shift_jis", "CP932", 1, true},
    Alias{"shift-jis", "CP932", 1, true},
    Alias{"sjis", "CP932", 1, true},
    Alias{"x-sjis", "CP932", 1, true},
    Alias{"ms_kanji", "CP932", 1, true},
    Alias{"windows-31j", "CP932", 1, true},
    Alias{"euc-kr", "CP949", 1, true},
    Alias{"ks_c_5601-1987", "CP949", 1, true},
    Alias{"windows-949", "CP949", 1, true},
    Alias{"big5", "BIG5-HKSCS", 1, true},
    Alias{"big5-hkscs", "BIG5-HKSCS", 1, true},
    Alias{"x-x-big5", "BIG5-HKSCS", 1, true},
    Alias{"euc-jp", "EUC-JP", 1, true},
    Alias{"utf-16", "UTF-16LE", 2, false},
    Alias{"utf-16le", "UTF-16LE", 2, false},
    Alias{"utf-16be", "UTF-16BE", 2, false},
};

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

class IconvHandle {
 public:
  explicit IconvHandle(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
  ~IconvHandle() {
    if (ok()) {
      iconv_close(cd_);
    }
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;

  // iconv_open reports failure as (iconv_t)-1.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }  // NOLINT(performance-no-int-to-ptr)
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// The encoding a charset label names, or nothing for a label this system
// cannot decode.
std::optional<Encoding> resolveLabel(std::string_view rawLabel) {
  std::string label;
  for (char c : ascii::trimmed(rawLabel)) {
    c = ascii::toLower(c);
    // Anything else could smuggle iconv's "//" suffixes into the name.
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
    if (!allowed) {
      return std::nullopt;
    }
    label.push_back(c);
  }
  if (label.empty()) {
    return std::nullopt;
  }
  for (const Alias& alias : aliases) {
    if (alias.label == label) {
      return Encoding{std::string(alias.iconvName), alias.unit, alias.asciiTransparent};
    }
  }
  // Browsers refuse UTF-7: it can hide markup from ASCII-based filters.
  if (label.find("utf-7") != std::string::npos || label.find("utf7") != std::string::npos) {
    return std::nullopt;
  }
  if (!IconvHandle(label).ok()) {
    return std::nullopt;
  }
  const bool transparent =
      startsWith(label, "iso-8859-") || startsWith(label, "windows-125") || startsWith(label, "koi8");
  return Encoding{label, 1, transparent};
}

// The charset parameter of a Content-Type value, unquoted.
std::optional<std::string> charsetParameter(std::string_view contentType) {
  std::size_t pos = contentType.find(';');
  while (pos < contentType.size()) {
    ++pos;  // past ';'
    const std::size_t nameEnd = contentType.find_first_of("=;", pos);
    if (nameEnd == std::string_view::npos) {
      break;
    }
    const std::string_view name = ascii::trimmed(contentType.substr(pos, nameEnd - pos));
    pos = nameEnd;
    if (contentType[pos] == ';') {
      continue;  // a parameter without a value
    }
    ++pos;  // past '='
    while (pos < contentType.size() && ascii::isWhitespace(contentType[pos])) {
      ++pos;
    }
    std::string value;
    if (pos < contentType.size() && contentType[pos] == '"') {
      for (++pos; pos < contentType.size() && contentType[pos] != '"'; ++pos) {
        if (contentType[pos] == '\\' && pos + 1 < contentType.size()) {
          ++pos;
        }
        value.push_back(contentType[pos]);
      }
      pos = contentType.find(';', pos);
    } else {
      const std::size_t end = contentType.find(';', pos);
      value = ascii::trimmed(contentType.substr(pos, end == std::string_view::npos ? end : end - pos));
      pos = end;
    }
    if (ascii::equalsIgnoringCase(name, "charset") && !value.empty()) {
      return value;
    }
  }
  return std::nullopt;
}

// The value after "charset=" somewhere inside one meta tag; this covers both
// <meta charset=...> and the http-equiv form's content="...; charset=...".
std::optional<std::string_view> charsetInTag(std::string_view tag) {
  std::size_t pos = 0;
  while ((pos = ascii::findIgnoringCase(tag, "charset", pos)) != std::string_view::npos) {
    pos += 7;
    std::size_t p = pos;
    while (p < tag.size() && ascii::isWhitespace(tag[p])) {
      ++p;
    }
    if (p >= tag.size() || tag[p] != '=') {
      continue;
    }
    ++p;
    while (p < tag.size() && ascii::isWhitespace(tag[p])) {
      ++p;
    }
    if (p >= tag.size()) {
      return std::nullopt;
    }
    std::size_t end;
    if (tag[p] == '"' || tag[p] == '\'') {
      const char quote = tag[p++];
      end = tag.find(quote, p);
    } else {
      end = tag.find_first_of(" \t\n\r\f;\"'>/", p);
    }
    // A value cut off by the end of the scan window may be truncated.
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    return tag.substr(p, end - p);
  }
  return std::nullopt;
}

std::optional<Encoding> metaDeclaredEncoding(std::string_view body) {
  const std::string_view head = body.substr(0, metaScanLength);
  std::size_t pos = 0;
  while ((pos = ascii::findIgnoringCase(head, "<meta", pos)) != std::string_view::npos) {
    pos += 5;
    if (pos < head.size() && !ascii::isWhitespace(head[pos]) && head[pos] != '/') {
      continue;  // some other tag, such as <metadata>
    }
    std::size_t tagEnd = head.find('>', pos);
    if (tagEnd == std::string_view::npos) {
      tagEnd = head.size();
    } else {
      ++tagEnd;  // keep '>' so that it ends an unquoted value
    }
    if (auto label = charsetInTag(head.substr(pos, tagEnd - pos))) {
      if (auto encoding = resolveLabel(*label)) {
        // A page whose meta reads as ASCII cannot be UTF-16.
        if (encoding->unit != 1) {
          return Encoding{};
        }
        return encoding;
      }
    }
    pos = tagEnd;
  }
  return std::nullopt;
}

void appendAt(std::string& out, std::size_t& used, std::string_view bytes) {
  if (out.size() - used < bytes.size()) {
    out.resize(out.size() * 2 + bytes.size());
  }
  std::memcpy(out.data() + used, bytes.data(), bytes.size());
  used += bytes.size();
}

std::string decodeWithIconv(std::string body, const Encoding& encoding) {
  IconvHandle cd(encoding.iconvName);
  if (!cd.ok()) {
    return utf8::makeValid(std::move(body));
  }

  // A leading ASCII run means the same in UTF-8, so only the rest goes
  // through iconv; a wholly ASCII body is handed back as it is.
  std::size_t start = encoding.asciiTransparent ? ascii::prefixLength(body) : 0;
  if (start == body.size()) {
    return body;
  }

  std::string out(body.size() + body.size() / 2 + 16, '\0');
  std::memcpy(out.data(), body.data(), start);
  std::size_t used = start;
  char* in = body.data() + start;
  std::size_t inLeft = body.size() - start;

  for (;;) {
    char* outPtr = out.data() + used;
    std::size_t outLeft = out.size() - used;
    const bool flushing = inLeft == 0;
    const std::size_t rc = flushing ? iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft)
                                    : iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
    const int error = errno;
    used = static_cast<std::size_t>(outPtr - out.data());
    if (rc != static_cast<std::size_t>(-1)) {
      if (flushing) {
        break;
      }
      continue;  // all input taken; the next round flushes any shift state
    }
    if (error == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    if (flushing) {
      break;
    }
    // EILSEQ or EINVAL: one replacement, then resume past the bad unit.
    const std::size_t skip = std::min(encoding.unit, inLeft);
    in += skip;
    inLeft -= skip;
    appendAt(out, used, utf8::replacementCharacter);
  }
  out.resize(used);
  return out;
}

std::string decodeAs(std::string body, const Encoding& encoding) {
  // A byte-order mark that agrees with the encoding is not text.
  if (encoding.iconvName.empty()) {
    if (startsWith(body, utf8Bom)) {
      body.erase(0, utf8Bom.size());
    }
    return utf8::makeValid(std::move(body));
  }
  if ((encoding.iconvName == "UTF-16LE" && startsWith(body, utf16LeBom)) ||
      (encoding.iconvName == "UTF-16BE" && startsWith(body, utf16BeBom))) {
    body.erase(0, 2);
  }
  return decodeWithIconv(std::move(body), encoding);
}

// The encoding the body is read in; an empty iconv name means UTF-8.
Encoding chosenEncoding(std::string_view body, std::string_view contentType) {
  // A charset this system cannot decode says nothing; the page may still.
  if (auto label = charsetParameter(contentType)) {
    if (auto encoding = resolveLabel(*label)) {
      return *encoding;
    }
  }
  if (startsWith(body, utf8Bom)) {
    return Encoding{};
  }
  if (startsWith(body, utf16LeBom)) {
    return Encoding{"UTF-16LE", 2, false};
  }
  if (startsWith(body, utf16BeBom)) {
    return Encoding{"UTF-16BE", 2, false};
  }
  if (auto encoding = metaDeclaredEncoding(body)) {
    return *encoding;
  }
  return Encoding{};
}

}  // namespace

std::string decodeBodyText(std::string body, std::string_view contentType) {
  const Encoding encoding = chosenEncoding(body, contentType);
  return decodeAs(std::move(body), encoding);
}

bool decodesAsUtf8(std::string_view body, std::string_view contentType) {
  return chosenEncoding(body, contentType).iconvName.empty();
}

}  // namespace downweb
