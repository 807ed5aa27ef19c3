// The claims check: time claims with a leeway, issuer, audience, the header's algorithm held to the
// configured one, and keys that cannot serve an algorithm.
#include <gtest/gtest.h>

#include <functional>

#include "auth/qvnHTTP_JWT_Claims.h"

using namespace qvn;

namespace {

// Feeds literal JSON to the claims and algorithm checks and compares both the verdict and the
// exact error text with a table row. Each claims row adjusts a default set of rules through a
// small function, and the current time is this constant, so results do not depend on the clock. A
// claim that breaks a rule gives false and a text, while a claim that cannot be read raises
// EConvertError; the two plain tests after the claims table cover the raising side. The last two
// tests need no table: one pairs keys with algorithms, the other copies a set of rules.
constexpr int64_t kNow = 1700000000;

struct ClaimsCase {
  const char* name;
  std::string payload;
  // Changes the default rules before the check; nullptr keeps the defaults, under which exp, nbf
  // and iat are checked with no leeway.
  std::function<void(TqvnHTTP_JWT_Claims_Options&)> rules;
  bool valid;
  // The whole text, including the space that ends each message, since several messages are joined
  // into one string.
  std::string error;
};

// The table runs under the name Cases/ClaimsCheck, so a test filter for ClaimsCheck.* alone picks
// only the plain tests further down.
class ClaimsCheck : public testing::TestWithParam<ClaimsCase> {};

TEST_P(ClaimsCheck, Verdict) {
  const ClaimsCase& c = GetParam();
  TqvnHTTP_JWT_Claims_Options rules;
  // An empty std::function throws std::bad_function_call when called, so rows with nullptr must
  // skip this.
  if (c.rules) c.rules(rules);
  std::string error;
  EXPECT_EQ(JWTCheckClaims(c.payload, rules, kNow, error), c.valid);
  // Compared for passing rows too: a valid payload must leave the error empty.
  EXPECT_EQ(error, c.error);
}

auto Leeway(int s) {
  return [s](TqvnHTTP_JWT_Claims_Options& r) { r.SetLeeway(s); };
}
// Only the pointer is captured, and the rule runs later, inside the test. The argument must
// therefore outlive the table, as a string literal does.
auto Issuer(const char* i) {
  return [i](TqvnHTTP_JWT_Claims_Options& r) { r.SetIssuer(i); };
}
auto Audience(const char* a) {
  return [a](TqvnHTTP_JWT_Claims_Options& r) { r.SetAudience(a); };
}

// The limits are inclusive. With a leeway of 10 an exp of 1699999990 still passes, as 1699999990 +
// 10 equals kNow, and 1699999989 fails; an nbf of 1700000005 passes with a leeway of 5. Messages
// come in the fixed order iat, nbf, exp, iss, whatever the order in the payload. Issuer and
// audience are compared after JSON escapes are resolved, case matters for the issuer, and an
// audience list passes when one entry is equal to the wanted text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClaimsCheck,
    testing::Values(
        ClaimsCase{"NoClaims", "{}", nullptr, true, ""},
        ClaimsCase{"ExpAtNowPasses", R"({"exp":1700000000})", nullptr, true, ""},
        ClaimsCase{"ExpOneSecondAgo", R"({"exp":1699999999})", nullptr, false, "Invalid exp value. "},
        ClaimsCase{"ExpWithinLeeway", R"({"exp":1699999990})", Leeway(10), true, ""},
        ClaimsCase{"ExpBeyondLeeway", R"({"exp":1699999989})", Leeway(10), false, "Invalid exp value. "},
        ClaimsCase{"ExpFraction", R"({"exp":1700000000.5})", nullptr, true, ""},
        ClaimsCase{"ExpCheckOff", R"({"exp":1})", [](auto& r) { r.SetExpiration(false); }, true, ""},
        ClaimsCase{"ExpRequiredMissing", R"({"sub":"a"})", [](auto& r) { r.SetRequireExpiration(true); }, false,
                   "Invalid exp value. "},
        ClaimsCase{"NbfFuture", R"({"nbf":1700000001})", nullptr, false, "Invalid nbf value. "},
        ClaimsCase{"NbfWithinLeeway", R"({"nbf":1700000005})", Leeway(5), true, ""},
        ClaimsCase{"IatFuture", R"({"iat":1700000100})", nullptr, false, "Invalid iat value. "},
        ClaimsCase{"IatAndNbfFutureInOrder", R"({"nbf":1700000100,"iat":1700000100})", nullptr, false,
                   "Invalid iat value. Invalid nbf value. "},
        ClaimsCase{"AllThreeWithIss", R"({"iss":"x","iat":1800000000,"nbf":1800000000,"exp":1})", Issuer("y"), false,
                   "Invalid iat value. Invalid nbf value. Invalid exp value. Invalid iss value. "},
        ClaimsCase{"IssuerMatches", R"({"iss":"https://issuer.example"})", Issuer("https://issuer.example"), true, ""},
        ClaimsCase{"IssuerEscapedSlashes", R"({"iss":"https:\/\/issuer.example"})", Issuer("https://issuer.example"),
                   true, ""},
        ClaimsCase{"IssuerCase", R"({"iss":"https://Issuer.example"})", Issuer("https://issuer.example"), false,
                   "Invalid iss value. "},
        ClaimsCase{"IssuerMissing", R"({"sub":"a"})", Issuer("i"), false, "Invalid iss value. "},
        ClaimsCase{"IssuerNotText", R"({"iss":["i"]})", Issuer("i"), false, "Invalid iss value. "},
        ClaimsCase{"AudienceText", R"({"aud":"api"})", Audience("api"), true, ""},
        ClaimsCase{"AudienceList", R"({"aud":["web","api"]})", Audience("api"), true, ""},
        ClaimsCase{"AudienceOther", R"({"aud":["web","apis"]})", Audience("api"), false, "Invalid aud value. "},
        ClaimsCase{"AudienceMissing", R"({"sub":"api"})", Audience("api"), false, "Invalid aud value. "},
        ClaimsCase{"AudienceUnicodeEscape", R"({"aud":"caf\u00e9"})", Audience("caf\xC3\xA9"), true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A time claim of the wrong kind is not treated as expired or absent: the call raises, so callers
// need a handler besides the test of the result.
TEST(ClaimsCheck, MalformedTimeClaimRaises) {
  TqvnHTTP_JWT_Claims_Options rules;
  for (const char* payload : {R"({"exp":"soon"})", R"({"nbf":true})", R"({"iat":"0x10"})", R"({"exp":"nan"})"}) {
    std::string error;
    EXPECT_THROW(JWTCheckClaims(payload, rules, kNow, error), EConvertError) << payload;
  }
}

TEST(ClaimsCheck, DuplicateCheckedClaimRaises) {
  TqvnHTTP_JWT_Claims_Options rules;
  std::string error;
  // A reader that takes the last "exp" would accept what this one refuses, or the reverse.
  EXPECT_THROW(JWTCheckClaims(R"({"exp":1,"exp":1900000000})", rules, kNow, error), EConvertError);
  EXPECT_THROW(JWTCheckClaims(R"({"exp":1,"ex\u0070":1900000000})", rules, kNow, error), EConvertError);
}

struct AlgCase {
  const char* name;
  std::string header;
  // The algorithm the rules insist on; jwtNone sets no particular one, and then each known name is
  // accepted.
  TqvnHTTP_JWT_Algorithm configured;
  // jwtNone here means the header is refused.
  TqvnHTTP_JWT_Algorithm result;
};

class AlgorithmCheck : public testing::TestWithParam<AlgCase> {};

TEST_P(AlgorithmCheck, HeldToConfigured) {
  const AlgCase& c = GetParam();
  TqvnHTTP_JWT_Claims_Options rules;
  rules.SetAlgorithm(c.configured);
  std::string error;
  EXPECT_EQ(JWTCheckAlgorithm(c.header, rules, error), c.result);
  // The error is derived from the expected result: a refusal has one fixed text, whatever its
  // cause, and an accepted header leaves the error empty.
  EXPECT_EQ(error, c.result == jwtNone ? "Invalid alg value. " : "");
}

// RSToHSSwitch covers a token that names HS256 where RS256 is configured: accepting it would let
// the RSA public key serve as an HMAC secret. A missing, repeated or non-text alg and a header
// that is not JSON give jwtNone and do not raise.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlgorithmCheck,
    testing::Values(AlgCase{"AnyKnown", R"({"alg":"ES384","typ":"JWT"})", jwtNone, jwtES384},
                    AlgCase{"Configured", R"({"alg":"RS256"})", jwtRS256, jwtRS256},
                    AlgCase{"RSToHSSwitch", R"({"alg":"HS256"})", jwtRS256, jwtNone},
                    AlgCase{"OtherSize", R"({"alg":"RS512"})", jwtRS256, jwtNone},
                    AlgCase{"NoneLower", R"({"alg":"none"})", jwtNone, jwtNone},
                    AlgCase{"NoneCapital", R"({"alg":"None"})", jwtNone, jwtNone},
                    AlgCase{"Missing", R"({"typ":"JWT"})", jwtNone, jwtNone},
                    AlgCase{"NotText", R"({"alg":["HS256"]})", jwtNone, jwtNone},
                    AlgCase{"Twice", R"({"alg":"HS256","alg":"RS256"})", jwtNone, jwtNone},
                    AlgCase{"NotJSON", "HS256", jwtNone, jwtNone}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeySuitsAlgorithm, SecretsAndKeys) {
  // The body is no decodable key, so the expectations of true for RS256 and ES512 hold only while
  // the check judges the form of the text and does not load the key.
  const std::string pem = "-----BEGIN PUBLIC KEY-----\r\nMFkw...\r\n-----END PUBLIC KEY-----\r\n";
  EXPECT_TRUE(JWTKeySuitsAlgorithm(jwtHS256, "secret"));
  EXPECT_FALSE(JWTKeySuitsAlgorithm(jwtHS256, ""));   // anyone can sign with an empty key
  EXPECT_FALSE(JWTKeySuitsAlgorithm(jwtHS384, pem));  // the public key as HMAC secret
  EXPECT_TRUE(JWTKeySuitsAlgorithm(jwtRS256, pem));
  EXPECT_TRUE(JWTKeySuitsAlgorithm(jwtES512, pem));
  EXPECT_FALSE(JWTKeySuitsAlgorithm(jwtRS256, "secret"));
  EXPECT_FALSE(JWTKeySuitsAlgorithm(jwtNone, "secret"));
}

// The three switches that start as on are turned off and the others get values of their own, so a
// field that Assign skipped would show up in b. A new option needs a line in both halves.
TEST(ClaimsOptions, AssignCopiesEveryRule) {
  TqvnHTTP_JWT_Claims_Options a, b;
  a.SetExpiration(false);
  a.SetIssued(false);
  a.SetNotBefore(false);
  a.SetRequireExpiration(true);
  a.SetLeeway(42);
  a.SetIssuer("i");
  a.SetAudience("a");
  a.SetAlgorithm(jwtES256);
  b.Assign(a);
  EXPECT_FALSE(b.Expiration());
  EXPECT_FALSE(b.Issued());
  EXPECT_FALSE(b.NotBefore());
  EXPECT_TRUE(b.RequireExpiration());
  EXPECT_EQ(b.Leeway(), 42);
  EXPECT_EQ(b.Issuer(), "i");
  EXPECT_EQ(b.Audience(), "a");
  EXPECT_EQ(b.Algorithm(), jwtES256);
}

}  // namespace
