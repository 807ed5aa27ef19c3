// Sign and verify operations per second for HS256, RS256 and ES256: our signers (which take the
// key as PEM text on every call, as the JWT client and server pass it) next to bare OpenSSL EVP
// calls doing the same work, once with the key parsed per operation and once with it parsed
// beforehand (the limit). Figures only; ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <string>

#include "auth/qvnHTTP_JWT_ES.h"
#include "auth/qvnHTTP_JWT_HMAC.h"
#include "auth/qvnHTTP_JWT_RSA.h"
#include "json_ratio_reporter.h"

using namespace qvn;

namespace {

// Generates one RSA and one P-256 key pair, keeps each both as a parsed key and as PEM text, and
// times signing and checking of one fixed token input with them. The benchmark functions share the
// pair through K(), which builds it on first use, so main calls that before any timing starts. RSA
// and EC variants come from one template with a bool parameter and get their public names at
// registration. Each function reports an "ops" rate; the reporter collects these by name, and main
// pairs the names to print ratios once the run is over.
struct Keys {
  // The bit count is passed as size_t because the function is variadic and reads exactly that
  // type; a plain int would be read wrongly. Both keys stand before the PEM strings because
  // members are initialized in declaration order and the strings are made from them.
  EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  std::string rsaPrivate = Pem(rsa, true), rsaPublic = Pem(rsa, false);
  std::string ecPrivate = Pem(ec, true), ecPublic = Pem(ec, false);

  static std::string Pem(EVP_PKEY* k, bool priv) {
    BIO* b = BIO_new(BIO_s_mem());
    if (priv) PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    else PEM_write_bio_PUBKEY(b, k);
    char* p = nullptr;
    // p points into the BIO's own buffer, which has no terminating zero, so the text is copied by
    // length and before the BIO is freed.
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }
};
// The static is built once and the keys stay alive until the process ends. Benchmarks that use the
// parsed keys borrow them and must not free them.
const Keys& K() {
  static Keys keys;
  return keys;
}

const std::string kHeader = TextToBase64URL(R"({"alg":"XX256","typ":"JWT"})");
const std::string kPayload = TextToBase64URL(R"({"iss":"bench","sub":"1234567890","iat":1700000000,"exp":1700003600})");
// The signing input is header and payload in Base64URL joined by a dot. These constants are
// initialized top to bottom, so the order of the definitions must be kept.
const std::string kInput = kHeader + "." + kPayload;
const TBytes kInputBytes(kInput.begin(), kInput.end());
const std::string kSecret = "a 32-byte secret for HMAC-SHA256";

// Call it after the timing loop, when the iteration count is final. The counter's name must equal
// the one main gives to the reporter, or no ratio is printed.
void Ops(benchmark::State& state) {
  state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

EVP_PKEY* ParsePrivate(const std::string& pem) {
  // The BIO reads straight from the string's memory without copying it, so pem must stay alive
  // until the BIO is freed. The returned key is new and the caller must free it.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return k;
}
EVP_PKEY* ParsePublic(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return k;
}
TBytes EvpSign(EVP_PKEY* key) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  size_t len = 0;
  // The first call, with no output buffer, only asks for the largest possible size. An ECDSA
  // signature in DER form varies in length, up to 72 bytes for P-256, so the second call stores
  // the real length and the vector is cut to it.
  EVP_DigestSign(ctx, nullptr, &len, kInputBytes.data(), kInputBytes.size());
  TBytes sig(len);
  EVP_DigestSign(ctx, sig.data(), &len, kInputBytes.data(), kInputBytes.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}
bool EvpVerify(EVP_PKEY* key, const TBytes& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  // The call returns 1 for a match, 0 for a mismatch and may return a negative value on other
  // errors, so only an exact 1 counts as verified.
  bool ok = EVP_DigestVerify(ctx, sig.data(), sig.size(), kInputBytes.data(), kInputBytes.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}
// ECDSA signatures in the token's R||S form, converted to the DER form EVP verifies.
TBytes RawToDer(const TBytes& raw) {
  ECDSA_SIG* s = ECDSA_SIG_new();
  // Bytes 0 to 31 are R and bytes 32 to 63 are S, so raw must hold at least 64 bytes.
  // ECDSA_SIG_set0 takes over both numbers, and freeing s frees them too.
  ECDSA_SIG_set0(s, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output, hence the OPENSSL_free below. An integer whose
  // top bit is set gets a leading zero byte: two full 32-byte values give 70 bytes without that
  // padding and 72 when both need it.
  int n = i2d_ECDSA_SIG(s, &der);
  TBytes out(der, der + n);
  OPENSSL_free(der);
  ECDSA_SIG_free(s);
  return out;
}

// ---- HS256
void BM_HS256_Sign_qvn(benchmark::State& state) {
  TqvnHTTP_JWT_HMAC hs;
  const TBytes key(kSecret.begin(), kSecret.end());
  for (auto _ : state) benchmark::DoNotOptimize(hs.SignHMAC256(kInputBytes, key));
  Ops(state);
}
void BM_HS256_Sign_EVP(benchmark::State& state) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()), kInputBytes.data(),
                                  kInputBytes.size(), out, &len));
  Ops(state);
}
void BM_HS256_Verify_qvn(benchmark::State& state) {
  TqvnHTTP_JWT_HMAC hs;
  // The signature is made once, outside the loop, so only the check is timed. The key is passed as
  // bytes for signing and as text for validation.
  const std::string sig = BytesToBase64URL(hs.SignHMAC256(kInputBytes, TBytes(kSecret.begin(), kSecret.end())));
  for (auto _ : state) benchmark::DoNotOptimize(hs.ValidateHMAC256(kHeader, kPayload, sig, kSecret));
  Ops(state);
}
void BM_HS256_Verify_EVP(benchmark::State& state) {
  unsigned char expected[EVP_MAX_MD_SIZE], out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()), kInputBytes.data(), kInputBytes.size(), expected,
       &len);
  for (auto _ : state) {
    HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()), kInputBytes.data(), kInputBytes.size(), out,
         &len);
    // The reference recomputes the MAC and compares raw bytes in constant time, so it has no
    // Base64 step.
    benchmark::DoNotOptimize(CRYPTO_memcmp(out, expected, len));
  }
  Ops(state);
}

