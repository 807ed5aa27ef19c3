// ES256 / ES384 / ES512: ECDSA on P-256, P-384 and P-521 with SHA-2 over OpenSSL EVP, for JSON
// Web Tokens. Signatures are R then S in fixed-width big-endian form (64, 96 or 132 bytes,
// RFC 7518 section 3.4), not DER; ECDSA is randomised, so two signatures of one input differ.
//
// Sign operations take the signing input and the bytes of a PEM EC private key (SEC 1
// "BEGIN EC PRIVATE KEY" or PKCS #8; encrypted keys are not read). Validators take the three
// token segments as received and a SubjectPublicKeyInfo PEM public key; a signature that does not
// match, does not decode or has the wrong length gives false.
// A key on another curve than the algorithm's is refused with "The key's curve does not match
// <alg> (<curve> expected)".
// Other errors (EqvnJWTError): "Unable to load private key", "Unable to get EC Key", "Unable to
// sign ECDSA", "Cannot Load Public Key.", "Cannot get EC_KEY.", "Unsupported signing algorithm!",
// and "Could not load SSL library.".
// The only state is the private key decoded last (remembered by the SHA-256 of its text), so
// signing with one key again and again skips the costly PEM decode. Safe to use from several
// threads at once.
#pragma once
#include <memory>
#include <string>

#include "auth/qvnHTTP_JWT_Classes.h"

namespace qvn {

namespace jwtcrypto {
class TPrivateKeyMemo;
}

// ECDSA signing and verification of tokens (ES256, ES384, ES512) with PEM keys.
class TqvnHTTP_JWT_ES : public TqvnHTTP_JWT_Base {
 public:
  TqvnHTTP_JWT_ES();
  ~TqvnHTTP_JWT_ES() override;

  TBytes SignES256(const TBytes& aValue, const TBytes& aKey) { return Sign(aValue, aKey, jwtES256); }
  TBytes SignES384(const TBytes& aValue, const TBytes& aKey) { return Sign(aValue, aKey, jwtES384); }
  TBytes SignES512(const TBytes& aValue, const TBytes& aKey) { return Sign(aValue, aKey, jwtES512); }

  bool ValidateES256(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                     const std::string& aPublicKey) {
    return DoValidate(aHeader, aPayload, aSignature, aPublicKey, jwtES256);
  }
  bool ValidateES384(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                     const std::string& aPublicKey) {
    return DoValidate(aHeader, aPayload, aSignature, aPublicKey, jwtES384);
  }
  bool ValidateES512(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                     const std::string& aPublicKey) {
    return DoValidate(aHeader, aPayload, aSignature, aPublicKey, jwtES512);
  }

  // Bytes of R (and of S) for the algorithm: 32, 48 or 66; 0 for others.
  static size_t CoordinateSize(TqvnHTTP_JWT_Algorithm aAlgorithm);

 protected:
  // Makes sure the routines the signer needs are there. The crypto library is linked into the
  // program, so there is nothing to resolve; a subclass may check more.
  virtual void LoadMethods() {}
  virtual TBytes DoSign(const TBytes& aValue, const TBytes& aKey, TqvnHTTP_JWT_Algorithm aAlgorithm);
  virtual bool DoValidate(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                          const std::string& aPublicKey, TqvnHTTP_JWT_Algorithm aAlgorithm);

 private:
  std::unique_ptr<jwtcrypto::TPrivateKeyMemo> FKeyMemo;  // the private key used last
  TBytes Sign(const TBytes& aValue, const TBytes& aKey, TqvnHTTP_JWT_Algorithm aAlgorithm);
};

}  // namespace qvn
