// The JWT model: algorithm names, header and claims JSON, custom members, base64url and the
// compact form.
#include <gtest/gtest.h>

#include <functional>

#include "auth/qvnHTTP_JWT_Classes.h"

using namespace qvn;

namespace {

// Pins down the text forms of the JWT model: algorithm names, the JSON of header and payload,
// base64url and the three-part token. The table in the middle lets a setup function fill a fresh
// header and payload, then compares both JSON texts character by character, because the signature
// covers those exact characters. Names must match exactly in both directions, and an unknown one
// maps to jwtNone and raises nothing. The later tests take the encoding steps one at a time, from
// bytes up to the signing input and back.
TEST(JWTAlgorithm, NamesBothWays) {
  const std::pair<TqvnHTTP_JWT_Algorithm, const char*> names[] = {
      {jwtHS256, "HS256"}, {jwtHS384, "HS384"}, {jwtHS512, "HS512"}, {jwtRS256, "RS256"}, {jwtRS384, "RS384"},
      {jwtRS512, "RS512"}, {jwtES256, "ES256"}, {jwtES384, "ES384"}, {jwtES512, "ES512"}};
  for (const auto& [alg, name] : names) {
    EXPECT_EQ(JWTAlgorithmToText(alg), name);
    EXPECT_EQ(TextToJWTAlgorithm(name), alg);
  }
  EXPECT_EQ(JWTAlgorithmToText(jwtNone), "");
  for (const char* other : {"hs256", "", "none", "HS256 ", "RS1"}) EXPECT_EQ(TextToJWTAlgorithm(other), jwtNone) << other;
}

struct ClaimsCase {
  const char* name;
  // Gets both objects fresh, and a row usually touches one of them; the other must then keep its
  // default text.
  std::function<void(TqvnHTTP_JWTHeader&, TqvnHTTP_JWTPayload&)> setup;
  std::string header, payload;
};

class Claims : public testing::TestWithParam<ClaimsCase> {};

TEST_P(Claims, JSONText) {
  TqvnHTTP_JWTHeader h;
  TqvnHTTP_JWTPayload p;
  GetParam().setup(h, p);
  EXPECT_EQ(h.JSONText(), GetParam().header);
  EXPECT_EQ(p.JSONText(), GetParam().payload);
  // Built anew on every read, identically.
  EXPECT_EQ(h.JSONText(), GetParam().header);
  // A second read must not add custom members again or change their order.
  EXPECT_EQ(p.JSONText(), GetParam().payload);
}

// A header with nothing set still has alg, as an empty text, and typ; a payload with nothing set
// is an empty object.
const char* kFreshHeader = R"({"alg":"","typ":"JWT"})";

// Time claims of zero or below are left out. A custom value is written by its looks: 42, true and
// embedded JSON go in bare, 4x2 and True as quoted text. Embedded JSON is copied as it is, so /x
// keeps its plain slash, while ordinary text has it escaped. A key is cut at its first equals
// sign: a=b with value c gives the member a with b=c. A custom member named like a claim already
// set takes over its place, and a text claim stays text even for 5.
const ClaimsCase kClaimsCases[] = {
    {"Fresh", [](auto&, auto&) {}, kFreshHeader, "{}"},
    {"AlgAndKid", [](auto& h, auto&) { h.Setalg(jwtHS256); h.Setkid("k1"); }, R"({"alg":"HS256","typ":"JWT","kid":"k1"})", "{}"},
    {"EmptyTyp", [](auto& h, auto&) { h.Settyp(""); }, R"({"alg":"","typ":""})", "{}"},
    {"TypEscaped", [](auto& h, auto&) { h.Settyp("a\"/b"); }, R"({"alg":"","typ":"a\"\/b"})", "{}"},
    {"ZeroExpLeftOut", [](auto&, auto& p) { p.Setexp(0); }, kFreshHeader, "{}"},
    {"NegativeIatLeftOut", [](auto&, auto& p) { p.Setiat(-5); }, kFreshHeader, "{}"},
    {"AllClaimsInOrder",
     [](auto&, auto& p) {
       // Set in the reverse of the expected order, so the row proves that the output order is
       // fixed and does not follow the calls.
       p.Setnbf(3); p.Setexp(2); p.Setiat(1);
       p.Setjti("j"); p.Setaud("a"); p.Setsub("s"); p.Setiss("i");
     },
     kFreshHeader, R"({"iss":"i","sub":"s","aud":"a","jti":"j","iat":1,"exp":2,"nbf":3})"},
    {"SubEscapedToAscii", [](auto&, auto& p) { p.Setsub("Jos\xC3\xA9"); }, kFreshHeader, R"({"sub":"Jos\u00E9"})"},
    {"CustomBoolean", [](auto&, auto& p) { p.AddKeyValue("admin", true); p.AddKeyValue("guest", false); }, kFreshHeader,
     R"({"admin":true,"guest":false})"},
    {"CustomNumber", [](auto&, auto& p) { p.AddKeyValue("n", "42"); }, kFreshHeader, R"({"n":42})"},
    {"CustomNegativeNumber", [](auto&, auto& p) { p.AddKeyValue("n", "-7"); }, kFreshHeader, R"({"n":-7})"},
    {"CustomNotANumber", [](auto&, auto& p) { p.AddKeyValue("n", "4x2"); }, kFreshHeader, R"({"n":"4x2"})"},
    {"CustomTrueOnlyInLowerCase", [](auto&, auto& p) { p.AddKeyValue("flag", "True"); }, kFreshHeader, R"({"flag":"True"})"},
    {"CustomTextTrue", [](auto&, auto& p) { p.AddKeyValue("flag", "true"); }, kFreshHeader, R"({"flag":true})"},
    {"CustomTextEscaped", [](auto&, auto& p) { p.AddKeyValue("t", "a\"b\n"); }, kFreshHeader, R"({"t":"a\"b\n"})"},
    {"CustomEmbeddedJSONRaw", [](auto&, auto& p) { p.AddKeyValue("roles", R"(["a","b"])"); }, kFreshHeader,
     R"({"roles":["a","b"]})"},
    {"CustomEmbeddedObjectRaw", [](auto&, auto& p) { p.AddKeyValue("o", R"({"u":"/x"})"); }, kFreshHeader,
     R"({"o":{"u":"/x"}})"},
    {"KeySplitAtFirstEquals", [](auto&, auto& p) { p.AddKeyValue("a=b", "c"); }, kFreshHeader, R"({"a":"b=c"})"},
    {"CustomReplacesClaimInPlace",
     [](auto&, auto& p) { p.Setiss("first"); p.Setsub("s"); p.AddKeyValue("iss", "second"); }, kFreshHeader,
     R"({"iss":"second","sub":"s"})"},
    {"CustomNumberOnTextClaimStaysText", [](auto&, auto& p) { p.Setiss("x"); p.AddKeyValue("iss", "5"); }, kFreshHeader,
     R"({"iss":"5"})"},
    {"HeaderCustomMember", [](auto& h, auto&) { h.Setalg(jwtES256); h.AddKeyValue("cty", "JWT"); },
     R"({"alg":"ES256","typ":"JWT","cty":"JWT"})", "{}"},
    {"ClearKeyValues", [](auto&, auto& p) { p.AddKeyValue("a", "1"); p.ClearKeyValues(); p.AddKeyValue("b", "2"); },
     kFreshHeader, R"({"b":2})"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Claims, testing::ValuesIn(kClaimsCases),
                         [](const testing::TestParamInfo<ClaimsCase>& i) { return std::string(i.param.name); });

