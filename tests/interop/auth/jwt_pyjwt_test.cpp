// Interop with PyJWT (Debian python3-jwt, run with /usr/bin/python3): tokens we sign for all nine
// algorithms verify in PyJWT, and tokens PyJWT signs verify here, with RSA keys in the PKCS #1 and
// PKCS #8 forms and EC keys on P-256, P-384 and P-521 (generated at test time with openssl).
#include <gtest/gtest.h>

#include <fstream>

#include "auth/qvnHTTP_JWT_Client.h"
#include "support/JWTKeys.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::test;

namespace {

// Reads "<alg> <key file> <token>" lines; prints "ok <header JSON> <payload JSON>" or "bad <error>".
const char* kVerify = R"PY(
import json, sys, jwt
for line in sys.stdin:
    alg, keyfile, token = line.split()
    key = open(keyfile, "rb").read()
    try:
        claims = jwt.decode(token, key, algorithms=[alg], options={"verify_aud": False})
        header = jwt.get_unverified_header(token)
        print("ok", json.dumps(header, separators=(",", ":")), json.dumps(claims, separators=(",", ":")))
    except Exception as e:
        print("bad", type(e).__name__)
    sys.stdout.flush()
)PY";

// Reads "<alg> <key file>" lines; prints one token per line.
const char* kSign = R"PY(
import sys, jwt
for line in sys.stdin:
    alg, keyfile = line.split()
    key = open(keyfile, "rb").read()
    print(jwt.encode({"sub": "from pyjwt", "n": 7, "admin": True}, key, algorithm=alg, headers={"kid": "py"}))
    sys.stdout.flush()
)PY";

// One row of the table that drives both directions. The fields choose the algorithm, the key pair
// and which private key form is used for signing.
struct Case {
  const char* name;
  TqvnHTTP_JWT_Algorithm alg;
  const char* key;  // test key name; empty for HMAC
  bool legacy;      // the PKCS #1 / SEC 1 form of the private key instead of PKCS #8
};

// Eleven rows for nine algorithms: RS256 and ES256 appear twice, once for each private key form.
// The first row has to stay HS256, because the altered token in VerifiesTokensWeSign is made from
// tokens[0] and announced as HS256.
const Case kCases[] = {
    {"HS256", jwtHS256, "", false},          {"HS384", jwtHS384, "", false},
    {"HS512", jwtHS512, "", false},          {"RS256_PKCS1", jwtRS256, "rsa", true},
    {"RS256_PKCS8", jwtRS256, "rsa", false}, {"RS384_PKCS1", jwtRS384, "rsa", true},
    {"RS512_PKCS8", jwtRS512, "rsa3072", false}, {"ES256_SEC1", jwtES256, "p256", true},
    {"ES256_PKCS8", jwtES256, "p256", false}, {"ES384", jwtES384, "p384", false},
    {"ES512", jwtES512, "p521", true},
};

// Ends in a two-byte UTF-8 character, so a side that converted the secret to another encoding
// would compute a different HMAC.
const std::string kSecret = "interop secret with \xC3\xA9";

class PyJWT : public testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(Dir.File("verify.py")) << kVerify;
    std::ofstream(Dir.File("sign.py")) << kSign;
    // Written without a line end: the scripts read the file whole, and an extra newline would
    // become part of the key and break the HMAC comparisons.
    std::ofstream(Dir.File("secret"), std::ios::binary) << kSecret;
  }
  // Runs a script with one input line per case; gives its output lines.
  std::vector<std::string> Python(const std::string& script, const std::string& input) {
    // One interpreter run serves the whole table, and output line i belongs to input line i.
    RunResult r = qvn::test::Run({"/usr/bin/python3", Dir.File(script)}, 60000, input);
    // A fatal ASSERT cannot be used in a function that returns a value, so callers check the
    // number of lines before they index them.
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    std::vector<std::string> lines = SplitString(r.Out, "\n");
    // The output ends in a newline, so splitting "a\nb\n" leaves an empty third entry. Dropping it
    // makes the count match the input.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  // The file PyJWT signs with. HMAC has no private half, so those rows get the same secret file
  // here as in PublicFile.
  std::string PrivateFile(const Case& c) {
    if (!*c.key) return Dir.File("secret");
    const JWTKeyPair& k = JWTKeys::Get(c.key);
    return c.legacy ? k.PrivateLegacyFile : k.PrivateFile;
  }
  std::string PublicFile(const Case& c) { return *c.key ? JWTKeys::Get(c.key).PublicFile : Dir.File("secret"); }

  TempDir Dir;
};

