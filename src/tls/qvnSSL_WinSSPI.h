// The binding to the security provider (SSPI with its SChannel package) and the certificate
// services: libraries loaded on demand, certificate functions resolved by name on first use, the
// provider's function table, the personal store, algorithm names, and the last-error record the
// TLS session builds its messages from.
//
// The last-error record (code, text, certificate status) is kept per thread: a session's
// operations run in the thread that then reads the record, so simultaneous failures of several
// connections never exchange their texts. The library handles and the provider state are
// process-wide and guarded by one lock.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net/NetExceptions.h"
#include "platform/rtl/SysUtils.h"
#include "platform/sspi/SecurityTypes.h"

namespace qvn {

// The error the SChannel IO handler raises; CertStatus is the policy status of the last
// server-certificate check (0 when none failed). A TLS error of the framework, so code that
// handles TLS failures of either engine catches it as net::ESSLError.
class SChannelError : public net::ESSLError {
 public:
  SChannelError(std::string message, uint32_t status) : net::ESSLError(std::move(message)), CertStatus(status) {}
  Exception* Clone() const override { return new SChannelError(*this); }
  [[noreturn]] void Raise() const override { throw *this; }
  uint32_t CertStatus;
};

// Loads "crypt32.dll", then "secur32.dll", once. A failed load raises Exception with the system
// message for the thread's last error; the second library is not tried after the first failed.
void LoadSSPILibraries();

// The certificate functions, resolved by name from "crypt32.dll" on first use (loading the
// libraries when needed; that may raise as above). When the entry point cannot be resolved they
// fail as the function would (null / FALSE) with ERROR_PROC_NOT_FOUND.
sspi::BOOL CertFreeCertificateContext(sspi::PCCERT_CONTEXT pCertContext);
sspi::BOOL CertGetCertificateChain(sspi::HCERTCHAINENGINE hChainEngine, sspi::PCCERT_CONTEXT pCertContext,
                                   const sspi::FILETIME* pTime, sspi::HCERTSTORE hAdditionalStore,
                                   const sspi::CERT_CHAIN_PARA* pChainPara, sspi::DWORD dwFlags, void* pvReserved,
                                   sspi::PCCERT_CHAIN_CONTEXT* ppChainContext);
sspi::BOOL CertVerifyCertificateChainPolicy(sspi::LPCSTR pszPolicyOID, sspi::PCCERT_CHAIN_CONTEXT pChainContext,
                                            const sspi::CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                            sspi::CERT_CHAIN_POLICY_STATUS* pPolicyStatus);
void CertFreeCertificateChain(sspi::PCCERT_CHAIN_CONTEXT pChainContext);
// A chain engine with trust anchors of its own (a CA file named for one connection).
sspi::BOOL CertCreateCertificateChainEngine(const sspi::CERT_CHAIN_ENGINE_CONFIG* pConfig,
                                            sspi::HCERTCHAINENGINE* phChainEngine);
void CertFreeCertificateChainEngine(sspi::HCERTCHAINENGINE hChainEngine);
sspi::BOOL CertAddEncodedCertificateToStore(sspi::HCERTSTORE hCertStore, sspi::DWORD dwCertEncodingType,
                                            const sspi::BYTE* pbCertEncoded, sspi::DWORD cbCertEncoded,
                                            sspi::DWORD dwAddDisposition, sspi::PCCERT_CONTEXT* ppCertContext);
sspi::HCERTSTORE CertOpenStore(sspi::LPCSTR lpszStoreProvider, sspi::DWORD dwEncodingType,
                               sspi::HCRYPTPROV_LEGACY hCryptProv, sspi::DWORD dwFlags, const void* pvPara);
sspi::HCERTSTORE CertOpenSystemStoreW(sspi::HCRYPTPROV_LEGACY hProv, sspi::LPCWSTR szSubsystemProtocol);
sspi::PCCERT_CONTEXT CertFindCertificateInStore(sspi::HCERTSTORE hCertStore, sspi::DWORD dwCertEncodingType,
                                                sspi::DWORD dwFindFlags, sspi::DWORD dwFindType,
                                                const void* pvFindPara, sspi::PCCERT_CONTEXT pPrevCertContext);
sspi::PCCERT_CHAIN_CONTEXT CertFindChainInStore(sspi::HCERTSTORE hCertStore, sspi::DWORD dwCertEncodingType,
                                                sspi::DWORD dwFindFlags, sspi::DWORD dwFindType,
                                                const void* pvFindPara,
                                                sspi::PCCERT_CHAIN_CONTEXT pPrevChainContext);
sspi::BOOL CertCloseStore(sspi::HCERTSTORE hCertStore, sspi::DWORD dwFlags);
sspi::HCERTSTORE PFXImportCertStore(const sspi::CRYPT_DATA_BLOB* pPFX, sspi::LPCWSTR szPassword,
                                    sspi::DWORD dwFlags);
sspi::BOOL CryptStringToBinaryW(sspi::LPCWSTR pszString, sspi::DWORD cchString, sspi::DWORD dwFlags,
                                sspi::BYTE* pbBinary, sspi::DWORD* pcbBinary, sspi::DWORD* pdwSkip,
                                sspi::DWORD* pdwFlags);

// Whether the SSPI function table and the personal store are available; initialises on the
// first call and after a failure tries again. Clears the last error code. Failures leave the text
// "InitSecurityInterface() not found", "InitSecurityInterface() returns nil" or
// "CertOpenSystemStore(0, 'MY') returns 0".
bool InitSecurityProvider();
// Frees the security library loaded by InitSecurityProvider so that the next
// InitSecurityProvider starts afresh. The personal store stays open (sessions of other threads
// may be searching it) and is used again.
void ReleaseSecurityProvider();
// The function table and the personal store "MY" (valid after InitSecurityProvider succeeded).
sspi::PSecurityFunctionTableW SecurityFunctions();
sspi::HCERTSTORE PersonalStore();

// The identifier of the first algorithm named exactly so (case-sensitive), or 0.
uint32_t AlgorithmIdByName(std::string_view name);
// The name of the first algorithm with that identifier (0x8004 gives "CALG_SHA"), or "".
std::string AlgorithmNameById(uint32_t id);

// What a known status (SSPI, certificate chain or policy) means: its constant's name and the
// system's text, "CERT_E_CHAINING: a certificate chain could not be built to a trusted root
// authority"; "" for a code this table does not know.
std::string SSPIStatusMeaning(uint32_t status);
// The status as eight upper-case hexadecimal digits, followed for a known one by its meaning in
// parentheses: "800B010A (CERT_E_CHAINING: ...)".
std::string SSPIStatusText(uint32_t status);

// The calling thread's last-error record.
uint32_t GetLastSSPIError();
const std::string& GetLastSSPIErrorText();
uint32_t GetLastSSPICertStatus();
void SetLastSSPIError(uint32_t code, const std::string& text);
void SetLastSSPIErrorCode(uint32_t code);
void SetLastSSPICertStatus(uint32_t status);
// Code, text and certificate status back to 0 / "".
void ClearLastSSPIError();

}  // namespace qvn
