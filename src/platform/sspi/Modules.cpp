/*
 * Stands in for the system's library loader with two built-in modules, each a static record
 * holding a name, a table of entry points and a load count. A module's handle is the address of
 * its record, so loading finds the record by name and counts up, lookup searches its table, and
 * freeing counts down. Failures leave a code in a per-thread variable, which the message formatter
 * can turn into text. Loading and entry point lookup first consult a process-wide set of failure
 * hooks, kept behind a mutex and handed out as a copy.
 */
#include "platform/sspi/Modules.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/rtl/CodePages.h"
#include "platform/rtl/SysUtils.h"
#include "platform/sspi/CertStore.h"
#include "platform/sspi/Sspi.h"

namespace qvn::sspi {

namespace {

// Written on failure only: a successful call here leaves the previous code standing, so read it
// only after a call has reported failure.
thread_local DWORD tLastError = 0;

// Erases the signature so that functions of different types fit one table. The caller must cast
// the pointer back to the function's exact type before calling it.
template <typename F>
FARPROC Entry(F f) {
  return reinterpret_cast<FARPROC>(f);
}

struct Module {
  const char16_t* Name;
  // Filled at construction and only read afterwards, so lookups take no lock; Loads is the one
  // member that changes.
  std::map<std::string, FARPROC> Exports;
  std::atomic<int> Loads{0};
};

// The record is built on first use and keeps its address until the program ends, which lets that
// address serve as the handle.
Module& Crypt32() {
  static Module m{u"crypt32.dll",
                  {{"CertFreeCertificateContext", Entry(&CertFreeCertificateContext)},
                   {"CertDuplicateCertificateContext", Entry(&CertDuplicateCertificateContext)},
                   {"CertAddEncodedCertificateToStore", Entry(&CertAddEncodedCertificateToStore)},
                   {"CertGetCertificateChain", Entry(&CertGetCertificateChain)},
                   {"CertVerifyCertificateChainPolicy", Entry(&CertVerifyCertificateChainPolicy)},
                   {"CertFreeCertificateChain", Entry(&CertFreeCertificateChain)},
                   {"CertCreateCertificateChainEngine", Entry(&CertCreateCertificateChainEngine)},
                   {"CertFreeCertificateChainEngine", Entry(&CertFreeCertificateChainEngine)},
                   {"CertOpenStore", Entry(&CertOpenStore)},
                   {"CertOpenSystemStoreW", Entry(&CertOpenSystemStoreW)},
                   {"CertFindCertificateInStore", Entry(&CertFindCertificateInStore)},
                   {"CertFindChainInStore", Entry(&CertFindChainInStore)},
                   {"CertCloseStore", Entry(&CertCloseStore)},
                   {"PFXImportCertStore", Entry(&PFXImportCertStore)},
                   {"CryptStringToBinaryW", Entry(&CryptStringToBinaryW)}},
                  {}};
  return m;
}

Module& Secur32() {
  static Module m{u"secur32.dll",
                  {{"InitSecurityInterfaceW", Entry(&InitSecurityInterfaceW)},
                   {"AcquireCredentialsHandleW", Entry(&AcquireCredentialsHandleW)},
                   {"FreeCredentialsHandle", Entry(&FreeCredentialsHandle)},
                   {"InitializeSecurityContextW", Entry(&InitializeSecurityContextW)},
                   {"DeleteSecurityContext", Entry(&DeleteSecurityContext)},
                   {"QueryContextAttributesW", Entry(&QueryContextAttributesW)},
                   {"FreeContextBuffer", Entry(&FreeContextBuffer)},
                   {"EncryptMessage", Entry(&EncryptMessage)},
                   {"DecryptMessage", Entry(&DecryptMessage)}},
                  {}};
  return m;
}

bool SameModuleName(std::u16string_view a, std::u16string_view b) {
  return SameText(UTF16ToUTF8(a), UTF16ToUTF8(b));
}

// Accepts a bare name, a name without its extension, or a path: "C:\dir\CRYPT32" is cut to
// "CRYPT32", fails the first comparison, then matches once ".dll" is appended. Null or an unknown
// name gives null, and the caller sets the error code.
Module* FindModule(LPCWSTR name) {
  if (!name) return nullptr;
  std::u16string_view n(name);
  // A path may lead the name; only the file name counts.
  if (size_t slash = n.find_last_of(u"/\\"); slash != std::u16string_view::npos) n = n.substr(slash + 1);
  for (Module* m : {&Crypt32(), &Secur32()}) {
    if (SameModuleName(n, m->Name) || SameModuleName(std::u16string(n) + u".dll", m->Name)) return m;
  }
  return nullptr;
}

// Compares the handle with the known addresses before anything is read through it, so a foreign or
// null handle gives null and is never dereferenced.
Module* AsModule(HMODULE h) {
  for (Module* m : {&Crypt32(), &Secur32()})
    if (h == m) return m;
  return nullptr;
}

// Guards gHooks, whose strings must not be copied while another thread assigns them.
std::mutex gHooksLock;
testing::FailureHooks gHooks;

const std::map<DWORD, const char*>& SystemMessages() {
  static const std::map<DWORD, const char*> m{
      {ERROR_SUCCESS, "The operation completed successfully."},
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
      {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
      {ERROR_INVALID_HANDLE, "The handle is invalid."},
      {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
      {ERROR_INVALID_DATA, "The data is invalid."},
      {ERROR_INVALID_PASSWORD, "The specified network password is not correct."},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
      {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
      {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
      {ERROR_MORE_DATA, "More data is available."},
      {CRYPT_E_NOT_FOUND, "Cannot find object or property."},
  };
  return m;
}

}  // namespace

DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD code) { tLastError = code; }

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
  Module* m = FindModule(lpLibFileName);
  auto hooks = testing::CurrentFailureHooks();
  // The hook is compared with the module's own name, not the caller's spelling, so "crypt32.dll"
  // in the hook also fails a load by path. The hook itself needs the extension.
  if (m && !hooks.FailLoad.empty() && SameModuleName(hooks.FailLoad, m->Name)) m = nullptr;
  if (!m) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Counted only after every check has passed, so a failed load leaves nothing to free.
  ++m->Loads;
  return m;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  Module* m = AsModule(hModule);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Null is tested first because comparing a std::string with a null pointer is undefined. The
  // name match is case-sensitive, unlike that of module names.
  if (!lpProcName || testing::CurrentFailureHooks().FailEntryPoint == lpProcName) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  auto it = m->Exports.find(lpProcName);
  if (it == m->Exports.end()) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return it->second;
}

BOOL FreeLibrary(HMODULE hLibModule) {
  Module* m = AsModule(hLibModule);
  // A free without an outstanding load is refused, which keeps the count from going below zero.
  if (!m || m->Loads.load() <= 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  --m->Loads;
  return TRUE;
}

int ModuleLoadCount(LPCWSTR lpLibFileName) {
  Module* m = FindModule(lpLibFileName);
  return m ? m->Loads.load() : 0;
}

// On every failure path the buffer is left untouched and the result is 0, with the reason in the
// last error.
DWORD FormatMessageW(DWORD dwFlags, const void*, DWORD dwMessageId, DWORD, LPWSTR lpBuffer, DWORD nSize, void*) {
  if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || !lpBuffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto it = SystemMessages().find(dwMessageId);
  if (it == SystemMessages().end()) {
    SetLastError(ERROR_MOD_NOT_FOUND);  // what the system reports for a code without text
    return 0;
  }
  std::u16string text = UTF8ToUTF16(std::string(it->second) + "\r\n");
  // The terminating zero needs room too: "The handle is invalid." has 22 characters, 24 with CR
  // LF, so nSize must be at least 25 and the result is 24.
  if (text.size() + 1 > nSize) {
    SetLastError(ERROR_MORE_DATA);
    return 0;
  }
  std::memcpy(lpBuffer, text.data(), text.size() * sizeof(char16_t));
  lpBuffer[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

namespace testing {
void SetFailureHooks(const FailureHooks& hooks) {
  std::lock_guard<std::mutex> g(gHooksLock);
  gHooks = hooks;
}
void ClearFailureHooks() { SetFailureHooks({}); }
// Returns a copy, so a caller keeps one consistent set of hooks even if another thread replaces
// them meanwhile.
FailureHooks CurrentFailureHooks() {
  std::lock_guard<std::mutex> g(gHooksLock);
  return gHooks;
}
}  // namespace testing

}  // namespace qvn::sspi
