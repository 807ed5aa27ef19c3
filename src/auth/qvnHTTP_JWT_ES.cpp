/*
 * Signs and checks ES tokens, converting between the DER signatures OpenSSL works with and the
 * fixed-width R and S of a JWT. Both directions load the key, require an EC key on the algorithm's
 * curve, and hash the input before the raw ECDSA operation. Signing then unpacks DER into two
 * padded halves, and validation packs the halves back into DER. Unusable keys and wrong algorithms
 * raise EqvnJWTError, whereas a malformed or non-matching signature gives false.
 */
#include "auth/qvnHTTP_JWT_ES.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "auth/qvnHTTP_JWT_Crypto.h"
#include "base/qvnBase_Helpers.h"

namespace qvn {

using namespace jwtcrypto;

// Constructor and destructor are defined here because the header only forward-declares
// TPrivateKeyMemo, and unique_ptr needs the complete type to delete it.
TqvnHTTP_JWT_ES::TqvnHTTP_JWT_ES() : FKeyMemo(std::make_unique<TPrivateKeyMemo>()) {}
TqvnHTTP_JWT_ES::~TqvnHTTP_JWT_ES() = default;

namespace {
struct Curve {
  const char* group;    // OpenSSL's group name
  const char* display;  // the name in error texts
};

Curve CurveOf(TqvnHTTP_JWT_Algorithm aAlgorithm) {
  switch (aAlgorithm) {
    case jwtES256: return {"prime256v1", "P-256"};
    case jwtES384: return {"secp384r1", "P-384"};
    case jwtES512: return {"secp521r1", "P-521"};
    default: return {"", ""};
  }
}

// R and S each fill exactly their half of the output, so a key on a larger curve than the
// algorithm's would not fit: it is refused before anything is signed or checked.
void CheckCurve(EVP_PKEY* aKey, TqvnHTTP_JWT_Algorithm aAlgorithm) {
  char group[64] = {};
  size_t len = 0;
  const Curve want = CurveOf(aAlgorithm);
  // The match is on the exact group name, so a smaller curve is refused as well as a larger one.
  if (EVP_PKEY_get_group_name(aKey, group, sizeof group, &len) != 1 || std::string_view(group, len) != want.group)
    throw EqvnJWTError(Format("The key's curve does not match %s (%s expected)", JWTAlgorithmToText(aAlgorithm),
                              std::string(want.display)));
}

// Signing and validation both hash through here, so they cannot drift apart. The qvnGetSHA helpers
// can fall back to a digest outside OpenSSL.
TBytes DigestOfInput(const TBytes& aValue, TqvnHTTP_JWT_Algorithm aAlgorithm) {
  switch (aAlgorithm) {
    case jwtES256: return qvnGetSHA256(aValue);
    case jwtES384: return qvnGetSHA384(aValue);
    case jwtES512: return qvnGetSHA512(aValue);
    default: throw EqvnJWTError("Unsupported signing algorithm!");
  }
}
}  // namespace

size_t TqvnHTTP_JWT_ES::CoordinateSize(TqvnHTTP_JWT_Algorithm aAlgorithm) {
  switch (aAlgorithm) {
    case jwtES256: return 32;
    case jwtES384: return 48;
    // 521 bits need 65.125 bytes, so each number takes 66.
    case jwtES512: return 66;
    default: return 0;
  }
}

TBytes TqvnHTTP_JWT_ES::Sign(const TBytes& aValue, const TBytes& aKey, TqvnHTTP_JWT_Algorithm aAlgorithm) {
  EnsureLibrary();
  return DoSign(aValue, aKey, aAlgorithm);
}

TBytes TqvnHTTP_JWT_ES::DoSign(const TBytes& aValue, const TBytes& aKey, TqvnHTTP_JWT_Algorithm aAlgorithm) {
  LoadMethods();
  PKeyPtr key = FKeyMemo->Get(std::string_view(reinterpret_cast<const char*>(aKey.data()), aKey.size()));
  if (!key) throw EqvnJWTError("Unable to load private key");
  if (!EVP_PKEY_is_a(key.get(), "EC")) throw EqvnJWTError("Unable to get EC Key");
  if (!IsJWTAlgorithmES(aAlgorithm)) throw EqvnJWTError("Unsupported signing algorithm!");
  CheckCurve(key.get(), aAlgorithm);
  const TBytes digest = DigestOfInput(aValue, aAlgorithm);

  PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The call with a null buffer only asks for the largest possible DER size. The second call sets
  // derLen to the length really written, which can be smaller because DER integers vary in length;
  // the parse below must therefore use derLen, not der.size().
  size_t derLen = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &derLen, digest.data(), digest.size()) != 1)
    throw EqvnJWTError("Unable to sign ECDSA");
  TBytes der(derLen);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &derLen, digest.data(), digest.size()) != 1)
    throw EqvnJWTError("Unable to sign ECDSA");
  const unsigned char* p = der.data();
  ECDSASigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
  if (!sig) throw EqvnJWTError("Unable to sign ECDSA");

  const size_t n = CoordinateSize(aAlgorithm);
  // For ES256 n is 32: R fills bytes 0 to 31 and S bytes 32 to 63 of a 64-byte result.
  TBytes out(2 * n, 0);
  // r and s are borrowed from sig, so they must not be freed here and sig must outlive them.
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  // Left-padded with zeros to the half's width; a number too wide for it is refused by OpenSSL.
  if (BN_bn2binpad(r, out.data(), static_cast<int>(n)) < 0 || BN_bn2binpad(s, out.data() + n, static_cast<int>(n)) < 0)
    throw EqvnJWTError("Unable to sign ECDSA");
  return out;
}

bool TqvnHTTP_JWT_ES::DoValidate(const std::string& aHeader, const std::string& aPayload,
                                 const std::string& aSignature, const std::string& aPublicKey,
                                 TqvnHTTP_JWT_Algorithm aAlgorithm) {
  EnsureLibrary();
  PKeyPtr key = ReadPublicKey(aPublicKey);
  if (!key) throw EqvnJWTError("Cannot Load Public Key.");
  LoadMethods();
  if (!EVP_PKEY_is_a(key.get(), "EC")) throw EqvnJWTError("Cannot get EC_KEY.");
  if (!IsJWTAlgorithmES(aAlgorithm)) throw EqvnJWTError("Unsupported signing algorithm!");
  CheckCurve(key.get(), aAlgorithm);

  TBytes raw;
  try {
    raw = DecodeSignatureSegment(aSignature);
  } catch (const EConvertError&) {
    return false;
  }
  const size_t n = CoordinateSize(aAlgorithm);
  // The length is checked before the halves are read, since the two BN_bin2bn calls take exactly 2
  // * n bytes. ES384, for example, needs 96.
  if (raw.size() != 2 * n) return false;
  ECDSASigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), static_cast<int>(n), nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + n, static_cast<int>(n), nullptr);
  // On success ECDSA_SIG_set0 takes ownership of r and s. They are freed by hand only when it was
  // not reached or failed; BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which is released once its bytes are
  // copied.
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) return false;
  TBytes derBytes(der, der + derLen);
  OPENSSL_free(der);

  const std::string input = aHeader + "." + aPayload;
  const TBytes digest = DigestOfInput(TBytes(input.begin(), input.end()), aAlgorithm);
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only 1
  // counts as valid.
  return EVP_PKEY_verify(ctx.get(), derBytes.data(), derBytes.size(), digest.data(), digest.size()) == 1;
}

}  // namespace qvn
