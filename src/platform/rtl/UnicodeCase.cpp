/*
 * Folds, maps, compares and searches UTF-8 text without regard to case. Each text function walks
 * its input with Next, which yields one code point at a time and turns a malformed byte into a
 * marker value; Append reverses that marker when text is written back. Comparison and search both
 * go through UnicodeFoldCase, so they agree on what counts as equal. The one piece of shared state
 * is the locale object made on first use.
 */
#include "platform/rtl/UnicodeCase.h"

#include <locale.h>
#include <wctype.h>

#include <vector>

#include "platform/rtl/CodePages.h"

namespace qvn {

namespace {

// A UTF-8 character-type locale, or nullptr when the system has none (then only ASCII folds).
locale_t Utf8Locale() {
  // A function-local static is initialised once even with several threads calling, and the locale
  // is never freed because it serves until the process ends.
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

// Malformed bytes decode to values past U+10FFFF that no character has.
constexpr char32_t kRawByte = 0x110000;

// Decodes one code point starting at i and advances i past it.
char32_t Next(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return ++i, c;
  int extra = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
  // A sequence cut off by the end of s counts as malformed. Here and below, a failure uses up one
  // byte only, so decoding resumes at the very next byte.
  if (extra < 0 || i + static_cast<size_t>(extra) >= s.size()) return ++i, kRawByte + c;
  // The shift leaves the payload bits of the lead byte. For C3 A9, extra is 1, the mask is 0x1F,
  // C3 gives 3, and 3 << 6 | 0x29 is U+00E9.
  char32_t cp = c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    unsigned char t = byte(i + k);
    if ((t & 0xC0) != 0x80) return ++i, kRawByte + c;
    cp = (cp << 6) | (t & 0x3F);
  }
  bool overlong = (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return ++i, kRawByte + c;
  i += static_cast<size_t>(extra) + 1;
  return cp;
}

void Append(std::string& out, char32_t cp) {
  // Undoes the marker: 0x1100FF goes back to the single byte FF.
  if (cp >= kRawByte) {
    out += static_cast<char>(cp - kRawByte);
  } else {
    AppendUTF8(out, cp);
  }
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

char32_t AsciiFold(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

template <typename Map>
std::string MapEach(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) Append(out, map(Next(s, i)));
  return out;
}

// The folded code points of s, with the byte offset each one starts at.
struct TFolded {
  std::vector<char32_t> Points;
  std::vector<size_t> Offsets;
};
TFolded Fold(std::string_view s) {
  TFolded f;
  f.Points.reserve(s.size());
  f.Offsets.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    f.Offsets.push_back(i);
    f.Points.push_back(UnicodeFoldCase(Next(s, i)));
  }
  return f;
}

}  // namespace

char32_t UnicodeFoldCase(char32_t c) {
  if (c < 0x80) return AsciiFold(c);
  locale_t l = Utf8Locale();
  if (!l || c >= kRawByte) return c;
  // Going through upper case first matters for letters with two lower-case forms: lowering "ς"
  // alone would leave it different from "σ".
  return static_cast<char32_t>(towlower_l(towupper_l(static_cast<wint_t>(c), l), l));
}

std::u32string UnicodeFold(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out += UnicodeFoldCase(Next(s, i));
  return out;
}

std::string UnicodeUpperCase(std::string_view s) {
  locale_t l = Utf8Locale();
  return MapEach(s, [l](char32_t c) -> char32_t {
    if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
    return l && c < kRawByte ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), l)) : c;
  });
}

std::string UnicodeLowerCase(std::string_view s) {
  locale_t l = Utf8Locale();
  return MapEach(s, [l](char32_t c) -> char32_t {
    if (c < 0x80) return AsciiFold(c);
    return l && c < kRawByte ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l)) : c;
  });
}

int UnicodeCompareText(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  // Pure ASCII needs no decoding, so bytes are folded directly; the order is the same on both
  // paths.
  bool ascii = IsAscii(a) && IsAscii(b);
  while (i < a.size() && j < b.size()) {
    char32_t x = ascii ? AsciiFold(static_cast<unsigned char>(a[i++])) : UnicodeFoldCase(Next(a, i));
    char32_t y = ascii ? AsciiFold(static_cast<unsigned char>(b[j++])) : UnicodeFoldCase(Next(b, j));
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool UnicodeSameText(std::string_view a, std::string_view b) { return UnicodeCompareText(a, b) == 0; }

size_t UnicodePosText(std::string_view part, std::string_view s, size_t from) {
  if (from > s.size()) return std::string_view::npos;
  if (part.empty()) return from;
  TFolded text = Fold(s.substr(from)), p = Fold(part);
  size_t n = text.Points.size(), m = p.Points.size();
  // Writing k + m <= n avoids an unsigned underflow when part is longer than the text. Offsets
  // turns the code point index back into bytes: for "aÉb" the offsets are 0, 1, 3, so finding "B"
  // gives from + 3.
  for (size_t k = 0; k + m <= n; ++k) {
    size_t q = 0;
    while (q < m && text.Points[k + q] == p.Points[q]) ++q;
    if (q == m) return from + text.Offsets[k];
  }
  return std::string_view::npos;
}

bool UnicodeContainsText(std::string_view text, std::string_view part) {
  return !part.empty() && UnicodePosText(part, text) != std::string_view::npos;
}

}  // namespace qvn
