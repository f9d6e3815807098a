/*
 * Holds two constant arrays, the encodings and the labels that lead to them, and answers lookups
 * with pointers into the first. Each label's row is found by name while compiling and kept as an
 * index, so a misspelled row name stops the build. At run time a label is compared with the
 * entries one by one, and the row it leads to is handed out; byte-order marks go straight to their
 * rows by name. Neither array ever changes, so the pointers stay good for the whole program and
 * lookups need no lock.
 */
#include "capture/charset_labels.h"

#include <array>
#include <cstdint>

#include "capture/ascii.h"

namespace downweb {
namespace {

using enum Encoding::Decoding;

// Where glibc's converter for a canonical name differs from a browser's
// table, the closer one is named: the legacy Chinese, Japanese and Korean
// sets go to the Microsoft supersets browsers read, and KOI8-U to KOI8-RU,
// which has the two Belarusian letters a browser's KOI8-U has. glibc then
// maps the bytes: one its converter leaves undefined becomes U+FFFD, such as
// windows-1252's 0x81, 0x8D, 0x8F, 0x90 and 0x9D (a browser gives U+0081 and
// so on) and a lone 0x80 in GB18030 (a browser gives U+20AC). Every
// single-byte set is read through its table, byte by byte, as browsers read
// it: glibc's windows-1255 and windows-1258 would compose a letter and the
// mark after it into one character, which a browser leaves apart.
constexpr auto table = std::to_array<Encoding>({
    {"UTF-8", "", utf8, 1, true, "\xEF\xBB\xBF"},
    {"IBM866", "IBM866", byteTable, 1, true, ""},
    {"ISO-8859-2", "ISO-8859-2", byteTable, 1, true, ""},
    {"ISO-8859-3", "ISO-8859-3", byteTable, 1, true, ""},
    {"ISO-8859-4", "ISO-8859-4", byteTable, 1, true, ""},
    {"ISO-8859-5", "ISO-8859-5", byteTable, 1, true, ""},
    {"ISO-8859-6", "ISO-8859-6", byteTable, 1, true, ""},
    {"ISO-8859-7", "ISO-8859-7", byteTable, 1, true, ""},
    {"ISO-8859-8", "ISO-8859-8", byteTable, 1, true, ""},
    {"ISO-8859-8-I", "ISO-8859-8", byteTable, 1, true, ""},
    {"ISO-8859-10", "ISO-8859-10", byteTable, 1, true, ""},
    {"ISO-8859-13", "ISO-8859-13", byteTable, 1, true, ""},
    {"ISO-8859-14", "ISO-8859-14", byteTable, 1, true, ""},
    {"ISO-8859-15", "ISO-8859-15", byteTable, 1, true, ""},
    {"ISO-8859-16", "ISO-8859-16", byteTable, 1, true, ""},
    {"KOI8-R", "KOI8-R", byteTable, 1, true, ""},
    {"KOI8-U", "KOI8-RU", byteTable, 1, true, ""},
    {"macintosh", "MACINTOSH", byteTable, 1, true, ""},
    {"windows-874", "CP874", byteTable, 1, true, ""},
    {"windows-1250", "CP1250", byteTable, 1, true, ""},
    {"windows-1251", "CP1251", byteTable, 1, true, ""},
    {"windows-1252", "CP1252", byteTable, 1, true, ""},
    {"windows-1253", "CP1253", byteTable, 1, true, ""},
    {"windows-1254", "CP1254", byteTable, 1, true, ""},
    {"windows-1255", "CP1255", byteTable, 1, true, ""},
    {"windows-1256", "CP1256", byteTable, 1, true, ""},
    {"windows-1257", "CP1257", byteTable, 1, true, ""},
    {"windows-1258", "CP1258", byteTable, 1, true, ""},
    {"x-mac-cyrillic", "MAC-CYRILLIC", byteTable, 1, true, ""},
    {"GBK", "GB18030", iconv, 1, true, ""},
    {"gb18030", "GB18030", iconv, 1, true, ""},
    {"Big5", "BIG5-HKSCS", iconv, 1, true, ""},
    {"EUC-JP", "EUC-JP", iconv, 1, true, ""},
    // Its escape sequences are ASCII bytes that read as no text.
    {"ISO-2022-JP", "ISO-2022-JP", iconv, 1, false, ""},
    {"Shift_JIS", "CP932", iconv, 1, true, ""},
    {"EUC-KR", "CP949", iconv, 1, true, ""},
    // ISO-2022-KR, HZ and the like can hide markup from filters that read
    // ASCII: browsers show such a page as one U+FFFD, and so it is read here.
    {"replacement", "", replacement, 1, false, ""},
    {"UTF-16BE", "UTF-16BE", iconv, 2, false, "\xFE\xFF"},
    {"UTF-16LE", "UTF-16LE", iconv, 2, false, "\xFF\xFE"},
    {"x-user-defined", "", userDefined, 1, true, ""},
    {"UTF-32BE", "UTF-32BE", iconv, 4, false, std::string_view("\0\0\xFE\xFF", 4)},
    {"UTF-32LE", "UTF-32LE", iconv, 4, false, std::string_view("\xFF\xFE\0\0", 4)},
});

// The match is exact, case included, because these names come from this code and not from a page:
// "gb18030" finds its row, while "GB18030" finds none, being only that row's converter name. A
// name without a row gives the table's size, 42 at present, which is one past the last index. A
// caller that indexes with the result must therefore use a name known to be there.
constexpr std::size_t indexOf(std::string_view name) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].name == name) return i;
  return table.size();  // fails the static_asserts that use it
}

