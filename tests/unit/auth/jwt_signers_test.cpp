// The HS / RS / ES signers and validators: published examples, lengths and forms of the
// signatures, every key form, refusals with their texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <atomic>

#include "auth/qvnHTTP_JWT_ES.h"
#include "auth/qvnHTTP_JWT_HMAC.h"
#include "auth/qvnHTTP_JWT_RSA.h"
#include "support/JWTKeys.h"

using namespace qvn;
using qvn::test::JWTKeys;

namespace {

TBytes Bytes(std::string_view s) { return TBytes(s.begin(), s.end()); }

struct Token {
  std::string header, payload, signature;
};
Token Split(const std::string& input, const TBytes& signature) {
  Token t;
  EXPECT_TRUE(SplitJWT(input + "." + BytesToBase64URL(signature), t.header, t.payload, t.signature));
  return t;
}

// RFC 7515 appendix A.1 (HS256) and A.3 (ES256).
const std::string kRfcPayload =
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
const std::string kRfcA1Header = "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9";
const std::string kRfcA1Key = "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";
const std::string kRfcA1Signature = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const std::string kRfcA3Header = "eyJhbGciOiJFUzI1NiJ9";
const std::string kRfcA3Signature =
    "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
const std::string kRfcA3PublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEf83OJ3D2xF1Bg8vub9tLe1gHMzV7\n"
    "6e8Tus9uPHvRVEXH8UTNG72bfocs3+257rn0s2ldbqkLJK2KRiMohYjlrQ==\n"
    "-----END PUBLIC KEY-----\n";

TEST(JWTHMAC, Rfc7515ExampleA1) {
  TqvnHTTP_JWT_HMAC hmac;
  const TBytes key = Base64URLToBytes(kRfcA1Key);
  const std::string secret(key.begin(), key.end());
  EXPECT_EQ(BytesToBase64URL(hmac.SignHMAC256(Bytes(kRfcA1Header + "." + kRfcPayload), key)), kRfcA1Signature);
  EXPECT_TRUE(hmac.ValidateHMAC256(kRfcA1Header, kRfcPayload, kRfcA1Signature, secret));

  struct Bad {
    const char* name;
    std::string header, payload, signature, secret;
  };
  const Bad bad[] = {
      {"PaddedSignature", kRfcA1Header, kRfcPayload, kRfcA1Signature + "=", secret},
      {"OtherPayload", kRfcA1Header, kRfcPayload + "A", kRfcA1Signature, secret},
      {"OtherSecret", kRfcA1Header, kRfcPayload, kRfcA1Signature, secret + "x"},
      {"TruncatedSignature", kRfcA1Header, kRfcPayload, kRfcA1Signature.substr(1), secret},
      {"EmptySignature", kRfcA1Header, kRfcPayload, "", secret},
      {"StandardAlphabet", kRfcA1Header, kRfcPayload, "dBjftJeZ4CVP+mB92K27uhbUJU1p1r/wW1gFWFOEjXk", secret},
  };
  for (const auto& b : bad) EXPECT_FALSE(hmac.ValidateHMAC256(b.header, b.payload, b.signature, b.secret)) << b.name;
}

TEST(JWTHMAC, EmptyInputAndEmptyKey) {
  TqvnHTTP_JWT_HMAC hmac;
  // HMAC-SHA-256 of nothing under an empty key (b613679a...c5ad).
  EXPECT_EQ(BytesToBase64URL(hmac.SignHMAC256({}, {})), "thNnmggU2ex3L5XXeMNfxf8Wl8STcVZTxscSFEKSxa0");
}

TEST(JWTHMAC, Rfc4231TestCase2) {
  TqvnHTTP_JWT_HMAC hmac;
  const TBytes key = Bytes("Jefe"), data = Bytes("what do ya want for nothing?");
  auto hex = [](const TBytes& b) {
    std::string s;
    for (uint8_t c : b) s += Format("%02x", c);
    return s;
  };
  EXPECT_EQ(hex(hmac.SignHMAC256(data, key)), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(hmac.SignHMAC384(data, key)),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649");
  EXPECT_EQ(hex(hmac.SignHMAC512(data, key)),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
}

TEST(JWTHMAC, AllThreeSignAndValidate) {
  TqvnHTTP_JWT_HMAC hmac;
  struct Case {
    const char* name;
    std::function<TBytes(const TBytes&, const TBytes&)> sign;
    std::function<bool(const std::string&, const std::string&, const std::string&, const std::string&)> validate;
    size_t length;
  };
  using H = TqvnHTTP_JWT_HMAC;
  auto bind = [&](auto f) { return [&hmac, f](auto&&... a) { return (hmac.*f)(a...); }; };
  const Case cases[] = {
      {"HS256", bind(&H::SignHMAC256), bind(&H::ValidateHMAC256), 32},
      {"HS384", bind(&H::SignHMAC384), bind(&H::ValidateHMAC384), 48},
      {"HS512", bind(&H::SignHMAC512), bind(&H::ValidateHMAC512), 64},
  };
  const std::string input = JWTSigningInput(R"({"alg":"HS"})", R"({"sub":"x"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBytes sig = c.sign(Bytes(input), Bytes("s3cr\xC3\xA9t"));
    EXPECT_EQ(sig.size(), c.length);
    Token t = Split(input, sig);
    EXPECT_TRUE(c.validate(t.header, t.payload, t.signature, "s3cr\xC3\xA9t"));
    EXPECT_FALSE(c.validate(t.header, t.payload, t.signature, "s3cret"));
  }
}

// The nine algorithms behind one shape, so tables can name them.
struct Algorithm {
  const char* name;
  TqvnHTTP_JWT_Algorithm alg;
  std::function<TBytes(const TBytes&, const TBytes&)> sign;
  std::function<bool(const std::string&, const std::string&, const std::string&, const std::string&)> validate;
};

Algorithm RS(TqvnHTTP_JWT_Algorithm alg) {
  static TqvnHTTP_JWT_RSA rsa;
  using R = TqvnHTTP_JWT_RSA;
  TBytes (R::*s)(const TBytes&, const TBytes&) = alg == jwtRS256 ? &R::SignRSA256 : alg == jwtRS384 ? &R::SignRSA384 : &R::SignRSA512;
  bool (R::*v)(const std::string&, const std::string&, const std::string&, const std::string&) =
      alg == jwtRS256 ? &R::ValidateRSA256 : alg == jwtRS384 ? &R::ValidateRSA384 : &R::ValidateRSA512;
  return {"", alg, [s](const TBytes& a, const TBytes& k) { return (rsa.*s)(a, k); },
          [v](const std::string& h, const std::string& p, const std::string& g, const std::string& k) {
            return (rsa.*v)(h, p, g, k);
          }};
}

Algorithm ES(TqvnHTTP_JWT_Algorithm alg) {
  static TqvnHTTP_JWT_ES es;
  using E = TqvnHTTP_JWT_ES;
  TBytes (E::*s)(const TBytes&, const TBytes&) = alg == jwtES256 ? &E::SignES256 : alg == jwtES384 ? &E::SignES384 : &E::SignES512;
  bool (E::*v)(const std::string&, const std::string&, const std::string&, const std::string&) =
      alg == jwtES256 ? &E::ValidateES256 : alg == jwtES384 ? &E::ValidateES384 : &E::ValidateES512;
  return {"", alg, [s](const TBytes& a, const TBytes& k) { return (es.*s)(a, k); },
          [v](const std::string& h, const std::string& p, const std::string& g, const std::string& k) {
            return (es.*v)(h, p, g, k);
          }};
}

const std::string kInput = JWTSigningInput(R"({"alg":"X","typ":"JWT"})", R"({"sub":"1234567890","admin":true})");

TEST(JWTKeysFixture, EveryPEMFormIsThere) {
  const std::pair<const char*, const char*> legacy[] = {
      {"rsa", "-----BEGIN RSA PRIVATE KEY-----"}, {"p256", "-----BEGIN EC PRIVATE KEY-----"},
      {"p384", "-----BEGIN EC PRIVATE KEY-----"}, {"p521", "-----BEGIN EC PRIVATE KEY-----"}};
  for (const auto& [name, begin] : legacy) {
    const auto& k = JWTKeys::Get(name);
    EXPECT_EQ(k.PrivateLegacy.rfind(begin, 0), 0u) << name;
    EXPECT_EQ(k.PrivatePEM.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << name;
    EXPECT_EQ(k.PublicPEM.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u) << name;
    EXPECT_EQ(k.EncryptedPEM.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u) << name;
  }
  EXPECT_EQ(JWTKeys::Get("rsa").PublicPKCS1.rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
}

TEST(JWTRSA, SignaturesValidateThroughEitherPublicKeyForm) {
  const auto& key = JWTKeys::Get("rsa");
  for (auto alg : {jwtRS256, jwtRS384, jwtRS512}) {
    SCOPED_TRACE(JWTAlgorithmToText(alg));
    Algorithm a = RS(alg);
    TBytes sig = a.sign(Bytes(kInput), Bytes(key.PrivatePEM));
    EXPECT_EQ(sig.size(), 256u);  // the modulus length of a 2048-bit key
    // PKCS #1 v1.5 is deterministic: both private key forms give the same signature.
    EXPECT_EQ(a.sign(Bytes(kInput), Bytes(key.PrivateLegacy)), sig);
    Token t = Split(kInput, sig);
    EXPECT_TRUE(a.validate(t.header, t.payload, t.signature, key.PublicPEM));
    EXPECT_TRUE(a.validate(t.header, t.payload, t.signature, key.PublicPKCS1));
    EXPECT_FALSE(a.validate(t.header, t.payload + "x", t.signature, key.PublicPEM));
    EXPECT_FALSE(a.validate(t.header, t.payload, t.signature, JWTKeys::Get("rsa3072").PublicPEM));
    EXPECT_FALSE(a.validate(t.header, t.payload, "AAAA", key.PublicPEM));
    EXPECT_FALSE(a.validate(t.header, t.payload, "not base64!", key.PublicPEM));
    EXPECT_FALSE(a.validate(t.header, t.payload, t.signature + "==", key.PublicPEM));
  }
  EXPECT_EQ(RS(jwtRS256).sign(Bytes(kInput), Bytes(JWTKeys::Get("rsa3072").PrivatePEM)).size(), 384u);
}

TEST(JWTES, SignaturesAreRawPairsOfFixedWidth) {
  struct Case {
    TqvnHTTP_JWT_Algorithm alg;
    const char* key;
    size_t length;
  };
  const Case cases[] = {{jwtES256, "p256", 64}, {jwtES384, "p384", 96}, {jwtES512, "p521", 132}};
  for (const auto& c : cases) {
    SCOPED_TRACE(JWTAlgorithmToText(c.alg));
    Algorithm a = ES(c.alg);
    const auto& key = JWTKeys::Get(c.key);
    TBytes sig = a.sign(Bytes(kInput), Bytes(key.PrivatePEM));
    EXPECT_EQ(sig.size(), c.length);
    Token t = Split(kInput, sig);
    EXPECT_TRUE(a.validate(t.header, t.payload, t.signature, key.PublicPEM));
    // Randomised: a second signature differs and validates too; the SEC 1 key form works alike.
    TBytes again = a.sign(Bytes(kInput), Bytes(key.PrivateLegacy));
    EXPECT_NE(again, sig);
    Token t2 = Split(kInput, again);
    EXPECT_TRUE(a.validate(t2.header, t2.payload, t2.signature, key.PublicPEM));

    EXPECT_FALSE(a.validate(t.header, t.payload + "x", t.signature, key.PublicPEM));
    TBytes flipped = sig;
    flipped[flipped.size() - 1] ^= 1;
    EXPECT_FALSE(a.validate(t.header, t.payload, BytesToBase64URL(flipped), key.PublicPEM));
    TBytes longer = sig;
    longer.push_back(0);
    EXPECT_FALSE(a.validate(t.header, t.payload, BytesToBase64URL(longer), key.PublicPEM));
    EXPECT_FALSE(a.validate(t.header, t.payload, "", key.PublicPEM));
  }
}

TEST(JWTES, Rfc7515ExampleA3) {
  EXPECT_TRUE(ES(jwtES256).validate(kRfcA3Header, kRfcPayload, kRfcA3Signature, kRfcA3PublicKey));
  EXPECT_FALSE(ES(jwtES256).validate(kRfcA3Header, kRfcPayload, kRfcA1Signature, kRfcA3PublicKey));
  // The same bytes spelt otherwise are not the token's signature segment.
  struct Spelling {
    const char* name;
    std::string signature;
  };
  std::string standard = kRfcA3Signature;
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::string lastBit = kRfcA3Signature;
  lastBit.back() = 'R';  // "Q" and "R" differ only in bits past the last byte
  const Spelling spellings[] = {
      {"StandardAlphabet", standard}, {"Padded", kRfcA3Signature + "=="}, {"LineBreak", kRfcA3Signature.substr(0, 40) + "\r\n" + kRfcA3Signature.substr(40)},
      {"StrayLowBits", lastBit}};
  for (const auto& s : spellings)
    EXPECT_FALSE(ES(jwtES256).validate(kRfcA3Header, kRfcPayload, s.signature, kRfcA3PublicKey)) << s.name;
}

TEST(JWTES, LeadingZeroBytesOfRArePadded) {
  // About one signature in 256 has an R whose first byte is zero; try until one turns up.
  Algorithm a = ES(jwtES256);
  const auto& key = JWTKeys::Get("p256");
  const TBytes pem = Bytes(key.PrivatePEM);
  for (int i = 0; i < 20000; ++i) {
    const std::string input = kInput + std::to_string(i);
    TBytes sig = a.sign(Bytes(input), pem);
    ASSERT_EQ(sig.size(), 64u);
    if (sig[0] != 0) continue;
    Token t = Split(input, sig);
    EXPECT_TRUE(a.validate(t.header, t.payload, t.signature, key.PublicPEM));
    return;
  }
  FAIL() << "no signature with a leading zero byte in R";
}

TEST(JWTSigners, OneSignerAlternatingKeysSignsWithTheKeyGiven) {
  TqvnHTTP_JWT_ES es;
  TqvnHTTP_JWT_RSA rs;
  const auto &a = JWTKeys::Get("p256"), &b = JWTKeys::Get("rsa");
  const char* order[] = {"p256", "p256-legacy", "other-p256", "p256"};
  for (const char* which : order) {
    SCOPED_TRACE(which);
    std::string priv = std::string(which) == "p256-legacy" ? a.PrivateLegacy : a.PrivatePEM;
    if (std::string(which) == "other-p256") priv = JWTKeys::Get("p384").PrivatePEM;
    if (std::string(which) == "other-p256") {
      EXPECT_THROW(es.SignES256(Bytes(kInput), Bytes(priv)), EqvnJWTError);  // a P-384 key in between
      EXPECT_THROW(es.SignES256(Bytes(kInput), Bytes(b.PrivatePEM)), EqvnJWTError);
      continue;
    }
    Token t = Split(kInput, es.SignES256(Bytes(kInput), Bytes(priv)));
    EXPECT_TRUE(es.ValidateES256(t.header, t.payload, t.signature, a.PublicPEM));
  }
  const TBytes s1 = rs.SignRSA256(Bytes(kInput), Bytes(b.PrivatePEM));
  const TBytes s2 = rs.SignRSA256(Bytes(kInput), Bytes(JWTKeys::Get("rsa3072").PrivatePEM));
  const TBytes s3 = rs.SignRSA256(Bytes(kInput), Bytes(b.PrivatePEM));
  EXPECT_EQ(s1, s3);
  EXPECT_NE(s1.size(), s2.size());
  EXPECT_THROW(rs.SignRSA256(Bytes(kInput), Bytes(a.PrivatePEM)), EqvnJWTError);
}

TEST(JWTValidators, ManyThreadsShareOneKey) {
  // Validation servers check tokens from many connection threads with one configured key.
  const auto& rsa = JWTKeys::Get("rsa");
  const auto& ec = JWTKeys::Get("p256");
  const Token rs = Split(kInput, RS(jwtRS256).sign(Bytes(kInput), Bytes(rsa.PrivatePEM)));
  const Token es = Split(kInput, ES(jwtES256).sign(Bytes(kInput), Bytes(ec.PrivatePEM)));
  std::atomic<int> valid{0}, forged{0};
  TqvnHTTP_JWT_ES sharedSigner;  // one signer object, as a component shares it between threads
  const TBytes ecKey = Bytes(ec.PrivatePEM);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      TqvnHTTP_JWT_RSA r;
      TqvnHTTP_JWT_ES e;
      for (int i = 0; i < 20; ++i) {
        valid += r.ValidateRSA256(rs.header, rs.payload, rs.signature, rsa.PublicPEM);
        valid += r.ValidateRSA256(rs.header, rs.payload, rs.signature, rsa.PublicPKCS1);
        valid += e.ValidateES256(es.header, es.payload, es.signature, ec.PublicPEM);
        forged += e.ValidateES256(es.header, es.payload + "x", es.signature, ec.PublicPEM);
        const Token mine = Split(kInput, sharedSigner.SignES256(Bytes(kInput), ecKey));
        valid += e.ValidateES256(mine.header, mine.payload, mine.signature, ec.PublicPEM);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(valid.load(), 8 * 20 * 4);
  EXPECT_EQ(forged.load(), 0);
}

struct Refusal {
  const char* name;
  std::function<void()> call;
  std::string error;
};

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, RaiseTheirText) {
  try {
    GetParam().call();
    FAIL() << "no error";
  } catch (const EqvnJWTError& e) {
    EXPECT_EQ(e.Message(), GetParam().error);
  }
}

const Refusal kRefusals[] = {
    {"RSASignWithECKey", [] { RS(jwtRS256).sign(Bytes(kInput), Bytes(JWTKeys::Get("p256").PrivatePEM)); },
     "Unable to load private key"},
    {"RSASignWithoutKey", [] { RS(jwtRS256).sign(Bytes(kInput), {}); }, "Unable to load private key"},
    {"RSASignWithPublicKey", [] { RS(jwtRS512).sign(Bytes(kInput), Bytes(JWTKeys::Get("rsa").PublicPEM)); },
     "Unable to load private key"},
    {"RSASignWithEncryptedKey", [] { RS(jwtRS256).sign(Bytes(kInput), Bytes(JWTKeys::Get("rsa").EncryptedPEM)); },
     "Unable to load private key"},
    {"ESSignWithRSAKey", [] { ES(jwtES256).sign(Bytes(kInput), Bytes(JWTKeys::Get("rsa").PrivatePEM)); },
     "Unable to get EC Key"},
    {"ESSignWithoutKey", [] { ES(jwtES256).sign(Bytes(kInput), Bytes("garbage")); }, "Unable to load private key"},
    {"ESSignWithEncryptedKey", [] { ES(jwtES384).sign(Bytes(kInput), Bytes(JWTKeys::Get("p384").EncryptedPEM)); },
     "Unable to load private key"},
    {"ES256SignWithLargerCurve", [] { ES(jwtES256).sign(Bytes(kInput), Bytes(JWTKeys::Get("p384").PrivatePEM)); },
     "The key's curve does not match ES256 (P-256 expected)"},
    {"ES384SignWithP521", [] { ES(jwtES384).sign(Bytes(kInput), Bytes(JWTKeys::Get("p521").PrivatePEM)); },
     "The key's curve does not match ES384 (P-384 expected)"},
    {"ES512SignWithSmallerCurve", [] { ES(jwtES512).sign(Bytes(kInput), Bytes(JWTKeys::Get("p256").PrivatePEM)); },
     "The key's curve does not match ES512 (P-521 expected)"},
    {"ES256ValidateWithLargerCurve", [] { ES(jwtES256).validate("a", "b", "c", JWTKeys::Get("p521").PublicPEM); },
     "The key's curve does not match ES256 (P-256 expected)"},
    {"RSAValidateWithGarbageKey", [] { RS(jwtRS256).validate("a", "b", "c", "garbage"); }, "Cannot Load Public Key."},
    {"RSAValidateWithECKey", [] { RS(jwtRS256).validate("a", "b", "c", JWTKeys::Get("p256").PublicPEM); },
     "Cannot Load Public Key."},
    {"RSAValidateWithPrivateKey", [] { RS(jwtRS256).validate("a", "b", "c", JWTKeys::Get("rsa").PrivatePEM); },
     "Cannot Load Public Key."},
    {"ESValidateWithRSAKey", [] { ES(jwtES256).validate("a", "b", "c", JWTKeys::Get("rsa").PublicPEM); },
     "Cannot get EC_KEY."},
    {"ESValidateWithGarbageKey", [] { ES(jwtES256).validate("a", "b", "c", ""); }, "Cannot Load Public Key."},
};

INSTANTIATE_TEST_SUITE_P(Cases, Refusals, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

}  // namespace
