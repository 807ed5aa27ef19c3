// Certificate stores and the certificate functions of the shim, over OpenSSL.
//
// A system store is a folder <root>/<location>/<name>: location "CurrentUser" or "LocalMachine",
// name "MY" (personal certificates with their keys), "Root" (trusted roots), "CA" (intermediate
// authorities) or "Trust". A folder holds PEM files (certificates, with the private key in the
// same file or in "<stem>.key" beside it), DER certificates (.cer, .der) and PKCS #12 files
// (.p12, .pfx) without a password. A system store is read when it is opened and again at the
// start of every new search, from its folder under the store root in force then. Keep the folders private to the user (mode 0700): like the
// Windows personal store, they hold private keys.
//
// Chains are built from the end certificate's own store (the certificates a server sent), the
// additional store, the "CA" stores and the trusted "Root" stores of both locations; a chain
// engine of its own may put other trust anchors in the place of the "Root" stores.
#pragma once
#include <string>
#include <string_view>

#include "platform/sspi/CertTypes.h"

namespace qvn::sspi {

// The folder holding the store folders. Default: $XDG_DATA_HOME/qvnWebSockets/certstores, or
// ~/.local/share/qvnWebSockets/certstores without XDG_DATA_HOME. Process-wide.
std::string CertStoreRoot();
void SetCertStoreRoot(const std::string& path);
// The folder of a system store (location CERT_SYSTEM_STORE_CURRENT_USER or _LOCAL_MACHINE).
std::string SystemStorePath(DWORD location, std::u16string_view storeName);

// Provider CERT_STORE_PROV_SYSTEM_W (pvPara: the store name as UTF-16; the location in dwFlags,
// CERT_STORE_OPEN_EXISTING_FLAG fails for a missing folder) or CERT_STORE_PROV_MEMORY (empty).
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv,
                         DWORD dwFlags, const void* pvPara);
// The current user's system store of that name; a missing folder opens as an empty store.
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol);
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

// CERT_FIND_ANY or CERT_FIND_SHA1_HASH (pvFindPara: a CRYPT_HASH_BLOB of 20 bytes). Continues
// after pPrevCertContext, which it frees; the result is freed with CertFreeCertificateContext.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                          DWORD dwFindType, const void* pvFindPara,
                                          PCCERT_CONTEXT pPrevCertContext);
// Adds a DER certificate to a store (any disposition adds); the new context when asked for.
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

// CERT_CHAIN_FIND_BY_ISSUER: the next certificate with a private key, valid for the usage, whose
// chain names one of the issuers (any when the list is empty). Frees pPrevChainContext.
PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                          DWORD dwFindType, const void* pvFindPara,
                                          PCCERT_CHAIN_CONTEXT pPrevChainContext);
// A chain engine of its own (see CERT_CHAIN_ENGINE_CONFIG): it keeps the stores it was given
// alive, so the caller may close its handles at once. Freed with CertFreeCertificateChainEngine.
BOOL CertCreateCertificateChainEngine(const CERT_CHAIN_ENGINE_CONFIG* pConfig, HCERTCHAINENGINE* phChainEngine);
void CertFreeCertificateChainEngine(HCERTCHAINENGINE hChainEngine);
// Builds the chain with that engine (a default one, HCCE_CURRENT_USER or HCCE_LOCAL_MACHINE,
// trusts the "Root" stores); trust problems are reported in the chain's TrustStatus, not as
// failure.
BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, const FILETIME* pTime,
                             HCERTSTORE hAdditionalStore, const CERT_CHAIN_PARA* pChainPara, DWORD dwFlags,
                             void* pvReserved, PCCERT_CHAIN_CONTEXT* ppChainContext);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);
// CERT_CHAIN_POLICY_SSL (with the server name check of SSL_EXTRA_CERT_CHAIN_POLICY_PARA) or
// CERT_CHAIN_POLICY_BASE; the verdict goes to pPolicyStatus->dwError.
BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      const CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                      CERT_CHAIN_POLICY_STATUS* pPolicyStatus);

// A memory store with the PKCS #12 content (the certificate with the key first). A null password
// and an empty one are different passwords, as on Windows.
HCERTSTORE PFXImportCertStore(const CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, DWORD dwFlags);

// CRYPT_STRING_HEX / CRYPT_STRING_HEXRAW (white space allowed between digit pairs) and
// CRYPT_STRING_BASE64. With a null pbBinary only the size is given.
BOOL CryptStringToBinaryW(LPCWSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary, DWORD* pcbBinary,
                          DWORD* pdwSkip, DWORD* pdwFlags);

}  // namespace qvn::sspi
