// Digests, HMACs and the Base64 coders of the framework layer, against published test vectors.
#include <gtest/gtest.h>

#include "platform/net/Hashes.h"

using namespace qvn;
using namespace qvn::net;

namespace {
// The expected values in the tables are lower case, so the digest text is brought to that case
// before comparing.
std::string LowerHex(const TBytes& b) { return LowerCase(BytesToHex(b)); }
// Copies by length, not up to a NUL, so the bytes of the view arrive unchanged.
TBytes B(std::string_view s) { return TBytes(s.begin(), s.end()); }
}  // namespace

TEST(Hashes, DigestsMatchPublishedVectors) {
  struct Case {
    const char* name;
    // A plain function pointer lets one table drive the static HashString of several hash classes.
    TBytes (*hash)(std::string_view);
    std::string input, hex;
  };
  const Case cases[] = {
      {"md5 abc", THashMD5::HashString, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"md5 empty", THashMD5::HashString, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"sha1 abc", THashSHA1::HashString, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha1 empty", THashSHA1::HashString, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"sha256 abc", THashSHA256::HashString, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha384 abc", THashSHA384::HashString, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"sha512 abc", THashSHA512::HashString, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerHex(c.hash(c.input)), c.hex) << c.name;
  EXPECT_TRUE(THashSHA1::IsAvailable());
  EXPECT_TRUE(THashSHA256::IsAvailable());
  EXPECT_TRUE(THashSHA512::IsAvailable());
  // The hexadecimal form made by the class itself is upper case, unlike the text LowerHex gives.
  EXPECT_EQ(THashSHA1::HashStringAsHex("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST(Hashes, HmacMatchesRfcVectors) {
  struct Case {
    const char* name;
    // The arguments are key first, then data. Both have the same type, so swapping them would
    // compile and only show as a wrong MAC.
    TBytes (*mac)(const TBytes&, const TBytes&);
    TBytes key, data;
    std::string hex;
  };
  const TBytes jefe = B("Jefe"), what = B("what do ya want for nothing?");
  // 131 bytes exceed the 64-byte block of SHA-256, so HMAC has to hash the key first and use the
  // 32-byte digest in its place. The shorter keys in the table do not reach that path.
  const TBytes longKey(131, 0xAA), longData = B("Test Using Larger Than Block-Size Key - Hash Key First");
  const Case cases[] = {
      {"sha1 rfc2202", THMACSHA1::HashBytes, jefe, what, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"sha256 rfc4231", THMACSHA256::HashBytes, jefe, what,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"sha384 rfc4231", THMACSHA384::HashBytes, jefe, what,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {"sha512 rfc4231", THMACSHA512::HashBytes, jefe, what,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"sha256 key longer than a block", THMACSHA256::HashBytes, longKey, longData,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"sha256 empty key and data", THMACSHA256::HashBytes, {}, {},
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"sha1 empty key and data", THMACSHA1::HashBytes, {}, {}, "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerHex(c.mac(c.key, c.data)), c.hex) << c.name;

  // The keyed object gives the same MAC for every message it hashes.
  THMACSHA256 h(jefe);
  // cases[1] is the SHA-256 row for the same key and message, so its place in the table matters.
  // Two calls on one object show that the first leaves no state behind that would change the
  // second.
  EXPECT_EQ(LowerHex(h.HashValue(what)), cases[1].hex);
  EXPECT_EQ(LowerHex(h.HashString("what do ya want for nothing?")), cases[1].hex);
}

TEST(Base64, EncodeMatchesRfc4648AndRoundTrips) {
  struct Case {
    // The url column is the same encoding with - and _ in place of + and /, and without the =
    // fill.
    std::string plain, encoded, url;
  };
  // The last row is chosen to hit both special characters: FB FF BF splits into the 6-bit values
  // 62, 63, 62, 63, which gives +/+/ in one alphabet and -_-_ in the other.
  const Case cases[] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},          {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TEncoderMIME::EncodeString(c.plain), c.encoded) << c.plain;
    EXPECT_EQ(TDecoderMIME::DecodeString(c.encoded), c.plain) << c.encoded;
    EXPECT_EQ(EncodeBase64URL(c.plain), c.url) << c.plain;
    TBytes back = DecodeBase64URL(c.url);
    EXPECT_EQ(std::string(back.begin(), back.end()), c.plain) << c.url;
  }
  // Every byte value survives, with and without MIME line breaks.
  TBytes all(256);
  // 256 bytes are 85 groups of three and one byte over, so the text has 86 * 4 = 344 characters
  // and ends in two fill characters.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(TDecoderMIME::DecodeBytes(TEncoderMIME::EncodeBytes(all)), all);
  // At 76 characters a line, 344 characters make four full lines and a last one of 40. The first
  // CR LF therefore stands at index 76, and the text ends with the fill, not with a break.
  std::string wrapped = TEncoderMIME::EncodeBytes(all, 76);
  EXPECT_EQ(wrapped.find("\r\n"), 76u);
  EXPECT_EQ(wrapped.substr(wrapped.size() - 2), "==") << "no break after the last line";
  EXPECT_EQ(TDecoderMIME::DecodeBytes(wrapped), all);
  // Without a line length the encoder writes one unbroken line, however long.
  EXPECT_EQ(TEncoderMIME::EncodeBytes(all).find('\n'), std::string::npos);
}

TEST(Base64, DecodeSkipsWhiteSpaceAndAcceptsMissingFill) {
  struct Case {
    const char* name;
    std::string text, plain;
  };
  // White space is skipped wherever it stands, even between two fill characters. Two characters
  // left over carry one byte and three carry two, so the fill can be left out without ambiguity.
  const Case cases[] = {
      {"CR LF between groups", "Zm9v\r\nYmFy", "foobar"},
      {"blanks and tabs inside a group", " Zm 9v\tYg = = ", "foob"},
      {"fill left out (2 chars)", "Zm9vYg", "foob"},
      {"fill left out (3 chars)", "Zm9vYmE", "fooba"},
      {"only white space", " \r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TDecoderMIME::DecodeString(c.text), c.plain) << c.name;
}

TEST(Base64, InvalidInputRaisesDecoderError) {
  struct Case {
    const char* name;
    std::string text, message;
  };
  // Positions count from 0: in Zm9v!mFy the ! has index 4. A single character left over holds only
  // 6 bits, less than a byte, so it is an error, not left-out fill. The NUL row gives its length
  // explicitly, since the literal would otherwise end after Zm.
  const Case cases[] = {
      {"character outside the alphabet", "Zm9v!mFy", "Invalid Base64 character (code 33) at position 4"},
      {"url alphabet in MIME text", "-_-_", "Invalid Base64 character (code 45) at position 0"},
      {"data after the fill", "Zg==Zg==", "Base64 data after the fill at position 4"},
      {"fill too early", "Z===", "Invalid Base64 fill at position 1"},
      {"fill after a whole group", "Zm9v=", "Invalid Base64 fill at position 4"},
      {"lone last character", "Zm9vY", "Uneven size in Base64 data"},
      {"NUL byte", std::string("Zm\0v", 4), "Invalid Base64 character (code 0) at position 2"},
  };
  for (const auto& c : cases) {
    try {
      TDecoderMIME::DecodeBytes(c.text);
      // Reached only if decoding did not throw. It records a failure without leaving the loop, so
      // the remaining rows are still tried.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const EDecoderError& e) {
      EXPECT_EQ(e.Message(), c.message) << c.name;
    }
  }
  // The alphabets are kept apart in both directions: the table above has MIME decoding refuse -
  // and _, and here URL decoding refuses + and /.
  EXPECT_THROW(DecodeBase64URL("+/+/"), EDecoderError);
  // The error is a conversion error, so callers that catch those see it.
  EXPECT_THROW(TDecoderMIME::DecodeBytes("%%%%"), EConvertError);
}

TEST(Hashes, OpenSSLFolderIsRecorded) {
  EXPECT_TRUE(LoadOpenSSLLibrary());
  SetOpenSSLLibPath("/opt/ssl/lib");
  EXPECT_EQ(OpenSSLLibPath(), "/opt/ssl/lib");
  // The folder stays recorded between calls, so it is put back to empty for tests that run later
  // in the same process.
  SetOpenSSLLibPath("");
  EXPECT_EQ(OpenSSLLibPath(), "");
}
