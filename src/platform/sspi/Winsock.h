// The socket send and receive the TLS session calls, with Winsock error codes: errno values are
// mapped onto their WSAE counterparts so callers see the codes they test for (WSAEINTR, ...).
#pragma once
#include "platform/sspi/WinTypes.h"

namespace qvn::sspi {

using SOCKET = int;
constexpr int SOCKET_ERROR = -1;

constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;

// Bytes sent or SOCKET_ERROR; never raises SIGPIPE.
int send(SOCKET s, const char* buf, int len, int flags);
// Bytes received, 0 at the peer's orderly close, or SOCKET_ERROR.
int recv(SOCKET s, char* buf, int len, int flags);
// The calling thread's last socket error.
int WSAGetLastError();
void WSASetLastError(int code);
// The Winsock code for an errno value.
int WSAErrorFromErrno(int err);

}  // namespace qvn::sspi
