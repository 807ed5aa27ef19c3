// The claims check and the header's algorithm check on arbitrary JSON text: never a crash, only
// the conversion error for malformed claims, and never an algorithm outside the nine (nor one
// other than the configured).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth/qvnHTTP_JWT_Claims.h"

using namespace qvn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TqvnHTTP_JWT_Claims_Options rules;
  rules.SetIssuer("https://issuer.example");
  rules.SetAudience("api");
  rules.SetLeeway(size % 120);
  rules.SetRequireExpiration(size % 2 == 0);
  std::string error;
  try {
    bool ok = JWTCheckClaims(text, rules, 1700000000, error);
    if (ok && !error.empty()) std::abort();
    if (!ok && error.empty()) std::abort();
  } catch (const EConvertError&) {
  }
  error.clear();
  TqvnHTTP_JWT_Algorithm alg = JWTCheckAlgorithm(text, rules, error);
  if (alg < jwtNone || alg > jwtES512) std::abort();
  if ((alg == jwtNone) == error.empty()) std::abort();
  rules.SetAlgorithm(jwtRS256);
  error.clear();
  alg = JWTCheckAlgorithm(text, rules, error);
  if (alg != jwtNone && alg != jwtRS256) std::abort();
  return 0;
}
