// UTF-8, UTF-16 and Windows-1252 (the system ANSI code page) conversions, and mask matching.
#pragma once
#include <string>
#include <string_view>

#include "platform/rtl/SysUtils.h"

namespace qvn {

// Text is UTF-8 in std::string. Invalid sequences decode to U+FFFD.
std::u16string UTF8ToUTF16(std::string_view s);
std::string UTF16ToUTF8(std::u16string_view s);
// Appends the UTF-8 bytes of one code point (below U+110000).
void AppendUTF8(std::string& out, char32_t cp);
// Number of UTF-16 code units the text occupies.
size_t UTF16Length(std::string_view s);
// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool IsValidUTF8(const uint8_t* data, size_t size);
inline bool IsValidUTF8(std::string_view s) { return IsValidUTF8(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Text to Windows-1252 bytes; characters the code page lacks become "?".
std::string ToAnsi(std::string_view utf8);
// Windows-1252 bytes to text.
std::string FromAnsi(std::string_view ansi);
// Each byte becomes the character with the same code (0 to 255), as a raw-byte string would read.
std::string BytesToCharCodes(std::string_view bytes);
// Each character below 256 becomes one byte; others become "?".
std::string CharCodesToBytes(std::string_view text);

std::string BytesToString(const TBytes& b);
TBytes StringToBytes(std::string_view s);

// Wildcard match: "*" any run, "?" any one character, letters compared without regard to case.
bool MatchesMask(std::string_view text, std::string_view mask);

}  // namespace qvn