// One spelling a page may use, tied to its encoding by position in the table and not by a second
// copy of the name. Rows can be added or reordered freely, since the positions are worked out
// again at each build.
struct Label {
  std::string_view label;
  // A byte is enough while the table stays below 256 rows. With 256 rows the "no such row" result
  // would wrap to 0, which is UTF-8's row, and the compile-time check below would no longer notice
  // a misspelled name.
  std::uint8_t encoding;
};

// Lets the list below name its encodings readably while storing indexes: label("latin1",
// "windows-1252") becomes {"latin1", 21}. The first argument should be in the form a page's label
// has after trimming, without whitespace around it, or find could not match it.
constexpr Label label(std::string_view text, std::string_view name) {
  return {text, static_cast<std::uint8_t>(indexOf(name))};
}

// The web's label table, whole; UTF-32's labels stand apart at its end.
constexpr std::array labels{
    label("unicode-1-1-utf-8", "UTF-8"),
    label("unicode11utf8", "UTF-8"),
    label("unicode20utf8", "UTF-8"),
    label("utf-8", "UTF-8"),
    label("utf8", "UTF-8"),
    label("x-unicode20utf8", "UTF-8"),
    label("866", "IBM866"),
    label("cp866", "IBM866"),
    label("csibm866", "IBM866"),
    label("ibm866", "IBM866"),
    label("csisolatin2", "ISO-8859-2"),
    label("iso-8859-2", "ISO-8859-2"),
    label("iso-ir-101", "ISO-8859-2"),
    label("iso8859-2", "ISO-8859-2"),
    label("iso88592", "ISO-8859-2"),
    label("iso_8859-2", "ISO-8859-2"),
    label("iso_8859-2:1987", "ISO-8859-2"),
    label("l2", "ISO-8859-2"),
    label("latin2", "ISO-8859-2"),
    label("csisolatin3", "ISO-8859-3"),
    label("iso-8859-3", "ISO-8859-3"),
    label("iso-ir-109", "ISO-8859-3"),
    label("iso8859-3", "ISO-8859-3"),
    label("iso88593", "ISO-8859-3"),
    label("iso_8859-3", "ISO-8859-3"),
    label("iso_8859-3:1988", "ISO-8859-3"),
    label("l3", "ISO-8859-3"),
    label("latin3", "ISO-8859-3"),
    label("csisolatin4", "ISO-8859-4"),
    label("iso-8859-4", "ISO-8859-4"),
    label("iso-ir-110", "ISO-8859-4"),
    label("iso8859-4", "ISO-8859-4"),
    label("iso88594", "ISO-8859-4"),
    label("iso_8859-4", "ISO-8859-4"),
    label("iso_8859-4:1988", "ISO-8859-4"),
    label("l4", "ISO-8859-4"),
    label("latin4", "ISO-8859-4"),
    label("csisolatincyrillic", "ISO-8859-5"),
    label("cyrillic", "ISO-8859-5"),
    label("iso-8859-5", "ISO-8859-5"),
    label("iso-ir-144", "ISO-8859-5"),
    label("iso8859-5", "ISO-8859-5"),
    label("iso88595", "ISO-8859-5"),
    label("iso_8859-5", "ISO-8859-5"),
    label("iso_8859-5:1988", "ISO-8859-5"),
    label("arabic", "ISO-8859-6"),
    label("asmo-708", "ISO-8859-6"),
    label("csiso88596e", "ISO-8859-6"),
    label("csiso88596i", "ISO-8859-6"),
    label("csisolatinarabic", "ISO-8859-6"),
    label("ecma-114", "ISO-8859-6"),
    label("iso-8859-6", "ISO-8859-6"),
    label("iso-8859-6-e", "ISO-8859-6"),
    label("iso-8859-6-i", "ISO-8859-6"),
    label("iso-ir-127", "ISO-8859-6"),
    label("iso8859-6", "ISO-8859-6"),
    label("iso88596", "ISO-8859-6"),
    label("iso_8859-6", "ISO-8859-6"),
    label("iso_8859-6:1987", "ISO-8859-6"),
    label("csisolatingreek", "ISO-8859-7"),
    label("ecma-118", "ISO-8859-7"),
    label("elot_928", "ISO-8859-7"),
    label("greek", "ISO-8859-7"),
    label("greek8", "ISO-8859-7"),
    label("iso-8859-7", "ISO-8859-7"),
    label("iso-ir-126", "ISO-8859-7"),
    label("iso8859-7", "ISO-8859-7"),
    label("iso88597", "ISO-8859-7"),
    label("iso_8859-7", "ISO-8859-7"),
    label("iso_8859-7:1987", "ISO-8859-7"),
    label("sun_eu_greek", "ISO-8859-7"),
    label("csiso88598e", "ISO-8859-8"),
    label("csisolatinhebrew", "ISO-8859-8"),
    label("hebrew", "ISO-8859-8"),
    label("iso-8859-8", "ISO-8859-8"),
    label("iso-8859-8-e", "ISO-8859-8"),
    label("iso-ir-138", "ISO-8859-8"),
    label("iso8859-8", "ISO-8859-8"),
    label("iso88598", "ISO-8859-8"),
    label("iso_8859-8", "ISO-8859-8"),
    label("iso_8859-8:1988", "ISO-8859-8"),
    label("visual", "ISO-8859-8"),
    label("csiso88598i", "ISO-8859-8-I"),
    label("iso-8859-8-i", "ISO-8859-8-I"),
    label("logical", "ISO-8859-8-I"),
    label("csisolatin6", "ISO-8859-10"),
    label("iso-8859-10", "ISO-8859-10"),
    label("iso-ir-157", "ISO-8859-10"),
    label("iso8859-10", "ISO-8859-10"),
    label("iso885910", "ISO-8859-10"),
    label("l6", "ISO-8859-10"),
    label("latin6", "ISO-8859-10"),
    label("iso-8859-13", "ISO-8859-13"),
    label("iso8859-13", "ISO-8859-13"),
    label("iso885913", "ISO-8859-13"),
    label("iso-8859-14", "ISO-8859-14"),
    label("iso8859-14", "ISO-8859-14"),
    label("iso885914", "ISO-8859-14"),
    label("csisolatin9", "ISO-8859-15"),
    label("iso-8859-15", "ISO-8859-15"),
    label("iso8859-15", "ISO-8859-15"),
    label("iso885915", "ISO-8859-15"),
    label("iso_8859-15", "ISO-8859-15"),
    label("l9", "ISO-8859-15"),
    label("iso-8859-16", "ISO-8859-16"),
    label("cskoi8r", "KOI8-R"),
    label("koi", "KOI8-R"),
    label("koi8", "KOI8-R"),
    label("koi8-r", "KOI8-R"),
    label("koi8_r", "KOI8-R"),
    label("koi8-ru", "KOI8-U"),
    label("koi8-u", "KOI8-U"),
    label("csmacintosh", "macintosh"),
    label("mac", "macintosh"),
    label("macintosh", "macintosh"),
    label("x-mac-roman", "macintosh"),
    label("dos-874", "windows-874"),
    label("iso-8859-11", "windows-874"),
    label("iso8859-11", "windows-874"),
    label("iso885911", "windows-874"),
    label("tis-620", "windows-874"),
    label("windows-874", "windows-874"),
    label("cp1250", "windows-1250"),
    label("windows-1250", "windows-1250"),
    label("x-cp1250", "windows-1250"),
    label("cp1251", "windows-1251"),
    label("windows-1251", "windows-1251"),
    label("x-cp1251", "windows-1251"),
    label("ansi_x3.4-1968", "windows-1252"),
    label("ascii", "windows-1252"),
    label("cp1252", "windows-1252"),
    label("cp819", "windows-1252"),
    label("csisolatin1", "windows-1252"),
    label("ibm819", "windows-1252"),
    label("iso-8859-1", "windows-1252"),
    label("iso-ir-100", "windows-1252"),
    label("iso8859-1", "windows-1252"),
    label("iso88591", "windows-1252"),
    label("iso_8859-1", "windows-1252"),
    label("iso_8859-1:1987", "windows-1252"),
    label("l1", "windows-1252"),
    label("latin1", "windows-1252"),
    label("us-ascii", "windows-1252"),
    label("windows-1252", "windows-1252"),
    label("x-cp1252", "windows-1252"),
    label("cp1253", "windows-1253"),
    label("windows-1253", "windows-1253"),
    label("x-cp1253", "windows-1253"),
    label("cp1254", "windows-1254"),
    label("csisolatin5", "windows-1254"),
    label("iso-8859-9", "windows-1254"),
    label("iso-ir-148", "windows-1254"),
    label("iso8859-9", "windows-1254"),
    label("iso88599", "windows-1254"),
    label("iso_8859-9", "windows-1254"),
    label("iso_8859-9:1989", "windows-1254"),
    label("l5", "windows-1254"),
    label("latin5", "windows-1254"),
    label("windows-1254", "windows-1254"),
    label("x-cp1254", "windows-1254"),
    label("cp1255", "windows-1255"),
    label("windows-1255", "windows-1255"),
    label("x-cp1255", "windows-1255"),
    label("cp1256", "windows-1256"),
    label("windows-1256", "windows-1256"),
    label("x-cp1256", "windows-1256"),
    label("cp1257", "windows-1257"),
    label("windows-1257", "windows-1257"),
    label("x-cp1257", "windows-1257"),
    label("cp1258", "windows-1258"),
    label("windows-1258", "windows-1258"),
    label("x-cp1258", "windows-1258"),
    label("x-mac-cyrillic", "x-mac-cyrillic"),
    label("x-mac-ukrainian", "x-mac-cyrillic"),
    label("chinese", "GBK"),
    label("csgb2312", "GBK"),
    label("csiso58gb231280", "GBK"),
    label("gb2312", "GBK"),
    label("gb_2312", "GBK"),
    label("gb_2312-80", "GBK"),
    label("gbk", "GBK"),
    label("iso-ir-58", "GBK"),
    label("x-gbk", "GBK"),
    label("gb18030", "gb18030"),
    label("big5", "Big5"),
    label("big5-hkscs", "Big5"),
    label("cn-big5", "Big5"),
    label("csbig5", "Big5"),
    label("x-x-big5", "Big5"),
    label("cseucpkdfmtjapanese", "EUC-JP"),
    label("euc-jp", "EUC-JP"),
    label("x-euc-jp", "EUC-JP"),
    label("csiso2022jp", "ISO-2022-JP"),
    label("iso-2022-jp", "ISO-2022-JP"),
    label("csshiftjis", "Shift_JIS"),
    label("ms932", "Shift_JIS"),
    label("ms_kanji", "Shift_JIS"),
    label("shift-jis", "Shift_JIS"),
    label("shift_jis", "Shift_JIS"),
    label("sjis", "Shift_JIS"),
    label("windows-31j", "Shift_JIS"),
    label("x-sjis", "Shift_JIS"),
    label("cseuckr", "EUC-KR"),
    label("csksc56011987", "EUC-KR"),
    label("euc-kr", "EUC-KR"),
    label("iso-ir-149", "EUC-KR"),
    label("korean", "EUC-KR"),
    label("ks_c_5601-1987", "EUC-KR"),
    label("ks_c_5601-1989", "EUC-KR"),
    label("ksc5601", "EUC-KR"),
    label("ksc_5601", "EUC-KR"),
    label("windows-949", "EUC-KR"),
    label("csiso2022kr", "replacement"),
    label("hz-gb-2312", "replacement"),
    label("iso-2022-cn", "replacement"),
    label("iso-2022-cn-ext", "replacement"),
    label("iso-2022-kr", "replacement"),
    label("replacement", "replacement"),
    label("unicodefffe", "UTF-16BE"),
    label("utf-16be", "UTF-16BE"),
    label("csunicode", "UTF-16LE"),
    label("iso-10646-ucs-2", "UTF-16LE"),
    label("ucs-2", "UTF-16LE"),
    label("unicode", "UTF-16LE"),
    label("unicodefeff", "UTF-16LE"),
    label("utf-16", "UTF-16LE"),
    label("utf-16le", "UTF-16LE"),
    label("x-user-defined", "x-user-defined"),
    // Only a Content-Type reads these. Unmarked UTF-32 is little-endian, as
    // unmarked UTF-16 is on the web and as glibc reads it.
    label("utf-32", "UTF-32LE"),
    label("utf-32be", "UTF-32BE"),
    label("utf-32le", "UTF-32LE"),
};
// How many entries at the end of the label list are left out when a <meta> is read. It has to
// agree with the list: a new UTF-32 label goes at the end and raises this number, and any other
// new label goes before the UTF-32 ones, or else pages could not name it in a <meta>.
constexpr std::size_t utf32Labels = 3;

