/*
 * Converts text between UTF-8, UTF-16, Windows-1252 and raw byte codes, and matches wildcard
 * masks. The functions that convert or measure UTF-8 input share NextCodePoint, which moves the
 * caller's index at least one byte per call, so their loops end on malformed input too. UTF-8
 * output is built by AppendUTF8. IsValidUTF8 has its own checks and stops at the first bad
 * sequence instead of substituting a character.
 */
#include "platform/rtl/CodePages.h"

#include "platform/rtl/UnicodeCase.h"

namespace qvn {

namespace {
// Decodes one code point; advances i. Returns 0xFFFD for malformed input.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) { ++i; return c; }
  // n is the number of continuation bytes the lead byte calls for, or -1 if it cannot lead. 0xC0
  // and 0xC1 are refused because they could encode nothing but values below 0x80.
  int n = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? (c < 0xF0 ? 2 : -1) : c >= 0xC2 ? 1 : -1;
  // A sequence cut off by the end of the text costs one byte, so the bytes after it are still
  // decoded on their own.
  if (n < 0 || i + n >= s.size()) { ++i; return 0xFFFD; }
  // The mask keeps the lead byte's payload: 0x1F for n = 1, 0x0F for n = 2, 0x07 for n = 3.
  char32_t cp = c & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    uint8_t t = b(i + k);
    // Decoding resumes at the offending byte, not after it: E2 41 42 gives U+FFFD, then "A" and
    // "B".
    if ((t & 0xC0) != 0x80) { i += k; return 0xFFFD; }
    cp = (cp << 6) | (t & 0x3F);
  }
  if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    i += n + 1;
    return 0xFFFD;
  }
  i += n + 1;
  return cp;
}

// Windows-1252 0x80..0x9F; 0 marks the five undefined positions (they map to C1 controls).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
}  // namespace

// The number of significant bits picks one to four bytes. U+20AC takes the three-byte form: 0xE0 |
// 2, 0x80 | 2, 0x80 | 0x2C, that is E2 82 AC.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) out += char(cp);
  else if (cp < 0x800) { out += char(0xC0 | (cp >> 6)); out += char(0x80 | (cp & 0x3F)); }
  else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12)); out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18)); out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F));
  }
}

std::u16string UTF8ToUTF16(std::string_view s) {
  std::u16string out;
  // One unit per byte is an upper bound, since a four-byte sequence yields two units and shorter
  // ones yield one.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = NextCodePoint(s, i);
    if (cp >= 0x10000) {
      // Splits the value into a surrogate pair: U+1F600 leaves 0xF600, whose top bits 0x3D give
      // D83D and low ten bits 0x200 give DE00.
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

std::string UTF16ToUTF8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high surrogate counts as half of a pair if a low one follows; a surrogate without its
    // partner becomes U+FFFD below.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUTF8(out, c);
  }
  return out;
}

// Uses the same decoder as UTF8ToUTF16, so the count equals the length of that function's result,
// malformed input included.
size_t UTF16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) n += NextCodePoint(s, i) >= 0x10000 ? 2 : 1;
  return n;
}

bool IsValidUTF8(const uint8_t* p, size_t size) {
  size_t i = 0;
  while (i < size) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= size) {
      uint64_t w;
      __builtin_memcpy(&w, p + i, 8);
      // A set top bit in one of the eight bytes means non-ASCII data; the code below then steps
      // singly until it has passed it.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= size) break;
    uint8_t c = p[i];
    if (c < 0x80) { ++i; continue; }
    int n;
    // The second byte's range is narrowed for four lead bytes: E0 excludes overlongs below U+0800,
    // ED surrogates, F0 overlongs below U+10000, and F4 values past U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c == 0xE0) { n = 2; lo = 0xA0; }
    else if (c == 0xED) { n = 2; hi = 0x9F; }
    else if (c >= 0xE1 && c <= 0xEF) n = 2;
    else if (c == 0xF0) { n = 3; lo = 0x90; }
    else if (c == 0xF4) { n = 3; hi = 0x8F; }
    else if (c >= 0xF1 && c <= 0xF3) n = 3;
    else return false;
    if (i + n >= size) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (int k = 2; k <= n; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

std::string ToAnsi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = NextCodePoint(utf8, i);
    // These codes are the same in Windows-1252 and Unicode; the range between them needs the
    // reverse table search.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) { out += char(cp); continue; }
    char mapped = '?';
    for (int k = 0; k < 32; ++k)
      if (kCp1252High[k] == cp) { mapped = char(0x80 + k); break; }
    out += mapped;
  }
  return out;
}

std::string FromAnsi(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (unsigned char c : ansi) AppendUTF8(out, c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : c);
  return out;
}

std::string BytesToCharCodes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) AppendUTF8(out, c);
  return out;
}

// Reverses BytesToCharCodes. Malformed UTF-8 decodes to U+FFFD, which is above 255 and so also
// ends up as "?".
std::string CharCodesToBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = NextCodePoint(text, i);
    out += cp < 256 ? char(cp) : '?';
  }
  return out;
}

std::string BytesToString(const TBytes& b) { return std::string(b.begin(), b.end()); }
TBytes StringToBytes(std::string_view s) { return TBytes(s.begin(), s.end()); }

bool MatchesMask(std::string_view text, std::string_view mask) {
  // Folded code points: letters of any script match without regard to case.
  std::u32string t = UnicodeFold(text), m = UnicodeFold(mask);
  // star is the latest "*" in the mask and mark the text position where its run ends. On a
  // mismatch the run grows by one character and matching restarts after the star: with "*ab"
  // against "abab", the first "ab" leaves text over, so mark moves on until the second "ab" fits.
  size_t ti = 0, mi = 0, star = std::u32string::npos, mark = 0;
  while (ti < t.size()) {
    if (mi < m.size() && (m[mi] == U'?' || m[mi] == t[ti])) { ++ti; ++mi; }
    else if (mi < m.size() && m[mi] == U'*') { star = mi++; mark = ti; }
    else if (star != std::u32string::npos) { mi = star + 1; ti = ++mark; }
    else return false;
  }
  while (mi < m.size() && m[mi] == U'*') ++mi;
  return mi == m.size();
}

}  // namespace qvn
