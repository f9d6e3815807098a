#pragma once
// Which encoding a page's bytes are read in.

#include <cstddef>
#include <memory>
#include <string_view>

#include "capture/charset_labels.h"
#include "capture/iconv_handle.h"

namespace downweb {

struct Charset {
  const Encoding* encoding = &encodings::utf8();
  std::size_t byteOrderMarkLength = 0;  // leading bytes that are a mark, not text
  // Where the encoding goes through iconv: a converter opened once, when the
  // choice was made.
  std::shared_ptr<IconvHandle> converter;
};

// As a browser chooses: the encoding of a byte-order mark; failing that, the
// one `contentType` names (UTF-32 too, whose marks then count as well);
// failing that (none, or one this system can't read), one a <meta charset>
// or http-equiv declaration names in the first 1024 bytes, where UTF-16 means
// UTF-8 and x-user-defined windows-1252; failing that, UTF-8. A label outside
// the web's table is passed over for the next of these.
Charset chooseCharset(std::string_view body, std::string_view contentType);

}  // namespace downweb
