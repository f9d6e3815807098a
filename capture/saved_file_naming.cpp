#include "capture/saved_file_naming.h"

#include <array>
#include <cstddef>

namespace downweb {
namespace {

// Only what follows the last separator is kept, so no "/" or "\" can reach
// the name: the later steps only ever insert "html" or delete characters.
std::string_view baseName(std::string_view link) {
  const std::size_t slash = link.find_last_of("/\\");
  return slash == std::string_view::npos ? link : link.substr(slash + 1);
}

// One left-to-right, non-overlapping pass; linear in the text.
std::string replaceAll(const std::string& text, std::string_view word, std::string_view by) {
  std::size_t hit = text.find(word);
  if (hit == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + by.size());
  std::size_t from = 0;
  while (hit != std::string::npos) {
    out.append(text, from, hit - from);
    out.append(by);
    from = hit + word.size();
    hit = text.find(word, from);
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string withoutReservedCharacters(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '?' && c != '*' && c != '<' && c != '>' && c != '|') out += c;
  }
  return out;
}

// Position of the dot that starts the extension, or npos. A dot with only
// dots before it (".htaccess", "..a") does not start one.
std::size_t extensionStart(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return dot;
  const std::size_t other = name.find_first_not_of('.');
  return other < dot ? dot : std::string::npos;
}

// In every line, drops everything from the first "&", "=" or "%" up to (not
// including) the line feed; a carriage return counts as part of the line.
std::string cutExtension(std::string_view extension) {
  std::string out;
  out.reserve(extension.size());
  bool cutting = false;
  for (const char c : extension) {
    if (c == '\n') {
      cutting = false;
      out += c;
    } else if (cutting || c == '&' || c == '=' || c == '%') {
      cutting = true;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string savedFileName(std::string_view link) {
  static constexpr std::array<std::string_view, 6> domainWords = {"com", "gov", "net", "edu", "org", "cn"};

  std::string name(baseName(link));
  for (const std::string_view word : domainWords) name = replaceAll(name, word, "html");
  name = withoutReservedCharacters(name);

  const std::size_t dot = extensionStart(name);
  if (dot == std::string::npos) {
    name += ".html";
    return name;
  }
  const std::string extension = cutExtension(std::string_view(name).substr(dot));
  name += extension;
  return name;
}

}  // namespace downweb
