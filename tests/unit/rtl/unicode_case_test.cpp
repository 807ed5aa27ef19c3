// Text compared without regard to case, for letters of every script.
#include <gtest/gtest.h>

#include "platform/rtl/CodePages.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/UnicodeCase.h"

namespace qvn {
namespace {

// One comparison with its expected result. Name also becomes part of the test name through the
// generator below, so it must be unique and made of letters and digits.
struct PairCase {
  const char* Name;
  std::string A, B;
  bool Same;
};

class UnicodeSame : public ::testing::TestWithParam<PairCase> {};

// Checked in both directions because folding must be symmetric, and through the ordering function
// as well, which has to return 0 exactly when the texts count as the same.
TEST_P(UnicodeSame, FoldsLettersOfEveryScript) {
  EXPECT_EQ(UnicodeSameText(GetParam().A, GetParam().B), GetParam().Same);
  EXPECT_EQ(UnicodeSameText(GetParam().B, GetParam().A), GetParam().Same);
  EXPECT_EQ(UnicodeCompareText(GetParam().A, GetParam().B) == 0, GetParam().Same);
}

// Some literals are split, as in "\xC3\x89" "COLE", because a hex escape takes every hex digit
// that follows and would swallow the C. A malformed byte equals only the same byte: E9 alone is
// not the accented letter it stands for in Windows-1252.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnicodeSame,
    ::testing::Values(PairCase{"Ascii", "Content-Type", "CONTENT-type", true},
                      PairCase{"Latin", "\xC3\x89" "COLE", "\xC3\xA9" "cole", true},                 // ÉCOLE / école
                      PairCase{"Greek", "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1", true},
                      PairCase{"FinalSigma", "\xCF\x82", "\xCE\xA3", true},                           // ς / Σ
                      PairCase{"Cyrillic", "\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90", "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", true},
                      PairCase{"Deseret", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},              // U+10400 / U+10428
                      PairCase{"DifferentLetters", "\xC3\xA9" "cole", "ecole", false},
                      PairCase{"Prefix", "\xC3\xA9" "c", "\xC3\x89" "cole", false},
                      PairCase{"MalformedByteIsOnlyItself", "a\xE9", "a\xC3\xA9", false},
                      PairCase{"MalformedBytesEqual", "a\xE9", "A\xE9", true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(UnicodeCase, PositionsAreByteOffsetsOfTheOriginal) {
  // In bytes: the two Greek letters fill 0 to 3, the blank is 4, the first accented word begins at
  // 5 and the second at 12.
  std::string s = "\xCE\xB1\xCE\xB2 \xC3\x89" "COLE \xC3\x89" "cole";  // "αβ ÉCOLE École"
  EXPECT_EQ(UnicodePosText("\xC3\xA9" "cole", s), 5u);
  // Starting at 6 lies behind the first byte of the match at 5, so the search has to go on to the
  // next word.
  EXPECT_EQ(UnicodePosText("\xC3\xA9" "cole", s, 6), 12u);
  EXPECT_EQ(UnicodePosText("\xCE\x92", s), 2u);  // Β finds β
  EXPECT_EQ(UnicodePosText("x", s), std::string::npos);
  EXPECT_TRUE(UnicodeContainsText(s, "\xCE\x91\xCE\x92"));
  // An empty search text counts as not contained, unlike in std::string::find, which would report
  // position 0.
  EXPECT_FALSE(UnicodeContainsText(s, ""));
}

TEST(UnicodeCase, UpperAndLowerMapEveryCodePoint) {
  EXPECT_EQ(UnicodeUpperCase("\xC3\xA9" "cole \xCF\x83"), "\xC3\x89" "COLE \xCE\xA3");
  EXPECT_EQ(UnicodeLowerCase("\xC3\x89" "COLE \xD0\x96"), "\xC3\xA9" "cole \xD0\xB6");
  // The FF byte passes through unchanged and does not stop the letters on either side from being
  // mapped.
  EXPECT_EQ(UnicodeUpperCase("a\xFF" "b"), "A\xFF" "B") << "malformed bytes are kept";
}

TEST(UnicodeCase, MasksAndNameLookupsIgnoreCaseBeyondAscii) {
  EXPECT_TRUE(MatchesMask("GET /\xC3\x89t\xC3\xA9.js HTTP/1.1", "GET /\xC3\xA9T\xC3\x89*"));
  // The letter has two bytes, so the question mark has to consume a whole code point and not one
  // byte.
  EXPECT_TRUE(MatchesMask("\xC3\xA9", "?"));
  TStringList list;
  list.Add("\xC3\x89tat=1");
  EXPECT_EQ(list.Values("\xC3\xA9TAT"), "1");
  // Protocol tokens keep the ASCII rules: the Kelvin sign is not a K there.
  EXPECT_FALSE(SameText("\xE2\x84\xAA" "eep-alive", "keep-alive"));
}

}  // namespace
}  // namespace qvn
