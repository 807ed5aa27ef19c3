// The error kinds of the socket framework. Every one derives from qvn::Exception through ENetError,
// so callers catch the whole family with one handler, and from the kinds below where they need to
// tell an orderly close (ESilentException) from a real failure.
#pragma once
#include <string>

#include "platform/rtl/SysUtils.h"

namespace qvn::net {

// Declares a framework exception with a fixed default text; a custom text can still be given.
#define QVN_NET_EXCEPTION(Name, Base, DefaultText)                        \
  class Name : public Base {                                              \
   public:                                                                \
    Name() : Base(DefaultText) {}                                         \
    explicit Name(std::string m) : Base(std::move(m)) {}                  \
    Exception* Clone() const override { return new Name(*this); }         \
    [[noreturn]] void Raise() const override { throw *this; }             \
  }

QVN_DECLARE_EXCEPTION(ENetError, Exception);
// The "silent" kind: raised for an orderly end of a connection. Connection threads end quietly on
// it instead of reporting an error.
QVN_DECLARE_EXCEPTION(ESilentException, ENetError);
// The peer closed the connection (a read found the end of the stream).
QVN_NET_EXCEPTION(EConnClosedGracefully, ESilentException, "Connection Closed Gracefully.");
// An operation needed a connected socket and there is none.
QVN_NET_EXCEPTION(ENotConnected, ENetError, "Not Connected");
// A write or read on a socket this side has already closed.
QVN_NET_EXCEPTION(EClosedSocket, ENetError, "Disconnected.");
QVN_NET_EXCEPTION(EConnectTimeout, ENetError, "Connect timed out.");
QVN_NET_EXCEPTION(EReadTimeout, ENetError, "Read timed out.");
QVN_NET_EXCEPTION(EMaxLineLengthExceeded, ENetError, "Max line length exceeded.");
// A server refused a connection because MaxConnections was reached.
QVN_NET_EXCEPTION(EConnectionLimit, ENetError, "Max connections reached.");
// Connection threads did not end within the server's TerminateWaitTime.
QVN_NET_EXCEPTION(ETerminateThreadTimeout, ENetError, "Terminate Thread Timeout");

// An operating-system socket error. Message: "Socket Error # <code>\n<system text>".
class ESocketError : public ENetError {
 public:
  explicit ESocketError(int lastError);
  ESocketError(int lastError, const std::string& text);
  Exception* Clone() const override { return new ESocketError(*this); }
  [[noreturn]] void Raise() const override { throw *this; }
  int LastError;
};

// Errors of the socket handle itself (binding, port ranges, family changes).
QVN_DECLARE_EXCEPTION(ESocketHandleError, ENetError);
QVN_NET_EXCEPTION(EBindError, ESocketHandleError, "Could not bind socket. Address and port are already in use.");
// "Could not bind in port range (<min> - <max>)"
QVN_DECLARE_EXCEPTION(ECanNotBindPortInRange, ESocketHandleError);
// "Invalid Port Range (<min> - <max>)"
QVN_DECLARE_EXCEPTION(EInvalidPortRange, ESocketHandleError);
QVN_NET_EXCEPTION(EIPVersionChanged, ESocketHandleError, "You can not change the IPVersion while connected");

// Name resolution failed: "Host not found: <host>" (with the resolver's reason appended).
QVN_DECLARE_EXCEPTION(EHostNotFound, ENetError);

// TLS: set-up errors (context, certificates, keys), handshake failures, failed verification.
QVN_DECLARE_EXCEPTION(ESSLError, ENetError);
QVN_DECLARE_EXCEPTION(ESSLConnectError, ESSLError);
QVN_DECLARE_EXCEPTION(ESSLVerifyError, ESSLConnectError);

// Transparent proxies: a refusal or a malformed answer of the proxy.
QVN_DECLARE_EXCEPTION(EProxyError, ENetError);
QVN_DECLARE_EXCEPTION(ESocksError, EProxyError);

// The system's text for an errno value (strerror_r).
std::string SysErrorMessage(int code);

}  // namespace qvn::net