// ---- RS256 / ES256
template <bool RSA>
void BM_Sign_qvn(benchmark::State& state) {
  const std::string& pem = RSA ? K().rsaPrivate : K().ecPrivate;
  // Only the copy of the PEM text into bytes happens outside the loop; the signer receives PEM on
  // each call.
  const TBytes key(pem.begin(), pem.end());
  TqvnHTTP_JWT_RSA rs;
  TqvnHTTP_JWT_ES es;
  for (auto _ : state) benchmark::DoNotOptimize(RSA ? rs.SignRSA256(kInputBytes, key) : es.SignES256(kInputBytes, key));
  Ops(state);
}
template <bool RSA>
void BM_Sign_EVP_ParsedKey(benchmark::State& state) {
  EVP_PKEY* key = RSA ? K().rsa : K().ec;
  for (auto _ : state) benchmark::DoNotOptimize(EvpSign(key));
  Ops(state);
}
template <bool RSA>
void BM_Sign_EVP_PemPerOp(benchmark::State& state) {
  const std::string& pem = RSA ? K().rsaPrivate : K().ecPrivate;
  for (auto _ : state) {
    // Parsing and freeing the key inside the loop makes their cost part of the figure, which is
    // what separates it from the ParsedKey variant.
    EVP_PKEY* key = ParsePrivate(pem);
    benchmark::DoNotOptimize(EvpSign(key));
    EVP_PKEY_free(key);
  }
  Ops(state);
}
template <bool RSA>
void BM_Verify_qvn(benchmark::State& state) {
  TqvnHTTP_JWT_RSA rs;
  TqvnHTTP_JWT_ES es;
  const std::string& priv = RSA ? K().rsaPrivate : K().ecPrivate;
  const TBytes key(priv.begin(), priv.end());
  const std::string sig = BytesToBase64URL(RSA ? rs.SignRSA256(kInputBytes, key) : es.SignES256(kInputBytes, key));
  const std::string& pub = RSA ? K().rsaPublic : K().ecPublic;
  for (auto _ : state)
    benchmark::DoNotOptimize(RSA ? rs.ValidateRSA256(kHeader, kPayload, sig, pub) : es.ValidateES256(kHeader, kPayload, sig, pub));
  Ops(state);
}
template <bool RSA>
void BM_Verify_EVP_ParsedKey(benchmark::State& state) {
  EVP_PKEY* key = RSA ? K().rsa : K().ec;
  const TBytes sig = EvpSign(key);
  for (auto _ : state) benchmark::DoNotOptimize(EvpVerify(key, sig));
  Ops(state);
}
template <bool RSA>
void BM_Verify_EVP_PemPerOp(benchmark::State& state) {
  // The same work as a token check: decode the segment, convert R||S, parse the key, verify.
  TqvnHTTP_JWT_ES es;
  // The ES256 signature comes from our signer because it has to be in R||S form here, while
  // EvpSign would give DER. RSA signatures have one form, so EvpSign serves for them.
  const TBytes raw = RSA ? EvpSign(K().rsa) : es.SignES256(kInputBytes, TBytes(K().ecPrivate.begin(), K().ecPrivate.end()));
  const std::string segment = BytesToBase64URL(raw);
  const std::string& pub = RSA ? K().rsaPublic : K().ecPublic;
  for (auto _ : state) {
    TBytes sig = Base64URLToBytes(segment);
    if (!RSA) sig = RawToDer(sig);
    EVP_PKEY* key = ParsePublic(pub);
    benchmark::DoNotOptimize(EvpVerify(key, sig));
    EVP_PKEY_free(key);
  }
  Ops(state);
}

