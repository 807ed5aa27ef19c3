/*
 * Supplies the runtime's formatting, ASCII text, number, random, GUID and path helpers. Format in
 * the header turns its arguments into parallel vectors, and FormatImpl merges them into the
 * pattern; number, GUID and error texts are built that way too. Case-blind matching rests on
 * CompareText, so one folding rule holds throughout. Failures are reported either as exceptions
 * (StrToInt, RandomBytes) or as a plain result (TryStrToInt, the file checks). No state is kept
 * between calls.
 */
#include "platform/rtl/SysUtils.h"

#include <cxxabi.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

namespace qvn {

// Cuts at the last "::" before the first '<', so namespaces inside template arguments don't count:
// "qvn::Box<qvn::Item>" gives "Box<qvn::Item>". If demangling fails, the raw type name is used
// instead.
std::string ClassNameOf(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && d ? d.get() : type.name();
  auto lt = name.find('<');
  auto cut = name.rfind("::", lt == std::string::npos ? std::string::npos : lt);
  return cut == std::string::npos ? name : name.substr(cut + 2);
}

// typeid on the object gives its dynamic type, so derived exceptions report their own name without
// overriding this.
std::string Exception::ClassName() const { return ClassNameOf(typeid(*this)); }

void RaiseLastOSError(int code) {
  throw EOSError(Format("System Error.  Code: %d.\n%s", code, std::strerror(code)), code);
}

namespace detail {
// The three vectors share one index, next, which moves on only when a specifier has used its
// argument. For "%05d" with 42, width is 5 and the text "42" gets three zeros in front, giving
// "00042".
std::string FormatImpl(std::string_view fmt, const std::vector<std::string>& args,
                       const std::vector<long long>& ints, const std::vector<bool>& isInt) {
  std::string out;
  out.reserve(fmt.size() + 16);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') { out += c; continue; }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') { out += '%'; ++i; continue; }
    size_t j = i + 1;
    bool zero = false, left = false;
    if (j < fmt.size() && fmt[j] == '-') { left = true; ++j; }
    if (j < fmt.size() && fmt[j] == '0') { zero = true; ++j; }
    int width = 0;
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') width = width * 10 + (fmt[j++] - '0');
    // The pattern ended inside a specifier or the arguments ran out, so the specifier is copied as
    // written; substr clamps if j is past the end.
    if (j >= fmt.size() || next >= args.size()) { out.append(fmt.substr(i, j - i + 1)); i = j; continue; }
    char spec = fmt[j];
    std::string text;
    switch (spec) {
      case 's': text = args[next]; break;
      case 'd': case 'u': text = isInt[next] ? std::to_string(ints[next]) : args[next]; break;
      case 'x': case 'X': {
        if (isInt[next]) {
          char buf[32];
          // A negative number appears in 64-bit two's complement, so -1 gives sixteen f digits.
          auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned long long>(ints[next]), 16);
          text.assign(buf, r.ptr);
          if (spec == 'X') text = UpperCase(text);
        } else {
          text = args[next];
        }
        break;
      }
      // An unknown specifier is copied and uses up no argument.
      default: out.append(fmt.substr(i, j - i + 1)); i = j; continue;
    }
    ++next;
    // Width is a minimum: longer text is not cut. Left alignment overrides zero fill, since zeros
    // on the right would change the number.
    if (static_cast<int>(text.size()) < width) {
      std::string pad(width - text.size(), zero && !left ? '0' : ' ');
      text = left ? text + pad : pad + text;
    }
    out += text;
    i = j;
  }
  return out;
}
}  // namespace detail

// Only ASCII letters change, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through intact.
static char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
static char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = AsciiUpper(c);
  return r;
}
std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = AsciiLower(c);
  return r;
}
bool SameText(std::string_view a, std::string_view b) { return CompareText(a, b) == 0; }
// Bytes are compared unsigned after folding to upper case, so non-ASCII bytes sort after ASCII
// ones. When one text is a prefix of the other, the shorter comes first.
int CompareText(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = AsciiUpper(a[i]), y = AsciiUpper(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}
bool StartsText(std::string_view prefix, std::string_view s) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}
bool EndsText(std::string_view suffix, std::string_view s) {
  // The size test must come first, because the subtraction would wrap around for a suffix longer
  // than s.
  return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}
bool StartsStr(std::string_view prefix, std::string_view s) { return s.substr(0, prefix.size()) == prefix; }
size_t PosText(std::string_view part, std::string_view s, size_t from) {
  if (part.empty()) return from <= s.size() ? from : std::string::npos;
  // The bound is written as a sum because s.size() - part.size() would wrap around when part is
  // the longer one.
  for (size_t i = from; i + part.size() <= s.size(); ++i)
    if (SameText(s.substr(i, part.size()), part)) return i;
  return std::string::npos;
}
// The cast matters where char is signed: UTF-8 bytes above 127 would be negative there and be
// trimmed as blanks. Control characters are trimmed along with spaces.
static bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= ' '; }
std::string Trim(std::string_view s) { return TrimLeft(TrimRight(s)); }
std::string TrimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsTrimmed(s[i])) ++i;
  return std::string(s.substr(i));
}
std::string TrimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsTrimmed(s[n - 1])) --n;
  return std::string(s.substr(0, n));
}
std::string StringReplaceAll(std::string_view s, std::string_view from, std::string_view to, bool ignoreCase) {
  // An empty search text would match without ever advancing i, and the loop would not end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t p = ignoreCase ? PosText(from, s, i) : s.find(from, i);
    if (p == std::string::npos) break;
    out.append(s.substr(i, p - i)).append(to);
    // The search resumes behind the match in the source, so inserted text is not searched again:
    // replacing "aa" by "a" in "aaa" gives "aa".
    i = p + from.size();
  }
  out.append(s.substr(i));
  return out;
}
// Empty parts are kept, so "a,,b," gives "a", "", "b", "", and an empty text gives one empty part.
std::vector<std::string> SplitString(std::string_view s, std::string_view delimiter) {
  std::vector<std::string> parts;
  if (delimiter.empty()) { parts.emplace_back(s); return parts; }
  size_t i = 0;
  for (;;) {
    size_t p = s.find(delimiter, i);
    if (p == std::string::npos) { parts.emplace_back(s.substr(i)); break; }
    parts.emplace_back(s.substr(i, p - i));
    i = p + delimiter.size();
  }
  return parts;
}

