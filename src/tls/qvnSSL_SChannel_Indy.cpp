/*
 * Runs TLS for the socket framework by handing its transfers to an SChannel session. StartSession
 * builds the session on the bound socket and publishes it in FSSL; reads and writes then go
 * through SChannelRead and SChannelWrite, while pass-through or a missing session sends them to
 * the base class. FSSL is shared between threads, so methods work on the counted copy Session()
 * takes under FSessionLock. Close drops the handler's reference, and whichever holder lets go last
 * runs SChannelClose.
 */
#include "tls/qvnSSL_SChannel_Indy.h"

#include <algorithm>
#include <cerrno>

#include "platform/net/NetExceptions.h"
#include "platform/net/Uri.h"
#include "platform/rtl/CodePages.h"
#include "platform/sspi/SecurityTypes.h"
#include "platform/sspi/Winsock.h"
#include "tls/qvnSSL_WinSSPI.h"

namespace qvn {

TqvnIdSSLIOHandlerSocketSChannel::TqvnIdSSLIOHandlerSocketSChannel(TComponent* AOwner)
    : net::TSSLIOHandlerSocketBase(AOwner), FCertificate(std::make_unique<TqvnSChannelCertificate>()) {}

TqvnIdSSLIOHandlerSocketSChannel::~TqvnIdSSLIOHandlerSocketSChannel() { Close(); }

TStringList& TqvnIdSSLIOHandlerSocketSChannel::ALPNProtocols() {
  if (!FALPNProtocols) FALPNProtocols = std::make_unique<TStringList>();
  return *FALPNProtocols;
}

void TqvnIdSSLIOHandlerSocketSChannel::SetOnCredentials(TCredentialsEvent v) {
  FOnCredentials = std::move(v);
  // Without a session there is nothing to attach yet; StartSession attaches the stored handler
  // later.
  if (auto s = Session()) AttachCredentials(s.get());
}

void TqvnIdSSLIOHandlerSocketSChannel::AttachCredentials(TSSLInfo* session) {
  if (FOnCredentials)
    SChannelSetCallback(session, &CredentialsCallBack, this);
  else
    SChannelSetCallback(session, nullptr, nullptr);
}

void TqvnIdSSLIOHandlerSocketSChannel::CredentialsCallBack(void* UserData) {
  auto* self = static_cast<TqvnIdSSLIOHandlerSocketSChannel*>(UserData);
  if (self && self->FOnCredentials) self->FOnCredentials(self);
}

std::unique_ptr<net::TSSLIOHandlerSocketBase> TqvnIdSSLIOHandlerSocketSChannel::Clone() const {
  return std::make_unique<TqvnIdSSLIOHandlerSocketSChannel>();
}

void TqvnIdSSLIOHandlerSocketSChannel::StartSSL() {
  if (!PassThrough()) StartSession();
}

// The name sent in the handshake and checked against the certificate: the host of URIToCheck,
// else the host this handler connects to. Through a proxy that is still the target's name: the
// tunnel ends at the target, whose certificate is the one presented.
std::string TqvnIdSSLIOHandlerSocketSChannel::ServerName() const {
  std::string host;
  if (!URIToCheck.empty()) {
    if (URIToCheck.find("://") != std::string::npos)
      host = net::TURI(URIToCheck).Host;
    else
      host = URIToCheck;
  }
  if (host.empty()) host = Host;
  return FromAnsi(ToAnsi(host));
}

void TqvnIdSSLIOHandlerSocketSChannel::StartSession() {
  PSSLInfo s = SChannelStart(Binding().Handle(), FCertificate.get(), ServerName(), FCipherList, &ALPNProtocols(),
                             FTLSVersion);
  if (!s) throw SChannelError("SChannel initialization error: " + GetLastSSPIErrorText(), GetLastSSPICertStatus());
  // From here the session has an owner, so an exception further down still closes it through the
  // deleter.
  std::shared_ptr<TSSLInfo> session(s, [](TSSLInfo* p) { SChannelClose(p); });
  {
    // The lock covers just the hand-over, not SChannelStart, so other threads calling Session() do
    // not wait for the session to be set up.
    std::lock_guard<std::mutex> g(FSessionLock);
    FSSL = session;
  }
  if (FOnCredentials) AttachCredentials(s);
}

std::shared_ptr<TSSLInfo> TqvnIdSSLIOHandlerSocketSChannel::Session() const {
  std::lock_guard<std::mutex> g(FSessionLock);
  return FSSL;
}

void TqvnIdSSLIOHandlerSocketSChannel::Close() {
  net::TSSLIOHandlerSocketBase::Close();
  // Declared outside the locked block so that SChannelClose, if this is the last reference, runs
  // after the mutex is released. The swap leaves FSSL null, so the destructor's Close after an
  // explicit one finds no session to release.
  std::shared_ptr<TSSLInfo> old;
  {
    std::lock_guard<std::mutex> g(FSessionLock);
    old.swap(FSSL);
  }
}

bool TqvnIdSSLIOHandlerSocketSChannel::Connected() {
  if (PassThrough()) return net::TSSLIOHandlerSocketBase::Connected();
  return Session() != nullptr;
}

bool TqvnIdSSLIOHandlerSocketSChannel::Readable(int timeoutMs) {
  auto s = Session();
  if (!s || PassThrough()) return net::TSSLIOHandlerSocketBase::Readable(timeoutMs);
  // These bytes have already left the socket, so waiting on it could time out with data at hand.
  // With DataStart 100 and DataCount 300 the answer is true at once.
  if (s->DataCount > s->DataStart || s->RecvCount > 0) return true;
  return Binding().WaitReadable(timeoutMs);
}

int TqvnIdSSLIOHandlerSocketSChannel::ReadDataFromSource(uint8_t* buffer, int size) {
  auto s = Session();
  if (PassThrough() || !s) return net::TSSLIOHandlerSocketBase::ReadDataFromSource(buffer, size);
  int n = SChannelRead(s.get(), buffer, size);
  if (n >= 0) return n;
  if (n == -sspi::WSAEINTR) return 0;
  // Must differ from 0, which stands for the end of the stream.
  if (s->Error.load() == static_cast<uint32_t>(sspi::WSAEWOULDBLOCK)) return -EAGAIN;  // bounded wait ran out
  // The peer's close_notify ends the stream as gracefully as a closed socket does.
  if (s->Error.load() == static_cast<uint32_t>(sspi::SEC_I_CONTEXT_EXPIRED)) return 0;
  throw net::ESocketError(static_cast<int>(s->Error.load()), GetLastSSPIErrorText());
}

int TqvnIdSSLIOHandlerSocketSChannel::ReadFromSource(void* buffer, size_t size, int timeoutMs) {
  if (PassThrough() || !Session() || timeoutMs < 0) return net::TSSLIOHandlerSocketBase::ReadFromSource(buffer, size, timeoutMs);
  // Lifts the receive limit again on return and on exceptions, so it does not leak into later
  // reads. The catch is needed because an exception leaving a destructor ends the program.
  struct Bound {
    net::TSocket& Socket;
    ~Bound() {
      try {
        Socket.SetReceiveTimeout(0);
      } catch (const Exception&) {
      }
    }
  } bound{Binding()};
  // A receive time-out of 0 means no limit to the socket, so 0 becomes 1 ms; 250 stays 250.
  Binding().SetReceiveTimeout(std::max(timeoutMs, 1));
  return net::TSSLIOHandlerSocketBase::ReadFromSource(buffer, size, timeoutMs);
}

int TqvnIdSSLIOHandlerSocketSChannel::WriteDataToTarget(const uint8_t* buffer, int size) {
  auto s = Session();
  if (PassThrough() || !s) return net::TSSLIOHandlerSocketBase::WriteDataToTarget(buffer, size);
  int total = 0;
  // A call may accept less than offered: if 16384 of 20000 bytes go first, the next call offers
  // the remaining 3616 from offset 16384.
  while (total < size) {
    int n = SChannelWrite(s.get(), buffer + total, size - total);
    if (n == 0) return 0;
    if (n < 0) throw net::ESocketError(static_cast<int>(s->Error.load()), GetLastSSPIErrorText());
    total += n;
  }
  return total;
}

std::string TqvnIdSSLIOHandlerSocketSChannel::GetALPNProtocol() {
  auto s = Session();
  return s ? SChannelGetALPN(s.get()) : std::string();
}

TqvnSChannelConnectionInfo* TqvnIdSSLIOHandlerSocketSChannel::GetInfo() {
  auto s = Session();
  // The local reference ends on return, so the pointer then lives as long as FSSL holds the
  // session.
  return s ? SChannelGetInfo(s.get()) : nullptr;
}

}  // namespace qvn