BENCHMARK(BM_HS256_Sign_qvn);
BENCHMARK(BM_HS256_Sign_EVP);
BENCHMARK(BM_HS256_Verify_qvn);
BENCHMARK(BM_HS256_Verify_EVP);
// Name() replaces the template's own name with the one main builds its pairs from. A changed name,
// or an option that adds a suffix to it, makes the pair drop out of the ratios silently.
BENCHMARK(BM_Sign_qvn<true>)->Name("BM_RS256_Sign_qvn");
BENCHMARK(BM_Sign_EVP_PemPerOp<true>)->Name("BM_RS256_Sign_EVP_PemPerOp");
BENCHMARK(BM_Sign_EVP_ParsedKey<true>)->Name("BM_RS256_Sign_EVP_ParsedKey");
BENCHMARK(BM_Verify_qvn<true>)->Name("BM_RS256_Verify_qvn");
BENCHMARK(BM_Verify_EVP_PemPerOp<true>)->Name("BM_RS256_Verify_EVP_PemPerOp");
BENCHMARK(BM_Verify_EVP_ParsedKey<true>)->Name("BM_RS256_Verify_EVP_ParsedKey");
BENCHMARK(BM_Sign_qvn<false>)->Name("BM_ES256_Sign_qvn");
BENCHMARK(BM_Sign_EVP_PemPerOp<false>)->Name("BM_ES256_Sign_EVP_PemPerOp");
BENCHMARK(BM_Sign_EVP_ParsedKey<false>)->Name("BM_ES256_Sign_EVP_ParsedKey");
BENCHMARK(BM_Verify_qvn<false>)->Name("BM_ES256_Verify_qvn");
BENCHMARK(BM_Verify_EVP_PemPerOp<false>)->Name("BM_ES256_Verify_EVP_PemPerOp");
BENCHMARK(BM_Verify_EVP_ParsedKey<false>)->Name("BM_ES256_Verify_EVP_ParsedKey");

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Generates the keys now, so that RSA key generation does not fall into the first benchmark that
  // asks for them.
  K();
  qvn::bench::TRatioReporter reporter("ops");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> pairs = {
      {"HS256 sign   qvn / EVP", {"BM_HS256_Sign_qvn", "BM_HS256_Sign_EVP"}},
      {"HS256 verify qvn / EVP", {"BM_HS256_Verify_qvn", "BM_HS256_Verify_EVP"}}};
  // Two algorithms, two operations and two limits add eight pairs to the two above. For example,
  // RS256, Sign and PemPerOp compare BM_RS256_Sign_qvn with BM_RS256_Sign_EVP_PemPerOp.
  for (const char* alg : {"RS256", "ES256"})
    for (const char* op : {"Sign", "Verify"})
      for (const char* limit : {"PemPerOp", "ParsedKey"})
        pairs.push_back({std::string(alg) + " " + op + " qvn / EVP " + limit,
                         {std::string("BM_") + alg + "_" + op + "_qvn", std::string("BM_") + alg + "_" + op + "_EVP_" + limit}});
  reporter.PrintRatios(pairs);
  benchmark::Shutdown();
  return 0;
}