// Looks for the out-of-range index that indexOf gives for an unknown name. A label meant for
// "Utf-8" would hold 42, which is not below the 42 rows there are, and so the answer would be
// false.
constexpr bool everyLabelNamesARow() {
  for (const Label& l : labels)
    if (l.encoding >= table.size()) return false;
  return true;
}
// This is what lets find index the table without checking: a label that leads nowhere ends the
// build here and can't become a read past the table's end in a running capture.
static_assert(everyLabelNamesARow());

// Searches only the first `labelCount` entries, which is how one list serves both kinds of caller:
// the full count takes in the UTF-32 labels, the shorter one stops just before them. For example,
// " Latin1 " is trimmed, matches "latin1" whatever its case, and gives the windows-1252 row.
// `labelCount` must not exceed the size of the list.
const Encoding* find(std::string_view rawLabel, std::size_t labelCount) {
  const std::string_view trimmed = ascii::trimmed(rawLabel);
  // The first match wins, so if a label were listed twice, the later entry would never be reached.
  for (std::size_t i = 0; i < labelCount; ++i)
    if (ascii::equalsIgnoringCase(trimmed, labels[i].label)) return &table[labels[i].encoding];
  // Null means that the label says nothing, and chooseCharset then goes on to its next source. A
  // label the web refuses, such as "hz-gb-2312", is not null: it gives the "replacement" row,
  // which counts as an answer and ends that search.
  return nullptr;
}

}  // namespace

