// The server core: the connection's output path, the component's properties, activation and TLS,
// and the framework hooks (accept, connection loop, disconnect). Broadcast, ping, heartbeat and
// watchdog are in qvnWebSocket_Server_Broadcast.cpp; the first-request classification,
// handshake and authentication in qvnWebSocket_Server_HandShake.cpp.
#include "server/qvnWebSocket_Server_Base.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>

#include "base/qvnBase_Helpers.h"
#include "platform/net/Intercept.h"
#include "platform/net/NetExceptions.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/Thread.h"

namespace qvn {

namespace {

// 0 keeps the framework's finite bound: a server open to the network never takes sockets without limit.
int ListenerMaxConnections(int aMaxConnections) {
  return aMaxConnections > 0 ? aMaxConnections : net::TTCPServer::AutoMaxConnections;
}

// A write that makes no progress for this long drops the connection when WriteTimeOut is 0.
constexpr int DefaultSendTimeoutMs = 30000;
// A close this side started waits this long for the peer to answer and close.
constexpr int CloseLingerMs = 1000;
// The own thread sends what it collected once this much is waiting, before reading on.
constexpr size_t OwnFlushThreshold = 64 * 1024;
// The longest wait of one pass of a quiet, enabled connection.
constexpr int IdleWaitMs = 250;

void SetSendTimeout(net::TTCPConnection* c, int ms) {
  net::TIOHandlerSocket* s = c ? c->Socket() : nullptr;
  if (!s || !s->Binding().Allocated()) return;
  timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(s->Binding().Handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TqvnWSConnectionServer

TqvnWSConnectionServer::TqvnWSConnectionServer() { SetMasked(false); }

TqvnWSConnectionServer::~TqvnWSConnectionServer() = default;

TqvnWSConnectionAuthentication& TqvnWSConnectionServer::Authentication() {
  std::lock_guard<std::mutex> g(FStateLock);
  if (!FAuthentication) FAuthentication = std::make_unique<TqvnWSConnectionAuthentication>();
  return *FAuthentication;
}

std::string TqvnWSConnectionServer::GetURL() { return FURL; }

void TqvnWSConnectionServer::SendResponseHTTP(const std::string& aContent, const std::string& aContentType) {
  WriteHTTPText(aContent, aContentType);
  if (IsOwnThread()) FlushPendingWrite();
}

void TqvnWSConnectionServer::DoHandshake() {
  if (FServer && Context()) FServer->ReadFirstRequest(this, Context());
}

void TqvnWSConnectionServer::WriteBufferOpen() {
  if (!HasTCPConnection()) throw net::ENotConnected();
  FFrame.clear();
  FCollecting = true;
}

void TqvnWSConnectionServer::WriteBytes(const uint8_t* aData, size_t aSize) {
  if (FCollecting) {
    FFrame.append(reinterpret_cast<const char*>(aData), aSize);
  } else {
    if (!HasTCPConnection()) throw net::ENotConnected();
    AppendPending(std::string(reinterpret_cast<const char*>(aData), aSize));
  }
  FSendBytes += static_cast<int64_t>(aSize);
}

void TqvnWSConnectionServer::WriteLine(const std::string& aLine) {
  std::string l = aLine + "\r\n";
  WriteBytes(reinterpret_cast<const uint8_t*>(l.data()), l.size());
}

void TqvnWSConnectionServer::WriteBufferFlush() {
  if (!FCollecting || FFrame.empty()) return;
  std::string frame;
  frame.swap(FFrame);
  AppendPending(std::move(frame));
}

void TqvnWSConnectionServer::WriteBufferClose() {
  WriteBufferFlush();
  FCollecting = false;
}

void TqvnWSConnectionServer::WriteBufferClear() {
  FFrame.clear();
  FCollecting = false;
}

int64_t TqvnWSConnectionServer::PendingWrite() const {
  std::lock_guard<std::mutex> g(FPendingLock);
  return static_cast<int64_t>(FPending.size());
}

void TqvnWSConnectionServer::AppendPending(std::string&& aBytes) {
  bool own = IsOwnThread();
  {
    std::lock_guard<std::mutex> g(FPendingLock);
    // One message of any size may wait; beyond the limit a peer that does not read costs only
    // its own connection.
    if (!FPending.empty() && static_cast<int64_t>(FPending.size() + aBytes.size()) > FMaxPendingWrite) {
      FOverflow = true;
    } else if (FPending.empty()) {
      FPending.swap(aBytes);
    } else {
      FPending.append(aBytes);
    }
  }
  if (FOverflow.load()) {
    // The connection's thread drops it; a blocked read or write ends at once.
    if (net::TTCPConnection* c = TCPConnection())
      if (net::TIOHandlerSocket* s = c->Socket()) s->Shutdown();
    return;
  }
  // The reading thread sends between frames and before it waits (never here: a frame writer
  // holds the connection lock, and a slow peer must not keep it from other writers).
  if (own) return;
  // On the event loop the connection's own fiber waits for input without a time-out: wake it for
  // what is left pending here.
  struct TWakeOwner {
    TqvnWSConnectionServer* C;
    ~TWakeOwner() {
      if (C->PendingWrite() == 0) return;
      if (net::TTCPConnection* t = C->TCPConnection())
        if (net::TIOHandlerSocket* s = t->Socket()) net::EventKick(s->Binding().Handle());
    }
  } wakeOwner{this};
  // Another thread: what fits into the socket's send buffer goes out at once, without waiting.
  // With an intercept (log, throttle) everything waits for the connection's own thread.
  std::unique_lock<std::mutex> sw(FSocketWriteLock, std::try_to_lock);
  if (!sw.owns_lock()) return;
  net::TTCPConnection* c = TCPConnection();
  net::TIOHandler* io = c ? c->IOHandler() : nullptr;
  if (!io || io->Intercept()) return;
  net::TIOHandlerSocket* s = c->Socket();
  if (!s || !s->Binding().Allocated()) return;
  const int fd = s->Binding().Handle();
  std::lock_guard<std::mutex> g(FPendingLock);
  if (FPending.empty()) return;
  if (dynamic_cast<net::TSSLIOHandlerSocketBase*>(io)) {
    // A TLS write waits for the socket: only when the records surely fit.
    int queued = 0, room = 0;
    socklen_t len = sizeof(room);
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, &len) != 0) return;
    if (static_cast<size_t>(queued) + FPending.size() + FPending.size() / 8 + 1024 > static_cast<size_t>(room) / 2) return;
    std::string out;
    out.swap(FPending);
    try {
      io->Write(out.data(), out.size());
    } catch (const std::exception&) {
      // The connection's own thread sees the broken socket on its next pass.
    }
    return;
  }
  size_t sent = 0;
  while (sent < FPending.size()) {
    ssize_t n = ::send(fd, FPending.data() + sent, FPending.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  FPending.erase(0, sent);
}

void TqvnWSConnectionServer::UnhookThrottler() {
  if (!FThrottler) return;
  net::TTCPConnection* c = TCPConnection();
  if (net::TIOHandler* io = c ? c->IOHandler() : nullptr)
    if (io->Intercept() == FThrottler.get()) io->SetIntercept(FThrottler->Intercept());
}

void TqvnWSConnectionServer::WaitForInput(int aTimeOut) {
  if (IsOwnThread() && PendingWrite() > 0) FlushPendingWrite();
  TqvnWSConnection_Indy::WaitForInput(aTimeOut);
}

void TqvnWSConnectionServer::ProcessFrame() {
  TqvnWSConnection_Indy::ProcessFrame();
  if (IsOwnThread() && static_cast<size_t>(PendingWrite()) >= OwnFlushThreshold) FlushPendingWrite();
}

void TqvnWSConnectionServer::CloseTransport() {
  if (!IsOwnThread()) {
    // Another thread only ends the socket's traffic; the connection's own thread sees that at
    // once and closes it, so the IO handler is never torn down under a running read or write.
    if (net::TTCPConnection* c = TCPConnection())
      if (net::TIOHandlerSocket* s = c->Socket()) s->Shutdown();
    return;
  }
  try {
    FlushPendingWrite();
  } catch (const std::exception&) {
    // The peer is gone; the socket closes anyway.
  }
  TqvnWSConnection_Indy::CloseTransport();
}

void TqvnWSConnectionServer::WriteSSE(const std::string& aText) {
  std::string out;
  std::lock_guard<TqvnCriticalSection> g(*FCS);
  if (!FSSEHeadSent) {
    out = kqvnSSEResponseHead;
    FSSEHeadSent = true;
  }
  const bool field = qvnIsSSEField(aText);
  std::string text = StringReplaceAll(aText, "\r\n", "\n");
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    out += (field && (first || MatchesMask(line, "data:*"))) ? line : "data: " + line;
    out += "\r\n";
    first = false;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  out += "\r\n";
  WriteRaw(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

void TqvnWSConnectionServer::SendDirect(const std::string& aBytes) {
  net::TTCPConnection* c = TCPConnection();
  net::TIOHandler* io = c ? c->IOHandler() : nullptr;
  if (!io) throw net::ENotConnected();
  io->Write(aBytes.data(), aBytes.size());
}

void TqvnWSConnectionServer::FlushPendingWrite() {
  std::lock_guard<std::mutex> sw(FSocketWriteLock);
  std::string out;
  {
    std::lock_guard<std::mutex> g(FPendingLock);
    out.swap(FPending);
  }
  if (!out.empty()) SendDirect(out);
}

// ---------------------------------------------------------------------------------------------
// TqvnWSServer_Indy_Base: construction and properties

TqvnWSServer_Indy_Base::TqvnWSServer_Indy_Base(TComponent* AOwner)
    : TqvnWSComponent_Server(AOwner),
      FSSLOptions(std::make_unique<TqvnWSSSL_Options>()),
      FOptions(std::make_unique<TqvnWSOptionsServer>()),
      FSecurityOptions(std::make_unique<TqvnWSSecurity_Options>()),
      FAuthentication(std::make_unique<TqvnWSAuthenticationServer_Options>()),
      FFallBack(std::make_unique<TqvnWSFallBack_Options>()),
      FHTTP2Options(std::make_unique<TqvnWSHTTP2Server_Options>()),
      FHTTPUploadFiles(std::make_unique<TqvnHTTPUploadFilesServer>()),
      FQueueOptions(std::make_unique<TqvnWSQueueServer_Options>()),
      FThreadPoolOptions(std::make_unique<TqvnWSThreadPool_Options>()),
      FIOHandlerOptions(std::make_unique<TqvnWSIOHandler_Options>()),
      FLoadBalancer(std::make_unique<TqvnWSLoadBalancerServer_Options>()) {
  Extensions()->SetMode(appServer);
}

void TqvnWSServer_Indy_Base::WaitForServerThreads() {
  std::unique_lock<std::mutex> g(FThreadsLock);
  FThreadsDone.wait(g, [this] { return FThreadsRunning == 0; });
}

TqvnWSServer_Indy_Base::~TqvnWSServer_Indy_Base() {
  FreeTimers();
  WaitForServerThreads();
  try {
    if (FListener && FListener->Active()) ApplyActive(false);
  } catch (...) {
  }
  StopReporting();
  FreeTimers();
  FreeLoadBalancerClient();
  FListener.reset();
  FreeSSLHandler();
}

TqvnWSHTTPCustomServer* TqvnWSServer_Indy_Base::Listener() {
  std::lock_guard<std::mutex> g(FListenerLock);
  if (!FListener) {
    FListener = std::make_unique<TqvnWSHTTPCustomServer>();
    FListener->ServerSoftware = "qvnWebSockets 2022.4.0";
    FListener->OnConnect = [this](net::TContext* c) { DoTCPConnect(c); };
    FListener->OnExecute = [this](net::TContext* c) { DoTCPExecute(c); };
    FListener->OnDisconnect = [this](net::TContext* c) { DoTCPDisconnect(c); };
    FListener->OnStartup = [this](TObject*) { DoListenerStartup(); };
    FListener->OnShutdown = [this](TObject*) { DoListenerShutdown(); };
    FListener->OnQuerySSLPort = [this](int aPort, bool& aSSL) {
      aSSL = FSSLOptions->Port() == 0 || aPort == FSSLOptions->Port();
    };
    FListener->OnException = [this](net::TContext* c, const std::exception& e) {
      ReportError(ConnectionOf(c), e.what());
    };
  }
  return FListener.get();
}

net::TSocketHandles& TqvnWSServer_Indy_Base::Bindings() { return Listener()->Bindings(); }

void TqvnWSServer_Indy_Base::SetMaxConnections(int v) {
  FMaxConnections = v;
  Listener()->MaxConnections = ListenerMaxConnections(v);
}

TqvnWSThrottle* TqvnWSServer_Indy_Base::Throttle() {
  std::lock_guard<std::mutex> g(FThrottleLock);
  if (!FThrottle) FThrottle = std::make_unique<TqvnWSThrottle>();
  return FThrottle.get();
}

std::string TqvnWSServer_Indy_Base::MonitorSecret() {
  std::lock_guard<std::mutex> g(FSecretLock);
  return FMonitorSecret;
}

void TqvnWSServer_Indy_Base::Notification(TComponent* AComponent, TOperation Operation) {
  TqvnWSComponent_Server::Notification(AComponent, Operation);
  if (Operation != opRemove) return;
  if (FAuthentication->JWT()->JWT() == AComponent) FAuthentication->JWT()->SetJWT(nullptr);
  if (FAuthentication->OAuth()->OAuth2() == AComponent) FAuthentication->OAuth()->SetOAuth2(nullptr);
  if (FAuthentication->OAuth()->OAuth2Provider() == AComponent) FAuthentication->OAuth()->SetOAuth2Provider(nullptr);
  if (FSSLHandler == AComponent && !FOwnedSSLHandler) FSSLHandler = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Activation

bool TqvnWSServer_Indy_Base::Active() {
  if (IsDesigning() || IsLoading()) return FStoredActive;
  return FActiveState.load();
}

void TqvnWSServer_Indy_Base::SetActive(bool v) {
  if (IsDesigning() || IsLoading()) {
    FStoredActive = v;
    return;
  }
  ApplyActive(v);
}

void TqvnWSServer_Indy_Base::Loaded() {
  TqvnWSComponent_Server::Loaded();
  if (IsDesigning()) return;
  bool ssl = FSSL, pool = FThreadPool;
  FSSL = false;
  SetSSL(ssl);
  SetThreadPool(pool);
  if (FStoredActive) ApplyActive(true);
}

void TqvnWSServer_Indy_Base::ApplyActive(bool v) {
  // One activation at a time, whichever thread asks (Start/Stop/ReStart threads, the watchdog).
  std::lock_guard<TqvnCriticalSection> g(*FActivationLock);
  TqvnWSHTTPCustomServer* l = Listener();
  if (v && l->Active()) return;
  if (v) {
    if (FSSL) {
      if (!FSSLHandler) CreateSSLHandler();
      if (auto* h = dynamic_cast<net::TServerIOHandlerSSLOpenSSL*>(FSSLHandler)) {
        h->SSLOptions().CertFile = FSSLOptions->CertFile();
        h->SSLOptions().KeyFile = FSSLOptions->KeyFile();
        h->SSLOptions().RootCertFile = FSSLOptions->RootCertFile();
      }
      l->SetIOHandler(FSSLHandler);
    } else {
      l->SetIOHandler(nullptr);
    }
    l->Scheduler = FThreadPool ? net::skThreadPool : FScheduler;
    if (FThreadPool) {
      l->PoolSize = FThreadPoolOptions->PoolSize();
      l->MaxThreads = FThreadPoolOptions->MaxThreads();
    }
    if (LogFile()->Enabled()) {
      if (!FLogIntercept) FLogIntercept = std::make_unique<TqvnWSIdLogFileServer>();
      FLogIntercept->FileName = LogFile()->FileName();
      FLogIntercept->UnMaskFrames = LogFile()->UnMaskFrames();
      FLogIntercept->ReplaceCRLF = false;
      l->SetIntercept(FLogIntercept.get());
    } else {
      l->SetIntercept(nullptr);
    }
    // The validators are referenced, not owned: forget them when they go.
    for (TComponent* c : {static_cast<TComponent*>(FAuthentication->JWT()->JWT()),
                          static_cast<TComponent*>(FAuthentication->OAuth()->OAuth2()),
                          static_cast<TComponent*>(FAuthentication->OAuth()->OAuth2Provider())})
      if (c) c->FreeNotification(this);
  }
  if (l->Active()) {
    DisconnectAll();
  } else {
    StopHeartBeatTimeout();
    StopHeartBeat();
    StopConnectionsFree();
  }
  l->UseNagle = FUseNagle;
  l->DefaultPort = FPort;
  l->MaxConnections = ListenerMaxConnections(FMaxConnections);
  try {
    l->SetActive(v);
  } catch (...) {
    FActiveState = l->Active();
    throw;
  }
  FActiveState = l->Active();
  if (l->Active()) {
    StartHeartBeat();
    StartConnectionsFree();
    FWatchDogRecorded = WatchDog()->Enabled();
    ResetWatchDogAttempts();
    if (FWatchDogRecorded) StartWatchDog();
  } else {
    FWatchDogRecorded = false;
    FreeWatchDog();
    StopConnectionsFree();
    StopHeartBeatTimeout();
    StopHeartBeat();
  }
}

void TqvnWSServer_Indy_Base::RunServerThread(const std::string& aMethod) {
  {
    std::lock_guard<std::mutex> g(FThreadsLock);
    ++FThreadsRunning;
  }
  std::thread([this, aMethod] {
    try {
      if (aMethod == "restart") {
        if (Active()) {
          EnterCS();
          try {
            SetActive(false);
          } catch (...) {
          }
          LeaveCS();
        }
        EnterCS();
        try {
          SetActive(true);
        } catch (const std::exception& e) {
          ReportError(nullptr, e.what());
        }
        LeaveCS();
      } else {
        EnterCS();
        try {
          SetActive(aMethod == "start");
        } catch (const std::exception& e) {
          ReportError(nullptr, e.what());
        }
        LeaveCS();
      }
    } catch (...) {
    }
    std::lock_guard<std::mutex> g(FThreadsLock);
    --FThreadsRunning;
    FThreadsDone.notify_all();
  }).detach();
}

void TqvnWSServer_Indy_Base::Start() { RunServerThread("start"); }
void TqvnWSServer_Indy_Base::Stop() { RunServerThread("stop"); }
void TqvnWSServer_Indy_Base::ReStart() { RunServerThread("restart"); }

void TqvnWSServer_Indy_Base::SetThreadPool(bool v) { FThreadPool = v; }

void TqvnWSServer_Indy_Base::DoListenerStartup() {
  {
    std::lock_guard<std::mutex> g(FSecretLock);
    FMonitorSecret = qvnNewGuid();
  }
  if (OnStartup) OnStartup(this);
  if (FLoadBalancer->Enabled()) LoadBalancerStartup();
  // Automatic ECDH curve selection is OpenSSL 3's default: nothing to switch on.
}

void TqvnWSServer_Indy_Base::DoListenerShutdown() {
  {
    std::lock_guard<std::mutex> g(FSecretLock);
    FMonitorSecret.clear();
  }
  LoadBalancerShutdown();
  if (OnShutdown) OnShutdown(this);
}

// ---------------------------------------------------------------------------------------------
// TLS

void TqvnWSServer_Indy_Base::SetSSL(bool v) {
  if (IsDesigning() || IsLoading()) {
    FSSL = v;
    return;
  }
  if (v == FSSL && (!v || FSSLHandler)) return;
  FSSL = v;
  if (v) {
    CreateSSLHandler();
    if (FListener && !FListener->Active()) FListener->SetIOHandler(FSSLHandler);
  } else {
    if (FListener && !FListener->Active()) FListener->SetIOHandler(nullptr);
    FreeSSLHandler();
  }
}

void TqvnWSServer_Indy_Base::CreateSSLHandler() {
  if (FSSLHandler) return;
  net::TServerIOHandler* h = nullptr;
  if (OnSSLGetHandler) OnSSLGetHandler(this, sslServer, h);
  if (h) {
    FSSLHandler = h;
    h->FreeNotification(this);
  } else {
    auto o = std::make_unique<net::TServerIOHandlerSSLOpenSSL>();
    net::TSSLOptions& s = o->SSLOptions();
    switch (FSSLOptions->Version()) {
      case tls1_0: s.SetMethod(net::sslvTLSv1); break;
      case tls1_1: s.SetMethod(net::sslvTLSv1_1); break;
      case tls1_2:
      case tls1_3: s.SetMethod(net::sslvTLSv1_2); break;
      default: s.SetSSLVersions(net::SSLVersionBits({net::sslvTLSv1_2, net::sslvTLSv1_3})); break;
    }
    s.Mode = net::sslmServer;
    if (FSSLOptions->OpenSSL_Options()->ECDHE()) s.CipherList = "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH";
    if (FSSLOptions->VerifyCertificate()) {
      s.VerifyMode = net::sslvrfPeer;
      if (FSSLOptions->VerifyDepth() >= 0) s.VerifyDepth = FSSLOptions->VerifyDepth();
    }
    TqvnWSSSL_Options* opts = FSSLOptions.get();
    o->OnGetPassword = [opts](std::string& p) { p = opts->Password(); };
    o->OnALPNSelect = [this](const std::vector<std::string>& offered, std::string& selected) {
      if (OnSSLALPNSelect) OnSSLALPNSelect(this, offered, selected);
    };
    if (FSSLOptions->Port() != 0) o->SSLPorts.insert(FSSLOptions->Port());
    FOwnedSSLHandler = std::move(o);
    FSSLHandler = FOwnedSSLHandler.get();
  }
  if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, sslServer, FSSLHandler);
}

void TqvnWSServer_Indy_Base::FreeSSLHandler() {
  if (FSSLHandler && !FOwnedSSLHandler) FSSLHandler->RemoveFreeNotification(this);
  FSSLHandler = nullptr;
  FOwnedSSLHandler.reset();
}

// ---------------------------------------------------------------------------------------------
// Connections

TqvnWSConnectionServer* TqvnWSServer_Indy_Base::ConnectionOf(net::TContext* AContext) {
  if (!AContext) return nullptr;
  std::list<net::TContext*>& l = Listener()->Contexts().LockList();
  (void)l;
  TqvnWSConnectionServer* c = dynamic_cast<TqvnWSConnectionServer*>(AContext->Data());
  Listener()->Contexts().UnlockList();
  return c;
}

void TqvnWSServer_Indy_Base::LockList() { Listener()->Contexts().LockList(); }
void TqvnWSServer_Indy_Base::UnLockList() { Listener()->Contexts().UnlockList(); }

int TqvnWSServer_Indy_Base::Count() { return Listener()->Contexts().Count(); }

TqvnWSConnectionServer* TqvnWSServer_Indy_Base::Connections(int aIndex) {
  TqvnWSConnectionServer* r = nullptr;
  std::list<net::TContext*>& l = Listener()->Contexts().LockList();
  int i = 0;
  for (net::TContext* c : l) {
    if (i++ == aIndex) {
      r = dynamic_cast<TqvnWSConnectionServer*>(c->Data());
      break;
    }
  }
  Listener()->Contexts().UnlockList();
  return r;
}

TqvnWSConnectionServer* TqvnWSServer_Indy_Base::ConnectionsByGUID(const std::string& aGuid) {
  if (aGuid.empty()) return nullptr;
  if (Optimizations()->Connections()->Enabled())
    return dynamic_cast<TqvnWSConnectionServer*>(GetConnection(aGuid));
  TqvnWSConnectionServer* r = nullptr;
  std::list<net::TContext*>& l = Listener()->Contexts().LockList();
  for (net::TContext* c : l) {
    auto* s = dynamic_cast<TqvnWSConnectionServer*>(c->Data());
    if (s && s->Guid() == aGuid) {
      r = s;
      break;
    }
  }
  Listener()->Contexts().UnlockList();
  return r;
}

void TqvnWSServer_Indy_Base::DisconnectAll() {
  std::list<net::TContext*>& l = Listener()->Contexts().LockList();
  for (auto it = l.rbegin(); it != l.rend(); ++it) {
    auto* c = dynamic_cast<TqvnWSConnectionServer*>((*it)->Data());
    if (!c || !c->Active() || c->Disconnected()) continue;
    try {
      c->DisconnectPeer(false);
    } catch (const std::exception& e) {
      ReportException(c, e);
    }
  }
  Listener()->Contexts().UnlockList();
}

int TqvnWSServer_Indy_Base::SessionCount() {
  DoEnterCS(1);
  int n = FSessionList.Count();
  DoLeaveCS(1);
  return n;
}

void TqvnWSServer_Indy_Base::ReleaseConnection(TqvnWSConnectionServer* aConnection) {
  if (!aConnection) return;
  aConnection->SetTCPConnection(nullptr);
  aConnection->FContext = nullptr;
  FreeConnection(aConnection);
}

void TqvnWSServer_Indy_Base::DoTCPConnect(net::TContext* AContext) {
  if (IsDestroying()) return;
  TqvnWSConnectionServer* conn = nullptr;
  try {
    net::TTCPConnection* tcp = AContext->Connection();
    SetSendTimeout(tcp, FOptions->WriteTimeOut() > 0 ? FOptions->WriteTimeOut() : DefaultSendTimeoutMs);
    if (TCPKeepAlive()->Enabled())
      if (net::TIOHandlerSocket* s = tcp->Socket())
        s->Binding().SetKeepAlive(true, TCPKeepAlive()->Time(), TCPKeepAlive()->Interval());
    conn = new TqvnWSConnectionServer();
    conn->FServer = this;
    conn->FContext = AContext;
    conn->FOwnThread = net::CurrentTaskId();
    const int port = AContext->Binding()->BoundPort();
    conn->SetServerSSL(FSSL && FSSLHandler && (FSSLOptions->Port() == 0 || port == FSSLOptions->Port()));
    conn->SetServerOriginsAllowed(FSecurityOptions->OriginsAllowed());
    conn->SetValidateUTF8(FOptions->ValidateUTF8());
    conn->SetCleanDisconnect(FOptions->CleanDisconnect());
    conn->SetRaiseDisconnectExceptions(FOptions->RaiseDisconnectExceptions());
    conn->SetFragmentedMessages(FOptions->FragmentedMessages());
    conn->SetMaxMessageSize(FOptions->MaxMessageSize());
    conn->FMaxPendingWrite = FOptions->MaxPendingWrite();
    conn->SetQueueOptions(FQueueOptions.get());
    conn->SetExtensions(Extensions());
    conn->Extensions()->SetMode(appServer);
    conn->SetMasked(false);
    conn->SetProtocol(Protocol());
    conn->ReadTimeOut = FOptions->ReadTimeOut();
    conn->SetTCPConnection(tcp);
    BindConnectionEvents(conn);
    conn->OnUpdate = [this](TqvnWSConnection* c, int t) { PostHandshake(c, t); };
    if (Optimizations()->Channels()->Enabled()) {
      conn->OnSubscription = [this](TqvnWSConnection* c, const std::string& ch) { DoSubscriptionAdded(c, ch); };
      conn->OnUnSubscription = [this](TqvnWSConnection* c, const std::string& ch) { DoSubscriptionRemoved(c, ch); };
    }
    if (FAuthentication->Enabled())
      conn->OnAuthentication = [this](TqvnWSConnection* c, const std::string& u, const std::string& p, bool& a) {
        CheckCredentials(c, u, p, a);
      };
    if (FThrottle && FThrottle->Enabled()) {
      if (net::TIOHandler* io = tcp->IOHandler()) {
        auto th = std::make_unique<net::TInterceptThrottler>();
        th->SetBitsPerSec(FThrottle->BitsPerSec());
        th->SetIntercept(io->Intercept());
        io->SetIntercept(th.get());
        conn->FThrottler = std::move(th);
      }
    }
    if (AContext->ListenBinding()) conn->FBindingIPVersion = AContext->ListenBinding()->IPVersion == net::Id_IPv6 ? ipV6 : ipV4;
    LockList();
    AContext->SetData(conn);
    UnLockList();
    bool accept = true;
    if (OnTCPConnect) OnTCPConnect(conn, accept);
    if (!accept) throw TqvnWSException("Connection rejected by server.");
  } catch (const net::ESilentException&) {
    throw;
  } catch (const std::exception& e) {
    if (conn) ReportError(conn, e.what());
    AContext->Connection()->Disconnect(false);
  }
}

void TqvnWSServer_Indy_Base::CloseRequest(TqvnWSConnectionServer* aConnection, net::TContext* AContext) {
  if (aConnection) {
    try {
      if (aConnection->IsOwnThread()) aConnection->FlushPendingWrite();
    } catch (const std::exception&) {
    }
  }
  if (net::TIOHandler* io = AContext->Connection()->IOHandler()) io->InputBuffer().Clear();
  LockList();
  AContext->SetData(nullptr);
  UnLockList();
  if (aConnection) aConnection->UnhookThrottler();
  try {
    AContext->Connection()->Disconnect(false);
  } catch (const std::exception&) {
  }
  ReleaseConnection(aConnection);
}

void TqvnWSServer_Indy_Base::DoTCPExecute(net::TContext* AContext) {
  if (IsDestroying()) {
    AContext->Connection()->Disconnect(false);
    return;
  }
  net::TTCPConnection* tcp = AContext->Connection();
  net::TIOHandler* io = tcp->IOHandler();
  TqvnWSConnectionServer* conn = ConnectionOf(AContext);
  if (!io) return;
  try {
    if (!conn || conn->Disconnected() || conn->FOverflow.load()) {
      if (conn && !conn->FOverflow.load()) {
        // A close this side started: send it, then give the peer a moment to answer and close.
        try {
          conn->FlushPendingWrite();
          auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(CloseLingerMs);
          while (std::chrono::steady_clock::now() < until && !io->ClosedGracefully()) {
            io->CheckForDataOnSource(20);
            io->InputBuffer().Clear();
          }
        } catch (const std::exception&) {
        }
      }
      io->InputBuffer().Clear();
      tcp->Disconnect(false);
      return;
    }
    conn->FlushPendingWrite();
    // An enabled connection that stays quiet waits longer between passes (up to IdleWaitMs):
    // writes of other threads reach its socket without this loop, so only queued levels wait.
    const TqvnWSQueueOptions* q = conn->QueueOptions();
    const bool queued = q->Text()->Level() != qmNone || q->Binary()->Level() != qmNone || q->Ping()->Level() != qmNone;
    if (io->InputBufferIsEmpty()) {
      int wait = conn->Enabled() && !queued ? std::max(conn->ReadTimeOut, conn->FIdleWait) : conn->ReadTimeOut;
      // An event-loop fiber is woken for pending writes (EventKick): a quiet connection then
      // costs nothing until its peer speaks.
      if (conn->Enabled() && !queued && tcp->Socket() && net::EventNonBlocking(tcp->Socket()->Binding().Handle()))
        wait = -1;
      if (io->CheckForDataOnSource(wait) <= 0) conn->FIdleWait = std::min(std::max(wait, 1) * 2, IdleWaitMs);
      else conn->FIdleWait = 0;
    }
    if (queued) conn->FlushQueues();
    conn->FlushPendingWrite();
    if (io->InputBufferIsEmpty()) {
      if (io->ClosedGracefully()) {
        tcp->Disconnect(false);
        return;
      }
      if (!conn->Enabled() && FReadEmptySource > 0 && ++conn->FEmptyReads >= FReadEmptySource) {
        CloseRequest(conn, AContext);
        return;
      }
      if (!conn->Enabled()) CheckHandshakeDeadline(AContext);
      return;
    }
    conn->FEmptyReads = 0;
    if (!conn->Enabled() && conn->ServerSSL() && io->InputBuffer().Size() == 1 && ++conn->FSSLStarts > FReadStartSSL) {
      conn->HeadersRequest().Clear();
      io->InputBuffer().Clear();
      throw TqvnWSException("Error starting SSL connection.");
    }
    if (conn->Enabled()) {
      conn->ReadData(true);
      conn->FlushPendingWrite();
    } else {
      ReadFirstRequest(conn, AContext);
    }
  } catch (const net::ESilentException&) {
    throw;
  } catch (const std::exception& e) {
    conn = ConnectionOf(AContext);
    if (conn) {
      ReportError(conn, e.what());
      try {
        conn->FlushPendingWrite();
      } catch (const std::exception&) {
      }
    }
    tcp->Disconnect(false);
  }
}

void TqvnWSServer_Indy_Base::DoTCPDisconnect(net::TContext* AContext) {
  TqvnWSConnectionServer* conn = nullptr;
  LockList();
  conn = dynamic_cast<TqvnWSConnectionServer*>(AContext->Data());
  AContext->SetData(nullptr);
  if (conn && conn->Enabled()) {
    // Lookups by GUID and channel index must not find it once it leaves the list.
    const std::string guid = conn->Guid();
    if (Optimizations()->Channels()->Enabled()) Channels().DeleteConnection(guid);
    if (Optimizations()->Connections()->Enabled()) Connections().DeleteConnection(guid);
  }
  UnLockList();
  if (!conn) return;
  try {
    conn->UnhookThrottler();
    conn->SetTCPConnection(nullptr);
    conn->FContext = nullptr;
    if (conn->Enabled() && !conn->FSignalled.exchange(true)) {
      conn->SetDisconnected(true);
      if (IsDestroying()) {
        TqvnTCPComponent_Base::FreeConnection(conn);
        return;
      }
      if (FLoadBalancer->Enabled()) LoadBalancerDisconnected(conn);
      SignalDisconnect(conn);
      return;
    }
    ReleaseConnection(conn);
  } catch (const std::exception& e) {
    ReportError(nullptr, e.what());
  }
}

void TqvnWSServer_Indy_Base::PostHandshake(TqvnWSConnection* aConnection, int aType) {
  if (aType != 1) return;
  auto* conn = dynamic_cast<TqvnWSConnectionServer*>(aConnection);
  if (!conn) return;
  if ((conn->Specification() == spRFC6455 && !Specifications()->RFC6455()) ||
      (conn->Specification() == spHixie76 && !Specifications()->Drafts()->Hixie76())) {
    conn->Disconnect(1002);
    return;
  }
  if (conn->Enabled()) NotifyConnected(conn);
}

void TqvnWSServer_Indy_Base::NotifyConnected(TqvnWSConnectionServer* aConnection) {
  SignalConnect(aConnection);
  if (FLoadBalancer->Enabled() && !aConnection->IsInternal()) LoadBalancerConnected(aConnection);
}

}  // namespace qvn