std::string IntToStr(long long v) { return std::to_string(v); }
std::string IntToHex(unsigned long long v, int digits) { return Format("%0" + std::to_string(digits) + "X", v); }
// Accepts surrounding blanks, a sign, and hexadecimal after "$" or "0x", so "-$10" gives -16. v is
// written only on success.
bool TryStrToInt(std::string_view s, long long& v) {
  std::string t = Trim(s);
  if (t.empty()) return false;
  const char* b = t.data();
  const char* e = b + t.size();
  if (*b == '+') ++b;
  int base = 10;
  bool neg = false;
  if (b < e && *b == '-') { neg = true; ++b; }
  if (b < e && *b == '$') { base = 16; ++b; }
  else if (e - b > 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X')) { base = 16; b += 2; }
  // The magnitude is parsed unsigned because that of the lowest 64-bit value doesn't fit a signed
  // one. Requiring r.ptr to reach the end rejects trailing text such as "12a".
  unsigned long long u = 0;
  auto r = std::from_chars(b, e, u, base);
  if (r.ec != std::errc() || r.ptr != e) return false;
  constexpr unsigned long long kMax = static_cast<unsigned long long>(INT64_MAX);
  // The negative range reaches one further than the positive one: 9223372036854775808 passes only
  // with a minus sign.
  if (u > kMax + (neg ? 1 : 0)) return false;
  v = neg ? static_cast<long long>(0 - u) : static_cast<long long>(u);
  return true;
}
long long StrToInt(std::string_view s) {
  long long v;
  if (!TryStrToInt(s, v)) throw EConvertError(Format("'%s' is not a valid integer value", s));
  return v;
}
long long StrToIntDef(std::string_view s, long long def) {
  long long v;
  return TryStrToInt(s, v) ? v : def;
}
std::string BoolToStr(bool v, bool useBoolStrs) {
  if (useBoolStrs) return v ? "True" : "False";
  return v ? "-1" : "0";
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// until the buffer is full. Other errors raise EOSError.
void RandomBytes(void* dest, size_t count) {
  auto* p = static_cast<uint8_t*>(dest);
  while (count > 0) {
    ssize_t n = getrandom(p, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError(errno);
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
}
TBytes RandomBytes(size_t count) {
  TBytes b(count);
  if (count) RandomBytes(b.data(), count);
  return b;
}

TGUID CreateGUID() {
  uint8_t b[16];
  RandomBytes(b, sizeof b);
  // Sets the version 4 nibble and, in the next line, the variant bits 10, leaving the other bits
  // random: 0xAB becomes 0x4B in b[6], and 0xFF becomes 0xBF in b[8].
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  TGUID g;
  // Shifts put the first byte highest on any machine, so the printed text shows the bytes in the
  // order of b.
  g.D1 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  g.D2 = uint16_t((b[4] << 8) | b[5]);
  g.D3 = uint16_t((b[6] << 8) | b[7]);
  std::memcpy(g.D4, b + 8, 8);
  return g;
}
std::string GUIDToString(const TGUID& g) {
  // The D4 bytes count as integers in kIsInt, so %02X prints their number and not the character a
  // stream would write.
  return Format("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.D1, g.D2, g.D3, g.D4[0], g.D4[1], g.D4[2],
                g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
  std::string p(path);
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}
// Keeps the final slash, so this path plus ExtractFileName gives the input again.
std::string ExtractFilePath(std::string_view f) {
  auto p = f.rfind('/');
  return p == std::string::npos ? std::string() : std::string(f.substr(0, p + 1));
}
std::string ExtractFileName(std::string_view f) {
  auto p = f.rfind('/');
  return std::string(p == std::string::npos ? f : f.substr(p + 1));
}
std::string ExtractFileExt(std::string_view f) {
  // Searching only the file name keeps a dot in a directory out: "/a.d/file" has no extension. The
  // dot is part of the result.
  std::string name = ExtractFileName(f);
  auto p = name.rfind('.');
  return p == std::string::npos ? std::string() : name.substr(p);
}
bool FileExists(const std::string& f) {
  struct stat st {};
  return ::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool DirectoryExists(const std::string& d) {
  struct stat st {};
  return ::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool ForceDirectories(const std::string& d) {
  std::error_code ec;
  std::filesystem::create_directories(d, ec);
  // ec is ignored because only the outcome counts: a directory that was already there is a success
  // too.
  return DirectoryExists(d);
}
std::string ParamStr0() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

void Sleep(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace qvn
