/*
 * Implements the TCP socket object on the POSIX socket calls, turning failed calls into the
 * exceptions of the socket framework, except in Recv and Send, which hand back -errno. A connect
 * resolves the host to a list of addresses, allocates a fresh descriptor for each try and keeps
 * the first one that connects. Waits with a time-out go through PollFor, which offers them to the
 * event hooks before it falls back to poll. The descriptor lives in an atomic that holds -1 when
 * there is none; moving, closing and shutting down all rely on that value. A socket has to be
 * allocated by Connect, Bind or Accept before it is used.
 */
#include "platform/net/Socket.h"
#include "platform/net/EventHooks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>

namespace qvn::net {

namespace {

int FamilyOf(TIPVersion v) { return v == Id_IPv6 ? AF_INET6 : AF_INET; }

// Fills a socket address from a numeric IP text ("" = any address).
socklen_t MakeAddress(const std::string& ip, int port, TIPVersion v, sockaddr_storage& ss) {
  // The zeroed block gives the fields not set below, such as the IPv6 scope and flow label, a
  // defined value of 0.
  std::memset(&ss, 0, sizeof ss);
  if (v == Id_IPv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_any;
    // inet_pton reads numeric text only, so a host name that was not resolved first ends in
    // EHostNotFound. Empty text skips the parse and keeps the any address.
    if (!ip.empty() && inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) throw EHostNotFound("Host not found: " + ip);
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  a->sin_addr.s_addr = htonl(INADDR_ANY);
  if (!ip.empty() && inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) throw EHostNotFound("Host not found: " + ip);
  return sizeof(sockaddr_in);
}

// A family other than IPv4 and IPv6 yields an empty IP and port 0 instead of an error.
TSockAddress FromAddress(const sockaddr_storage& ss) {
  TSockAddress r;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    r.Port = ntohs(a->sin6_port);
    r.IPVersion = Id_IPv6;
  } else if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    r.Port = ntohs(a->sin_port);
  }
  r.IP = text;
  return r;
}

// poll with a deadline that survives EINTR. Gives the revents (0 on time-out).
short PollFor(int fd, short events, int timeoutMs) {
  // On an event-loop fiber the wait parks the fiber instead of holding the thread.
  int parked = EventWait(fd, events, timeoutMs);
  // A declined wait falls through to the plain poll below; any other result already is the revents
  // value, with 0 for a time-out.
  if (parked != EventWaitDeclined) return static_cast<short>(parked);
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    pollfd p{fd, events, 0};
    int wait = timeoutMs;
    // The remaining time is worked out again on each pass, so signals cannot stretch the wait:
    // with 1000 ms and an interruption after 300 ms, the next poll gets about 700. A time-out of 0
    // polls once, and a negative one goes to poll unchanged and waits without limit.
    if (timeoutMs > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      wait = left < 0 ? 0 : static_cast<int>(left);
    }
    int r = ::poll(&p, 1, wait);
    if (r > 0) return p.revents;
    if (r == 0) return 0;
    if (errno != EINTR) throw ESocketError(errno);
  }
}

void SetBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

void SetIntOption(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) throw ESocketError(errno);
}

}  // namespace

// An adopted handle has its family read back from the system, since the caller passes only the
// number. If that query fails, the family stays at the IPv4 default.
TSocket::TSocket(int handle) : FHandle(handle) {
  if (handle >= 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6)
      FIPVersion = Id_IPv6;
  }
}

TSocket::~TSocket() { Close(); }

// Swapping -1 into the source leaves it unallocated, so its destructor does not close the handle
// that now belongs here.
TSocket::TSocket(TSocket&& other) noexcept : FHandle(other.FHandle.exchange(-1)), FIPVersion(other.FIPVersion) {}

TSocket& TSocket::operator=(TSocket&& other) noexcept {
  // Without this test a self-move would close the very handle it is meant to keep.
  if (this != &other) {
    Close();
    FHandle = other.FHandle.exchange(-1);
    FIPVersion = other.FIPVersion;
  }
  return *this;
}

