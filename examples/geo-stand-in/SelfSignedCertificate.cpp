#include "SelfSignedCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "platform/rtl/SysUtils.h"

namespace qvn::geo {

namespace {
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) throw std::runtime_error("cannot add a certificate extension");
}

void Make(const std::string& certFile, const std::string& keyFile) {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_RSA_gen(2048));
  if (!key) throw std::runtime_error("cannot make an RSA key");
  Owned<X509, X509_free> cert(X509_new());
  X509_set_version(cert.get(), 2);
  TBytes serial = RandomBytes(8);
  serial[0] &= 0x7F;
  Owned<BIGNUM, BN_free> bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 825);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("geo-stand-in"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign");
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) throw std::runtime_error("cannot sign the certificate");

  // The key is written readable by its owner only.
  mode_t old = ::umask(077);
  std::unique_ptr<FILE, int (*)(FILE*)> k(std::fopen(keyFile.c_str(), "w"), std::fclose);
  ::umask(old);
  std::unique_ptr<FILE, int (*)(FILE*)> c(std::fopen(certFile.c_str(), "w"), std::fclose);
  if (!k || !c) throw std::runtime_error("cannot write " + certFile);
  PEM_write_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_X509(c.get(), cert.get());
}
}  // namespace

SelfSignedCertificate::SelfSignedCertificate(const std::string& folder) {
  ForceDirectories(folder);
  FCertFile = IncludeTrailingPathDelimiter(folder) + "cert.pem";
  FKeyFile = IncludeTrailingPathDelimiter(folder) + "key.pem";
  if (!FileExists(FCertFile) || !FileExists(FKeyFile)) Make(FCertFile, FKeyFile);
}

}  // namespace qvn::geo
