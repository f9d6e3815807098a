#pragma once
// gzip for test servers that compress bodies nobody asked them to.

#include <string>
#include <string_view>

namespace downweb::test {

std::string gzipCompress(std::string_view data);

}  // namespace downweb::test