bool TSocket::IsIPv4(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool TSocket::IsIPv6(const std::string& s) {
  in6_addr a;
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

std::vector<std::string> TSocket::ResolveAll(const std::string& host, TIPVersion ipVersion) {
  std::string name = host;
  // URL-style brackets are removed before the lookup: "[::1]" has 5 characters, and the 3 from
  // index 1 give "::1".
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  // A numeric address of the requested family is returned without asking the resolver.
  if ((ipVersion == Id_IPv4 && IsIPv4(name)) || (ipVersion == Id_IPv6 && IsIPv6(name))) return {name};
  addrinfo hints{};
  hints.ai_family = FamilyOf(ipVersion);
  // Naming one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) throw EHostNotFound("Host not found: " + host + " (" + gai_strerror(rc) + ")");
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, p->ai_addr, p->ai_addrlen);
    std::string ip = FromAddress(ss).IP;
    // Repeated addresses are dropped while the resolver's order is kept, because callers treat the
    // first entry as the preferred one.
    bool seen = false;
    for (const auto& o : out) seen = seen || o == ip;
    if (!seen) out.push_back(ip);
  }
  ::freeaddrinfo(res);
  if (out.empty()) throw EHostNotFound("Host not found: " + host);
  return out;
}

std::string TSocket::Resolve(const std::string& host, TIPVersion ipVersion) { return ResolveAll(host, ipVersion).front(); }

std::vector<TSockAddress> TSocket::ResolveForConnect(const std::string& host, TIPVersion preferred, bool onlyPreferred) {
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  // A literal says its family itself, whatever was preferred (a bound local address does not).
  if (!onlyPreferred && IsIPv6(name)) return {{name, 0, Id_IPv6}};
  if (!onlyPreferred && IsIPv4(name)) return {{name, 0, Id_IPv4}};
  std::vector<TSockAddress> out;
  std::string firstError;
  for (TIPVersion v : {preferred, preferred == Id_IPv4 ? Id_IPv6 : Id_IPv4}) {
    try {
      // ResolveAll throws before it returns anything, so a family that fails adds no entries and
      // the loop goes on to the other one.
      for (const std::string& ip : ResolveAll(name, v)) out.push_back({ip, 0, v});
    } catch (const EHostNotFound& e) {
      if (firstError.empty()) firstError = e.Message();
    }
    if (onlyPreferred) break;
  }
  // A name known in neither family is reported as the preferred family's resolver put it.
  if (out.empty()) throw EHostNotFound(firstError.empty() ? "Host not found: " + host : firstError);
  return out;
}

// Closing first lets Connect call this once per address without leaking the previous descriptor.
// If socket() fails, the object is left unallocated.
void TSocket::Allocate(int family) {
  Close();
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) throw ESocketError(errno);
  FHandle = fd;
  FIPVersion = family == AF_INET6 ? Id_IPv6 : Id_IPv4;
}

