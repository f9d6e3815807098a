#pragma once
// Body bytes to UTF-8 text for the link harvest.

#include <string>
#include <string_view>

namespace downweb {

// Decodes `body` by the charset that `contentType` names; failing that, by a
// byte-order mark; failing that, by a <meta charset> or http-equiv declaration
// in the first 1024 bytes; failing that, as UTF-8. Ill-formed input becomes
// U+FFFD and never fails. An unknown charset name falls back to UTF-8.
std::string decodeBodyText(std::string body, std::string_view contentType);

// Whether decodeBodyText reads `body` as UTF-8, in which case it only drops
// a UTF-8 byte-order mark and puts U+FFFD for ill-formed bytes.
bool decodesAsUtf8(std::string_view body, std::string_view contentType);

}  // namespace downweb
