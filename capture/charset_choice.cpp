#include "capture/charset_choice.h"

#include <optional>
#include <string>

#include "capture/ascii.h"

namespace downweb {
namespace {

constexpr std::size_t metaScanLength = 1024;

// The charset for `encoding`, or nothing where this system's iconv can't
// open the converter it needs: its label is then passed over like an
// unknown one.
std::optional<Charset> opened(const Encoding& encoding) {
  Charset charset;
  charset.encoding = &encoding;
  if (encoding.decoding != Encoding::Decoding::byteTable && encoding.decoding != Encoding::Decoding::iconv)
    return charset;
  charset.converter = std::make_shared<IconvHandle>(std::string(encoding.iconvName));
  if (!charset.converter->ok()) return std::nullopt;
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
      if (const Encoding* encoding = encodingForLabel(*label)) {
        // A page whose meta reads as ASCII is in no encoding of wider units.
        if (encoding->unit != 1) return Charset{};
        if (encoding->decoding == Encoding::Decoding::userDefined) encoding = &encodings::windows1252();
        if (auto charset = opened(*encoding)) return charset;
      }
    }
    pos = tagEnd;
  }
  return std::nullopt;
}

}  // namespace

Charset chooseCharset(std::string_view body, std::string_view contentType) {
  std::optional<Charset> declared;
  if (const std::optional<std::string> label = charsetParameter(contentType))
    if (const Encoding* encoding = encodingForHeaderLabel(*label)) declared = opened(*encoding);
  const bool declaredUtf32 = declared && declared->encoding->unit == 4;
  if (const Encoding* marked = encodingOfByteOrderMark(body, declaredUtf32)) {
    std::optional<Charset> charset = opened(*marked);
    if (charset) {
      charset->byteOrderMarkLength = marked->byteOrderMark.size();
      return *charset;
    }
  }
  if (declared) return *declared;
  if (auto charset = metaDeclaredCharset(body)) return *charset;
  return Charset{};
}

}  // namespace downweb
