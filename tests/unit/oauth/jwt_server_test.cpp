// The JWT validation server with tokens of our own JWT client: the verdicts, the error texts, the
// events and the request-line forms.
#include <gtest/gtest.h>

#include "auth/qvnHTTP_JWT_Client.h"
#include "auth/qvnHTTP_JWT_HMAC.h"
#include "oauth/qvnHTTP_JWT_Server.h"

using namespace qvn;

namespace {

const std::string kSecret = "unit secret";

// Signs a token with HS256, kSecret and the subject alice unless setup says otherwise. Setup runs
// last, just before signing, so it can override any of these; passing nullptr keeps them.
std::string Token(const std::function<void(TqvnHTTP_JWT_Client_Options&)>& setup) {
  TqvnHTTPComponentClient_JWT c;
  c.JWTOptions().Header().Setalg(jwtHS256);
  c.JWTOptions().Algorithms().HS().SetSecret(kSecret);
  c.JWTOptions().Payload().Setsub("alice");
  if (setup) setup(c.JWTOptions());
  return c.Sign();
}

// Error and Payload come from the after-validation event and Exception from the exception event.
// Each stays empty if its event did not fire, which tells a refused token from one that could not
// be processed.
struct Verdict {
  bool Valid = false;
  std::string Error, Exception, Payload;
};

// Installs its own handlers on s, replacing earlier ones. They capture the local v by reference
// and stay set after the return, so a later validation on the same server must go through Check
// again or set its own handlers first.
Verdict Check(TqvnHTTPComponentServer_JWT& s, const std::string& token) {
  Verdict v;
  s.OnJWTAfterValidateToken = [&](TObject*, TqvnWSConnection*, const std::string&, const std::string&,
                                  const std::string& payload, const std::string& error, bool&) {
    v.Error = error;
    v.Payload = payload;
  };
  s.OnJWTException = [&](TObject*, TqvnWSConnection*, const std::exception& e) { v.Exception = e.what(); };
  v.Valid = s.IsJWTTokenValid(nullptr, token);
  return v;
}

class JWTServer : public testing::Test {
 protected:
  // Gives the fresh server of each test the secret that Token signs with, so a test only has to
  // change the one thing it is about.
  void SetUp() override { Server.JWTOptions().Algorithms().HS().SetSecret(kSecret); }
  TqvnHTTPComponentServer_JWT Server;
};

TEST_F(JWTServer, OwnClientTokenValidatesWithItsPayload) {
  Verdict v = Check(Server, Token(nullptr));
  EXPECT_TRUE(v.Valid) << v.Error << v.Exception;
  // The client adds no claims of its own such as iat, so the payload is exactly the subject.
  EXPECT_EQ(v.Payload, R"({"sub":"alice"})");
}

TEST_F(JWTServer, WrongSegmentCountIsAnException) {
  for (const char* t : {"a.b", "a.b.c.d"}) {
    Verdict v = Check(Server, t);
    EXPECT_FALSE(v.Valid);
    // Two or four segments are reported through the exception event, while the error text of the
    // ordinary verdict stays empty.
    EXPECT_EQ(v.Exception, "JWT is invalid, cannot be splitted.") << t;
    EXPECT_EQ(v.Error, "");
  }
}

TEST_F(JWTServer, DisabledFamily) {
  // The token's signature still fits the secret, so the refusal comes from this switch alone.
  Server.JWTOptions().Algorithms().HS().SetEnabled(false);
  Verdict v = Check(Server, Token(nullptr));
  EXPECT_FALSE(v.Valid);
  EXPECT_EQ(v.Error, "HS Algorithm not supported");
}

TEST_F(JWTServer, WrongSecretIsAnInvalidSignature) {
  Server.JWTOptions().Algorithms().HS().SetSecret("other");
  EXPECT_EQ(Check(Server, Token(nullptr)).Error, "Invalid signature");
}

TEST_F(JWTServer, EmptySecretNeverValidates) {
  // Anyone can sign with an empty key; a server without a secret accepts no HS token.
  Server.JWTOptions().Algorithms().HS().SetSecret("");
  std::string t = Token([](auto& o) { o.Algorithms().HS().SetSecret(""); });
  Verdict v = Check(Server, t);
  EXPECT_FALSE(v.Valid);
  EXPECT_EQ(v.Error, "Invalid key for the algorithm");
}

TEST_F(JWTServer, TimeClaims) {
  int64_t now = JWTNow();
  // One second in the past is enough to be expired, as the default leeway does not cover it.
  std::string expired = Token([&](auto& o) { o.Payload().Setexp(now - 1); });
  EXPECT_EQ(Check(Server, expired).Error, "Invalid exp value. ");
  std::string future = Token([&](auto& o) {
    o.Payload().Setiat(now + 100);
    o.Payload().Setnbf(now + 100);
  });
  // Both claims are checked even after the first fails. Each message ends with a full stop and a
  // space, which explains the space at the end of the text.
  EXPECT_EQ(Check(Server, future).Error, "Invalid iat value. Invalid nbf value. ");
  Server.JWTOptions().Validations().SetExpiration(false);
  EXPECT_TRUE(Check(Server, expired).Valid);
  // The claims lie 100 seconds ahead and the leeway of 200 covers them, so the token refused above
  // now passes.
  Server.JWTOptions().Validations().SetLeeway(200);
  EXPECT_TRUE(Check(Server, future).Valid);
}

TEST_F(JWTServer, AfterEventHasTheLastWord) {
  Server.OnJWTAfterValidateToken = [](TObject*, TqvnWSConnection*, const std::string&, const std::string&,
                                      const std::string&, const std::string&, bool& valid) { valid = false; };
  // The token itself is valid; the handler turns the verdict round through its reference
  // parameter, and the call returns that.
  EXPECT_FALSE(Server.IsJWTTokenValid(nullptr, Token(nullptr)));
}

TEST_F(JWTServer, SecretChosenByKid) {
  // The stored secret is wrong on purpose, so a token can pass only if the handler below supplies
  // the right one.
  Server.JWTOptions().Algorithms().HS().SetSecret("not this one");
  Server.OnJWTBeforeValidateSignature = [](TObject*, TqvnWSConnection*, const std::string& header,
                                           const std::string&, std::string& secret) {
    // Looks for the member in the raw header text, so it relies on the JSON having no space after
    // the colon. For k1 the secret stays "not this one" and the signature check fails.
    if (header.find(R"("kid":"k2")") != std::string::npos) secret = kSecret;
  };
  EXPECT_TRUE(Server.IsJWTTokenValid(nullptr, Token([](auto& o) { o.Header().Setkid("k2"); })));
  EXPECT_FALSE(Server.IsJWTTokenValid(nullptr, Token([](auto& o) { o.Header().Setkid("k1"); })));
}

TEST_F(JWTServer, RequestLines) {
  TStringList basic;
  basic.Add("GET / HTTP/1.1");
  basic.Add("Authorization: Basic YTpi");
  EXPECT_FALSE(Server.IsJWTTokenValid(nullptr, basic));
  TStringList bearer;
  bearer.Add("GET / HTTP/1.1");
  bearer.Add("Authorization: Bearer " + Token(nullptr));
  EXPECT_TRUE(Server.IsJWTTokenValid(nullptr, bearer));
  TStringList none;
  none.Add("GET / HTTP/1.1");
  EXPECT_FALSE(Server.IsJWTTokenValid(nullptr, none));
  Server.OnJWTBeforeRequest = [](TObject*, TqvnWSConnection*, const TStringList&, bool& cancel) { cancel = true; };
  // Setting cancel skips the check and counts as acceptance: the request without a token, refused
  // just above, now gives true.
  EXPECT_TRUE(Server.IsJWTTokenValid(nullptr, none));
}

TEST_F(JWTServer, ValidateGivesTheSignatureVerdictOnly) {
  // The error starts with a leftover text to show that a successful call clears it.
  std::string header, payload, error = "stale";
  int64_t now = JWTNow();
  // The token expired 100 seconds ago and still gives true, because this method leaves the time
  // claims alone. A caller that needs them checked has to use IsJWTTokenValid.
  EXPECT_TRUE(Server.Validate(Token([&](auto& o) { o.Payload().Setexp(now - 100); }), header, payload, error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(header, R"({"alg":"HS256","typ":"JWT"})");
  // A wrong number of segments is thrown to the caller here, whereas IsJWTTokenValid catches it
  // and raises the exception event.
  EXPECT_THROW(Server.Validate("x.y", header, payload, error), Exception);
}

}  // namespace

TEST_F(JWTServer, CorrectlySignedTokenNamingAMemberTwiceIsRefused) {
  // A parser that keeps the later "exp" sees a token that does not expire; we must not act on either.
  auto segment = [](const std::string& json) { return BytesToBase64URL(TBytes(json.begin(), json.end())); };
  const std::string input = segment(R"({"alg":"HS256","typ":"JWT"})") + "." +
                            segment(R"({"sub":"alice","exp":1,"exp":4102444800})");
  TqvnHTTP_JWT_HMAC hmac;
  // The signature covers the header and payload segments with the dot between them and uses the
  // server's own secret. It is therefore correct, and the refusal can only come from the repeated
  // member.
  const std::string token =
      input + "." + BytesToBase64URL(hmac.SignHMAC256(TBytes(input.begin(), input.end()),
                                                      TBytes(kSecret.begin(), kSecret.end())));
  Verdict v = Check(Server, token);
  EXPECT_FALSE(v.Valid);
  EXPECT_EQ(v.Error, "JWT payload names the member \"exp\" twice. ");
}
