/*
 * Provides a key and a self-signed loopback certificate as PEM files in a folder. The constructor
 * gets the key first, since a new certificate is both built from it and signed with it. Files
 * already present are kept, so later runs reuse them. OpenSSL objects are held by owning pointers,
 * so they are released when a step throws.
 */
#include "SelfSignedCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "KeyFile.h"
#include "platform/rtl/SysUtils.h"

namespace qvn::geo {

namespace {
// Binds an OpenSSL free function into the deleter's type, so the pointer carries no extra state
// and can be made from the raw pointer alone.
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext still owns its object and frees it here.
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) throw std::runtime_error("cannot add a certificate extension");
}

std::string PemOf(int (*write)(BIO*, void*), void* object) {
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get(), object)) throw std::runtime_error("cannot encode PEM");
  char* data = nullptr;
  // The bytes belong to the BIO, so they are copied into the string before it is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// A certificate for key, valid for the loopback names.
Owned<X509, X509_free> MakeCertificate(EVP_PKEY* key) {
  Owned<X509, X509_free> cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  TBytes serial = RandomBytes(8);
  // Clearing the top bit (0xFF becomes 0x7F) keeps the serial within eight bytes, as DER would
  // otherwise put a zero byte in front to keep it positive.
  serial[0] &= 0x7F;
  Owned<BIGNUM, BN_free> bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // Starting an hour back lets a client whose clock is slightly behind accept a new certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 825);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("geo-stand-in"), -1, -1,
                             0);
  // The name is copied, so its entries must be complete by now; issuer equal to subject is what
  // marks it self-issued.
  X509_set_issuer_name(cert.get(), name);
  // CA:TRUE lets a client load this same certificate as its root.
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign");
  // Signing comes last because the signature covers everything set above.
  if (!X509_sign(cert.get(), key, EVP_sha256())) throw std::runtime_error("cannot sign the certificate");
  return cert;
}

int WriteKey(BIO* bio, void* key) {
  // No cipher is given, so the key is written unencrypted and the file's mode is what keeps it
  // private.
  return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr, nullptr);
}
int WriteCert(BIO* bio, void* cert) { return PEM_write_bio_X509(bio, static_cast<X509*>(cert)); }

// The key already in keyFile (checked to be private to its owner), or a new one written there.
Owned<EVP_PKEY, EVP_PKEY_free> LoadOrMakeKey(const std::string& keyFile) {
  if (tools::KeyFileExists(keyFile)) {
    tools::CheckExistingKeyFile(keyFile);
    // If fopen fails, f is null and fclose is not called; key is then null too and the error below
    // covers both cases.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(keyFile.c_str(), "r"), std::fclose);
    Owned<EVP_PKEY, EVP_PKEY_free> key(f ? PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) throw std::runtime_error("cannot read the private key in " + keyFile);
    return key;
  }
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_RSA_gen(2048));
  if (!key) throw std::runtime_error("cannot make an RSA key");
  // Stored before it is returned, so a key that cannot be saved is never used.
  tools::WriteNewKeyFile(keyFile, PemOf(WriteKey, key.get()));
  return key;
}
}  // namespace

SelfSignedCertificate::SelfSignedCertificate(const std::string& folder) {
  ForceDirectories(folder);
  FCertFile = IncludeTrailingPathDelimiter(folder) + "cert.pem";
  FKeyFile = IncludeTrailingPathDelimiter(folder) + "key.pem";
  Owned<EVP_PKEY, EVP_PKEY_free> key = LoadOrMakeKey(FKeyFile);
  // An existing certificate stays as it is, so clients that were given it as their root can go on
  // using it.
  if (!tools::KeyFileExists(FCertFile)) {
    Owned<X509, X509_free> cert = MakeCertificate(key.get());
    // 0644 lets other users read the certificate, which is public, unlike the key.
    tools::WriteNewFile(FCertFile, PemOf(WriteCert, cert.get()), 0644);
  }
}

}  // namespace qvn::geo
