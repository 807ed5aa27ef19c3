/*
 * Provides the library's shared helpers for hashing, text and hex conversion, JSON escaping, time
 * and embedded resources. SHA-2 hashing tries OpenSSL first and switches to the runtime's own
 * implementation when that raises. Text functions take a direct path for ASCII or valid UTF-8 and
 * convert through UTF-16 otherwise. The state kept here is one atomic flag that forces the hash
 * fallback; the other helpers keep none of their own.
 */
#include "base/qvnBase_Helpers.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <type_traits>

#include "platform/net/Hashes.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/Resources.h"
#include "platform/rtl/Sha2.h"
#include "platform/rtl/UnicodeCase.h"

namespace qvn {

namespace {

// Applies to the whole process and is read anew on each SHA-2 call; atomic because hashing may run
// on other threads.
std::atomic<bool> gForceDigestFallback{false};

// The cast matters where char is signed: a byte such as 0xC3 would be negative and pass the test.
// Empty text counts as ASCII.
bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Digit values by character code, built at compile time, with -1 for whatever is not a hex digit.
// Both 'A' and 'a' give 10.
struct HexTable {
  int8_t Value[256];
  constexpr HexTable() : Value() {
    for (int i = 0; i < 256; ++i) Value[i] = -1;
    for (int i = 0; i < 10; ++i) Value['0' + i] = static_cast<int8_t>(i);
    for (int i = 0; i < 6; ++i) Value['A' + i] = Value['a' + i] = static_cast<int8_t>(10 + i);
  }
};
constexpr HexTable kHex;

// The unsigned cast prevents a negative index. The range test keeps wide units from being cut down
// to a byte: 0x0141 would otherwise look like 0x41, the letter 'A'.
template <typename Unit>
int HexValue(Unit c) {
  auto u = static_cast<std::make_unsigned_t<Unit>>(c);
  return u < 256 ? kHex.Value[u] : -1;
}

[[noreturn]] void RaiseBadHexPair(const std::string& pair) {
  throw EConvertError("'$" + pair + "' is not a valid integer value");
}

// Hex pairs over code units of either width; the error quotes the pair as text.
template <typename Unit>
TBytes HexPairs(std::basic_string_view<Unit> s) {
  // A last unpaired digit is ignored: "ABC" has size 3, so one byte is made, 0xAB.
  TBytes out(s.size() / 2);
  for (size_t i = 0, k = 0; i + 1 < s.size(); i += 2, ++k) {
    int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) {
      if constexpr (sizeof(Unit) == 1) RaiseBadHexPair(std::string(s.substr(i, 2)));
      else RaiseBadHexPair(UTF16ToUTF8(s.substr(i, 2)));
    }
    // "4F" gives 4 << 4 | 15, which is 79.
    out[k] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Runs the OpenSSL digest and, if it raises a std::exception, hands the same bytes to fallback as
// pointer and length.
template <typename Fallback>
TBytes SHA2WithFallback(int bits, const TBytes& b, Fallback fallback) {
  try {
    return detail::qvnOpenSSLSHA2(bits, b);
  } catch (const std::exception&) {
    // The OpenSSL path is optional: the runtime's implementation gives the same digest.
    // An empty vector has no storage; hand over a valid address all the same.
    static const uint8_t kNothing = 0;
    return fallback(b.empty() ? &kNothing : b.data(), b.size());
  }
}

}  // namespace

namespace detail {

void qvnForceDigestFallback(bool Force) { gForceDigestFallback = Force; }

TBytes qvnOpenSSLSHA2(int Bits, const TBytes& Bytes) {
  // The result of loading is not looked at; the IsAvailable test below decides, and its exception
  // is what sends SHA2WithFallback to the other implementation.
  net::LoadOpenSSLLibrary();
  const bool force = gForceDigestFallback.load();
  switch (Bits) {
    case 256:
      if (force || !net::THashSHA256::IsAvailable()) throw Exception("SHA256 hashing is not available!");
      return net::THashSHA256::HashBytes(Bytes);
    case 384:
      if (force || !net::THashSHA384::IsAvailable()) throw Exception("SHA384 hashing is not available!");
      return net::THashSHA384::HashBytes(Bytes);
    case 512:
      if (force || !net::THashSHA512::IsAvailable()) throw Exception("SHA512 hashing is not available!");
      return net::THashSHA512::HashBytes(Bytes);
    default:
      throw EArgumentException(Format("Unsupported SHA-2 size %d", Bits));
  }
}

}  // namespace detail

TBytes qvnGetSHA256(const TBytes& Bytes) {
  return SHA2WithFallback(256, Bytes, [](const void* p, size_t n) { return rtl::SHA256(p, n); });
}
TBytes qvnGetSHA384(const TBytes& Bytes) {
  return SHA2WithFallback(384, Bytes, [](const void* p, size_t n) { return rtl::SHA384(p, n); });
}
TBytes qvnGetSHA512(const TBytes& Bytes) {
  return SHA2WithFallback(512, Bytes, [](const void* p, size_t n) { return rtl::SHA512(p, n); });
}

std::string qvnEncodeBase64(std::string_view Text, bool UTF8) {
  // With UTF8 set the bytes are encoded as they stand; otherwise the text goes through ToAnsi
  // first, so non-ASCII text can encode differently.
  if (UTF8) return net::TEncoderMIME::EncodeString(Text);
  return net::TEncoderMIME::EncodeString(ToAnsi(Text));
}

std::string qvnDecodeBase64(std::string_view Text) { return BytesToCharCodes(net::TDecoderMIME::DecodeString(Text)); }

// The hash covers the bytes the digits stand for, not the digits: "4142" hashes the two bytes 0x41
// and 0x42. Bad pairs raise EConvertError.
std::string qvnMD5Hex(std::string_view HexText) { return net::BytesToHex(net::THashMD5::HashBytes(qvnHexToBytes(HexText))); }

std::string qvnEncodeJSONString(std::string_view Text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Text.size() + Text.size() / 8 + 8);
  // Appends one UTF-16 unit in escaped form; the surrounding quotes are left to the caller.
  auto escapeUnit = [&](char16_t u) {
    switch (u) {
      case 8: out += "\\b"; return;
      case 9: out += "\\t"; return;
      case 10: out += "\\n"; return;
      case 12: out += "\\f"; return;
      case 13: out += "\\r"; return;
      case '"': out += "\\\""; return;
      case '/': out += "\\/"; return;
      case '\\': out += "\\\\"; return;
      default: break;
    }
    if (u < 32 || u > 126) {
      char buf[6] = {'\\', 'u', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15], kHex[u & 15]};
      out.append(buf, 6);
    } else {
      out += static_cast<char>(u);
    }
  };
  if (IsAscii(Text)) {
    for (char c : Text) escapeUnit(static_cast<char16_t>(static_cast<unsigned char>(c)));
  } else {
    for (char16_t u : UTF8ToUTF16(Text)) escapeUnit(u);
  }
  return out;
}

