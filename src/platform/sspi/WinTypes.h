// Scalar types, handles and system error codes of the Windows interfaces the shim stands in
// for. Wide text is UTF-16 in char16_t, as the "W" functions take it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qvn::sspi {

using BYTE = uint8_t;
using USHORT = uint16_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using BOOL = int;
using ULONG_PTR = uintptr_t;
using WCHAR = char16_t;
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;
using LPSTR = char*;
using LPCSTR = const char*;
using HMODULE = void*;
using FARPROC = void (*)();
using HRESULT = int32_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// System error codes (GetLastError) the shim reports.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_INVALID_PASSWORD = 86;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004u;

// The calling thread's last error (thread-local, as on Windows).
DWORD GetLastError();
void SetLastError(DWORD code);

}  // namespace qvn::sspi
