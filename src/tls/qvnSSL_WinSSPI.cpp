#include "tls/qvnSSL_WinSSPI.h"

#include <atomic>
#include <mutex>

#include "platform/rtl/CodePages.h"
#include "platform/sspi/CertStore.h"
#include "platform/sspi/Modules.h"

namespace qvn {

using sspi::BOOL;
using sspi::DWORD;
using sspi::HMODULE;

namespace {

// A handle value of 32 or less counts as a failed load, as the loader's own results do.
bool LoadFailed(HMODULE h) { return reinterpret_cast<uintptr_t>(h) <= 32; }

// Process-wide handles and tables, guarded by Lock. The mutex is recursive because
// InitSecurityProvider holds it while opening the store, and that call can reach
// LoadSSPILibraries, which locks again; a plain mutex would deadlock there.
struct ProviderState {
  std::recursive_mutex Lock;
  HMODULE Crypt32 = nullptr;
  HMODULE Secur32 = nullptr;          // loaded with the certificate binding
  // A second counted reference to the same library. ReleaseSecurityProvider gives back this one
  // and leaves the reference in Secur32 alone.
  HMODULE ProviderSecur32 = nullptr;  // loaded by InitSecurityProvider
  bool Initialised = false;
  sspi::PSecurityFunctionTableW Table = nullptr;
  sspi::HCERTSTORE Personal = nullptr;
};

// A function-local static is built on first use and thread-safely, so callers do not depend on the
// order in which globals are initialised.
ProviderState& State() {
  static ProviderState s;
  return s;
}

struct LastError {
  uint32_t Code = 0;
  std::string Text;
  uint32_t CertStatus = 0;
};
thread_local LastError tLast;

// Turns the thread's last system error into an Exception. Call it directly after the failing
// function, since another system call in between may overwrite the code. If the system has no text
// for code 126, the message is "System Error.  Code: 126.".
[[noreturn]] void RaiseSystemMessage() {
  DWORD code = sspi::GetLastError();
  char16_t buf[256];
  // No insert arguments are passed, so the flag that ignores inserts is required: a text
  // containing %1 would otherwise make the system look for one.
  DWORD n = sspi::FormatMessageW(sspi::FORMAT_MESSAGE_FROM_SYSTEM | sspi::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 code, 0, buf, 256, nullptr);
  // Without the line break the system ends its texts with, as the runtime's SysErrorMessage gives it.
  throw Exception(n ? TrimRight(UTF16ToUTF8(std::u16string_view(buf, n))) : Format("System Error.  Code: %d.", code));
}

// Resolves one certificate function by name; the address is kept once found.
template <typename F>
F Resolve(std::atomic<F>& slot, const char* name) {
  // Two threads may both find the slot empty and look the name up; they store the same address, so
  // no lock is needed here.
  F f = slot.load();
  if (f) return f;
  LoadSSPILibraries();
  f = reinterpret_cast<F>(sspi::GetProcAddress(State().Crypt32, name));
  // A failed lookup is not remembered, so the next call tries again.
  if (f) slot.store(f);
  return f;
}

// Makes three things per function: for CertCloseStore the pointer type CertCloseStore_t, the slot
// gCertCloseStore and the accessor BoundCertCloseStore. The type comes from the sspi declaration,
// so a wrapper with mismatched arguments does not compile. The name is also the string looked up
// in the library and must match the export exactly.
#define QVN_CRYPT_ENTRY(Name)                  \
  using Name##_t = decltype(&sspi::Name);      \
  std::atomic<Name##_t> g##Name{nullptr};      \
  Name##_t Bound##Name() { return Resolve(g##Name, #Name); }

QVN_CRYPT_ENTRY(CertFreeCertificateContext)
QVN_CRYPT_ENTRY(CertGetCertificateChain)
QVN_CRYPT_ENTRY(CertVerifyCertificateChainPolicy)
QVN_CRYPT_ENTRY(CertFreeCertificateChain)
QVN_CRYPT_ENTRY(CertCreateCertificateChainEngine)
QVN_CRYPT_ENTRY(CertFreeCertificateChainEngine)
QVN_CRYPT_ENTRY(CertAddEncodedCertificateToStore)
QVN_CRYPT_ENTRY(CertOpenStore)
QVN_CRYPT_ENTRY(CertOpenSystemStoreW)
QVN_CRYPT_ENTRY(CertFindCertificateInStore)
QVN_CRYPT_ENTRY(CertFindChainInStore)
QVN_CRYPT_ENTRY(CertCloseStore)
QVN_CRYPT_ENTRY(PFXImportCertStore)
QVN_CRYPT_ENTRY(CryptStringToBinaryW)
#undef QVN_CRYPT_ENTRY

template <typename R>
R Missing(R failure) {
  // Set after the failed lookup, so a caller that checks the last error sees this code. A library
  // that fails to load does not get here, because LoadSSPILibraries raises instead.
  sspi::SetLastError(sspi::ERROR_PROC_NOT_FOUND);
  return failure;
}

struct Algorithm {
  const char* Name;
  uint32_t Id;
};
// Searched from the top in both directions, so order matters where rows share a number: CALG_SHA
// and CALG_SHA1 are both 0x8004, and the earlier row supplies the name for it. Both names still
// resolve to the number.
constexpr Algorithm kAlgorithms[] = {
    {"CALG_3DES", 0x6603},
    {"CALG_3DES_112", 0x6609},
    {"CALG_AES", 0x6611},
    {"CALG_AES_128", 0x660e},
    {"CALG_AES_192", 0x660f},
    {"CALG_AES_256", 0x6610},
    {"CALG_AGREEDKEY_ANY", 0xaa03},
    {"CALG_CYLINK_MEK", 0x660c},
    {"CALG_DES", 0x6601},
    {"CALG_DESX", 0x6604},
    {"CALG_DH_EPHEM", 0xaa02},
    {"CALG_DH_SF", 0xaa01},
    {"CALG_DSS_SIGN", 0x2200},
    {"CALG_ECDH", 0xaa05},
    {"CALG_ECDH_EPHEM", 0xae06},
    {"CALG_ECDSA", 0x2203},
    {"CALG_ECMQV", 0xa001},
    {"CALG_HASH_REPLACE_OWF", 0x800b},
    {"CALG_HUGHES_MD5", 0xa003},
    {"CALG_HMAC", 0x8009},
    {"CALG_KEA_KEYX", 0xaa04},
    {"CALG_MAC", 0x8005},
    {"CALG_MD2", 0x8001},
    {"CALG_MD4", 0x8002},
    {"CALG_MD5", 0x8003},
    {"CALG_NO_SIGN", 0x2000},
    {"CALG_OID_INFO_CNG_ONLY", 0xFFFFFFFF},
    {"CALG_OID_INFO_PARAMETERS", 0xFFFFFFFE},
    {"CALG_PCT1_MASTER", 0x4c04},
    {"CALG_RC2", 0x6602},
    {"CALG_RC4", 0x6801},
    {"CALG_RC5", 0x660d},
    {"CALG_RSA_KEYX", 0xa400},
    {"CALG_RSA_SIGN", 0x2400},
    {"CALG_SCHANNEL_ENC_KEY", 0x4c07},
    {"CALG_SCHANNEL_MAC_KEY", 0x4c03},
    {"CALG_SCHANNEL_MASTER_HASH", 0x4c02},
    {"CALG_SEAL", 0x6802},
    {"CALG_SHA", 0x8004},
    {"CALG_SHA1", 0x8004},
    {"CALG_SHA_256", 0x800c},
    {"CALG_SHA_384", 0x800d},
    {"CALG_SHA_512", 0x800e},
    {"CALG_SKIPJACK", 0x660a},
    {"CALG_SSL2_MASTER", 0x4c05},
    {"CALG_SSL3_MASTER", 0x4c01},
    {"CALG_SSL3_SHAMD5", 0x8008},
    {"CALG_TEK", 0x660b},
    {"CALG_TLS1_MASTER", 0x4c06},
    {"CALG_TLS1PRF", 0x800a},
};
// Stops the build when a row is added or lost by accident; an intended change to the table must
// change this count too.
static_assert(sizeof(kAlgorithms) / sizeof(kAlgorithms[0]) == 50);

// The statuses a session can meet, with the system's texts for them.
struct StatusMeaning {
  uint32_t Code;
  const char* Text;
};
constexpr StatusMeaning kStatusMeanings[] = {
    {0x00090312, "SEC_I_CONTINUE_NEEDED: the function completed successfully, but must be called again to complete the context"},
    {0x00090317, "SEC_I_CONTEXT_EXPIRED: the context has expired and can no longer be used"},
    {0x00090320, "SEC_I_INCOMPLETE_CREDENTIALS: the credentials supplied were not complete and could not be verified"},
    {0x00090321, "SEC_I_RENEGOTIATE: the context data must be renegotiated with the peer"},
    {0x80090300, "SEC_E_INSUFFICIENT_MEMORY: not enough memory is available to complete this request"},
    {0x80090301, "SEC_E_INVALID_HANDLE: the handle specified is invalid"},
    {0x80090302, "SEC_E_UNSUPPORTED_FUNCTION: the function requested is not supported"},
    {0x80090303, "SEC_E_TARGET_UNKNOWN: the specified target is unknown or unreachable"},
    {0x80090304, "SEC_E_INTERNAL_ERROR: the Local Security Authority cannot be contacted"},
    {0x80090305, "SEC_E_SECPKG_NOT_FOUND: the requested security package does not exist"},
    {0x80090308, "SEC_E_INVALID_TOKEN: the token supplied to the function is invalid"},
    {0x8009030D, "SEC_E_UNKNOWN_CREDENTIALS: the credentials supplied to the package were not recognized"},
    {0x8009030E, "SEC_E_NO_CREDENTIALS: no credentials are available in the security package"},
    {0x8009030F, "SEC_E_MESSAGE_ALTERED: the message or signature supplied for verification has been altered"},
    {0x80090317, "SEC_E_CONTEXT_EXPIRED: the context has expired and can no longer be used"},
    {0x80090318, "SEC_E_INCOMPLETE_MESSAGE: the supplied message is incomplete"},
    {0x80090321, "SEC_E_BUFFER_TOO_SMALL: the buffers supplied to a function was too small"},
    {0x80090322, "SEC_E_WRONG_PRINCIPAL: the target principal name is incorrect"},
    {0x80090325, "SEC_E_UNTRUSTED_ROOT: the certificate chain was issued by an authority that is not trusted"},
    {0x80090326, "SEC_E_ILLEGAL_MESSAGE: the message received was unexpected or badly formatted"},
    {0x80090327, "SEC_E_CERT_UNKNOWN: an unknown error occurred while processing the certificate"},
    {0x80090328, "SEC_E_CERT_EXPIRED: the received certificate has expired"},
    {0x80090330, "SEC_E_DECRYPT_FAILURE: the specified data could not be decrypted"},
    {0x80090331,
     "SEC_E_ALGORITHM_MISMATCH: the client and server cannot communicate, because they do not possess a common "
     "algorithm"},
    {0x8009035D, "SEC_E_INVALID_PARAMETER: one or more of the parameters passed to the function was invalid"},
    {0x80090367, "SEC_E_APPLICATION_PROTOCOL_MISMATCH: no common application protocol exists between the client and "
                 "the server"},
    {0x80092004, "CRYPT_E_NOT_FOUND: cannot find object or property"},
    {0x80092010, "CRYPT_E_REVOKED: the certificate is revoked"},
    {0x80096004, "TRUST_E_CERT_SIGNATURE: the signature of the certificate cannot be verified"},
    {0x80096019, "TRUST_E_BASIC_CONSTRAINTS: a certificate's basic constraint extension has not been observed"},
    {0x800B0101, "CERT_E_EXPIRED: a required certificate is not within its validity period"},
    {0x800B0109,
     "CERT_E_UNTRUSTEDROOT: a certificate chain processed, but terminated in a root certificate which is not trusted"},
    {0x800B010A, "CERT_E_CHAINING: a certificate chain could not be built to a trusted root authority"},
    {0x800B010F, "CERT_E_CN_NO_MATCH: the certificate's name does not match the server name"},
    {0x800B0110, "CERT_E_WRONG_USAGE: the certificate is not valid for the requested usage"},
};

}  // namespace

std::string SSPIStatusMeaning(uint32_t status) {
  for (const auto& m : kStatusMeanings)
    if (m.Code == status) return m.Text;
  return {};
}

std::string SSPIStatusText(uint32_t status) {
  std::string hex = IntToHex(status, 8);
  std::string meaning = SSPIStatusMeaning(status);
  return meaning.empty() ? hex : hex + " (" + meaning + ")";
}

void LoadSSPILibraries() {
  ProviderState& s = State();
  std::lock_guard<std::recursive_mutex> g(s.Lock);
  // Each handle is stored just after its own load succeeds. If secur32 fails, crypt32 stays loaded
  // and the next call retries secur32 alone.
  if (!s.Crypt32) {
    HMODULE h = sspi::LoadLibraryW(u"crypt32.dll");
    if (LoadFailed(h)) RaiseSystemMessage();
    s.Crypt32 = h;
  }
  if (!s.Secur32) {
    HMODULE h = sspi::LoadLibraryW(u"secur32.dll");
    if (LoadFailed(h)) RaiseSystemMessage();
    s.Secur32 = h;
  }
}

BOOL CertFreeCertificateContext(sspi::PCCERT_CONTEXT pCertContext) {
  auto f = BoundCertFreeCertificateContext();
  return f ? f(pCertContext) : Missing<BOOL>(sspi::FALSE);
}

BOOL CertGetCertificateChain(sspi::HCERTCHAINENGINE hChainEngine, sspi::PCCERT_CONTEXT pCertContext,
                             const sspi::FILETIME* pTime, sspi::HCERTSTORE hAdditionalStore,
                             const sspi::CERT_CHAIN_PARA* pChainPara, DWORD dwFlags, void* pvReserved,
                             sspi::PCCERT_CHAIN_CONTEXT* ppChainContext) {
  auto f = BoundCertGetCertificateChain();
  return f ? f(hChainEngine, pCertContext, pTime, hAdditionalStore, pChainPara, dwFlags, pvReserved, ppChainContext)
           : Missing<BOOL>(sspi::FALSE);
}

BOOL CertVerifyCertificateChainPolicy(sspi::LPCSTR pszPolicyOID, sspi::PCCERT_CHAIN_CONTEXT pChainContext,
                                      const sspi::CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                      sspi::CERT_CHAIN_POLICY_STATUS* pPolicyStatus) {
  auto f = BoundCertVerifyCertificateChainPolicy();
  return f ? f(pszPolicyOID, pChainContext, pPolicyPara, pPolicyStatus) : Missing<BOOL>(sspi::FALSE);
}

void CertFreeCertificateChain(sspi::PCCERT_CHAIN_CONTEXT pChainContext) {
  // There is no result to report a failure through, so an unresolved entry point simply frees
  // nothing.
  if (auto f = BoundCertFreeCertificateChain()) f(pChainContext);
}

BOOL CertCreateCertificateChainEngine(const sspi::CERT_CHAIN_ENGINE_CONFIG* pConfig,
                                      sspi::HCERTCHAINENGINE* phChainEngine) {
  auto f = BoundCertCreateCertificateChainEngine();
  return f ? f(pConfig, phChainEngine) : Missing<BOOL>(sspi::FALSE);
}

void CertFreeCertificateChainEngine(sspi::HCERTCHAINENGINE hChainEngine) {
  if (auto f = BoundCertFreeCertificateChainEngine()) f(hChainEngine);
}

BOOL CertAddEncodedCertificateToStore(sspi::HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                      const sspi::BYTE* pbCertEncoded, DWORD cbCertEncoded, DWORD dwAddDisposition,
                                      sspi::PCCERT_CONTEXT* ppCertContext) {
  auto f = BoundCertAddEncodedCertificateToStore();
  return f ? f(hCertStore, dwCertEncodingType, pbCertEncoded, cbCertEncoded, dwAddDisposition, ppCertContext)
           : Missing<BOOL>(sspi::FALSE);
}

sspi::HCERTSTORE CertOpenStore(sspi::LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                               sspi::HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags, const void* pvPara) {
  auto f = BoundCertOpenStore();
  return f ? f(lpszStoreProvider, dwEncodingType, hCryptProv, dwFlags, pvPara)
           : Missing<sspi::HCERTSTORE>(nullptr);
}

sspi::HCERTSTORE CertOpenSystemStoreW(sspi::HCRYPTPROV_LEGACY hProv, sspi::LPCWSTR szSubsystemProtocol) {
  auto f = BoundCertOpenSystemStoreW();
  return f ? f(hProv, szSubsystemProtocol) : Missing<sspi::HCERTSTORE>(nullptr);
}

sspi::PCCERT_CONTEXT CertFindCertificateInStore(sspi::HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                DWORD dwFindFlags, DWORD dwFindType, const void* pvFindPara,
                                                sspi::PCCERT_CONTEXT pPrevCertContext) {
  // The system function releases pPrevCertContext itself, so a search loop passes the previous
  // result back in and must not free it as well.
  auto f = BoundCertFindCertificateInStore();
  return f ? f(hCertStore, dwCertEncodingType, dwFindFlags, dwFindType, pvFindPara, pPrevCertContext)
           : Missing<sspi::PCCERT_CONTEXT>(nullptr);
}

sspi::PCCERT_CHAIN_CONTEXT CertFindChainInStore(sspi::HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                DWORD dwFindFlags, DWORD dwFindType, const void* pvFindPara,
                                                sspi::PCCERT_CHAIN_CONTEXT pPrevChainContext) {
  auto f = BoundCertFindChainInStore();
  return f ? f(hCertStore, dwCertEncodingType, dwFindFlags, dwFindType, pvFindPara, pPrevChainContext)
           : Missing<sspi::PCCERT_CHAIN_CONTEXT>(nullptr);
}

BOOL CertCloseStore(sspi::HCERTSTORE hCertStore, DWORD dwFlags) {
  auto f = BoundCertCloseStore();
  return f ? f(hCertStore, dwFlags) : Missing<BOOL>(sspi::FALSE);
}

sspi::HCERTSTORE PFXImportCertStore(const sspi::CRYPT_DATA_BLOB* pPFX, sspi::LPCWSTR szPassword, DWORD dwFlags) {
  auto f = BoundPFXImportCertStore();
  return f ? f(pPFX, szPassword, dwFlags) : Missing<sspi::HCERTSTORE>(nullptr);
}

BOOL CryptStringToBinaryW(sspi::LPCWSTR pszString, DWORD cchString, DWORD dwFlags, sspi::BYTE* pbBinary,
                          DWORD* pcbBinary, DWORD* pdwSkip, DWORD* pdwFlags) {
  auto f = BoundCryptStringToBinaryW();
  return f ? f(pszString, cchString, dwFlags, pbBinary, pcbBinary, pdwSkip, pdwFlags) : Missing<BOOL>(sspi::FALSE);
}

// Collects library, table and store in locals and writes them to the shared state together at the
// end. A return through fail therefore leaves Initialised false and the table unset, and a later
// call starts over. The lock is held throughout, so two threads cannot initialise at the same
// time.
bool InitSecurityProvider() {
  ProviderState& s = State();
  std::lock_guard<std::recursive_mutex> g(s.Lock);
  // Comes before the early return, so a call that finds the provider ready also leaves the code at
  // 0.
  SetLastSSPIErrorCode(0);
  if (s.Initialised) return true;
  HMODULE lib = sspi::LoadLibraryW(u"secur32.dll");
  auto init = LoadFailed(lib) ? nullptr
                              : reinterpret_cast<sspi::INIT_SECURITY_INTERFACE_W>(
                                    sspi::GetProcAddress(lib, "InitSecurityInterfaceW"));
  // Gives back the library reference taken above, unless the load itself failed and there is none.
  // The recorded code is passed through unchanged; just the text is replaced.
  auto fail = [&](const char* text) {
    if (!LoadFailed(lib)) sspi::FreeLibrary(lib);
    SetLastSSPIError(GetLastSSPIError(), text);
    return false;
  };
  if (!init) return fail("InitSecurityInterface() not found");
  sspi::PSecurityFunctionTableW table = init();
  if (!table) return fail("InitSecurityInterface() returns nil");
  // The store stays open across a release: another session may be searching it right now.
  sspi::HCERTSTORE personal = s.Personal ? s.Personal : qvn::CertOpenSystemStoreW(0, u"MY");
  if (!personal) return fail("CertOpenSystemStore(0, 'MY') returns 0");
  s.ProviderSecur32 = lib;
  s.Table = table;
  s.Personal = personal;
  s.Initialised = true;
  return true;
}

// Users are not counted: one call resets the provider for the whole process, and SecurityFunctions
// gives null until the next successful InitSecurityProvider. Clearing the handle makes a second
// release in a row free nothing.
void ReleaseSecurityProvider() {
  ProviderState& s = State();
  std::lock_guard<std::recursive_mutex> g(s.Lock);
  if (s.ProviderSecur32) sspi::FreeLibrary(s.ProviderSecur32);
  s.ProviderSecur32 = nullptr;
  s.Table = nullptr;
  s.Initialised = false;
}

sspi::PSecurityFunctionTableW SecurityFunctions() {
  // The lock covers reading the pointer, not the caller's later use of the table.
  std::lock_guard<std::recursive_mutex> g(State().Lock);
  return State().Table;
}

sspi::HCERTSTORE PersonalStore() {
  // The handle is shared and kept for reuse, so callers must not close it. Unlike the table, it
  // remains available after ReleaseSecurityProvider.
  std::lock_guard<std::recursive_mutex> g(State().Lock);
  return State().Personal;
}

uint32_t AlgorithmIdByName(std::string_view name) {
  // Whole names are compared, so "CALG_AES" does not match the "CALG_AES_128" row. No row has the
  // number 0, which leaves 0 free to mean not found.
  for (const auto& a : kAlgorithms)
    if (name == a.Name) return a.Id;
  return 0;
}

std::string AlgorithmNameById(uint32_t id) {
  for (const auto& a : kAlgorithms)
    if (a.Id == id) return a.Name;
  return {};
}

uint32_t GetLastSSPIError() { return tLast.Code; }
// Refers to the thread's own record, so a later SetLastSSPIError on that thread changes the text
// seen through it; copy it to keep it.
const std::string& GetLastSSPIErrorText() { return tLast.Text; }
uint32_t GetLastSSPICertStatus() { return tLast.CertStatus; }
// Leaves the certificate status alone, so a status recorded before the error text is still there
// when SChannelError is built from both.
void SetLastSSPIError(uint32_t code, const std::string& text) {
  tLast.Code = code;
  tLast.Text = text;
}
// Replaces the code without touching the text: after a reset to 0 an older message can remain, so
// read the text only after a reported failure.
void SetLastSSPIErrorCode(uint32_t code) { tLast.Code = code; }
void SetLastSSPICertStatus(uint32_t status) { tLast.CertStatus = status; }
void ClearLastSSPIError() { tLast = LastError{}; }

}  // namespace qvn
