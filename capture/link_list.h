#pragma once
// The list a press hands to the download worker: entries in page order, the
// empty text marking a dropped link. A page can hold hundreds of thousands of
// links, so the entries stand back to back in one buffer rather than in one
// heap string each; on a large page the allocations cost more than finding
// the links.

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace downweb {

class LinkList {
 public:
  class ConstIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    ConstIterator() = default;
    ConstIterator(const LinkList* list, std::size_t index) : list_(list), index_(index) {}

    std::string_view operator*() const { return (*list_)[index_]; }
    ConstIterator& operator++() {
      ++index_;
      return *this;
    }
    ConstIterator operator++(int) {
      ConstIterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const ConstIterator&) const = default;

   private:
    const LinkList* list_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = ConstIterator;
  using const_iterator = ConstIterator;
  using value_type = std::string_view;

  LinkList() = default;
  LinkList(std::initializer_list<std::string_view> entries);
  // Takes entries already laid out: `bytes` holds them back to back and
  // `ends` says where each ends (ascending, the last at most bytes.size()).
  LinkList(std::string bytes, std::vector<std::size_t> ends)
      : bytes_(std::move(bytes)), ends_(std::move(ends)) {}

  void push_back(std::string_view entry) { append(entry, {}); }
  // Adds one entry: `prefix` followed by `rest`.
  void append(std::string_view prefix, std::string_view rest);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t index) const;

  ConstIterator begin() const { return {this, 0}; }
  ConstIterator end() const { return {this, size()}; }

  friend bool operator==(const LinkList&, const LinkList&) = default;

 private:
  std::string bytes_;              // every entry, back to back
  std::vector<std::size_t> ends_;  // where each entry ends in bytes_
};

}  // namespace downweb
