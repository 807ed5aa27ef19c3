// Internal to the JWT signers: OpenSSL object lifetimes and PEM key reading. Not part of the
// library's interface.
#pragma once
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "auth/qvnHTTP_JWT_Classes.h"

namespace qvn::jwtcrypto {

// Deleter of an OpenSSL BIO for std::unique_ptr.
struct FreeBIO { void operator()(BIO* p) const { BIO_free(p); } };
// Deleter of an OpenSSL EVP_PKEY for std::unique_ptr.
struct FreePKey { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
// Deleter of an OpenSSL EVP_PKEY_CTX for std::unique_ptr.
struct FreePKeyCtx { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
// Deleter of an OpenSSL EVP_MD_CTX for std::unique_ptr.
struct FreeMDCtx { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
// Deleter of an OpenSSL ECDSA_SIG for std::unique_ptr.
struct FreeECDSASig { void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); } };
using BIOPtr = std::unique_ptr<BIO, FreeBIO>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, FreePKey>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, FreePKeyCtx>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, FreeMDCtx>;
using ECDSASigPtr = std::unique_ptr<ECDSA_SIG, FreeECDSASig>;

// The common first step of every sign and validate; raises "Could not load SSL library.".
void EnsureLibrary();

// A private key from PEM text (PKCS #1, SEC 1 or PKCS #8). Encrypted keys are not read: no
// password is ever asked for. nullptr when nothing could be read.
PKeyPtr ReadPrivateKey(std::string_view aPEM);
// The private key a signer used last, so signing a token per request does not decode the same PEM
// text every time (OpenSSL 3 takes far longer to decode it than to sign). It belongs to one signer
// object and goes with it; the text is remembered by its SHA-256 only. Thread-safe.
class TPrivateKeyMemo {
 public:
  // ReadPrivateKey(aPEM), from the memo when the text is the one read last.
  PKeyPtr Get(std::string_view aPEM);

 private:
  std::mutex FLock;
  unsigned char FDigest[32] = {};
  PKeyPtr FKey;
};

// A SubjectPublicKeyInfo public key from PEM text, or nullptr.
// Public keys are parsed once per text and then shared: a validation server checks every token
// with the same key, and OpenSSL 3 takes far longer to decode PEM than to verify a signature.
// The shared keys are only read, which OpenSSL allows from any number of threads.
PKeyPtr ReadPublicKey(std::string_view aPEM);
// A PKCS #1 "RSA PUBLIC KEY" from PEM text, or nullptr (shared the same way).
PKeyPtr ReadRSAPublicKey(std::string_view aPEM);

// The bytes of a signature segment. Only the one canonical base64url spelling of them is
// accepted (no "=", "+", "/", blanks or stray low bits), so a signature has exactly one token
// text; anything else raises EConvertError.
TBytes DecodeSignatureSegment(std::string_view aSegment);

// The SHA-2 digest of a JWT algorithm (SHA-256 for *256 and so on); nullptr for jwtNone.
const EVP_MD* DigestOf(TqvnHTTP_JWT_Algorithm aAlgorithm);

}  // namespace qvn::jwtcrypto
