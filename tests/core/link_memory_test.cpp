// The memory a press takes for its list and its standard-output line, counted
// allocation by allocation: a peak of the process's resident size can't show
// a fault once the process has peaked earlier, this count can.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "capture/link_list_output.h"
#include "capture/press.h"

namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t live = liveBytes += malloc_usable_size(p);
  std::size_t peak = peakBytes.load();
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  liveBytes -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

// Every allocation of this test program goes through the count.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace downweb {
namespace {

// The heap's peak while `work` runs, above what was live before it.
template <typename Work>
std::size_t peakDuring(Work work) {
  const std::size_t before = liveBytes.load();
  peakBytes = before;
  work();
  return peakBytes.load() - before;
}

TEST(LinkMemory, ListStoresEachPrefixOnce) {
  // A thousand times as long an address before every entry must not make
  // the list a thousand times larger.
  const auto listBehind = [](std::size_t addressLength) {
    return peakDuring([&] {
      LinkList link;
      const std::size_t address = link.addPrefix(std::string(addressLength, 'a'));
      for (int i = 0; i < 10'000; ++i) link.append(address, "/abc");
    });
  };
  EXPECT_LT(listBehind(24'000), listBehind(24) + 2 * 24'000 + 1024);
}

TEST(LinkMemory, PressGrowsWithThePageNotWithPageTimesAddress) {
  // The densest pages of root-relative links, where the typed address is put
  // before each value that starts with /, and of links at all; UTF-8 pages
  // have their links taken from the bytes, others are decoded first.
  struct Case {
    std::string_view link;
    std::string_view contentType;
  };
  const Case cases[] = {
      {"href=\"/abc\"", "text/html; charset=utf-8"},
      {"href=\"/abc\"", "text/html; charset=windows-1252"},
      {"href=\"\"", "text/html; charset=utf-8"},
  };
  constexpr std::size_t pageBytes = 4 * 1024 * 1024;
  constexpr std::size_t base = 1024 * 1024;
  for (const Case& c : cases) {
    for (const std::size_t addressLength : {24, 200, 2000}) {
      const std::string name = "http://example.org/" + std::string(addressLength - 19, 'a');
      const std::size_t peak = peakDuring([&] {
        std::string page;
        page.reserve(pageBytes);
        while (page.size() + c.link.size() <= pageBytes) page += c.link;
        const LinkList list = linksOfPage(std::move(page), c.contentType, name);
        EXPECT_EQ(list.size(), pageBytes / c.link.size());
        std::size_t written = 0;
        writeLinkList(list, [&](std::string_view piece) { written += piece.size(); });
        EXPECT_GE(written, list.size() * 4);
      });
      EXPECT_LE(peak, 2 * pageBytes + base)
          << c.link << " " << c.contentType << ", address of " << addressLength;
    }
  }
}

}  // namespace
}  // namespace downweb