TEST_F(PyJWT, VerifiesTokensWeSign) {
  std::string input;
  std::vector<std::string> tokens;
  for (const Case& c : kCases) {
    TqvnHTTPComponentClient_JWT jwt;
    auto& o = jwt.JWTOptions();
    o.Header().Setalg(c.alg);
    o.Header().Setkid("qvn");
    o.Payload().Setsub("Jos\xC3\xA9");
    o.Payload().Setiss("qvnWebSockets");
    o.Payload().AddKeyValue("admin", true);
    // Given as text but expected back as the bare number 42, without quotes.
    o.Payload().AddKeyValue("n", "42");
    o.SetRefreshTokenAfter(600);
    o.Algorithms().HS().SetSecret(kSecret);
    if (*c.key) {
      const JWTKeyPair& k = JWTKeys::Get(c.key);
      const std::string& pem = c.legacy ? k.PrivateLegacy : k.PrivatePEM;
      // The PEM goes into both the RS and the ES settings, which saves a branch on the key type;
      // the alg set in the header decides which one matters.
      o.Algorithms().RS().PrivateKey().SetText(pem);
      o.Algorithms().ES().PrivateKey().SetText(pem);
    }
    tokens.push_back(jwt.Sign());
    // The script splits each line on white space into exactly three fields, so neither the path
    // nor the token may contain a blank.
    input += JWTAlgorithmToText(c.alg) + " " + PublicFile(c) + " " + tokens.back() + "\n";
  }
  // A token with one changed payload character must be refused.
  std::string h, p, s;
  ASSERT_TRUE(SplitJWT(tokens[0], h, p, s));
  // Swaps in another letter of the base64url alphabet and keeps the length, so the segment still
  // looks well formed and no longer matches its signature. The condition makes sure that the
  // letter really changes.
  p[1] = p[1] == 'A' ? 'B' : 'A';
  input += "HS256 " + Dir.File("secret") + " " + h + "." + p + "." + s + "\n";

  std::vector<std::string> out = Python("verify.py", input);
  // One line per row and one for the altered token. The check is fatal because the loop indexes
  // out by row.
  ASSERT_EQ(out.size(), std::size(kCases) + 1);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    // rfind with position 0 can match only at the start, so this tests for the prefix.
    ASSERT_EQ(out[i].rfind("ok ", 0), 0u) << out[i];
    EXPECT_NE(out[i].find(Format(R"({"alg":"%s","typ":"JWT","kid":"qvn"})", JWTAlgorithmToText(kCases[i].alg))),
              std::string::npos)
        << out[i];
    // The value of iat depends on the clock, so the comparison stops right before it.
    EXPECT_NE(out[i].find(R"("sub":"Jos\u00e9","iat":)"), std::string::npos) << out[i];
    EXPECT_NE(out[i].find(R"("admin":true,"n":42})"), std::string::npos) << out[i];
  }
  EXPECT_EQ(out.back().rfind("bad ", 0), 0u) << out.back();
}

// The reverse direction: PyJWT signs with the private key file of each row, and the validators
// here check the token with the public key text.
TEST_F(PyJWT, TokensItSignsVerifyHere) {
  std::string input;
  for (const Case& c : kCases) input += JWTAlgorithmToText(c.alg) + " " + PrivateFile(c) + "\n";
  std::vector<std::string> tokens = Python("sign.py", input);
  ASSERT_EQ(tokens.size(), std::size(kCases));

  TqvnHTTP_JWT_HMAC hs;
  TqvnHTTP_JWT_RSA rs;
  TqvnHTTP_JWT_ES es;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    std::string h, p, s;
    ASSERT_TRUE(SplitJWT(tokens[i], h, p, s)) << tokens[i];
    EXPECT_EQ(JWTHeaderAlgorithm(h), c.alg);
    TBytes claims = Base64URLToBytes(p);
    // Compared as text, which also pins the member order and the absence of blanks in what was
    // decoded.
    EXPECT_EQ(std::string(claims.begin(), claims.end()), R"({"sub":"from pyjwt","n":7,"admin":true})");

    // Every public key form we read: SubjectPublicKeyInfo, and PKCS #1 for RSA.
    std::vector<std::string> keys;
    // HMAC rows are checked with the secret, EC rows with one public key form and RSA rows with
    // two.
    if (!*c.key) keys = {kSecret};
    else keys.push_back(JWTKeys::Get(c.key).PublicPEM);
    if (IsJWTAlgorithmRS(c.alg)) keys.push_back(JWTKeys::Get(c.key).PublicPKCS1);
    for (const std::string& key : keys) {
      // Both start with the value that fails the checks below, so an algorithm without a branch in
      // the switch cannot pass unnoticed.
      bool valid = false, forged = true;
      // The signature covers header and payload as encoded text, so one extra character must make
      // it invalid, whatever the payload would decode to.
      const std::string tampered = p + "x";
      switch (c.alg) {
        case jwtHS256: valid = hs.ValidateHMAC256(h, p, s, key); forged = hs.ValidateHMAC256(h, tampered, s, key); break;
        case jwtHS384: valid = hs.ValidateHMAC384(h, p, s, key); forged = hs.ValidateHMAC384(h, tampered, s, key); break;
        case jwtHS512: valid = hs.ValidateHMAC512(h, p, s, key); forged = hs.ValidateHMAC512(h, tampered, s, key); break;
        case jwtRS256: valid = rs.ValidateRSA256(h, p, s, key); forged = rs.ValidateRSA256(h, tampered, s, key); break;
        case jwtRS384: valid = rs.ValidateRSA384(h, p, s, key); forged = rs.ValidateRSA384(h, tampered, s, key); break;
        case jwtRS512: valid = rs.ValidateRSA512(h, p, s, key); forged = rs.ValidateRSA512(h, tampered, s, key); break;
        case jwtES256: valid = es.ValidateES256(h, p, s, key); forged = es.ValidateES256(h, tampered, s, key); break;
        case jwtES384: valid = es.ValidateES384(h, p, s, key); forged = es.ValidateES384(h, tampered, s, key); break;
        case jwtES512: valid = es.ValidateES512(h, p, s, key); forged = es.ValidateES512(h, tampered, s, key); break;
        default: break;
      }
      EXPECT_TRUE(valid);
      EXPECT_FALSE(forged);
    }
  }
}

}  // namespace
