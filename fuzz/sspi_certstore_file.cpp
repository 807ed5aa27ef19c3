// Certificate-store files: whatever lies in a store folder (PEM with or without its key, a key
// beside it, DER, PKCS #12) is read when the store is opened and searched; the same bytes as a
// PKCS #12 blob and as hexadecimal / Base64 text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/rtl/SysUtils.h"
#include "platform/sspi/CertStore.h"

namespace {

// A private store root for this process, made once.
const std::string& StoreFolder() {
  static const std::string folder = [] {
    char root[] = "/tmp/qvn-fuzz-certstore-XXXXXX";
    if (!::mkdtemp(root)) std::abort();
    qvn::sspi::SetCertStoreRoot(root);
    return qvn::sspi::SystemStorePath(qvn::sspi::CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  }();
  return folder;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvn::sspi;
  if (size < 1) return 0;
  static const char* const kNames[] = {"a.pem", "a.crt", "a.cer", "a.der", "a.p12", "a.pfx", "a.key", "a.txt"};
  const std::string& folder = StoreFolder();
  static const bool made = qvn::ForceDirectories(folder);
  if (!made) std::abort();
  const std::string file = folder + "/" + kNames[data[0] & 7];
  // "a.key" goes with a PEM certificate beside it: split the input between the two files.
  const size_t keyPart = (data[0] & 7) == 6 ? size / 2 : 0;
  WriteFile(file, data + 1 + keyPart, size - 1 - keyPart);
  if (keyPart) WriteFile(folder + "/a.pem", data + 1, keyPart);
  if (HCERTSTORE store = CertOpenSystemStoreW(0, u"MY")) {
    PCCERT_CONTEXT c = nullptr;
    for (int i = 0; i < 8 && (c = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, c));)
      ++i;
    if (c) CertFreeCertificateContext(c);
    PCCERT_CHAIN_CONTEXT chain = CertFindChainInStore(store, X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER, nullptr, nullptr);
    if (chain) CertFreeCertificateChain(chain);
    CertCloseStore(store, 0);
  }
  ::unlink(file.c_str());
  if (keyPart) ::unlink((folder + "/a.pem").c_str());

  CRYPT_DATA_BLOB blob{static_cast<DWORD>(size - 1), const_cast<BYTE*>(data + 1)};
  if (HCERTSTORE pfx = PFXImportCertStore(&blob, data[0] & 8 ? u"" : nullptr, 0)) CertCloseStore(pfx, 0);
  std::u16string text(data + 1, data + size);
  DWORD needed = 0;
  CryptStringToBinaryW(text.c_str(), static_cast<DWORD>(text.size()), data[0] & 16 ? CRYPT_STRING_BASE64 : CRYPT_STRING_HEX,
                       nullptr, &needed, nullptr, nullptr);
  return 0;
}
