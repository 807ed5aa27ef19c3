// Comparing text without regard to case for all of Unicode.
//
// The C library's wide-character case mapping (towupper_l / towlower_l) under a UTF-8 locale
// object does the mapping; no table of our own. Two texts are equal without regard to case when
// their code points fold to the same values, where a code point folds to the lower case of its
// upper case: "ÉCOLE" and "école" are equal, and so are "Σ", "σ" and "ς". Bytes that are not
// well-formed UTF-8 fold to themselves only, so they never equal a real character.
//
// Protocol tokens (header names, methods, schemes) are ASCII and keep the ASCII rules of
// SysUtils.h (SameText, PosText): there a non-ASCII letter must never stand for an ASCII one.
// These functions are for text that people write (names, values, paths, file names).
//
// Threading: pure functions; the locale object is made once and only read afterwards.
#pragma once
#include <string>
#include <string_view>

namespace qvn {

// The folded form of one code point (itself when it has no case or no UTF-8 locale exists).
char32_t UnicodeFoldCase(char32_t c);
// The folded code points of s; each malformed byte becomes a value past U+10FFFF of its own.
std::u32string UnicodeFold(std::string_view s);
// Every code point mapped to its upper / lower case; malformed bytes are kept as they are.
std::string UnicodeUpperCase(std::string_view s);
std::string UnicodeLowerCase(std::string_view s);
// Equality and ordering (by folded code points) without regard to case.
bool UnicodeSameText(std::string_view a, std::string_view b);
int UnicodeCompareText(std::string_view a, std::string_view b);
// Byte position in s of the first match of part at or after byte from, or npos.
size_t UnicodePosText(std::string_view part, std::string_view s, size_t from = 0);
// Whether text contains part (an empty part is never contained).
bool UnicodeContainsText(std::string_view text, std::string_view part);

}  // namespace qvn
