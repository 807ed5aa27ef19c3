// The JWT client component: tokens from its options, the events of Start, lifetime stamps and
// copying of options.
#include <gtest/gtest.h>

#include <optional>

#include "auth/qvnHTTP_JWT_Client.h"
#include "platform/net/Hashes.h"
#include "platform/rtl/DateTime.h"
#include "support/JWTKeys.h"

using namespace qvn;
using qvn::test::JWTKeys;

namespace {

// Drives the JWT client component and checks what reaches its two events, what Sign returns or
// raises, and how options are copied. A test sets the header algorithm, key material and claims
// through JWTOptions, then calls Sign for the bare token or Start to have the outcome delivered to
// a handler. This recorder stores the last call of each event for the tests of Start. Finished
// tokens are split and decoded again, and their signatures are checked with the separate HMAC, RSA
// and ES validators.
struct Events {
  struct Token {
    std::string type, token, data;
  };
  struct Error {
    std::string error, description, data;
  };
  // Optional, so that an event that did not fire differs from one that fired with empty texts.
  std::optional<Token> token;
  std::optional<Error> error;
  TObject* sender = nullptr;

  // The handlers capture this, so the recorder must stay in place and alive whenever the component
  // fires an event.
  void Hook(TqvnHTTPComponentClient_JWT& jwt) {
    jwt.OnAuthToken = [this](TObject* s, const std::string& a, const std::string& b, const std::string& c) {
      sender = s;
      token = Token{a, b, c};
    };
    jwt.OnAuthTokenError = [this](TObject* s, const std::string& a, const std::string& b, const std::string& c) {
      sender = s;
      error = Error{a, b, c};
    };
  }
};

// Gives the JSON text of a header or payload segment, so tests can compare member order and
// spelling exactly.
std::string DecodeSegment(const std::string& segment) {
  TBytes b = Base64URLToBytes(segment);
  return std::string(b.begin(), b.end());
}

void SetKey(TqvnHTTP_JWT_Client_PrivateKey_Options& o, const std::string& pem) { o.PrivateKey().SetText(pem); }

TEST(JWTClient, HS256WithLifetime) {
  TqvnHTTPComponentClient_JWT jwt;
  Events ev;
  ev.Hook(jwt);
  jwt.JWTOptions().Header().Setalg(jwtHS256);
  jwt.JWTOptions().Algorithms().HS().SetSecret("top secret");
  jwt.JWTOptions().SetRefreshTokenAfter(3600);
  // Start takes the time itself, so the test brackets the call: iat must lie between the two
  // readings, which also holds when a second ticks over in between.
  const int64_t before = DateTimeToUnix(NowUTC());
  jwt.Start();
  const int64_t after = DateTimeToUnix(NowUTC());

  ASSERT_TRUE(ev.token);
  EXPECT_FALSE(ev.error);
  EXPECT_EQ(ev.sender, &jwt);
  EXPECT_EQ(ev.token->type, "Bearer");
  EXPECT_EQ(ev.token->data, "");
  std::string h, p, s;
  // Gives the three segments still encoded; the validators need them in that form, because the
  // signature covers the encoded text.
  ASSERT_TRUE(SplitJWT(ev.token->token, h, p, s));
  EXPECT_EQ(DecodeSegment(h), R"({"alg":"HS256","typ":"JWT"})");
  // Start writes the stamps into the component's own payload options, so they can be read back
  // here and compared with the token.
  const int64_t iat = jwt.JWTOptions().Payload().iat();
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, after);
  EXPECT_EQ(jwt.JWTOptions().Payload().exp(), iat + 3600);
  // An exact match also proves that no other claim is added and that iat stands before exp. With
  // an iat of 1000 the text would be {"iat":1000,"exp":4600}.
  EXPECT_EQ(DecodeSegment(p), Format(R"({"iat":%d,"exp":%d})", iat, iat + 3600));
  EXPECT_TRUE(TqvnHTTP_JWT_HMAC().ValidateHMAC256(h, p, s, "top secret"));
  EXPECT_EQ(jwt.AuthTokenRefreshAfter(), 3600);
}

struct ErrorCase {
  const char* name;
  TqvnHTTP_JWT_Algorithm alg;
  std::string key;  // a test key name, or empty
  std::string description;
};

class JWTClientErrors : public testing::TestWithParam<ErrorCase> {};

// Start must turn each failure into one OnAuthTokenError call and let no exception out.
TEST_P(JWTClientErrors, ReportedThroughOnAuthTokenError) {
  const ErrorCase& c = GetParam();
  TqvnHTTPComponentClient_JWT jwt;
  Events ev;
  ev.Hook(jwt);
  jwt.JWTOptions().Header().Setalg(c.alg);
  const std::string key = c.key.empty() ? "" : JWTKeys::Get(c.key).PrivatePEM;
  // Both key slots get the same key; the header's algorithm decides which one is read, so a row
  // needs no slot of its own.
  SetKey(jwt.JWTOptions().Algorithms().RS(), key);
  SetKey(jwt.JWTOptions().Algorithms().ES(), key);
  EXPECT_NO_THROW(jwt.Start());
  EXPECT_FALSE(ev.token);
  ASSERT_TRUE(ev.error);
  EXPECT_EQ(ev.error->error, "JWT Error");
  EXPECT_EQ(ev.error->description, c.description);
  EXPECT_EQ(ev.error->data, "");
}

