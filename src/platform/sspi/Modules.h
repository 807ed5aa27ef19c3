// Library loading as the binding above expects it: LoadLibraryW("crypt32.dll" / "secur32.dll")
// gives a module whose entry points GetProcAddress resolves to this shim's functions, and the
// system message texts behind GetLastError codes. Failure hooks let tests make a load, an entry
// point or the provider's function table fail on purpose.
#pragma once
#include <string>

#include "platform/sspi/WinTypes.h"

namespace qvn::sspi {

// A module handle (never a value of 32 or less), or null with ERROR_MOD_NOT_FOUND.
// Module names are compared without regard to case.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
// The entry point, or null with ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);
// How many loads of the module are not yet freed (for tests of the loading rules).
int ModuleLoadCount(LPCWSTR lpLibFileName);

constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
// Writes the system text for dwMessageId (ending in CR LF, as the system's do) into lpBuffer
// of nSize characters; gives the characters written without the terminating zero, 0 when there
// is no text for the code or it does not fit.
DWORD FormatMessageW(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                     DWORD nSize, void* Arguments);

namespace testing {
// Deliberate failures, for tests of the binding's error texts. Process-wide; clear them after use.
struct FailureHooks {
  std::u16string FailLoad;         // LoadLibraryW of this module fails
  std::string FailEntryPoint;      // GetProcAddress of this name fails
  bool NullFunctionTable = false;  // InitSecurityInterfaceW gives no table
  bool FailSystemStore = false;    // CertOpenSystemStoreW gives no store
};
void SetFailureHooks(const FailureHooks& hooks);
void ClearFailureHooks();
FailureHooks CurrentFailureHooks();
}  // namespace testing

}  // namespace qvn::sspi
