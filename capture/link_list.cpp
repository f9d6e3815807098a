#include "capture/link_list.h"

namespace downweb {

LinkList::LinkList(std::initializer_list<std::string_view> entries) {
  ends_.reserve(entries.size());
  for (const std::string_view entry : entries) push_back(entry);
}

void LinkList::append(std::string_view prefix, std::string_view rest) {
  bytes_.append(prefix).append(rest);
  ends_.push_back(bytes_.size());
}

std::string_view LinkList::operator[](std::size_t index) const {
  const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(bytes_).substr(begin, ends_[index] - begin);
}

}  // namespace downweb
