// TSocket: one TCP socket handle (IPv4 or IPv6), owned and closed by the object.
//
// Sockets are blocking for data transfer; connect is non-blocking with a poll deadline, and every
// wait (WaitReadable / WaitWritable / Accept) is a poll with a deadline, so an idle socket costs no CPU.
//
// Threading: one thread uses a socket for reading and one for writing at a time. Shutdown() may be
// called from any thread to unblock a reader or writer (the server uses it to end connection
// threads); Close() must not race with a thread still using the handle.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "platform/net/NetExceptions.h"

struct sockaddr;
struct sockaddr_storage;

namespace qvn::net {

enum TIPVersion { Id_IPv4, Id_IPv6 };

// A numeric address as text ("127.0.0.1", "::1") with its family and port.
struct TSockAddress {
  std::string IP;
  int Port = 0;
  TIPVersion IPVersion = Id_IPv4;
};

// A blocking socket handle: connect with a time-out, bind, listen, accept, options.
class TSocket {
 public:
  TSocket() = default;
  // Takes ownership of an existing handle (e.g. one returned by accept).
  explicit TSocket(int handle);
  ~TSocket();
  TSocket(TSocket&& other) noexcept;
  TSocket& operator=(TSocket&& other) noexcept;
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;

  int Handle() const { return FHandle.load(); }
  bool Allocated() const { return FHandle.load() >= 0; }
  TIPVersion IPVersion() const { return FIPVersion; }

  // Resolves a host name or numeric address to numeric addresses of the family (first = preferred).
  // Raises EHostNotFound. "localhost" and numeric texts never leave the machine.
  static std::vector<std::string> ResolveAll(const std::string& host, TIPVersion ipVersion);
  static std::string Resolve(const std::string& host, TIPVersion ipVersion = Id_IPv4);
  // The addresses a connect tries, in order: a numeric address as it is (its own family); a name's
  // addresses of the preferred family, then of the other one (a name that has only IPv6 addresses
  // is reached with an IPv4 preference too). onlyPreferred keeps to the preferred family (a socket
  // bound to a local address of it first). Raises EHostNotFound when none is found.
  static std::vector<TSockAddress> ResolveForConnect(const std::string& host, TIPVersion preferred,
                                                     bool onlyPreferred = false);
  // Whether the text is a numeric IPv4 / IPv6 address.
  static bool IsIPv4(const std::string& s);
  static bool IsIPv6(const std::string& s);

  // Allocates a socket and connects it to the addresses of ResolveForConnect in turn (ipVersion is
  // the preferred family). timeoutMs <= 0 means the system's own connect time-out.
  // With boundIP / boundPort the socket is bound first; with boundPortMin..boundPortMax (both > 0)
  // the first free port of the range is used (ECanNotBindPortInRange / EInvalidPortRange).
  // Raises EHostNotFound, EConnectTimeout, ESocketError (e.g. connection refused).
  void Connect(const std::string& host, int port, int timeoutMs = 0, TIPVersion ipVersion = Id_IPv4,
               const std::string& boundIP = {}, int boundPort = 0, int boundPortMin = 0, int boundPortMax = 0);

  // Allocates a socket of the family and binds it (ip empty = any address). Raises EBindError.
  void Bind(const std::string& ip, int port, TIPVersion ipVersion = Id_IPv4, bool reuseAddress = true);
  void Listen(int backlog = 128);
  // Waits up to timeoutMs (<0 = forever) for a connection; an unallocated socket when none came.
  TSocket Accept(int timeoutMs = -1);

  // Nagle's algorithm: SetNoDelay(true) switches it off (TCP_NODELAY).
  void SetNoDelay(bool noDelay);
  // TCP keep-alive: idle time before the first probe and interval between probes, in ms.
  void SetKeepAlive(bool enabled, int timeMs = 7200000, int intervalMs = 1000);
  // SO_SNDTIMEO; 0 = blocking writes without limit.
  void SetSendTimeout(int ms);
  void SetReceiveTimeout(int ms);
  void SetReuseAddress(bool v);

  TSockAddress PeerAddress() const;
  TSockAddress LocalAddress() const;
  std::string PeerIP() const { return PeerAddress().IP; }
  int PeerPort() const { return PeerAddress().Port; }
  std::string LocalIP() const { return LocalAddress().IP; }
  int LocalPort() const { return LocalAddress().Port; }

  // Waits up to timeoutMs (<0 = forever) until a read would not block (data, end of stream or
  // error). Raises ESocketError on poll failure.
  bool WaitReadable(int timeoutMs) const;
  bool WaitWritable(int timeoutMs) const;

  // Raw transfer: bytes moved (>0), 0 = end of stream (Recv), or -errno.
  int Recv(void* buffer, int size);
  int Send(const void* buffer, int size);

  // Ends reading and/or writing (SHUT_RD / SHUT_WR / SHUT_RDWR); wakes threads blocked on the socket.
  void Shutdown(int how = 2);
  void Close();

 private:
  void Allocate(int family);
  void BindTo(const std::string& ip, int port, TIPVersion v);
  std::atomic<int> FHandle{-1};
  std::atomic<int> FShutters{0};  // Shutdown calls in progress (see Close)
  TIPVersion FIPVersion = Id_IPv4;
};

}  // namespace qvn::net