// The rows fail at successive stages: no algorithm gives an empty token, an empty key does not
// load, an RSA key loads but is no EC key, and a P-384 key is an EC key on the wrong curve for
// ES256.
INSTANTIATE_TEST_SUITE_P(
    Cases, JWTClientErrors,
    testing::Values(ErrorCase{"NoAlgorithm", jwtNone, "", "JWT Token cannot be empty."},
                    ErrorCase{"RS256WithoutKey", jwtRS256, "", "Unable to load private key"},
                    ErrorCase{"ES256WithoutKey", jwtES256, "", "Unable to load private key"},
                    ErrorCase{"ES256WithRSAKey", jwtES256, "rsa", "Unable to get EC Key"},
                    ErrorCase{"ES256WithP384Key", jwtES256, "p384",
                              "The key's curve does not match ES256 (P-256 expected)"}),
    [](const testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

// Sign is the raising counterpart of Start. Without an algorithm it does not raise but returns an
// empty token, which Start reports as an error if a handler is set.
TEST(JWTClient, SignRaisesWhatStartReports) {
  TqvnHTTPComponentClient_JWT jwt;
  jwt.JWTOptions().Header().Setalg(jwtRS512);
  EXPECT_THROW(jwt.Sign(), EqvnJWTError);
  jwt.JWTOptions().Header().Setalg(jwtNone);
  EXPECT_EQ(jwt.Sign(), "");
  jwt.Start();  // no handlers: nothing to report to, nothing raised
}

// Start catches signing errors but must not swallow what a handler throws. A fresh component has
// no algorithm, so Start goes straight to the error event.
TEST(JWTClient, HandlerErrorsPassThroughStart) {
  TqvnHTTPComponentClient_JWT jwt;
  jwt.OnAuthTokenError = [](TObject*, const std::string& e, const std::string& d, const std::string&) {
    throw Exception(Format("Error %s. %s", e, d));
  };
  try {
    jwt.Start();
    // Without this the test would pass when nothing is thrown. FAIL returns from the test and
    // throws nothing, so the catch below does not see it.
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Error JWT Error. JWT Token cannot be empty.");
  }
}

// HMAC and RSA signatures with PKCS #1 v1.5 padding depend only on key and input, whereas ECDSA
// normally draws a fresh random number for each signature. No lifetime is set, so no time stamp
// can make the payloads differ.
TEST(JWTClient, SameOptionsSameTokenExceptForECDSA) {
  struct Case {
    TqvnHTTP_JWT_Algorithm alg;
    bool same;
  };
  for (const Case& c : {Case{jwtHS384, true}, Case{jwtRS256, true}, Case{jwtES256, false}}) {
    SCOPED_TRACE(JWTAlgorithmToText(c.alg));
    TqvnHTTPComponentClient_JWT jwt;
    jwt.JWTOptions().Header().Setalg(c.alg);
    jwt.JWTOptions().Algorithms().HS().SetSecret("s");
    SetKey(jwt.JWTOptions().Algorithms().RS(), JWTKeys::Get("rsa").PrivatePEM);
    // Takes the PrivateLegacy text where the other tests use PrivatePEM, so both forms of the key
    // get loaded.
    SetKey(jwt.JWTOptions().Algorithms().ES(), JWTKeys::Get("p256").PrivateLegacy);
    jwt.JWTOptions().Payload().Setsub("alice");
    std::string a = jwt.Sign(), b = jwt.Sign();
    EXPECT_EQ(a == b, c.same);
    std::string h1, p1, s1, h2, p2, s2;
    ASSERT_TRUE(SplitJWT(a, h1, p1, s1));
    ASSERT_TRUE(SplitJWT(b, h2, p2, s2));
    EXPECT_EQ(h1 + p1, h2 + p2);  // only the signature may differ
  }
}

TEST(JWTClient, EveryAlgorithmSignsAValidToken) {
  struct Case {
    TqvnHTTP_JWT_Algorithm alg;
    const char* key;
  };
  // The key name is empty for the HMAC rows, which use the shared secret. Each ES row needs the
  // curve that belongs to its algorithm: P-256, P-384 and P-521 for ES256, ES384 and ES512.
  const Case cases[] = {{jwtHS256, ""}, {jwtHS384, ""}, {jwtHS512, ""}, {jwtRS256, "rsa"}, {jwtRS384, "rsa"},
                        {jwtRS512, "rsa"}, {jwtES256, "p256"}, {jwtES384, "p384"}, {jwtES512, "p521"}};
  TqvnHTTP_JWT_HMAC hs;
  TqvnHTTP_JWT_RSA rs;
  TqvnHTTP_JWT_ES es;
  for (const auto& c : cases) {
    SCOPED_TRACE(JWTAlgorithmToText(c.alg));
    TqvnHTTPComponentClient_JWT jwt;
    auto& o = jwt.JWTOptions();
    o.Header().Setalg(c.alg);
    o.Header().Setkid("k1");
    o.Payload().Setiss("qvn");
    o.Payload().AddKeyValue("admin", true);
    o.Algorithms().HS().SetSecret("secret");
    // Tests the first character, so an empty name skips the key lookup.
    if (*c.key) {
      SetKey(o.Algorithms().RS(), JWTKeys::Get(c.key).PrivatePEM);
      SetKey(o.Algorithms().ES(), JWTKeys::Get(c.key).PrivatePEM);
    }
    std::string h, p, s;
    ASSERT_TRUE(SplitJWT(jwt.Sign(), h, p, s));
    EXPECT_EQ(DecodeSegment(h), Format(R"({"alg":"%s","typ":"JWT","kid":"k1"})", JWTAlgorithmToText(c.alg)));
    EXPECT_EQ(DecodeSegment(p), R"({"iss":"qvn","admin":true})");
    const std::string pub = *c.key ? JWTKeys::Get(c.key).PublicPEM : "";
    // Starts as false, so an algorithm without a branch in the switch fails the test.
    bool valid = false;
    switch (c.alg) {
      case jwtHS256: valid = hs.ValidateHMAC256(h, p, s, "secret"); break;
      case jwtHS384: valid = hs.ValidateHMAC384(h, p, s, "secret"); break;
      case jwtHS512: valid = hs.ValidateHMAC512(h, p, s, "secret"); break;
      case jwtRS256: valid = rs.ValidateRSA256(h, p, s, pub); break;
      case jwtRS384: valid = rs.ValidateRSA384(h, p, s, pub); break;
      case jwtRS512: valid = rs.ValidateRSA512(h, p, s, pub); break;
      case jwtES256: valid = es.ValidateES256(h, p, s, pub); break;
      case jwtES384: valid = es.ValidateES384(h, p, s, pub); break;
      case jwtES512: valid = es.ValidateES512(h, p, s, pub); break;
      default: break;
    }
    EXPECT_TRUE(valid);
  }
}

TEST(JWTClient, AssigningOptionsCopiesEverything) {
  TqvnHTTPComponentClient_JWT a, b;
  auto& o = a.JWTOptions();
  o.Header().Setalg(jwtES384);
  o.Header().Setkid("kid");
  o.Header().Settyp("at+jwt");
  o.Payload().Setsub("bob");
  o.Payload().Setnbf(7);
  o.Algorithms().HS().SetSecret("hs");
  // Not a real key: only the text is copied here and nothing is signed. The lines are stored
  // separately and come back each ended by CR LF, as the expectations below show.
  SetKey(o.Algorithms().RS(), "RS LINE 1\nRS LINE 2");
  SetKey(o.Algorithms().ES(), "ES LINE");
  o.SetRefreshTokenAfter(42);
  o.OpenSSL_Options().SetLibPath(oslpCustomPath);
  o.OpenSSL_Options().SetLibPathCustom("/opt/ssl");
  b.SetJWTOptions(o);

  auto& c = b.JWTOptions();
  EXPECT_EQ(c.Header().JSONText(), o.Header().JSONText());
  EXPECT_EQ(c.Payload().JSONText(), o.Payload().JSONText());
  EXPECT_EQ(c.Algorithms().HS().Secret(), "hs");
  EXPECT_EQ(c.Algorithms().RS().PrivateKeyText(), "RS LINE 1\r\nRS LINE 2\r\n");
  EXPECT_EQ(c.Algorithms().ES().PrivateKeyText(), "ES LINE\r\n");
  EXPECT_EQ(c.RefreshTokenAfter(), 42);
  EXPECT_EQ(c.OpenSSL_Options().LibPath(), oslpCustomPath);
  EXPECT_EQ(c.OpenSSL_Options().LibPathCustom(), "/opt/ssl");
  // Copies, not shared objects.
  o.Algorithms().HS().SetSecret("changed");
  EXPECT_EQ(c.Algorithms().HS().Secret(), "hs");

  // Options of different kinds do not mix: assigning RS options to HS options raises and does not
  // copy a part.
  EXPECT_THROW(c.Algorithms().HS().Assign(c.Algorithms().RS()), EConvertError);
}

TEST(JWTClient, LibraryFolderIsHandedToTheBinding) {
  // The library path is shared by the whole process, so it is saved here and put back at the end
  // for the tests that follow.
  const std::string saved = net::OpenSSLLibPath();
  TqvnHTTPComponentClient_JWT jwt;
  jwt.JWTOptions().Header().Setalg(jwtHS256);
  jwt.JWTOptions().OpenSSL_Options().SetLibPath(oslpCustomPath);
  jwt.JWTOptions().OpenSSL_Options().SetLibPathCustom("/opt/custom-ssl");
  // The folder reaches the binding as part of signing. HS256 is chosen because it needs no PEM
  // key.
  jwt.Sign();
  EXPECT_EQ(net::OpenSSLLibPath(), "/opt/custom-ssl");
  net::SetOpenSSLLibPath(saved);
}

}  // namespace
