// Types and constants of the certificate services (stores, contexts, chains, policies), declared
// with the documented names and values. Only the members the library reads are declared.
#pragma once
#include "platform/sspi/WinTypes.h"

namespace qvn::sspi {

using HCERTSTORE = void*;
using HCERTCHAINENGINE = void*;
using HCRYPTPROV_LEGACY = ULONG_PTR;

// The Windows record of a byte block.
struct CRYPT_INTEGER_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CRYPT_HASH_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_DATA_BLOB = CRYPT_INTEGER_BLOB;
using CERT_NAME_BLOB = CRYPT_INTEGER_BLOB;
using PCERT_NAME_BLOB = CERT_NAME_BLOB*;

// The Windows time stamp: 100-nanosecond intervals since 1601.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// DER of the serial number, issuer and subject name of a certificate, and its validity.
struct CERT_INFO {
  DWORD dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber;
  CERT_NAME_BLOB Issuer;
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
};
using PCERT_INFO = CERT_INFO*;

// The Windows record of one certificate in a store.
struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// Store providers are small integers passed in the place of a provider name.
inline LPCSTR StoreProvider(ULONG_PTR id) { return reinterpret_cast<LPCSTR>(id); }
constexpr ULONG_PTR CERT_STORE_PROV_MEMORY = 2;
constexpr ULONG_PTR CERT_STORE_PROV_SYSTEM_W = 10;
constexpr ULONG_PTR CERT_STORE_PROV_SYSTEM = CERT_STORE_PROV_SYSTEM_W;

constexpr DWORD CERT_STORE_CREATE_NEW_FLAG = 0x00002000;
constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;
constexpr DWORD CERT_SYSTEM_STORE_LOCATION_MASK = 0x00FF0000;
constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x00000001;

// Dispositions of CertAddEncodedCertificateToStore.
constexpr DWORD CERT_STORE_ADD_NEW = 1;
constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;

constexpr DWORD CERT_FIND_ANY = 0;
constexpr DWORD CERT_FIND_SHA1_HASH = 0x00010000;
constexpr DWORD CERT_FIND_HASH = CERT_FIND_SHA1_HASH;

// Certificate chains.
struct CERT_TRUST_STATUS {
  DWORD dwErrorStatus;
  DWORD dwInfoStatus;
};

constexpr DWORD CERT_TRUST_NO_ERROR = 0x00000000;
constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x00000001;
constexpr DWORD CERT_TRUST_IS_REVOKED = 0x00000004;
constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x00000008;
constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x00000010;
constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x00000020;
constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x00000040;
constexpr DWORD CERT_TRUST_IS_CYCLIC = 0x00000080;
constexpr DWORD CERT_TRUST_INVALID_EXTENSION = 0x00000100;
constexpr DWORD CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x00000400;
constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x00010000;

constexpr DWORD CERT_TRUST_HAS_EXACT_MATCH_ISSUER = 0x00000001;
constexpr DWORD CERT_TRUST_HAS_NAME_MATCH_ISSUER = 0x00000004;
constexpr DWORD CERT_TRUST_IS_SELF_SIGNED = 0x00000008;

// The Windows record of one certificate of a chain with its trust status.
struct CERT_CHAIN_ELEMENT {
  DWORD cbSize;
  PCCERT_CONTEXT pCertContext;
  CERT_TRUST_STATUS TrustStatus;
  void* pRevocationInfo;
  void* pIssuanceUsage;
  void* pApplicationUsage;
  LPCWSTR pwszExtendedErrorInfo;
};
using PCERT_CHAIN_ELEMENT = CERT_CHAIN_ELEMENT*;

// The Windows record of one certificate chain of a chain context.
struct CERT_SIMPLE_CHAIN {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cElement;
  PCERT_CHAIN_ELEMENT* rgpElement;
  void* pTrustListInfo;
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
};
using PCERT_SIMPLE_CHAIN = CERT_SIMPLE_CHAIN*;

// The Windows record of a built certificate chain and its trust status.
struct CERT_CHAIN_CONTEXT {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cChain;
  PCERT_SIMPLE_CHAIN* rgpChain;
  DWORD cLowerQualityChainContext;
  const CERT_CHAIN_CONTEXT** rgpLowerQualityChainContext;
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

// The Windows list of enhanced key usage identifiers.
struct CERT_ENHKEY_USAGE {
  DWORD cUsageIdentifier;
  LPSTR* rgpszUsageIdentifier;
};
constexpr DWORD USAGE_MATCH_TYPE_AND = 0;
constexpr DWORD USAGE_MATCH_TYPE_OR = 1;
// The Windows record of the key usages a chain must allow.
struct CERT_USAGE_MATCH {
  DWORD dwType;
  CERT_ENHKEY_USAGE Usage;
};
// The Windows parameters of chain building.
struct CERT_CHAIN_PARA {
  DWORD cbSize;
  CERT_USAGE_MATCH RequestedUsage;
};

// The Windows configuration of a chain engine. The shim reads hExclusiveRoot (the trust anchors
// of every chain the engine builds, in place of the "Root" stores) and the additional stores
// (searched for intermediate authorities); the other members are accepted and ignored.
struct CERT_CHAIN_ENGINE_CONFIG {
  DWORD cbSize;
  HCERTSTORE hRestrictedRoot;
  HCERTSTORE hRestrictedTrust;
  HCERTSTORE hRestrictedOther;
  DWORD cAdditionalStore;
  HCERTSTORE* rghAdditionalStore;
  DWORD dwFlags;
  DWORD dwUrlRetrievalTimeout;
  DWORD MaximumCachedCertificates;
  DWORD CycleDetectionModulus;
  HCERTSTORE hExclusiveRoot;
  HCERTSTORE hExclusiveTrustedPeople;
  DWORD dwExclusiveFlags;
};
// The default engines, passed in the place of an engine handle.
inline HCERTCHAINENGINE ChainEngine(ULONG_PTR id) { return reinterpret_cast<HCERTCHAINENGINE>(id); }
constexpr ULONG_PTR HCCE_CURRENT_USER = 0;
constexpr ULONG_PTR HCCE_LOCAL_MACHINE = 1;

constexpr DWORD CERT_CHAIN_FIND_BY_ISSUER = 1;
using PFN_CERT_CHAIN_FIND_BY_ISSUER_CALLBACK = BOOL (*)(PCCERT_CONTEXT pCert, void* pvFindArg);
// The Windows parameters of a search for chains by issuer.
struct CERT_CHAIN_FIND_BY_ISSUER_PARA {
  DWORD cbSize;
  LPCSTR pszUsageIdentifier;
  DWORD dwKeySpec;
  DWORD dwAcquirePrivateKeyFlags;
  DWORD cIssuer;
  CERT_NAME_BLOB* rgIssuer;
  PFN_CERT_CHAIN_FIND_BY_ISSUER_CALLBACK pfnFindCallback;
  void* pvFindArg;
};

// Chain policies.
constexpr ULONG_PTR CERT_CHAIN_POLICY_BASE = 1;
constexpr ULONG_PTR CERT_CHAIN_POLICY_SSL = 4;

constexpr DWORD AUTHTYPE_CLIENT = 1;
constexpr DWORD AUTHTYPE_SERVER = 2;
// Checks a caller may switch off in the SSL policy.
constexpr DWORD SECURITY_FLAG_IGNORE_REVOCATION = 0x00000080;
constexpr DWORD SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x00000100;
constexpr DWORD SECURITY_FLAG_IGNORE_WRONG_USAGE = 0x00000200;
constexpr DWORD SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000;
constexpr DWORD SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = 0x00002000;

// The Windows parameters of the SSL chain policy: role and server name.
struct SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
  DWORD cbSize;
  DWORD dwAuthType;
  DWORD fdwChecks;
  WCHAR* pwszServerName;
};
// The Windows parameters of a chain policy check.
struct CERT_CHAIN_POLICY_PARA {
  DWORD cbSize;
  DWORD dwFlags;
  void* pvExtraPolicyPara;
};
// The Windows result of a chain policy check.
struct CERT_CHAIN_POLICY_STATUS {
  DWORD cbSize;
  DWORD dwError;
  LONG lChainIndex;
  LONG lElementIndex;
  void* pvExtraPolicyStatus;
};

// Policy errors.
constexpr DWORD CERT_E_EXPIRED = 0x800B0101u;
constexpr DWORD CERT_E_UNTRUSTEDROOT = 0x800B0109u;
constexpr DWORD CERT_E_CHAINING = 0x800B010Au;
constexpr DWORD CERT_E_CN_NO_MATCH = 0x800B010Fu;
constexpr DWORD CERT_E_WRONG_USAGE = 0x800B0110u;
constexpr DWORD CRYPT_E_REVOKED = 0x80092010u;
constexpr DWORD TRUST_E_CERT_SIGNATURE = 0x80096004u;
constexpr DWORD TRUST_E_BASIC_CONSTRAINTS = 0x80096019u;

// Text encodings of CryptStringToBinary.
constexpr DWORD CRYPT_STRING_BASE64HEADER = 0x00000000;
constexpr DWORD CRYPT_STRING_BASE64 = 0x00000001;
constexpr DWORD CRYPT_STRING_BINARY = 0x00000002;
constexpr DWORD CRYPT_STRING_HEX = 0x00000004;
constexpr DWORD CRYPT_STRING_HEXRAW = 0x0000000C;

// PFXImportCertStore flags (accepted; keys are held in memory by the imported store).
constexpr DWORD CRYPT_EXPORTABLE = 0x00000001;
constexpr DWORD CRYPT_USER_KEYSET = 0x00001000;
constexpr DWORD PKCS12_NO_PERSIST_KEY = 0x00008000;

// Object identifiers of key usages.
constexpr const char* szOID_PKIX_KP_SERVER_AUTH = "1.3.6.1.5.5.7.3.1";
constexpr const char* szOID_PKIX_KP_CLIENT_AUTH = "1.3.6.1.5.5.7.3.2";
constexpr const char* szOID_SERVER_GATED_CRYPTO = "1.3.6.1.4.1.311.10.3.3";
constexpr const char* szOID_SGC_NETSCAPE = "2.16.840.1.113730.4.1";

}  // namespace qvn::sspi
