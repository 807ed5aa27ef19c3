/*
 * Computes and checks the HMAC of HS tokens. Signing and validation both make sure the library is
 * loaded and then call the virtual DoHMAC, so an override affects both alike. Validation computes
 * the MAC anew and compares its base64url text with the received segment, which is never decoded.
 */
#include "auth/qvnHTTP_JWT_HMAC.h"

#include <openssl/crypto.h>

#include "auth/qvnHTTP_JWT_Crypto.h"
#include "platform/net/Hashes.h"

namespace qvn {

TBytes TqvnHTTP_JWT_HMAC::Sign(const TBytes& aValue, const TBytes& aKey, TqvnHTTP_JWT_Algorithm aAlgorithm) {
  jwtcrypto::EnsureLibrary();
  return DoHMAC(aValue, aKey, aAlgorithm);
}

TBytes TqvnHTTP_JWT_HMAC::DoHMAC(const TBytes& aValue, const TBytes& aKey, TqvnHTTP_JWT_Algorithm aAlgorithm) {
  switch (aAlgorithm) {
    case jwtHS256:
      // Availability is checked per digest, so a missing one raises an error naming it before any
      // hashing starts.
      if (!net::THMACSHA256::IsAvailable()) throw EqvnJWTError("SHA256 hashing is not available!");
      return net::THMACSHA256::HashBytes(aKey, aValue);
    case jwtHS384:
      if (!net::THMACSHA384::IsAvailable()) throw EqvnJWTError("SHA384 hashing is not available!");
      return net::THMACSHA384::HashBytes(aKey, aValue);
    case jwtHS512:
      if (!net::THMACSHA512::IsAvailable()) throw EqvnJWTError("SHA512 hashing is not available!");
      return net::THMACSHA512::HashBytes(aKey, aValue);
    default:
      throw EqvnJWTError("Unsupported signing algorithm!");
  }
}

bool TqvnHTTP_JWT_HMAC::Validate(const std::string& aHeader, const std::string& aPayload,
                                 const std::string& aSignature, const std::string& aSecret,
                                 TqvnHTTP_JWT_Algorithm aAlgorithm) {
  jwtcrypto::EnsureLibrary();
  const TBytes key(aSecret.begin(), aSecret.end());
  const std::string input = aHeader + "." + aPayload;
  // A 32-byte HS256 MAC becomes 43 characters without padding. Comparing texts also rejects other
  // spellings of the same bytes.
  const std::string expected = BytesToBase64URL(DoHMAC(TBytes(input.begin(), input.end()), key, aAlgorithm));
  // The length of a MAC is no secret; its bytes are.
  return expected.size() == aSignature.size() &&
         CRYPTO_memcmp(expected.data(), aSignature.data(), expected.size()) == 0;
}

}  // namespace qvn
