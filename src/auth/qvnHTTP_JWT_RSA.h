// RS256 / RS384 / RS512: RSASSA-PKCS1-v1_5 with SHA-2 over OpenSSL EVP, for JSON Web Tokens.
//
// Sign operations take the signing input and the bytes of a PEM RSA private key (PKCS #1
// "BEGIN RSA PRIVATE KEY" or PKCS #8 "BEGIN PRIVATE KEY"; encrypted keys are not read) and give
// the signature (as long as the modulus). Validators take the three token segments as received
// and a PEM public key, PKCS #1 "BEGIN RSA PUBLIC KEY" or SubjectPublicKeyInfo "BEGIN PUBLIC
// KEY"; a signature that does not match, or does not decode, gives false.
// Errors (EqvnJWTError): "Unable to load private key" (also for a key that is not RSA),
// "Unsupported signing algorithm!", "Unable to init context", "Unable to update context with
// payload", "Unable to finalize signature", "Cannot Load Public Key." (also for a key that is not
// RSA), "[RSA] Unsupported signing algorithm!", and "Could not load SSL library.".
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

// RSA PKCS #1 v1.5 signing and verification of tokens (RS256, RS384, RS512) with PEM keys.
class TqvnHTTP_JWT_RSA : public TqvnHTTP_JWT_Base {
 public:
  TqvnHTTP_JWT_RSA();
  ~TqvnHTTP_JWT_RSA() override;

  TBytes SignRSA256(const TBytes& aValue, const TBytes& aKey) { return Sign(aValue, aKey, jwtRS256); }
  TBytes SignRSA384(const TBytes& aValue, const TBytes& aKey) { return Sign(aValue, aKey, jwtRS384); }
  TBytes SignRSA512(const TBytes& aValue, const TBytes& aKey) { return Sign(aValue, aKey, jwtRS512); }

  bool ValidateRSA256(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                      const std::string& aPublicKey) {
    return Validate(aHeader, aPayload, aSignature, aPublicKey, jwtRS256);
  }
  bool ValidateRSA384(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                      const std::string& aPublicKey) {
    return Validate(aHeader, aPayload, aSignature, aPublicKey, jwtRS384);
  }
  bool ValidateRSA512(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                      const std::string& aPublicKey) {
    return Validate(aHeader, aPayload, aSignature, aPublicKey, jwtRS512);
  }

 protected:
  // Makes sure the routines the signer needs are there. The crypto library is linked into the
  // program, so there is nothing to resolve; a subclass may check more.
  virtual void LoadMethods() {}
  virtual TBytes DoSign(const TBytes& aValue, const TBytes& aKey, TqvnHTTP_JWT_Algorithm aAlgorithm);

 private:
  std::unique_ptr<jwtcrypto::TPrivateKeyMemo> FKeyMemo;  // the private key used last
  TBytes Sign(const TBytes& aValue, const TBytes& aKey, TqvnHTTP_JWT_Algorithm aAlgorithm);
  bool Validate(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                const std::string& aPublicKey, TqvnHTTP_JWT_Algorithm aAlgorithm);
};

}  // namespace qvn
