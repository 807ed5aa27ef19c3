// The JWT validation server against tokens PyJWT signs (Debian python3-jwt under /usr/bin/python3):
// all nine algorithms accepted with issuer and audience held, and tampered, expired, not-yet-valid,
// wrong-issuer, wrong-audience, "alg: none" and HS-with-the-public-key tokens refused with clear
// texts.
#include <gtest/gtest.h>

#include <fstream>

#include "auth/qvnHTTP_JWT_Claims.h"
#include "oauth/qvnHTTP_JWT_Server.h"
#include "support/JWTKeys.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::test;

namespace {

// Reads JSON lines {"alg", "key" (file or ""), "claims", "hs_with_key"}; prints one token per line.
const char* kSign = R"PY(
import base64, hashlib, hmac, json, sys, jwt
def b64(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
for line in sys.stdin:
    c = json.loads(line)
    if c.get("hs_with_key"):
        # The key-confusion forgery: HMAC keyed with the public key's PEM bytes.
        key = open(c["hs_with_key"], "rb").read()
        h = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        p = b64(json.dumps(c["claims"]).encode())
        s = b64(hmac.new(key, (h + "." + p).encode(), hashlib.sha256).digest())
        print(h + "." + p + "." + s)
    elif c["alg"] == "none":
        print(jwt.encode(c["claims"], None, algorithm="none"))
    else:
        key = open(c["key"], "rb").read() if c["key"] else c["secret"].encode()
        print(jwt.encode(c["claims"], key, algorithm=c["alg"]))
    sys.stdout.flush()
)PY";

// Both sides read this one constant: Line() sends it to the signing script, which uses it when the
// key path is empty, and Configure() gives it to the server. HMAC tokens verify because the two
// agree.
const std::string kSecret = "pyjwt shared secret";
const std::string kIssuer = "https://issuer.test";

// Besides naming a JWTKeys entry, key tells Configure() the family by its first letter: 'r' for an
// RSA key, 'p' for an elliptic curve key. A new key name has to keep to that.
struct Alg {
  const char* name;
  const char* key;  // test key name, "" for HMAC
};
// ES512 goes with curve P-521, not with a 512-bit one. HS256 has to stay in row 0, because
// AcceptsAllNineAlgorithms picks the "other" algorithm by index.
const Alg kAlgs[] = {{"HS256", ""},       {"HS384", ""},       {"HS512", ""},       {"RS256", "rsa"},
                     {"RS384", "rsa"},    {"RS512", "rsa3072"}, {"ES256", "p256"},  {"ES384", "p384"},
                     {"ES512", "p521"}};

class JWTServerPyJWT : public testing::Test {
 protected:
  // The temporary stream is destroyed at the end of the statement, so the script is flushed and
  // closed before Python opens it.
  void SetUp() override { std::ofstream(Dir.File("sign.py")) << kSign; }
  // Signs a whole batch in one Python run; token i belongs to line i. A failed run is recorded but
  // does not stop the test from here, since ASSERT macros need a void function, so callers check
  // the number of tokens before they index.
  std::vector<std::string> Sign(const std::vector<std::string>& lines) {
    std::string input;
    for (const std::string& l : lines) input += l + "\n";
    RunResult r = qvn::test::Run({"/usr/bin/python3", Dir.File("sign.py")}, 60000, input);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    std::vector<std::string> out = SplitString(r.Out, "\n");
    // Each token ends with a newline, so splitting "a\nb\n" leaves an empty third piece that would
    // spoil the count.
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  // The deltas are seconds from now: Claims(-100) expired 100 seconds ago, Claims(600, 300)
  // becomes valid in 300. iss is put between quotes here, but aud goes in as raw JSON, so a caller
  // passes an array or a string with its own quotes.
  static std::string Claims(int64_t expDelta, int64_t nbfDelta = -10, const std::string& iss = kIssuer,
                            const std::string& aud = R"(["api","web"])") {
    int64_t now = JWTNow();
    return Format(R"({"sub":"alice","iss":"%s","aud":%s,"iat":%d,"nbf":%d,"exp":%d})", iss, aud, now, now + nbfDelta,
                  now + expDelta);
  }
  // Nothing is escaped: claims must already be JSON, and the key path and secret must hold no
  // quotes or backslashes. The secret goes along even with a key file; the script then ignores it.
  static std::string Line(const Alg& a, const std::string& claims) {
    std::string key = *a.key ? JWTKeys::Get(a.key).PrivateFile : "";
    return Format(R"({"alg":"%s","key":"%s","secret":"%s","claims":%s})", a.name, key, kSecret, claims);
  }
  // A server holding the keys of one algorithm's test key, issuer and audience held.
  static void Configure(TqvnHTTPComponentServer_JWT& s, const Alg& a) {
    s.JWTOptions().Algorithms().HS().SetSecret(kSecret);
    if (*a.key) {
      // Both public key slots are filled for either asymmetric family, with a stand-by in the one
      // not under test: "p384" gives RS the "rsa" key and ES its own, while "rsa3072" gives ES
      // "p256".
      s.JWTOptions().Algorithms().RS().PublicKey().SetText(JWTKeys::Get(*a.key == 'r' ? a.key : "rsa").PublicPEM);
      s.JWTOptions().Algorithms().ES().PublicKey().SetText(JWTKeys::Get(*a.key == 'p' ? a.key : "p256").PublicPEM);
    }
    s.JWTOptions().Validations().SetIssuer(kIssuer);
    // The default aud claim is the array ["api","web"], so a match with one element has to be
    // enough.
    s.JWTOptions().Validations().SetAudience("api");
  }
  // Checks a token; gives the verdict and the error text or the exception's message.
  static bool Check(TqvnHTTPComponentServer_JWT& s, const std::string& token, std::string& why) {
    // Check() runs several times on one server with the same string, so an older message must not
    // survive into the next verdict.
    why.clear();
    // Two events write to the same string, this one with its error argument and the exception
    // event with its message; if both fire, the later one wins. They hold a reference to why, so
    // it must still exist at any later validation on s.
    s.OnJWTAfterValidateToken = [&](TObject*, TqvnWSConnection*, const std::string&, const std::string&,
                                    const std::string&, const std::string& error, bool&) { why = error; };
    s.OnJWTException = [&](TObject*, TqvnWSConnection*, const std::exception& e) { why = e.what(); };
    return s.IsJWTTokenValid(nullptr, token);
  }
  TempDir Dir;
};

TEST_F(JWTServerPyJWT, AcceptsAllNineAlgorithms) {
  std::vector<std::string> lines;
  for (const Alg& a : kAlgs) lines.push_back(Line(a, Claims(600)));
  std::vector<std::string> tokens = Sign(lines);
  ASSERT_EQ(tokens.size(), std::size(kAlgs));
  for (size_t i = 0; i < std::size(kAlgs); ++i) {
    SCOPED_TRACE(kAlgs[i].name);
    TqvnHTTPComponentServer_JWT s;
    Configure(s, kAlgs[i]);
    std::string why;
    EXPECT_TRUE(Check(s, tokens[i], why)) << why;
    // Held to its own algorithm it still passes; held to another it does not.
    s.JWTOptions().Validations().SetAlgorithm(TextToJWTAlgorithm(kAlgs[i].name));
    EXPECT_TRUE(Check(s, tokens[i], why)) << why;
    // The HS256 token is held to HS384 and the other eight to HS256, so the demanded algorithm
    // differs from the token's own in each round.
    s.JWTOptions().Validations().SetAlgorithm(i == 0 ? jwtHS384 : jwtHS256);
    EXPECT_FALSE(Check(s, tokens[i], why));
    EXPECT_EQ(why, "Invalid alg value. ");
    // Through the request lines, as the server hands them over.
    s.JWTOptions().Validations().SetAlgorithm(jwtNone);
    TStringList headers;
    headers.Add("GET /chat HTTP/1.1");
    headers.Add("Host: 127.0.0.1");
    // Header name and scheme are in lower case on purpose of the check: both must be matched
    // without regard to case. Setting jwtNone above lifted the hold on one algorithm, or this
    // token would still be refused.
    headers.Add("authorization: bearer " + tokens[i]);
    EXPECT_TRUE(s.IsJWTTokenValid(nullptr, headers));
  }
}

TEST_F(JWTServerPyJWT, RefusesBadTokensWithClearTexts) {
  const Alg hs{"HS256", ""}, rs{"RS256", "rsa"}, es{"ES384", "p384"};
  // Changes one character inside the payload and keeps header and signature. The claims start with
  // {"s, which encodes as "eyJz", so the J at index 2 becomes A; the expected text is still the
  // one about the signature.
  auto flipPayload = [](const std::string& t) {
    std::string h, p, s;
    SplitJWT(t, h, p, s);
    p[2] = p[2] == 'A' ? 'B' : 'A';
    return h + "." + p + "." + s;
  };
  // The fifth character from the end is changed rather than the last, because the last base64url
  // character can carry unused bits, and a change there might decode to the same bytes.
  auto flipSignature = [](const std::string& t) {
    std::string r = t;
    r[r.size() - 5] = r[r.size() - 5] == 'A' ? 'B' : 'A';
    return r;
  };
  // alg picks the server's configuration, which need not match the token's header. An empty tamper
  // sends the token as signed, and why is compared in full, including the trailing space of the
  // claim texts.
  struct Case {
    const char* name;
    Alg alg;
    std::string line;
    std::function<std::string(const std::string&)> tamper;
    std::string why;
  };
  // Each claim case spoils a single claim and leaves the others valid, so the text can name just
  // that one: the expired token, for example, has an nbf 10 seconds back and the right issuer and
  // audience.
  std::vector<Case> cases{
      {"TamperedPayloadHS", hs, Line(hs, Claims(600)), flipPayload, "Invalid signature"},
      {"TamperedSignatureRS", rs, Line(rs, Claims(600)), flipSignature, "Invalid signature"},
      {"TamperedPayloadES", es, Line(es, Claims(600)), flipPayload, "Invalid signature"},
      {"Expired", rs, Line(rs, Claims(-100)), nullptr, "Invalid exp value. "},
      {"NotYetValid", es, Line(es, Claims(600, 300)), nullptr, "Invalid nbf value. "},
      {"WrongIssuer", hs, Line(hs, Claims(600, -10, "https://evil.test")), nullptr, "Invalid iss value. "},
      {"WrongAudience", rs, Line(rs, Claims(600, -10, kIssuer, R"("other")")), nullptr, "Invalid aud value. "},
      {"AlgNone", hs, R"({"alg":"none","key":"","claims":)" + Claims(600) + "}", nullptr, "JWT cannot be validated"},
      {"HSWithThePublicKey", rs,
       R"({"hs_with_key":")" + JWTKeys::Get("rsa").PublicFile + R"(","claims":)" + Claims(600) + "}", nullptr,
       "Invalid key for the algorithm"},
      {"TwoSegments", hs, Line(hs, Claims(600)),
       [](const std::string& t) { return t.substr(0, t.rfind('.')); }, "JWT is invalid, cannot be splitted."},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) lines.push_back(c.line);
  std::vector<std::string> tokens = Sign(lines);
  ASSERT_EQ(tokens.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    TqvnHTTPComponentServer_JWT s;
    Configure(s, cases[i].alg);
    // Configure() gave the server a shared secret; this case replaces it, so the refusal is about
    // the key and not a mismatch with kSecret.
    if (std::string(cases[i].name) == "HSWithThePublicKey") s.JWTOptions().Algorithms().HS().SetSecret("");
    std::string token = cases[i].tamper ? cases[i].tamper(tokens[i]) : tokens[i];
    std::string why;
    EXPECT_FALSE(Check(s, token, why));
    EXPECT_EQ(why, cases[i].why);
  }
}

TEST_F(JWTServerPyJWT, PublicKeyHandedOverAsSecretIsRefused) {
  // An application that picks "the key" by kid and hands the RSA public key to an HS token.
  std::vector<std::string> tokens = Sign(
      {R"({"hs_with_key":")" + JWTKeys::Get("rsa").PublicFile + R"(","claims":)" + Claims(600) + "}"});
  ASSERT_EQ(tokens.size(), 1u);
  TqvnHTTPComponentServer_JWT s;
  Configure(s, {"RS256", "rsa"});
  // The handler overwrites the secret through its reference argument. The token was keyed with the
  // public key file's bytes, so with the same PEM as secret the HMAC itself would match; the
  // refusal has to come from a check of the key.
  s.OnJWTBeforeValidateSignature = [](TObject*, TqvnWSConnection*, const std::string&, const std::string&,
                                      std::string& secret) { secret = JWTKeys::Get("rsa").PublicPEM; };
  std::string why;
  EXPECT_FALSE(Check(s, tokens[0], why));
  EXPECT_EQ(why, "Invalid key for the algorithm");
}

}  // namespace
