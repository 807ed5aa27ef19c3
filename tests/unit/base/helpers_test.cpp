// The free helpers: digests with their fallback, Base64 with code pages, hexadecimal, JSON
// escape, GUID text, ticks, Unix time, resources and object release.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "base/qvnBase_Helpers.h"
#include "platform/net/Hashes.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/Resources.h"
#include "platform/rtl/Sha2.h"

using namespace qvn;

namespace {
std::string Hex(const TBytes& b) { return LowerCase(net::BytesToHex(b)); }
TBytes B(std::string_view s) { return TBytes(s.begin(), s.end()); }

// Forces the runtime fallback for the lifetime of the object.
struct ForcedFallback {
  // The switch is global, and the destructor sets it to false instead of restoring an earlier
  // value. Objects of this type must therefore not be nested: the inner one would end the fallback
  // for the outer one.
  ForcedFallback() { detail::qvnForceDigestFallback(true); }
  ~ForcedFallback() { detail::qvnForceDigestFallback(false); }
};
}  // namespace

TEST(Digests, BothPathsGiveTheSameDigest) {
  TBytes big = RandomBytes(1 << 20);
  struct Case {
    const char* name;
    TBytes input;
  };
  // Lengths around the 55/56/64 and 111/112/128 byte padding boundaries of SHA-2 blocks.
  std::vector<Case> cases = {{"empty", {}}, {"abc", B("abc")}, {"1 MiB random", big}};
  // Padding adds one marker byte and a length field of 8 bytes (SHA-256) or 16 bytes (SHA-384 and
  // SHA-512). So 64 - 9 = 55 and 128 - 17 = 111 are the longest inputs that still fit in one
  // block, and one byte more needs a second.
  for (size_t n : {55u, 56u, 63u, 64u, 65u, 111u, 112u, 127u, 128u, 129u}) cases.push_back({"boundary", TBytes(n, 0x5A)});

  for (const auto& c : cases) {
    // These digests have to be taken before the fallback object below exists, otherwise the
    // fallback would be compared with itself.
    TBytes s256 = qvnGetSHA256(c.input), s384 = qvnGetSHA384(c.input), s512 = qvnGetSHA512(c.input);
    ASSERT_EQ(s256.size(), 32u);
    ASSERT_EQ(s384.size(), 48u);
    ASSERT_EQ(s512.size(), 64u);
    EXPECT_EQ(s256, net::THashSHA256::HashBytes(c.input)) << c.name << " " << c.input.size();
    // Lives until the end of this pass, so the next case starts on the normal path again.
    ForcedFallback fallback;
    EXPECT_EQ(qvnGetSHA256(c.input), s256) << c.name << " " << c.input.size();
    EXPECT_EQ(qvnGetSHA384(c.input), s384) << c.name << " " << c.input.size();
    EXPECT_EQ(qvnGetSHA512(c.input), s512) << c.name << " " << c.input.size();
  }
  // The comparisons above only show that the paths agree; this known digest shows that the value
  // is also right.
  EXPECT_EQ(Hex(qvnGetSHA256(B("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digests, UnavailableOpenSSLPathReportsWhichHash) {
  ForcedFallback fallback;
  struct Case {
    int bits;
    const char* message;
  };
  for (const Case& c : {Case{256, "SHA256 hashing is not available!"}, Case{384, "SHA384 hashing is not available!"},
                        Case{512, "SHA512 hashing is not available!"}}) {
    try {
      // Calls the OpenSSL path directly. The public helpers would switch to the fallback here and
      // give a digest instead of this error.
      detail::qvnOpenSSLSHA2(c.bits, B("abc"));
      ADD_FAILURE() << c.bits << ": no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST(Base64Helpers, CodePageFollowsTheUTF8Flag) {
  struct Case {
    const char* name;
    std::string text;
    bool utf8;
    std::string encoded;
  };
  // The flag decides which bytes get encoded. With e-acute, code page 1252 gives the single byte
  // E9 and so 6Q==, while UTF-8 gives C3 A9 and so w6k=. A character the code page lacks is
  // encoded as ?, without an error.
  const Case cases[] = {
      {"ascii, ansi", "abc", false, "YWJj"},
      {"ascii, utf8", "abc", true, "YWJj"},
      {"e-acute, ansi (1252)", "\xC3\xA9", false, "6Q=="},
      {"e-acute, utf8", "\xC3\xA9", true, "w6k="},
      {"euro sign, ansi maps to 0x80", "\xE2\x82\xAC", false, "gA=="},
      {"unmappable in 1252 becomes ?", "\xE2\x98\x83", false, "Pw=="},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qvnEncodeBase64(c.text, c.utf8), c.encoded) << c.name;
  std::string longText = qvnEncodeBase64(std::string(100, 'x'));
  // 100 bytes make 34 groups of up to three, hence 34 * 4 = 136 characters. That is longer than a
  // 76-character MIME line, so wrapping would show in the next check.
  EXPECT_EQ(longText.size(), 136u);
  EXPECT_EQ(longText.find_first_of("\r\n"), std::string::npos) << "one line without breaks";
}

TEST(Base64Helpers, DecodeGivesCharacterPerByte) {
  struct Case {
    const char* name;
    std::string encoded, text;
  };
  // Each decoded byte becomes the character with the same number, with no code page or UTF-8
  // decoding. So w6k= gives the bytes C3 A9 and then two characters, U+00C3 and U+00A9. Decoding
  // is therefore not the inverse of encoding with the UTF-8 flag.
  const Case cases[] = {
      {"e-acute (233)", "6Q==", "\xC3\xA9"},
      {"ascii", "YWJj", "abc"},
      {"utf8 bytes stay separate characters", "w6k=", "\xC3\x83\xC2\xA9"},
      {"0x80 is U+0080, not the euro sign", "gA==", "\xC2\x80"},
      {"NUL byte", "AA==", std::string("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(qvnDecodeBase64(c.encoded), c.text) << c.name;
  EXPECT_THROW(qvnDecodeBase64("6Q=!"), EConvertError);
}

TEST(JSONEscape, EscapesPerUTF16CodeUnit) {
  struct Case {
    const char* name;
    std::string text, escaped;
  };
  // Characters outside the BMP are split as in UTF-16. For U+1F600, taking off 0x10000 leaves
  // 0xF600; its upper ten bits 0x3D give D83D and its lower ten bits 0x200 give DE00. The slash is
  // escaped too, and the caller has to add the surrounding quotes.
  const Case cases[] = {
      {"slash and e-acute", "a/\xC3\xA9", "a\\/\\u00E9"},
      {"named controls", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"quote and backslash", "\"\\", "\\\"\\\\"},
      {"other controls", std::string("\x00\x01\x1F", 3), "\\u0000\\u0001\\u001F"},
      {"DEL is above 126", "\x7F", "\\u007F"},
      {"printable ASCII unchanged", " ~AZaz09{}[]:,'", " ~AZaz09{}[]:,'"},
      {"BMP character", "\xE2\x82\xAC", "\\u20AC"},
      {"outside the BMP: two escaped surrogates", "\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
      {"no quotes added", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qvnEncodeJSONString(c.text), c.escaped) << c.name;
}

TEST(Hexadecimal, PairsFromTheStart) {
  struct Case {
    const char* name;
    std::string text;
    TBytes bytes;
  };
  // Digits are taken two at a time from the left, so ABC gives AB and the C is dropped. A single
  // digit gives no bytes and no error.
  const Case cases[] = {
      {"odd digit ignored", "ABC", {0xAB}},
      {"either case", "00fF10", {0x00, 0xFF, 0x10}},
      {"single digit", "1", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(qvnHexToBytes(c.text), c.bytes) << c.name;

  struct Bad {
    const char* name;
    std::string text, message;
  };
  // The message quotes the pair that failed with a $ in front. Blanks are not skipped: "AB C" is
  // read as AB and then " C". Pairs are counted in characters, not bytes, so the two-byte e-acute
  // and the 1 form one pair.
  const Bad bad[] = {
      {"letter past F", "0g", "'$0g' is not a valid integer value"},
      {"blank inside", "AB C", "'$ C' is not a valid integer value"},
      {"non-ASCII character", "\xC3\xA9" "1", "'$\xC3\xA9" "1' is not a valid integer value"},
  };
  for (const auto& c : bad) {
    try {
      qvnHexToBytes(c.text);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), c.message) << c.name;
    }
  }
  // The bytes 41 and E9 become the characters with those numbers, and E9 therefore comes back as
  // two bytes of UTF-8.
  EXPECT_EQ(qvnHexToString("41e9"), "A\xC3\xA9");
  // The argument is hexadecimal text and the hash runs over the bytes it stands for: 616263 is
  // abc, so this is the MD5 of abc.
  EXPECT_EQ(qvnMD5Hex("616263"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(qvnMD5Hex(""), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(TextHelpers, ContainsReplaceAndUTF8) {
  struct Contains {
    std::string text, part;
    bool expected;
  };
  // An empty part counts as not contained. Case is ignored beyond ASCII as well, as the accented
  // and Greek rows show. Some literals are split because a hex escape would otherwise swallow a
  // following letter such as C.
  for (const auto& c : {Contains{"Content-Type", "content", true}, Contains{"Content-Type", "TYPE", true},
                        Contains{"Content-Type", "length", false}, Contains{"abc", "", false},
                        Contains{"", "a", false}, Contains{"\xC3\x89" "COLE", "\xC3\xA9" "cole", true},
                        Contains{"Stra\xC3\x9F" "e \xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF", true}})
    EXPECT_EQ(qvnContainsText(c.text, c.part), c.expected) << c.text << " / " << c.part;

  EXPECT_EQ(qvnReplaceAll("aAaA", "a", "b"), "bAbA") << "comparison is case-sensitive";
  // The first two characters become one a and the search goes on behind it, so the new a is not
  // joined with the last one for another match.
  EXPECT_EQ(qvnReplaceAll("aaa", "aa", "a"), "aa") << "non-overlapping, left to right";
  EXPECT_EQ(qvnReplaceAll("abc", "", "x"), "abc");

  EXPECT_EQ(qvnUTF8ToString(B("\xC3\xA9")), "\xC3\xA9");
  EXPECT_EQ(qvnUTF8ToString(B("a\xFF")), "a\xEF\xBF\xBD") << "ill-formed byte becomes U+FFFD";
  EXPECT_EQ(qvnStringToUTF8("\xC3\xA9"), B("\xC3\xA9"));
}

TEST(Guid, ThirtyTwoUpperCaseHexDigits) {
  std::string a = qvnNewGuid(), b = qvnNewGuid();
  for (const std::string& g : {a, b}) {
    // 32 digits leave no room for the hyphens or braces of the usual GUID notation. This assertion
    // comes first because the next check would also pass on an empty string.
    ASSERT_EQ(g.size(), 32u) << g;
    EXPECT_EQ(g.find_first_not_of("0123456789ABCDEF"), std::string::npos) << g;
  }
  EXPECT_NE(a, b);
}

TEST(Ticks, DifferenceAcrossTheWrap) {
  struct Case {
    uint32_t older, newer, diff;
  };
  // The difference is taken modulo 2^32, so a counter that wrapped once still gives the elapsed
  // ticks: 0x00000010 - 0xFFFFFFF0 is 0x20, or 32. The last row shows that a newer value just
  // below the older one would read as a huge difference, not a negative one.
  for (const auto& c : {Case{0xFFFFFFF0u, 0x00000010u, 32}, Case{100, 250, 150}, Case{5, 5, 0},
                        Case{0xFFFFFFFFu, 0, 1}, Case{0, 0xFFFFFFFFu, 0xFFFFFFFFu}})
    EXPECT_EQ(qvnGetTickDiff(c.older, c.newer), c.diff) << c.older << " -> " << c.newer;

  uint64_t t1 = qvnGetTickCount(), t2 = qvnGetTickCount();
  EXPECT_LE(t1, t2) << "monotonic";
}

TEST(UnixText, SecondsSinceEpochAsSignedText) {
  struct Case {
    const char* name;
    TDateTime utc;
    std::string text;
  };
  const Case cases[] = {
      {"epoch", EncodeDateTime(1970, 1, 1, 0, 0, 0, 0), "0"},
      {"billennium", EncodeDateTime(2001, 9, 9, 1, 46, 40, 0), "1000000000"},
      {"milliseconds dropped", EncodeDateTime(2001, 9, 9, 1, 46, 40, 999), "1000000000"},
      {"before the epoch", EncodeDateTime(1969, 12, 31, 23, 59, 59, 0), "-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qvnDateTimeToUnixText(c.utc, true), c.text) << c.name;
    // The same instant is passed as local time with the flag turned off, so the helper has to
    // convert it back to UTC to give the same text.
    EXPECT_EQ(qvnDateTimeToUnixText(UTCToLocal(c.utc), false), c.text) << c.name << " (as local time)";
  }
}

TEST(Paths, ApplicationFolderAndOpenSSLFolder) {
  std::string dir = qvnGetApplicationPath();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
  EXPECT_EQ(dir.back(), '/');
  // readlink does not write a terminating NUL. The zeroed buffer and the one byte held back from
  // the size keep exe a valid C string.
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  // The folder ends in a slash, so a file name can be appended directly.
  EXPECT_TRUE(FileExists(dir + ExtractFileName(exe)));

  qvnSetOpenSSLPath("/usr/lib/ssl-test");
  EXPECT_EQ(net::OpenSSLLibPath(), "/usr/lib/ssl-test");
  // Clears the folder again, since it stays recorded after this test ends.
  qvnSetOpenSSLPath("");
  EXPECT_EQ(net::OpenSSLLibPath(), "");
  EXPECT_EQ(qvnGetSHA256({}).size(), 32u) << "digests unaffected by the recorded folder";
}

TEST(Resources, StringAndStreamForms) {
  const EmbeddedResource* r = &detail::kEmbeddedResources[0];
  ASSERT_NE(r->Name, nullptr) << "the library embeds the files under resources/";
  // Built from pointer and size, so NUL bytes inside the resource do not cut the copy short.
  std::string raw(reinterpret_cast<const char*>(r->Data), r->Size);

  // The string form converts the bytes from the ANSI code page to text, whereas the stream form
  // below has to give them back unchanged.
  EXPECT_EQ(qvnResourceToString(r->Name), FromAnsi(raw));
  EXPECT_EQ(qvnResourceToString(""), "");
  EXPECT_THROW(qvnResourceToString("no-such-resource"), EResNotFound);

  TMemoryStream s;
  s.WriteString(std::string(r->Size + 100, 'x'));  // longer than the resource: must be cut to it
  ASSERT_TRUE(qvnResourceToStream(r->Name, s));
  EXPECT_EQ(s.Size(), static_cast<int64_t>(r->Size));
  // The stream is left at its start, so a caller can read the resource without seeking first.
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Memory()), r->Size), raw);

  TMemoryStream untouched;
  untouched.WriteString("keep");
  // An empty or unknown name gives false and leaves the stream's contents alone, while the string
  // form raises for an unknown name and gives an empty string for an empty one.
  EXPECT_FALSE(qvnResourceToStream("", untouched));
  EXPECT_FALSE(qvnResourceToStream("no-such-resource", untouched));
  EXPECT_EQ(untouched.Size(), 4);
}

namespace {
// Sees the variable that held it while it is being destroyed.
struct Watched {
  Watched** Var;
  bool* SawNull;
  explicit Watched(Watched** v, bool* saw) : Var(v), SawNull(saw) {}
  // Reads the caller's variable through its address, so that variable must still exist when the
  // object is destroyed.
  ~Watched() { *SawNull = (*Var == nullptr); }
};
struct ThrowsOnDestroy {
  // Destructors are noexcept by default, and a throw would then end the program. noexcept(false)
  // lets the exception reach the code that deletes the object.
  ~ThrowsOnDestroy() noexcept(false) { throw Exception("destroy failed"); }
};
}  // namespace

TEST(Release, VariableClearedBeforeDestruction) {
  bool sawNull = false;
  Watched* w = nullptr;
  // The variable is declared first because its own address goes into the object it will point to.
  w = new Watched(&w, &sawNull);
  qvnFree(w);
  EXPECT_EQ(w, nullptr);
  EXPECT_TRUE(sawNull);

  Watched* none = nullptr;
  qvnFree(none);  // no effect
  EXPECT_EQ(none, nullptr);

  auto* t = new ThrowsOnDestroy;
  // The exception from the destructor is swallowed, and the variable is cleared all the same.
  EXPECT_NO_THROW(qvnFreeSafe(t));
  EXPECT_EQ(t, nullptr);
}

TEST(Move, CopiesOnlyPositiveCounts) {
  char buf[] = "abcdef";
  // Moves abc onto the place of cde. A plain forward copy would read the a it had just written at
  // index 2 and end in ababaf, so the overlap has to be handled.
  qvnMove(buf, buf + 2, 3);  // overlapping
  EXPECT_STREQ(buf, "ababcf");
  qvnMove("zz", buf, 0);
  // The count is signed: a negative one means nothing to do and must not reach a copy that takes
  // an unsigned size, where -5 would become enormous.
  qvnMove("zz", buf, -5);
  EXPECT_STREQ(buf, "ababcf");
}
