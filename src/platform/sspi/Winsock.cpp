/*
 * Passes socket sends and receives to the POSIX calls and, when one fails, turns errno into a
 * Winsock code held per thread until the next failure or WSASetLastError replaces it.
 */
#include "platform/sspi/Winsock.h"

#include <sys/socket.h>

#include <cerrno>

namespace qvn::sspi {

namespace {
thread_local int tWSALastError = 0;
}

int WSAErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: return WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    // Where both names share one value, a second case label for it would not compile.
    case EWOULDBLOCK:
#endif
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case ENOTSOCK: return WSAENOTSOCK;
    case EMSGSIZE: return WSAEMSGSIZE;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case EPIPE:
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS: return WSAENOBUFS;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    // An errno without a case passes through unchanged, so callers can also see plain errno
    // numbers here.
    default: return err;
  }
}

int send(SOCKET s, const char* buf, int len, int flags) {
  // With MSG_NOSIGNAL a send on a closed connection fails with EPIPE, which the mapping reports as
  // WSAECONNRESET.
  ssize_t n = ::send(s, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
  if (n < 0) {
    tWSALastError = WSAErrorFromErrno(errno);
    return SOCKET_ERROR;
  }
  return static_cast<int>(n);
}

int recv(SOCKET s, char* buf, int len, int flags) {
  ssize_t n = ::recv(s, buf, static_cast<size_t>(len), flags);
  if (n < 0) {
    tWSALastError = WSAErrorFromErrno(errno);
    return SOCKET_ERROR;
  }
  return static_cast<int>(n);
}

int WSAGetLastError() { return tWSALastError; }
void WSASetLastError(int code) { tWSALastError = code; }

}  // namespace qvn::sspi
