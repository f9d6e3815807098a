/*
 * Stores the entries' rests as one run of text, with a 32-bit slot each that packs a prefix number
 * above the offset where the rest ends. An entry begins where the one before it ends, so slots
 * must be added in text order. The text is copied in by append, or laid out elsewhere and handed
 * over through adoptRests before entries are read.
 */
#include "capture/link_list.h"

#include <stdexcept>

namespace downweb {

std::string LinkList::Entry::text() const {
  std::string whole;
  whole.reserve(size());
  return whole.append(prefix).append(rest);
}

bool operator==(const LinkList::Entry& entry, std::string_view text) {
  // Equal sizes make prefix and rest meet exactly, without gap or overlap.
  return text.size() == entry.size() && text.starts_with(entry.prefix) && text.ends_with(entry.rest);
}

bool operator==(const LinkList::Entry& a, const LinkList::Entry& b) {
  if (a.size() != b.size()) return false;
  // Compare the shorter prefix first, then what follows it in each.
  const LinkList::Entry& shorter = a.prefix.size() <= b.prefix.size() ? a : b;
  const LinkList::Entry& longer = &shorter == &a ? b : a;
  if (!longer.prefix.starts_with(shorter.prefix)) return false;
  const std::string_view longerTail = longer.prefix.substr(shorter.prefix.size());
  return shorter.rest.starts_with(longerTail) && shorter.rest.substr(longerTail.size()) == longer.rest;
}

LinkList::LinkList(std::initializer_list<std::string_view> entries) {
  slots_.reserve(entries.size());
  for (const std::string_view entry : entries) push_back(entry);
}

std::size_t LinkList::addPrefix(std::string_view prefix) {
  if (prefixCount_ == maxPrefixes) throw std::length_error("a link list holds at most four prefixes");
  prefixes_[prefixCount_] = prefix;
  return prefixCount_++;
}

void LinkList::append(std::size_t prefix, std::string_view rest) {
  rests_.append(rest);
  appendLaidOut(prefix, rests_.size());
}

void LinkList::appendLaidOut(std::size_t prefix, std::size_t end) {
  // A larger end would spill into the prefix bits.
  if (end > endMask) throw std::length_error("the link list's entries take more than 1 GiB");
  slots_.push_back(static_cast<std::uint32_t>(prefix << prefixShift | end));
}

void LinkList::adoptRests(std::string rests) { rests_ = std::move(rests); }

LinkList::Entry LinkList::operator[](std::size_t index) const {
  const std::uint32_t slot = slots_[index];
  // Rests "ab" and "cde" have ends 2 and 5, so entry 1 spans bytes 2 to 5.
  const std::size_t begin = index == 0 ? 0 : slots_[index - 1] & endMask;
  const std::size_t end = slot & endMask;
  return {prefixes_[slot >> prefixShift], std::string_view(rests_).substr(begin, end - begin)};
}

bool operator==(const LinkList& a, const LinkList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

}  // namespace downweb
