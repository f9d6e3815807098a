#pragma once
// Code-point helpers for UTF-8 text. Every rule of the tool counts Unicode
// code points, never bytes; these keep that counting in one place.

#include <cstddef>
#include <string>
#include <string_view>

namespace downweb::utf8 {

// U+FFFD, which stands for bytes that don't decode.
inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Byte length of the code point that starts at `pos` (1 for a stray byte, so
// a scan always makes progress).
std::size_t codePointLength(std::string_view text, std::size_t pos);

// Byte offset at which code point number `index` (0-based) starts, or
// std::string_view::npos when the text holds no more than `index` code points.
std::size_t offsetOfCodePoint(std::string_view text, std::size_t index);

// Whether the text holds fewer than `count` code points.
bool hasFewerCodePointsThan(std::string_view text, std::size_t count);

// Whether `bytes` is well-formed UTF-8.
bool isValid(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD (one per maximal
// invalid subpart, as the Unicode standard recommends).
std::string makeValid(std::string bytes);

// Appends `bytes` to `out`, repaired as makeValid repairs them.
void appendValid(std::string& out, std::string_view bytes);

}  // namespace downweb::utf8