namespace encodings {
// The encoding a default Charset has. The name is looked up outside any static_assert, so renaming
// the row in the table means changing it here as well; otherwise the index would lie past the end.
const Encoding& utf8() { return table[indexOf("UTF-8")]; }
// What a <meta> naming x-user-defined is read as; the exchange is made in metaDeclaredCharset,
// while the lookups here return the x-user-defined row itself.
const Encoding& windows1252() { return table[indexOf("windows-1252")]; }
}  // namespace encodings

// Leaves out the last three entries, so "utf-32" gives null here and a <meta> naming it is passed
// over. "utf-16" does give its own row: turning that into UTF-8 for a <meta> is left to the
// caller.
const Encoding* encodingForLabel(std::string_view label) { return find(label, labels.size() - utf32Labels); }

// Searches the whole list, so "utf-32" gives the UTF-32LE row. That row's 4-byte unit is what
// chooseCharset looks at to decide whether UTF-32 marks count.
const Encoding* encodingForHeaderLabel(std::string_view label) { return find(label, labels.size()); }

// Tries the five rows that have a mark, in an order that matters. With `withUtf32`, a body
// starting FF FE 00 00 is UTF-32LE, though it would fit UTF-16LE too; one starting FF FE 41 00
// fails the longer mark and goes on to UTF-16LE.
const Encoding* encodingOfByteOrderMark(std::string_view body, bool withUtf32) {
  // The longer marks first: UTF-32LE's begins with UTF-16LE's.
  for (const std::string_view name : {"UTF-32LE", "UTF-32BE", "UTF-8", "UTF-16BE", "UTF-16LE"}) {
    // Each name in the list above must be a row's exact name, as nothing checks this lookup while
    // compiling.
    const Encoding& encoding = table[indexOf(name)];
    // Without this, a UTF-16LE page whose first character after the mark is U+0000 would be taken
    // for UTF-32LE, even though nothing had declared UTF-32.
    if (encoding.unit == 4 && !withUtf32) continue;
    // Every body starts with an empty mark, so a row without one must not be added to the list: it
    // would match whatever the page holds. A body shorter than the mark doesn't match, so EF BB
    // alone is not UTF-8's.
    if (body.starts_with(encoding.byteOrderMark)) return &encoding;
  }
  return nullptr;
}

// A view of the table itself, in its order and without a copy. The elements are the same objects
// the lookups point to, so their addresses can be compared.
std::span<const Encoding> allEncodings() { return table; }

}  // namespace downweb
