// Token splitting, segment decoding and the validators on arbitrary text: never a crash or an
// overrun, and a forged token is never valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth/qvnHTTP_JWT_ES.h"
#include "auth/qvnHTTP_JWT_HMAC.h"
#include "auth/qvnHTTP_JWT_RSA.h"

using namespace qvn;

namespace {
// Public keys only (the fuzzer cannot know the private halves, so nothing may validate).
const std::string kECKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEf83OJ3D2xF1Bg8vub9tLe1gHMzV7\n"
    "6e8Tus9uPHvRVEXH8UTNG72bfocs3+257rn0s2ldbqkLJK2KRiMohYjlrQ==\n"
    "-----END PUBLIC KEY-----\n";
const std::string kRSAKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAyVjqd6orS73RGDi2B/km\n"
    "w+CZooiP+SrIsdp0Lq3NixlYluF++3zEjzmNeX2XZnD9Go0khn2iCBYcTA1Cxba8\n"
    "SJ3pY1vafxT/kYH5ieJh1Up/diVIPWKdp0WMLpULfXf6IUl9OQ6VIt38aehSKBCE\n"
    "1T6dmBI1W5I+n+9WdVtnv2S0Mfo7GziRSYUGrFPTgNJLfy3ZyyVtaMzry/nD7O2z\n"
    "QVCA2isTcOCg31ErvgToL0PfKRLHPGLXqpQ5I25V1VCqpMbalOECdej2oL6ZbNva\n"
    "jCvNBglF/vCFsZDZf8ihT8lsuM2SAvkJb06PjItlHasTpG69ZinerUIucqd6MdBH\n"
    "3QIDAQAB\n"
    "-----END PUBLIC KEY-----\n";
// The RFC 7515 A.3 token is the only one valid under kECKey; the fuzzer may rediscover it.
const std::string kKnownValid =
    "eyJhbGciOiJFUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
    "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string token(reinterpret_cast<const char*>(data), size);
  std::string h, p, s;
  if (!SplitJWT(token, h, p, s)) return 0;
  for (const std::string* seg : {&h, &p, &s}) {
    try {
      (void)Base64URLToBytes(*seg);
    } catch (const EConvertError&) {
    }
  }
  const TqvnHTTP_JWT_Algorithm alg = JWTHeaderAlgorithm(h);
  (void)alg;

  TqvnHTTP_JWT_HMAC hs;
  TqvnHTTP_JWT_RSA rs;
  TqvnHTTP_JWT_ES es;
  if (hs.ValidateHMAC256(h, p, s, "fuzz secret")) abort();
  if (rs.ValidateRSA256(h, p, s, kRSAKey) || rs.ValidateRSA512(h, p, s, kRSAKey)) abort();
  if (es.ValidateES256(h, p, s, kECKey) && token != kKnownValid) abort();
  return 0;
}