std::string qvnUTF8ToString(const TBytes& Bytes) {
  // Well-formed input is copied unchanged; only malformed bytes take the round trip through
  // UTF-16.
  if (IsValidUTF8(Bytes.data(), Bytes.size())) return std::string(Bytes.begin(), Bytes.end());
  return UTF16ToUTF8(UTF8ToUTF16(std::string_view(reinterpret_cast<const char*>(Bytes.data()), Bytes.size())));
}

TBytes qvnStringToUTF8(std::string_view Text) { return TBytes(Text.begin(), Text.end()); }

void qvnMove(const void* Source, void* Dest, int64_t Count) {
  // memmove allows the ranges to overlap. A zero or negative Count touches neither pointer, and
  // the test also keeps a negative value from becoming a huge size_t.
  if (Count > 0) std::memmove(Dest, Source, static_cast<size_t>(Count));
}

std::string qvnReplaceAll(std::string_view Text, std::string_view OldPattern, std::string_view NewPattern) {
  return StringReplaceAll(Text, OldPattern, NewPattern, false);
}

std::string qvnNewGuid() {
  std::string s = GUIDToString(CreateGUID());
  std::erase_if(s, [](char c) { return c == '{' || c == '}' || c == '-'; });
  return s;
}

uint64_t qvnGetTickCount() {
  using namespace std::chrono;
  // The steady clock does not jump when the system time is changed. Its starting point is
  // arbitrary, so only differences between ticks mean anything.
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// From 0xFFFFFFF0 to 0x10 the result is 0x20, or 32 ticks. In milliseconds this holds for spans
// below 2^32, about 49.7 days; longer ones lose whole wraps.
uint32_t qvnGetTickDiff(uint32_t OldTickCount, uint32_t NewTickCount) {
  // Unsigned arithmetic is modulo 2^32: a wrapped counter still gives the elapsed time.
  return NewTickCount - OldTickCount;
}

std::string qvnDateTimeToUnixText(TDateTime Value, bool IsUTC) {
  // Unix time counts from a UTC epoch, so a local value is converted first.
  return IntToStr(DateTimeToUnix(IsUTC ? Value : LocalToUTC(Value)));
}

std::string qvnGetApplicationPath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink adds no terminating zero, so the text is cut to the returned length. On failure the
  // program's own start argument is used instead.
  std::string exe = n > 0 ? buf.substr(0, static_cast<size_t>(n)) : ParamStr0();
  return IncludeTrailingPathDelimiter(ExtractFilePath(exe));
}

void qvnSetOpenSSLPath(std::string_view Path) { net::SetOpenSSLLibPath(Path); }

TBytes qvnHexToBytes(std::string_view Text) {
  // Non-ASCII text is paired by UTF-16 units rather than bytes, so an error message does not quote
  // part of a UTF-8 sequence.
  if (IsAscii(Text)) return HexPairs<char>(Text);
  std::u16string wide = UTF8ToUTF16(Text);
  return HexPairs<char16_t>(wide);
}

std::string qvnHexToString(std::string_view Text) {
  TBytes b = qvnHexToBytes(Text);
  return BytesToCharCodes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

bool qvnContainsText(std::string_view Text, std::string_view Part) {
  return UnicodeContainsText(Text, Part);
}

std::string qvnResourceToString(std::string_view ResourceName) {
  if (ResourceName.empty()) return {};
  return FromAnsi(LoadEmbeddedResource(ResourceName));
}

bool qvnResourceToStream(std::string_view ResourceName, TStream& Stream) {
  if (ResourceName.empty()) return false;
  const EmbeddedResource* r = FindEmbeddedResource(ResourceName);
  // An empty or unknown name returns before the stream is touched.
  if (!r) return false;
  Stream.SetPosition(0);
  Stream.WriteBuffer(r->Data, static_cast<int64_t>(r->Size));
  // Cuts off what remains of longer earlier content: writing 40 bytes into a 100-byte stream would
  // otherwise leave 60 old ones. The position then returns to 0 for reading.
  Stream.SetSize(static_cast<int64_t>(r->Size));
  Stream.SetPosition(0);
  return true;
}

}  // namespace qvn
