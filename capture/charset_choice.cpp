#include "capture/charset_choice.h"

#include <array>
#include <optional>

#include "capture/ascii.h"

namespace downweb {
namespace {

constexpr std::size_t metaScanLength = 1024;
constexpr std::string_view utf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view utf16LeBom = "\xFF\xFE";
constexpr std::string_view utf16BeBom = "\xFE\xFF";

struct Alias {
  std::string_view label;
  std::string_view iconvName;
  Charset::Kind kind;
};

// Labels and the glibc converter each one is read with. As on the web, the
// legacy Chinese, Japanese and Korean names go to their supersets, and
// Latin-1 and ASCII mean windows-1252. The bytes are then glibc's to map, not
// a browser's: a byte its converter leaves undefined becomes U+FFFD, such as
// windows-1252's 0x81, 0x8D, 0x8F, 0x90 and 0x9D (a browser gives U+0081 and
// so on) and a lone 0x80 in GB18030 (a browser gives U+20AC).
constexpr std::array aliases{
    Alias{"utf-8", "", Charset::Kind::utf8},
    Alias{"utf8", "", Charset::Kind::utf8},
    Alias{"unicode-1-1-utf-8", "", Charset::Kind::utf8},
    Alias{"gb2312", "GB18030", Charset::Kind::iconv},
    Alias{"gbk", "GB18030", Charset::Kind::iconv},
    Alias{"x-gbk", "GB18030", Charset::Kind::iconv},
    Alias{"gb18030", "GB18030", Charset::Kind::iconv},
    Alias{"csgb2312", "GB18030", Charset::Kind::iconv},
    Alias{"chinese", "GB18030", Charset::Kind::iconv},
    Alias{"iso-8859-1", "CP1252", Charset::Kind::singleByte},
    Alias{"iso8859-1", "CP1252", Charset::Kind::singleByte},
    Alias{"iso_8859-1", "CP1252", Charset::Kind::singleByte},
    Alias{"latin1", "CP1252", Charset::Kind::singleByte},
    Alias{"l1", "CP1252", Charset::Kind::singleByte},
    Alias{"us-ascii", "CP1252", Charset::Kind::singleByte},
    Alias{"ascii", "CP1252", Charset::Kind::singleByte},
    Alias{"windows-1252", "CP1252", Charset::Kind::singleByte},
    Alias{"cp1252", "CP1252", Charset::Kind::singleByte},
    Alias{"x-cp1252", "CP1252", Charset::Kind::singleByte},
    Alias{"shift_jis", "CP932", Charset::Kind::iconv},
    Alias{"shift-jis", "CP932", Charset::Kind::iconv},
    Alias{"sjis", "CP932", Charset::Kind::iconv},
    Alias{"x-sjis", "CP932", Charset::Kind::iconv},
    Alias{"ms_kanji", "CP932", Charset::Kind::iconv},
    Alias{"windows-31j", "CP932", Charset::Kind::iconv},
    Alias{"euc-kr", "CP949", Charset::Kind::iconv},
    Alias{"ks_c_5601-1987", "CP949", Charset::Kind::iconv},
    Alias{"windows-949", "CP949", Charset::Kind::iconv},
    Alias{"big5", "BIG5-HKSCS", Charset::Kind::iconv},
    Alias{"big5-hkscs", "BIG5-HKSCS", Charset::Kind::iconv},
    Alias{"x-x-big5", "BIG5-HKSCS", Charset::Kind::iconv},
    Alias{"euc-jp", "EUC-JP", Charset::Kind::iconv},
    Alias{"utf-16", "UTF-16LE", Charset::Kind::iconv},
    Alias{"utf-16le", "UTF-16LE", Charset::Kind::iconv},
    Alias{"utf-16be", "UTF-16BE", Charset::Kind::iconv},
};

// Charsets iconv maps one byte at a time, with no state and nothing composed
// from two bytes (as its Hebrew and Vietnamese windows-125x converters do).
bool isSingleByteLabel(std::string_view label) {
  if (label.starts_with("iso-8859-") || label.starts_with("koi8")) return true;
  return label.starts_with("windows-125") && label != "windows-1255" && label != "windows-1258";
}

// The charset, or nothing where this system's iconv can't open it: a label
// that names it is then passed over like an unknown one.
std::optional<Charset> opened(Charset::Kind kind, const std::string& iconvName) {
  Charset charset;
  charset.kind = kind;
  if (kind == Charset::Kind::utf8) return charset;
  charset.iconvName = iconvName;
  charset.converter = std::make_shared<IconvHandle>(iconvName);
  if (!charset.converter->ok()) return std::nullopt;
  charset.unit = iconvName.starts_with("UTF-16") ? 2 : 1;
  charset.asciiPrefixKept = charset.unit == 1;
  return charset;
}

// The charset a label names, or nothing for a label this system can't read.
std::optional<Charset> resolveLabel(std::string_view rawLabel) {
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
    if (alias.label == label) return opened(alias.kind, std::string(alias.iconvName));
  }
  // Browsers refuse UTF-7: it can hide markup from ASCII-based filters.
  if (label.find("utf-7") != std::string::npos || label.find("utf7") != std::string::npos) {
    return std::nullopt;
  }
  const bool singleByte = isSingleByteLabel(label);
  std::optional<Charset> charset =
      opened(singleByte ? Charset::Kind::singleByte : Charset::Kind::iconv, label);
  if (!charset) return std::nullopt;
  // Only where it is known: another multi-byte set may use ASCII bytes inside
  // its characters.
  charset->asciiPrefixKept = singleByte || label.starts_with("windows-125");
  return charset;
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

std::optional<Charset> metaDeclaredCharset(std::string_view body) {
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
      if (auto charset = resolveLabel(*label)) {
        // A page whose meta reads as ASCII cannot be UTF-16.
        if (charset->unit != 1) return Charset{};
        return charset;
      }
    }
    pos = tagEnd;
  }
  return std::nullopt;
}

}  // namespace

Charset chooseCharset(std::string_view body, std::string_view contentType) {
  if (auto label = charsetParameter(contentType))
    if (auto charset = resolveLabel(*label)) return *charset;
  if (body.starts_with(utf8Bom)) return Charset{};
  if (body.starts_with(utf16LeBom))
    if (auto charset = opened(Charset::Kind::iconv, "UTF-16LE")) return *charset;
  if (body.starts_with(utf16BeBom))
    if (auto charset = opened(Charset::Kind::iconv, "UTF-16BE")) return *charset;
  if (auto charset = metaDeclaredCharset(body)) return *charset;
  return Charset{};
}

}  // namespace downweb