// The copy is compared through the JSON text, so a standard member that Assign missed would show
// as a difference.
TEST(JWTClaims, AssignCopiesTheStandardMembers) {
  TqvnHTTP_JWTHeader h1, h2;
  h1.Setalg(jwtRS384);
  h1.Setkid("k");
  h1.Settyp("at+jwt");
  h2.Assign(h1);
  EXPECT_EQ(h2.JSONText(), h1.JSONText());

  TqvnHTTP_JWTPayload p1, p2;
  p1.Setiss("i"); p1.Setsub("s"); p1.Setaud("a"); p1.Setjti("j");
  p1.Setiat(1); p1.Setexp(2); p1.Setnbf(3);
  p2.Assign(p1);
  EXPECT_EQ(p2.JSONText(), p1.JSONText());

  try {
    // Header and payload are different kinds, so this must raise, and the message names source and
    // target class in that order.
    h2.Assign(p1);
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a TqvnHTTP_JWTPayload to a TqvnHTTP_JWTHeader.");
  }
}

TEST(JWTBase64, Table) {
  struct Case {
    const char* name;
    TBytes bytes;
    std::string url;
  };
  // The bytes FB FF FE split into the 6-bit values 62, 63, 63, 62, the two places where the
  // alphabets differ: -__- here and +//+ in plain base64. One byte gives two characters and two
  // bytes give three, with no padding.
  const Case cases[] = {
      {"UrlAlphabet", {0xFB, 0xFF, 0xFE}, "-__-"},
      {"OneByte", {0x00}, "AA"},
      {"TwoBytes", {0x00, 0x01}, "AAE"},
      {"Empty", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BytesToBase64URL(c.bytes), c.url);
    EXPECT_EQ(Base64URLToBytes(c.url), c.bytes);
  }
  EXPECT_EQ(BytesToBase64({0xFB, 0xFF, 0xFE}), "+//+");
  // Line breaks and padding are dropped and + and / are swapped for - and _, so base64 wrapped
  // over several lines can be passed in.
  EXPECT_EQ(Base64ToBase64URL("ab+/\r\ncd\re\nf=="), "ab-_cdef");
  // Padding is restored up to a multiple of four characters: two get ==, three get = and four get
  // none.
  EXPECT_EQ(Base64URLToBase64("AA"), "AA==");
  EXPECT_EQ(Base64URLToBase64("AAE"), "AAE=");
  EXPECT_EQ(Base64URLToBase64("-_-_"), "+/+/");
  // One character carries only 6 bits, too few for a byte, so this length cannot occur in valid
  // input.
  EXPECT_THROW(Base64URLToBytes("A"), EConvertError);
  EXPECT_THROW(Base64URLToBytes("a*b"), EConvertError);
}

