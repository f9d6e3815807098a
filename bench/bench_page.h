#pragma once
// The generated page every benchmark reads: 50 MiB with 500,000 hrefs of the
// kinds a listing page holds, deterministic so that every run and every
// machine sees the same bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace downweb::bench {

inline constexpr std::size_t kPageBytes = 50u * 1024 * 1024;
inline constexpr std::size_t kHrefCount = 500'000;
// The address typed by the user; root-relative values are put after it.
inline constexpr std::string_view kTypedAddress = "https://www.example.org/shop/";
inline constexpr std::string_view kUtf8ContentType = "text/html; charset=utf-8";

enum class Script { ascii, chinese };

// The page in UTF-8, ASCII markup with English or Chinese text.
const std::string& page(Script script);

// The Chinese page in GB18030, for the iconv path.
const std::string& gbkPage();

}  // namespace downweb::bench
