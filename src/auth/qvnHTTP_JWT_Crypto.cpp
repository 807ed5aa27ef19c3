/*
 * Decodes PEM keys into OpenSSL key objects for the JWT signers and maps each JWT algorithm to its
 * digest. Private keys go through a one-entry memo owned by a signer, while public keys go through
 * one process-wide cache. Both hand out counted references to a shared key, so a caller's key
 * stays valid after it has been replaced or dropped. Decoding runs outside the locks, and a text
 * that cannot be read is not remembered.
 */
#include "auth/qvnHTTP_JWT_Crypto.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/net/Hashes.h"

namespace qvn::jwtcrypto {

namespace {
// Refuses to decrypt: a key that needs a password is "not readable" rather than a prompt on the
// controlling terminal.
int NoPassword(char*, int, int, void*) { return 0; }

BIOPtr MemoryBIO(std::string_view aText) {
  // The BIO reads the caller's memory without copying it, so the PEM text must outlive the BIO.
  return BIOPtr(BIO_new_mem_buf(aText.data(), static_cast<int>(aText.size())));
}
}  // namespace

void EnsureLibrary() {
  if (!net::LoadOpenSSLLibrary()) throw EqvnJWTCouldNotLoadSSLLibrary("Could not load SSL library.");
}

PKeyPtr ReadPrivateKey(std::string_view aPEM) {
  BIOPtr bio = MemoryBIO(aPEM);
  if (!bio) return nullptr;
  return PKeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
}

PKeyPtr TPrivateKeyMemo::Get(std::string_view aPEM) {
  unsigned char digest[32];
  unsigned int len = 0;
  // Without a digest the memo cannot be searched, so the key is decoded directly and not
  // remembered.
  if (EVP_Digest(aPEM.data(), aPEM.size(), digest, &len, EVP_sha256(), nullptr) != 1) return ReadPrivateKey(aPEM);
  auto remembered = [&]() -> PKeyPtr {
    // FDigest means nothing until a key is stored, hence the test of FKey first. Callers must hold
    // FLock.
    if (!FKey || CRYPTO_memcmp(digest, FDigest, sizeof digest) != 0) return nullptr;
    // The returned pointer frees one reference when it goes, so it needs one apart from FKey's.
    EVP_PKEY_up_ref(FKey.get());
    return PKeyPtr(FKey.get());
  };
  {
    std::lock_guard lock(FLock);
    if (PKeyPtr key = remembered()) return key;
  }
  PKeyPtr key = ReadPrivateKey(aPEM);
  if (!key) return nullptr;
  std::lock_guard lock(FLock);
  // Another thread may have decoded the same text meanwhile: keep one shared key.
  if (PKeyPtr shared = remembered()) return shared;
  std::memcpy(FDigest, digest, sizeof digest);
  // key and FKey each own a reference from here on; without the extra one the key would be freed
  // twice.
  EVP_PKEY_up_ref(key.get());
  FKey.reset(key.get());
  return key;
}

namespace {
PKeyPtr DecodePublicKey(std::string_view aPEM) {
  BIOPtr bio = MemoryBIO(aPEM);
  if (!bio) return nullptr;
  return PKeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassword, nullptr));
}

PKeyPtr DecodeRSAPublicKey(std::string_view aPEM) {
  BIOPtr bio = MemoryBIO(aPEM);
  if (!bio) return nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  char* name = nullptr;
  char* header = nullptr;
  PKeyPtr key;
  // Only the first PEM block is looked at, and its label must match exactly.
  if (PEM_read_bio(bio.get(), &name, &header, &der, &len) == 1 && std::string_view(name) == "RSA PUBLIC KEY") {
    // d2i_PublicKey advances the pointer it is given, so a copy is passed and der still marks the
    // start for OPENSSL_free.
    const unsigned char* p = der;
    key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  return key;
}

// Parsed public keys by form and PEM text. Bounded: a process that sees ever new keys starts
// over rather than growing.
class TPublicKeyCache {
 public:
  PKeyPtr Get(char aForm, std::string_view aPEM, PKeyPtr (*aDecode)(std::string_view)) {
    // The form letter keeps results of the two decoders apart, even for the same text.
    std::string id(1, aForm);
    id.append(aPEM);
    {
      std::lock_guard lock(FLock);
      auto it = FKeys.find(id);
      if (it != FKeys.end()) return Share(it->second.get());
    }
    PKeyPtr key = aDecode(aPEM);
    if (!key) return nullptr;  // unreadable texts are not remembered
    std::lock_guard lock(FLock);
    // Clearing drops only the cache's own references; keys still in use elsewhere live on.
    if (FKeys.size() >= kCapacity) FKeys.clear();
    // If another thread stored the same text meanwhile, emplace keeps that entry and both callers
    // share it.
    auto [it, added] = FKeys.emplace(std::move(id), std::move(key));
    return Share(it->second.get());
  }

 private:
  static constexpr size_t kCapacity = 64;
  static PKeyPtr Share(EVP_PKEY* k) {
    EVP_PKEY_up_ref(k);
    return PKeyPtr(k);
  }
  std::mutex FLock;
  std::unordered_map<std::string, PKeyPtr> FKeys;
};

TPublicKeyCache& PublicKeys() {
  static TPublicKeyCache cache;
  return cache;
}
}  // namespace

PKeyPtr ReadPublicKey(std::string_view aPEM) { return PublicKeys().Get('S', aPEM, DecodePublicKey); }

PKeyPtr ReadRSAPublicKey(std::string_view aPEM) { return PublicKeys().Get('1', aPEM, DecodeRSAPublicKey); }

TBytes DecodeSignatureSegment(std::string_view aSegment) {
  TBytes bytes = Base64URLToBytes(aSegment);
  // Encoding the bytes again exposes other spellings: "AA" and "AB" both carry the byte 0 if spare
  // bits are ignored, but only "AA" comes back.
  if (BytesToBase64URL(bytes) != aSegment) throw EConvertError("Signature is not canonical base64url");
  return bytes;
}

const EVP_MD* DigestOf(TqvnHTTP_JWT_Algorithm aAlgorithm) {
  switch (aAlgorithm) {
    case jwtHS256: case jwtRS256: case jwtES256: return EVP_sha256();
    case jwtHS384: case jwtRS384: case jwtES384: return EVP_sha384();
    case jwtHS512: case jwtRS512: case jwtES512: return EVP_sha512();
    default: return nullptr;
  }
}

}  // namespace qvn::jwtcrypto
