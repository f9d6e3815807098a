#pragma once
// The charsets a page may name, as the web's encoding label table names them:
// each label to one encoding, each encoding with everything the decoding
// needs to know of it. A label outside the table names nothing.

#include <cstddef>
#include <span>
#include <string_view>

namespace downweb {

struct Encoding {
  enum class Decoding {
    utf8,         // read without iconv
    byteTable,    // one byte, one character: iconv builds a table once
    userDefined,  // x-user-defined: one byte, one character, no iconv
    iconv,        // multi-byte sets, UTF-16, UTF-32, stateful ISO-2022-JP
    replacement,  // labels the web refuses to read: the whole page is one U+FFFD
  };

  std::string_view name;       // the canonical name
  std::string_view iconvName;  // glibc's converter; empty where none is used
  Decoding decoding;
  std::size_t unit;  // bytes per code unit; an ill-formed one costs one U+FFFD
  // A leading run of ASCII bytes reads as itself, so a <meta> can be read in
  // it, and such a run needs no converting.
  bool asciiCompatible;
  std::string_view byteOrderMark;  // empty where it has none
};

namespace encodings {
const Encoding& utf8();
const Encoding& windows1252();
}  // namespace encodings

// The encoding `label` names (ASCII whitespace around it and case ignored),
// or null.
const Encoding* encodingForLabel(std::string_view label);

// The same, with UTF-32 added: only a response's Content-Type may name it,
// as browsers never read UTF-32 and a <meta> in it could not be read anyway.
const Encoding* encodingForHeaderLabel(std::string_view label);

// The encoding whose byte-order mark `body` starts with, or null. The
// UTF-32 marks count only where `withUtf32`: UTF-32LE's starts as UTF-16LE's.
const Encoding* encodingOfByteOrderMark(std::string_view body, bool withUtf32);

// Every encoding the labels can name.
std::span<const Encoding> allEncodings();

}  // namespace downweb
