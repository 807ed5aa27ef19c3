// HS256 / HS384 / HS512: HMAC (RFC 2104) with SHA-2 over OpenSSL, for JSON Web Tokens.
//
// Sign operations take the signing input and the raw key bytes (components pass the UTF-8 bytes
// of a secret text; an empty secret is not refused) and give the MAC. Validators take the three
// token segments as received and the secret, and compare the base64url MAC with the signature
// segment exactly, in constant time ("=" padding in the segment makes it invalid).
// Stateless; safe to use from several threads at once.
#pragma once
#include <string>

#include "auth/qvnHTTP_JWT_Classes.h"

namespace qvn {

// HMAC signing and verification of tokens (HS256, HS384, HS512) with a shared secret.
class TqvnHTTP_JWT_HMAC : public TqvnHTTP_JWT_Base {
 public:
  TBytes SignHMAC256(const TBytes& aValue, const TBytes& aKey) { return Sign(aValue, aKey, jwtHS256); }
  TBytes SignHMAC384(const TBytes& aValue, const TBytes& aKey) { return Sign(aValue, aKey, jwtHS384); }
  TBytes SignHMAC512(const TBytes& aValue, const TBytes& aKey) { return Sign(aValue, aKey, jwtHS512); }

  bool ValidateHMAC256(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                       const std::string& aSecret) {
    return Validate(aHeader, aPayload, aSignature, aSecret, jwtHS256);
  }
  bool ValidateHMAC384(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                       const std::string& aSecret) {
    return Validate(aHeader, aPayload, aSignature, aSecret, jwtHS384);
  }
  bool ValidateHMAC512(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                       const std::string& aSecret) {
    return Validate(aHeader, aPayload, aSignature, aSecret, jwtHS512);
  }

 protected:
  // The MAC of aValue under aKey with the algorithm's digest. Raises "SHA256 hashing is not
  // available!" (384, 512 alike) when the digest is missing, "Could not load SSL library." when
  // the library cannot be used.
  virtual TBytes DoHMAC(const TBytes& aValue, const TBytes& aKey, TqvnHTTP_JWT_Algorithm aAlgorithm);

 private:
  TBytes Sign(const TBytes& aValue, const TBytes& aKey, TqvnHTTP_JWT_Algorithm aAlgorithm);
  bool Validate(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                const std::string& aSecret, TqvnHTTP_JWT_Algorithm aAlgorithm);
};

}  // namespace qvn
