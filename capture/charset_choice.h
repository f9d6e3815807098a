#pragma once
// Which character set a page's bytes are read in.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "capture/iconv_handle.h"

namespace downweb {

struct Charset {
  enum class Kind {
    utf8,        // read without iconv
    singleByte,  // one byte, one character, and ASCII stands for itself
    iconv,       // any other charset iconv knows: multi-byte sets, UTF-16
  };
  Kind kind = Kind::utf8;
  std::size_t unit = 1;          // bytes skipped per ill-formed unit, so UTF-16 stays aligned
  bool asciiPrefixKept = false;  // a leading run of ASCII bytes reads as itself
  // For every kind but utf8: iconv's name for it, and a converter opened
  // once, when the label was checked.
  std::string iconvName;
  std::shared_ptr<IconvHandle> converter;
};

// The charset that `contentType` names; failing that (none, or one this
// system can't read), the one a byte-order mark gives; failing that, one a
// <meta charset> or http-equiv declaration names in the first 1024 bytes;
// failing that, UTF-8.
Charset chooseCharset(std::string_view body, std::string_view contentType);

}  // namespace downweb
