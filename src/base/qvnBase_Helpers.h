// Free helper functions shared by the whole library: releasing objects, digests, Base64,
// hexadecimal, UTF-8, JSON string escape, GUID text, tick arithmetic, Unix time text, the
// OpenSSL folder, the program folder and embedded raw-data resources.
//
// Text is UTF-8 in std::string. Where a helper counts "characters" it counts UTF-16 code units,
// as the text model of the library does. "The system ANSI code page" is Windows-1252.
// All functions are stateless and safe to call from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/DateTime.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

namespace qvn {

// Sets the variable to nullptr first, then destroys the object it held (nullptr: nothing).
template <typename T>
void qvnFree(T*& Obj) {
  T* p = Obj;
  Obj = nullptr;
  delete p;
}

// As qvnFree; an error raised while destroying is swallowed (for destructors declared
// noexcept(false)).
template <typename T>
void qvnFreeSafe(T*& Obj) noexcept {
  T* p = Obj;
  Obj = nullptr;
  try {
    delete p;
  } catch (...) {
  }
}

// SHA-256 / SHA-384 / SHA-512 of the bytes: through OpenSSL, or, when that fails for any reason
// (the first attempt raises e.g. "SHA256 hashing is not available!"), through the runtime's own
// implementation. Always a digest of 32 / 48 / 64 bytes.
TBytes qvnGetSHA256(const TBytes& Bytes);
TBytes qvnGetSHA384(const TBytes& Bytes);
TBytes qvnGetSHA512(const TBytes& Bytes);

// The text as bytes (UTF-8 when UTF8, otherwise Windows-1252 with "?" for characters it lacks),
// in standard Base64 with "=" fill on one line.
std::string qvnEncodeBase64(std::string_view Text, bool UTF8 = false);
// The Base64 text decoded to bytes, each byte becoming the character of the same code (0-255).
// Line breaks and blanks are skipped; invalid Base64 raises net::EDecoderError (an EConvertError).
std::string qvnDecodeBase64(std::string_view Text);

// The hexadecimal digits as bytes (qvnHexToBytes), their MD5 as 32 upper-case hex digits.
std::string qvnMD5Hex(std::string_view HexText);

// JSON string escape per UTF-16 code unit, without surrounding quotes: \b \t \n \f \r \" \/ \\,
// other codes below 32 or above 126 as \uXXXX (upper-case hex; characters beyond the BMP as
// their two escaped surrogates). The result is ASCII.
std::string qvnEncodeJSONString(std::string_view Text);

// The bytes decoded as UTF-8 (ill-formed sequences become U+FFFD).
std::string qvnUTF8ToString(const TBytes& Bytes);
// The text as UTF-8 bytes.
TBytes qvnStringToUTF8(std::string_view Text);

// Copies Count bytes from Source to Dest when Count > 0 (the ranges may overlap).
void qvnMove(const void* Source, void* Dest, int64_t Count);

// Every occurrence of OldPattern replaced, compared with regard to case (empty OldPattern:
// unchanged).
std::string qvnReplaceAll(std::string_view Text, std::string_view OldPattern, std::string_view NewPattern);

// A new random GUID as 32 upper-case hexadecimal digits (no braces, no dashes).
std::string qvnNewGuid();

// Milliseconds of a monotonic clock (never goes back); callers use the low 32 bits.
uint64_t qvnGetTickCount();
// Milliseconds from the older to the newer 32-bit reading, across a wrap of the counter.
uint32_t qvnGetTickDiff(uint32_t OldTickCount, uint32_t NewTickCount);

// Whole seconds since 1970-01-01 00:00 UTC as signed decimal text; a local date-time (IsUTC
// false) is converted to UTC first.
std::string qvnDateTimeToUnixText(TDateTime Value, bool IsUTC);

// The folder of the running executable, with a trailing "/".
std::string qvnGetApplicationPath();
// Records the folder the OpenSSL binding loads its libraries from (empty: default search).
// OpenSSL is linked into the program, so nothing is loaded.
void qvnSetOpenSSLPath(std::string_view Path);

// One byte per pair of hexadecimal digits from the start (either case); a trailing odd digit
// is ignored; a pair that is not hexadecimal raises EConvertError "'$<pair>' is not a valid
// integer value".
TBytes qvnHexToBytes(std::string_view Text);
// As qvnHexToBytes, each byte becoming the character of that code.
std::string qvnHexToString(std::string_view Text);

// Whether Text contains Part, ignoring (ASCII) case; an empty Part is never contained.
bool qvnContainsText(std::string_view Text, std::string_view Part);

// The embedded raw-data resource of that name (see resources/) decoded from Windows-1252;
// "" for an empty name; a missing resource raises EResNotFound.
std::string qvnResourceToString(std::string_view ResourceName);
// Writes the resource into Stream (sized to it, position back at 0) and gives true; false for
// an empty name or a missing resource (the stream is then untouched).
bool qvnResourceToStream(std::string_view ResourceName, TStream& Stream);

namespace detail {
// Test hook: while set, the OpenSSL digest path reports itself unavailable, so the qvnGetSHA*
// helpers take the runtime fallback.
void qvnForceDigestFallback(bool Force);
// The OpenSSL path alone: raises "SHA256 hashing is not available!" (etc.) when it cannot hash.
// Bits is 256, 384 or 512.
TBytes qvnOpenSSLSHA2(int Bits, const TBytes& Bytes);
}  // namespace detail

}  // namespace qvn