TEST(JWTCompact, SigningInputSplitAndHeaderAlgorithm) {
  TqvnHTTP_JWTHeader h;
  h.Setalg(jwtHS256);
  const std::string input = JWTSigningInput(h.JSONText(), "{}");
  // The payload {} becomes e30; the dot joins the two encoded parts, and no dot follows at the
  // end.
  EXPECT_EQ(input, "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.e30");

  struct Case {
    const char* name;
    std::string token;
    bool ok;
    std::string header, payload, signature;
  };
  // Exactly two dots are needed, and the segments themselves are not checked: the token .. splits
  // into three empty texts.
  const Case cases[] = {
      {"Three", "a.b.c", true, "a", "b", "c"},
      {"EmptySegments", "..", true, "", "", ""},
      {"Two", "a.b", false, "", "", ""},
      {"Four", "a.b.c.d", false, "", "", ""},
      {"None", "abc", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string a, b, s;
    ASSERT_EQ(SplitJWT(c.token, a, b, s), c.ok);
    // For a refused token only the result is checked, not what the three outputs then hold.
    if (c.ok) {
      EXPECT_EQ(std::tie(a, b, s), std::tie(c.header, c.payload, c.signature));
    }
  }

  EXPECT_EQ(JWTHeaderAlgorithm("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"), jwtHS256);
  EXPECT_EQ(JWTHeaderAlgorithm(TextToBase64URL(R"({"alg":"ES512"})")), jwtES512);
  EXPECT_EQ(JWTHeaderAlgorithm(TextToBase64URL(R"({"typ":"JWT"})")), jwtNone);
  EXPECT_EQ(JWTHeaderAlgorithm(TextToBase64URL(R"({"alg":"none"})")), jwtNone);
  // Text that is not base64url gives jwtNone here, although Base64URLToBytes raises on bad
  // characters, so callers can ask for the algorithm of any input.
  EXPECT_EQ(JWTHeaderAlgorithm("!!"), jwtNone);
}

}  // namespace
