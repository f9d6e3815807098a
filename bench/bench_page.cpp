/*
 * Builds the benchmark pages in memory. A generator writes a fixed header, then one list entry per
 * href, each followed by random filler up to a running size goal, and pads the end with newlines.
 * The draws come from a fixed seed, so adding, removing or moving one changes the bytes after it.
 * The GB18030 page is converted from the finished Chinese one.
 */
#include "bench/bench_page.h"

#include <iconv.h>

#include <random>
#include <stdexcept>

namespace downweb::bench {
namespace {

class PageGenerator {
 public:
  explicit PageGenerator(Script script) : script_(script) {}

  std::string generate() {
    std::string page;
    page.reserve(kPageBytes + 4096);
    page +=
        "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
        "<title>Archive</title>\n<link rel=\"stylesheet\" type=\"text/css\">\n"
        "</head>\n<body>\n<ul class=\"list\">\n";
    // The header takes 159 bytes and 64 are set aside for the closing tags, so the share is
    // (52,428,800 - 159 - 64) / 500,000, about 104.857 bytes.
    const double perEntry = static_cast<double>(kPageBytes - page.size() - 64) / kHrefCount;
    for (std::size_t i = 0; i < kHrefCount; ++i) {
      page += "<li><a href=\"";
      page += value(i);
      page += "\">";
      page += linkText(i);
      page += "</a></li>\n";
      // Goals are offsets from the start of the page (104, 209, 314, ...), so rounding does not
      // add up. The header puts the first entry past its goal; fill then adds nothing and later
      // entries catch up.
      const auto goal = static_cast<std::size_t>(perEntry * static_cast<double>(i + 1));
      fill(page, goal);
    }
    page += "</ul>\n</body></html>\n";
    if (page.size() < kPageBytes) page.append(kPageBytes - page.size(), '\n');
    return page;
  }

 private:
  // Shares of the rule types on a typical listing page.
  std::string value(std::size_t i) {
    const unsigned roll = pick(100);
    const unsigned n = static_cast<unsigned>(i);
    if (roll < 30) {  // absolute
      return pick(2) ? "https://www.example.org/archive/2023/item-" + std::to_string(n) + ".html"
                     : "http://static.example.org/img/p" + std::to_string(n) + ".jpg?v=3&s=2";
    }
    if (roll < 45) {  // protocol-relative
      return "//cdn.example.net/assets/lib-" + std::to_string(n % 97) + ".min.js";
    }
    if (roll < 80) {  // root-relative, some with a Chinese path on a Chinese page
      if (script_ == Script::chinese && pick(4) == 0) return "/专题/报道" + std::to_string(n) + ".html";
      return pick(2) ? "/news/2024/" + std::to_string(n) + ".shtml"
                     : "/download/file_" + std::to_string(n) + ".zip";
    }
    if (roll < 95) {  // relative, fragment, query
      switch (pick(3)) {
        case 0:
          return "page-" + std::to_string(n) + ".html";
        case 1:
          return "#section-" + std::to_string(n % 50);
        default:
          return "?page=" + std::to_string(n % 1000);
      }
    }
    static const char* const kShort[] = {"", "#", "/", "a", "ab", "/x"};
    return kShort[pick(6)];
  }

  std::string linkText(std::size_t i) {
    if (script_ == Script::ascii) return "Item " + std::to_string(i) + " details";
    return "新闻标题第" + std::to_string(i) + "条";
  }

  // Markup and text between links, cut only between whole tokens so that the
  // page stays valid UTF-8.
  void fill(std::string& page, std::size_t goal) {
    static const char* const kAsciiTokens[] = {
        "<span class=\"meta\">", "2024-01-01", "</span>", " views ", "<em>new</em>", " comments ",
        "<i class=\"icon\"></i>"};
    static const char* const kChineseTokens[] = {
        "<span class=\"meta\">", "发布时间", "</span>", " 浏览 ", "<em>最新</em>", " 评论 ",
        "<i class=\"icon\"></i>"};
    const char* const* tokens = script_ == Script::ascii ? kAsciiTokens : kChineseTokens;
    for (;;) {
      // The first token that does not fit ends the loop, and one-byte spaces then meet the goal
      // exactly. No token holds an href, so the link count stays put. Both tables need seven
      // tokens for this draw.
      const std::string_view token = tokens[pick(7)];
      if (page.size() + token.size() > goal) break;
      page += token;
    }
    if (page.size() < goal) page.append(goal - page.size(), ' ');
  }

  // A plain remainder, because the standard fixes the output of mt19937 but not that of
  // uniform_int_distribution. n must not be 0.
  unsigned pick(unsigned n) { return static_cast<unsigned>(random_() % n); }

  Script script_;
  std::mt19937 random_{20240601};
};

std::string toGbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GB18030", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no GB18030 converter");
  // Enough room because the page's Chinese characters shrink from three bytes to two; if the
  // buffer did fill up, iconv would return -1.
  std::string out(utf8.size() + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t inLeft = utf8.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1))
    throw std::runtime_error("GB18030 conversion failed");
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace

const std::string& page(Script script) {
  // The first call builds both pages, whichever is asked for; they live until exit.
  static const std::string ascii = PageGenerator(Script::ascii).generate();
  static const std::string chinese = PageGenerator(Script::chinese).generate();
  return script == Script::ascii ? ascii : chinese;
}

const std::string& gbkPage() {
  static const std::string gbk = toGbk(page(Script::chinese));
  return gbk;
}

}  // namespace downweb::bench
