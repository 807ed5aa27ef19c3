/*
 * Signs and checks RS tokens with RSA PKCS #1 v1.5. Signing streams the input through OpenSSL's
 * combined digest-and-sign calls, using the private key from the signer's memo. Validation picks a
 * public key decoder by the PEM header, hashes the input itself and verifies the finished digest.
 * Key and algorithm problems raise EqvnJWTError, while a bad signature gives false.
 */
#include "auth/qvnHTTP_JWT_RSA.h"

#include <openssl/rsa.h>

#include "auth/qvnHTTP_JWT_Crypto.h"

namespace qvn {

using namespace jwtcrypto;

TqvnHTTP_JWT_RSA::TqvnHTTP_JWT_RSA() : FKeyMemo(std::make_unique<TPrivateKeyMemo>()) {}
TqvnHTTP_JWT_RSA::~TqvnHTTP_JWT_RSA() = default;

TBytes TqvnHTTP_JWT_RSA::Sign(const TBytes& aValue, const TBytes& aKey, TqvnHTTP_JWT_Algorithm aAlgorithm) {
  EnsureLibrary();
  return DoSign(aValue, aKey, aAlgorithm);
}

TBytes TqvnHTTP_JWT_RSA::DoSign(const TBytes& aValue, const TBytes& aKey, TqvnHTTP_JWT_Algorithm aAlgorithm) {
  LoadMethods();
  PKeyPtr key = FKeyMemo->Get(std::string_view(reinterpret_cast<const char*>(aKey.data()), aKey.size()));
  // OpenSSL names a key restricted to PSS "RSA-PSS", so this test refuses it as well.
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) throw EqvnJWTError("Unable to load private key");
  if (!IsJWTAlgorithmRS(aAlgorithm)) throw EqvnJWTError("Unsupported signing algorithm!");
  MDCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, DigestOf(aAlgorithm), nullptr, key.get()) != 1)
    throw EqvnJWTError("Unable to init context");
  if (EVP_DigestSignUpdate(ctx.get(), aValue.data(), aValue.size()) != 1)
    throw EqvnJWTError("Unable to update context with payload");
  size_t len = 0;
  // With a null buffer this only reports the size needed and leaves the context usable for the
  // real call.
  if (EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1) throw EqvnJWTError("Unable to finalize signature");
  TBytes signature(len);
  if (EVP_DigestSignFinal(ctx.get(), signature.data(), &len) != 1) throw EqvnJWTError("Unable to finalize signature");
  // The first call gives an upper bound; len now holds the length actually written.
  signature.resize(len);
  return signature;
}

bool TqvnHTTP_JWT_RSA::Validate(const std::string& aHeader, const std::string& aPayload,
                                const std::string& aSignature, const std::string& aPublicKey,
                                TqvnHTTP_JWT_Algorithm aAlgorithm) {
  EnsureLibrary();
  LoadMethods();
  static constexpr std::string_view kPKCS1 = "-----BEGIN RSA PUBLIC KEY-----";
  // The marker must stand at the very start of the text. A text shorter than the marker is simply
  // unequal and goes to ReadPublicKey.
  PKeyPtr key = aPublicKey.compare(0, kPKCS1.size(), kPKCS1) == 0 ? ReadRSAPublicKey(aPublicKey) : ReadPublicKey(aPublicKey);
  // Only an RSA key may check an RS token: anything else would let another scheme verify it.
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) throw EqvnJWTError("Cannot Load Public Key.");
  TBytes signature;
  try {
    signature = DecodeSignatureSegment(aSignature);
  } catch (const EConvertError&) {
    return false;
  }
  // This must precede the DigestOf calls below, which would also return a digest for HS and ES
  // algorithms.
  if (!IsJWTAlgorithmRS(aAlgorithm)) throw EqvnJWTError("[RSA] Unsupported signing algorithm!");
  const std::string input = aHeader + "." + aPayload;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &digestLen, DigestOf(aAlgorithm), nullptr) != 1) return false;
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The padding and digest can be set only after verify_init. Naming the digest makes OpenSSL
  // check the hash identifier inside the signature along with the hash bytes.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), DigestOf(aAlgorithm)) != 1)
    return false;
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest, digestLen) == 1;
}

}  // namespace qvn
