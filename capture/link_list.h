#pragma once
// The list a press hands to the download worker: entries in page order, the
// empty text marking a dropped link.
//
// Each entry is one of the list's prefixes followed by a rest of its own, and
// each prefix is stored once however many entries start with it: the typed
// address goes before every root-relative link, and a page of short links
// behind a long address would otherwise take many times the page's memory.
// An entry's whole text is built only where it is used (fetched, printed).
// The rests stand back to back in one buffer rather than in one heap string
// each: on a large page the allocations cost more than finding the links.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace downweb {

class LinkList {
 public:
  // One entry, in its two pieces.
  struct Entry {
    std::string_view prefix;
    std::string_view rest;

    std::size_t size() const { return prefix.size() + rest.size(); }
    bool empty() const { return prefix.empty() && rest.empty(); }
    std::string text() const;
    // Compare whole texts, wherever the pieces are cut.
    friend bool operator==(const Entry& entry, std::string_view text);
    friend bool operator==(const Entry& a, const Entry& b);
  };

  class ConstIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Entry;

    ConstIterator() = default;
    ConstIterator(const LinkList* list, std::size_t index) : list_(list), index_(index) {}

    Entry operator*() const { return (*list_)[index_]; }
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
  using value_type = Entry;

  // The number of the empty prefix, which every list has.
  static constexpr std::size_t noPrefix = 0;
  static constexpr std::size_t maxPrefixes = 4;

  LinkList() = default;
  LinkList(std::initializer_list<std::string_view> entries);

  // Stores `prefix` once and returns its number for append. At most
  // maxPrefixes, the empty one included.
  std::size_t addPrefix(std::string_view prefix);

  void push_back(std::string_view entry) { append(noPrefix, entry); }
  // Adds one entry: prefix number `prefix` followed by `rest`.
  void append(std::size_t prefix, std::string_view rest);

  // For a harvest that lays the rests out itself, in memory it then hands
  // over with adoptRests: adds an entry whose rest ends at `end` there.
  // Rests may take up to 1 GiB in all; past that append throws
  // std::length_error.
  void appendLaidOut(std::size_t prefix, std::size_t end);
  // Takes `rests` as the buffer of the rests: those of the entries so far
  // first, back to back; later appends add to its end.
  void adoptRests(std::string rests);
  void reserve(std::size_t entries) { slots_.reserve(entries); }

  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  Entry operator[](std::size_t index) const;

  ConstIterator begin() const { return {this, 0}; }
  ConstIterator end() const { return {this, size()}; }

  // Equal when the entries' texts are, however they are stored.
  friend bool operator==(const LinkList& a, const LinkList& b);

 private:
  // Each slot holds where its rest ends in rests_, and its prefix's number
  // in the top two bits: four bytes per entry. The rests of a page's list
  // take at most three times the page (a repair turns a byte into three):
  // under the 256 MiB page cap, below the 1 GiB the slots can address.
  static constexpr unsigned prefixShift = 30;
  static constexpr std::uint32_t endMask = (std::uint32_t{1} << prefixShift) - 1;

  std::array<std::string, maxPrefixes> prefixes_;
  std::size_t prefixCount_ = 1;  // the empty one
  std::string rests_;            // every entry's rest, back to back
  std::vector<std::uint32_t> slots_;
};

}  // namespace downweb