void TSocket::BindTo(const std::string& ip, int port, TIPVersion v) {
  sockaddr_storage ss;
  socklen_t len = MakeAddress(ip, port, v, ss);
  if (::bind(Handle(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    // The default text already describes an address in use; other causes get the system's text
    // appended. Both are EBindError, which the port-range loop in Connect catches to move on to
    // the next port.
    if (e == EADDRINUSE) throw EBindError();
    throw EBindError(EBindError().Message() + " (" + SysErrorMessage(e) + ")");
  }
}

void TSocket::Connect(const std::string& host, int port, int timeoutMs, TIPVersion ipVersion, const std::string& boundIP,
                      int boundPort, int boundPortMin, int boundPortMax) {
  // Setting either end turns the range on, and then both must be valid: 5000 and 0 raises
  // EInvalidPortRange, 0 and 0 means no range. The check runs before any lookup or allocation.
  if (boundPortMin || boundPortMax) {
    if (boundPortMin <= 0 || boundPortMax <= 0 || boundPortMin > boundPortMax || boundPortMax > 65535)
      throw EInvalidPortRange(Format("Invalid Port Range (%d - %d)", boundPortMin, boundPortMax));
  }
  // A local address belongs to one family, so with boundIP set only remote addresses of the
  // preferred family are tried.
  const std::vector<TSockAddress> addresses = ResolveForConnect(host, ipVersion, !boundIP.empty());
  int lastError = ECONNREFUSED;
  for (const TSockAddress& address : addresses) {
    const std::string& ip = address.IP;
    const TIPVersion family = address.IPVersion;
    Allocate(FamilyOf(family));
    int fd = Handle();
    // A range takes precedence over boundPort. For 5000 to 5002 with the first two taken, the loop
    // stops bound to 5002. Each new remote address starts again at the low end, as it has a new
    // descriptor.
    if (boundPortMin > 0) {
      bool bound = false;
      for (int p = boundPortMin; p <= boundPortMax && !bound; ++p) {
        try {
          BindTo(boundIP, p, family);
          bound = true;
        } catch (const EBindError&) {
        }
      }
      // An exhausted range ends the whole connect; the remaining addresses are not tried.
      if (!bound)
        throw ECanNotBindPortInRange(Format("Could not bind in port range (%d - %d)", boundPortMin, boundPortMax));
    } else if (!boundIP.empty() || boundPort > 0) {
      SetReuseAddress(true);
      BindTo(boundIP, boundPort, family);
    }
    sockaddr_storage ss;
    socklen_t len = MakeAddress(ip, port, family, ss);
    // In non-blocking mode connect returns at once, which leaves the time limit to PollFor.
    SetBlocking(fd, false);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    // EINPROGRESS and EINTR both mean that the connection attempt carries on in the background, so
    // they lead to the wait below. Other errors give up this address and move to the next.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
      lastError = errno;
      Close();
      continue;
    }
    if (rc != 0) {
      // The time limit applies to each address separately, but running out of it raises
      // EConnectTimeout at once instead of trying the next address. With no limit given, -1 waits
      // until the system settles the attempt.
      short ev = PollFor(fd, POLLOUT, timeoutMs > 0 ? timeoutMs : -1);
      if (ev == 0) {
        Close();
        throw EConnectTimeout();
      }
      // A poll event only says that the attempt has ended. SO_ERROR tells how: 0 for connected,
      // otherwise the errno of the failure.
      int err = 0;
      socklen_t elen = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
      if (err != 0) {
        lastError = err;
        Close();
        continue;
      }
    }
    // Data transfer expects a blocking descriptor, so the mode changed for the connect is put
    // back.
    SetBlocking(fd, true);
    return;
  }
  // Reached when every address failed; the error reported is that of the last one tried.
  throw ESocketError(lastError);
}

void TSocket::Bind(const std::string& ip, int port, TIPVersion ipVersion, bool reuseAddress) {
  Allocate(FamilyOf(ipVersion));
  // The option affects only a later bind, so it has to come before BindTo.
  if (reuseAddress) SetReuseAddress(true);
  // Restricting the socket to IPv6 lets a separate IPv4 socket listen on the same port.
  if (ipVersion == Id_IPv6) SetIntOption(Handle(), IPPROTO_IPV6, IPV6_V6ONLY, 1);
  try {
    BindTo(ip, port, ipVersion);
  } catch (...) {
    // A failed bind leaves the object unallocated instead of holding an unbound descriptor.
    Close();
    throw;
  }
}

void TSocket::Listen(int backlog) {
  if (::listen(Handle(), backlog) != 0) throw ESocketError(errno);
}

TSocket TSocket::Accept(int timeoutMs) {
  if (!WaitReadable(timeoutMs)) return TSocket();
  int fd = ::accept4(Handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // A pending connection can vanish between the poll and accept4. That is reported like a
    // time-out, with an unallocated socket, so callers simply wait again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) return TSocket();
    throw ESocketError(errno);
  }
  return TSocket(fd);
}

void TSocket::SetNoDelay(bool noDelay) { SetIntOption(Handle(), IPPROTO_TCP, TCP_NODELAY, noDelay ? 1 : 0); }

void TSocket::SetKeepAlive(bool enabled, int timeMs, int intervalMs) {
  SetIntOption(Handle(), SOL_SOCKET, SO_KEEPALIVE, enabled ? 1 : 0);
  if (!enabled) return;
  // The system counts these times in whole seconds: 7200000 ms becomes 7200, and 500 ms, which
  // would divide to 0, is raised to 1. Values of 0 or less leave the system's setting alone.
  if (timeMs > 0) SetIntOption(Handle(), IPPROTO_TCP, TCP_KEEPIDLE, std::max(1, timeMs / 1000));
  if (intervalMs > 0) SetIntOption(Handle(), IPPROTO_TCP, TCP_KEEPINTVL, std::max(1, intervalMs / 1000));
}

void TSocket::SetSendTimeout(int ms) {
  // Milliseconds are split into seconds and microseconds: 1500 gives 1 s and 500000 µs.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  if (::setsockopt(Handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) throw ESocketError(errno);
}

void TSocket::SetReceiveTimeout(int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  if (::setsockopt(Handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) throw ESocketError(errno);
}

void TSocket::SetReuseAddress(bool v) { SetIntOption(Handle(), SOL_SOCKET, SO_REUSEADDR, v ? 1 : 0); }

TSockAddress TSocket::PeerAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // An unallocated or unconnected socket fails here and raises ESocketError, so PeerIP and
  // PeerPort can throw too.
  if (::getpeername(Handle(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) throw ESocketError(errno);
  return FromAddress(ss);
}

TSockAddress TSocket::LocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(Handle(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) throw ESocketError(errno);
  return FromAddress(ss);
}

bool TSocket::WaitReadable(int timeoutMs) const {
  int fd = Handle();
  // poll ignores negative descriptors, so without this check a wait on a closed socket would run
  // to its time-out, or forever.
  if (fd < 0) throw EClosedSocket();
  return PollFor(fd, POLLIN, timeoutMs) != 0;
}

bool TSocket::WaitWritable(int timeoutMs) const {
  int fd = Handle();
  if (fd < 0) throw EClosedSocket();
  return PollFor(fd, POLLOUT, timeoutMs) != 0;
}

int TSocket::Recv(void* buffer, int size) {
  for (;;) {
    // Where the event hooks ask for non-blocking reads, an empty socket gives -EAGAIN instead of
    // holding the thread.
    ssize_t n = ::recv(Handle(), buffer, static_cast<size_t>(size), EventNonBlocking(Handle()) ? MSG_DONTWAIT : 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -errno;
  }
}

int TSocket::Send(const void* buffer, int size) {
  ssize_t queued;
  // When the hook takes the data over, its result is returned as it is and the system send is
  // skipped.
  if (EventSend(Handle(), buffer, static_cast<size_t>(size), queued)) return static_cast<int>(queued);
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into -EPIPE instead of a SIGPIPE that
    // could end the process. The count may be smaller than size, so callers must send the rest
    // themselves.
    ssize_t n = ::send(Handle(), buffer, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -errno;
  }
}

void TSocket::Shutdown(int how) {
  // Counted as a user of the number, so that a Close in another thread cannot release it (and the
  // system give it to a new socket) between the read of the number and the shutdown.
  FShutters.fetch_add(1, std::memory_order_acq_rel);
  int fd = Handle();
  if (fd >= 0) ::shutdown(fd, how);
  FShutters.fetch_sub(1, std::memory_order_acq_rel);
}

void TSocket::Close() {
  // The exchange hands the number to one caller only, so a repeated Close, or the destructor after
  // it, does nothing.
  int fd = FHandle.exchange(-1);
  if (fd >= 0) {
    // The event hooks are told while the number still belongs to this socket; after close the
    // system may give it to a new one.
    EventForget(fd);
    while (FShutters.load(std::memory_order_acquire) > 0) std::this_thread::yield();
    ::close(fd);
  }
}

}  // namespace qvn::net
