// The server core: the connection's output path, the component's properties, activation and TLS,
// and the framework hooks (accept, connection loop, disconnect). Broadcast, ping, heartbeat and
// watchdog are in qvnWebSocket_Server_Broadcast.cpp; the first-request classification,
// handshake and authentication in qvnWebSocket_Server_HandShake.cpp.
#include "server/qvnWebSocket_Server_Base.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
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
// On the event loop the owner leaves output in the outbox while the loop's write queue for the
// socket holds this much (the peer is not reading), and hands it over in pieces of this size.
constexpr size_t LoopQueueHigh = 256 * 1024;
// An owner thread writes the outbox in pieces of this size (the write blocks for the peer).
constexpr size_t ThreadWriteChunk = 1 << 20;
// The longest wait of one pass of a quiet, enabled connection.
constexpr int IdleWaitMs = 250;

// Bounds a blocking write on the socket, so a peer that stops reading cannot hold an owner thread
// for ever. Without an allocated socket it does nothing.
void SetSendTimeout(net::TTCPConnection* c, int ms) {
  net::TIOHandlerSocket* s = c ? c->Socket() : nullptr;
  if (!s || !s->Binding().Allocated()) return;
  // Milliseconds are split into seconds and microseconds: 30000 gives 30 and 0, 1500 gives 1 and
  // 500000.
  timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(s->Binding().Handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TqvnWSConnectionServer

TqvnWSConnectionServer::TqvnWSConnectionServer() { SetMasked(false); }

// Detaching comes first: it takes the wake descriptor out of the socket and the output hook out of
// the loop, so neither refers to this object once the descriptor is closed and the members go.
TqvnWSConnectionServer::~TqvnWSConnectionServer() {
  DetachOwner();
  if (FWakeFd >= 0) ::close(FWakeFd);
}

TqvnWSConnectionAuthentication& TqvnWSConnectionServer::Authentication() {
  std::lock_guard<std::mutex> g(FStateLock);
  if (!FAuthentication) FAuthentication = std::make_unique<TqvnWSConnectionAuthentication>();
  return *FAuthentication;
}

std::string TqvnWSConnectionServer::GetURL() { return FURL; }

// Gives the parsed handshake, rebuilding it from the stored request lines when ParkHandShake has
// freed it, so callers see no difference. The connection keeps ownership, and a pointer taken
// before parking is dead afterwards.
TqvnWSHandShakeServer* TqvnWSConnectionServer::HandShake() const {
  std::lock_guard<std::mutex> g(FStateLock);
  if (FHandShakeParked) {
    FHandShake = std::make_unique<TqvnWSHandShakeServer>(HeadersRequestLocked());
    FHandShakeParked = false;
  }
  return FHandShake.get();
}

void TqvnWSConnectionServer::ParkHandShake() {
  std::lock_guard<std::mutex> g(FStateLock);
  // Parked only while the lines are still as received: a list handed out may have been changed.
  if (!FHandShake || FHeadersRequest || !FHandShake->Key1.empty() || !FHandShake->Key2.empty()) return;
  FHandShake.reset();
  FHandShakeParked = true;
}

void TqvnWSConnectionServer::HeadersRequestUnpacking(const TStringList& aLines) {
  if (!FHandShakeParked) return;
  FHandShake = std::make_unique<TqvnWSHandShakeServer>(aLines);
  FHandShakeParked = false;
}

void TqvnWSConnectionServer::SendResponseHTTP(const std::string& aContent, const std::string& aContentType) {
  WriteHTTPText(aContent, aContentType);
  if (IsOwnThread()) FlushPendingWrite();
}

void TqvnWSConnectionServer::DoHandshake() {
  if (FServer && Context()) FServer->ReadFirstRequest(this, Context());
}

// Starts collecting a frame: WriteBytes then gathers into FFrame, and WriteBufferFlush or
// WriteBufferClose moves it to the outbox in one append, so bytes of other writers cannot land
// inside it. FFrame has no lock of its own and relies on the frame writer holding the connection
// lock.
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
  // Counts bytes as they are accepted for output, not as they reach the socket.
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

// Must run in the thread or fiber that will own the connection, because the current task id is
// recorded here as the owner's. DetachOwner undoes the links made to the socket and the loop.
void TqvnWSConnectionServer::AttachOwner(net::TTCPConnection* aTCP) {
  FOwnThread = net::CurrentTaskId();
  net::TIOHandlerSocket* s = aTCP ? aTCP->Socket() : nullptr;
  if (!s || !s->Binding().Allocated()) return;
  const int fd = s->Binding().Handle();
  const bool onLoop = net::EventNonBlocking(fd);
  int wake = -1;
  // An owner thread waits in poll: an eventfd lets other threads end that wait early. A fiber
  // is woken through its loop instead and needs no descriptor of its own.
  if (!onLoop) wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::lock_guard<std::mutex> g(FOwnerLock);
  FOwnerSocket = s;
  FOwnerFd = fd;
  FOwnerOnLoop = onLoop;
  if (onLoop) net::EventSetOutput(fd, &FLoopOutput);
  // If no eventfd could be made, wake stays -1 and DoTCPExecute falls back to timed waits. On a
  // second attach the old descriptor is closed before it is replaced.
  if (wake >= 0) {
    if (FWakeFd >= 0) ::close(FWakeFd);
    FWakeFd = wake;
    s->WakeFd = wake;
  }
}

// Cuts the links between this object and the socket. With FOwnerFd at -1, WakeOwner and PostOwner
// do nothing, so threads that still hold the connection can go on calling them, and a second
// detach changes nothing. FWakeFd itself stays open until the destructor.
void TqvnWSConnectionServer::DetachOwner() {
  std::lock_guard<std::mutex> g(FOwnerLock);
  if (FOwnerOnLoop && FOwnerFd >= 0) net::EventClearOutput(FOwnerFd, &FLoopOutput);
  if (FOwnerSocket) FOwnerSocket->WakeFd = -1;
  FOwnerSocket = nullptr;
  FOwnerFd = -1;
}

void TqvnWSConnectionServer::WakeOwner() {
  if (IsOwnThread()) return;
  // The lock is held through the wake so that DetachOwner cannot retire the descriptor halfway,
  // when its number might already belong to another socket.
  std::lock_guard<std::mutex> g(FOwnerLock);
  if (FOwnerFd < 0) return;
  if (FOwnerOnLoop) net::EventKick(FOwnerFd);
  else net::TIOHandlerSocket::Wake(FWakeFd);
}

// Tells the owner that output is waiting. With aBatch, the descriptor of a connection on the event
// loop is handed to the caller's batch instead of being posted alone; an owner thread is woken
// directly either way.
void TqvnWSConnectionServer::PostOwner(net::TEventPostBatch* aBatch) {
  if (IsOwnThread()) return;
  std::lock_guard<std::mutex> g(FOwnerLock);
  if (FOwnerFd < 0) return;
  if (!FOwnerOnLoop) net::TIOHandlerSocket::Wake(FWakeFd);
  else if (aBatch) aBatch->Post(FOwnerFd);
  else net::EventPost(FOwnerFd);
}

// Lets the event loop take output straight from the outbox without running the fiber. That goes
// around the IO handler, so it is refused when the bytes must pass through it: under TLS they
// would leave unencrypted, an interceptor would miss them, and bytes held in a write buffer would
// be overtaken. On false the outbox is left for the owner to send.
bool TqvnWSConnectionServer::TLoopOutput::TakeForLoop(std::string& aOut, size_t aMax) {
  // The fiber is parked: its IO handler stays as it left it until the fiber runs again.
  net::TTCPConnection* c = FConn.TCPConnection();
  net::TIOHandler* io = c ? c->IOHandler() : nullptr;
  if (!io || io->Intercept() || io->WriteBufferingActive() || dynamic_cast<net::TSSLIOHandlerSocketBase*>(io))
    return false;
  FConn.FOutbox.Take(aOut, aMax);
  return true;
}

void TqvnWSConnectionServer::StopOwner() {
  std::lock_guard<std::mutex> g(FOwnerLock);
  if (!FOwnerSocket) return;
  // The socket stays open (its number cannot go to another socket under the owner); its reads
  // and writes end at once, and the owner, woken by that, closes it.
  FOwnerSocket->Shutdown();
  if (FOwnerOnLoop) net::EventKick(FOwnerFd);
  else net::TIOHandlerSocket::Wake(FWakeFd);
}

// Other threads ask the guarded socket pointer, not the base class, because the owner may be
// taking the TCP connection apart at that moment. After DetachOwner they get false.
bool TqvnWSConnectionServer::Active() {
  if (IsOwnThread()) return TqvnWSConnection_Indy::Active();
  std::lock_guard<std::mutex> g(FOwnerLock);
  return FOwnerSocket && FOwnerSocket->Binding().Allocated() && !FOwnerSocket->ClosedGracefully();
}

bool TqvnWSConnectionServer::HasTCPConnection() {
  if (IsOwnThread()) return TqvnWSConnection_Indy::HasTCPConnection();
  std::lock_guard<std::mutex> g(FOwnerLock);
  return FOwnerSocket != nullptr;
}

void TqvnWSConnectionServer::ClearInputBuffer() {
  // Another thread leaves it: the owner drops it as it closes.
  if (IsOwnThread()) TqvnWSConnection_Indy::ClearInputBuffer();
}

bool TqvnWSConnectionServer::TransportOpen() {
  if (IsOwnThread()) return TqvnWSConnection_Indy::TransportOpen();
  return Active();
}

void TqvnWSConnectionServer::NotifyTransportClosed() {
  if (IsOwnThread()) TqvnWSConnection_Indy::NotifyTransportClosed();
  else WakeOwner();
}

// Output that could not be queued would leave a gap in the frame stream, so the whole connection
// is given up. The flag goes up first, which makes AppendPending and WriteSharedFrame refuse
// further output while the outbox is emptied.
void TqvnWSConnectionServer::Overflow() {
  FOverflow = true;
  FOutbox.Clear();
  StopOwner();
}

void TqvnWSConnectionServer::AppendPending(std::string&& aBytes) {
  if (FOverflow.load()) return;
  if (!FOutbox.Append(std::move(aBytes))) {
    Overflow();
    return;
  }
  // The owner sends between frames and before it waits (never here: a frame writer holds the
  // connection lock, and a slow peer must not keep it from other writers).
  PostOwner();
}

// Queues a ready-made frame that several connections may share. False means that it was not
// queued, because the pointer is null, the connection had already overflowed or this frame makes
// it overflow.
bool TqvnWSConnectionServer::WriteSharedFrame(const TqvnWSFrameBytes& aFrame, net::TEventPostBatch* aBatch) {
  if (FOverflow.load() || !aFrame) return false;
  if (!FOutbox.Append(aFrame)) {
    Overflow();
    return false;
  }
  FSendBytes += static_cast<int64_t>(aFrame->size());
  PostOwner(aBatch);
  return true;
}

// Interceptors form a chain, and this puts back the one the throttler was placed in front of,
// unless another has since been put on top. It needs the IO handler, so it must run before
// SetTCPConnection(nullptr).
void TqvnWSConnectionServer::UnhookThrottler() {
  if (!FThrottler) return;
  net::TTCPConnection* c = TCPConnection();
  if (net::TIOHandler* io = c ? c->IOHandler() : nullptr)
    if (io->Intercept() == FThrottler.get()) io->SetIntercept(FThrottler->Intercept());
}

void TqvnWSConnectionServer::WaitForInput(int aTimeOut) {
  // Output is sent before sleeping, or both sides could wait: the peer for an answer still in the
  // outbox, this side for the peer's next frame.
  if (IsOwnThread() && PendingWrite() > 0) FlushPendingWrite();
  TqvnWSConnection_Indy::WaitForInput(aTimeOut);
}

void TqvnWSConnectionServer::ProcessFrame() {
  TqvnWSConnection_Indy::ProcessFrame();
  // A burst of incoming frames can produce answers without a pause for input; once 65536 bytes are
  // waiting they are sent between frames instead of growing until the burst ends.
  if (IsOwnThread() && static_cast<size_t>(PendingWrite()) >= OwnFlushThreshold) FlushPendingWrite();
}

void TqvnWSConnectionServer::CloseTransport() {
  if (!IsOwnThread()) {
    // Another thread only asks: the owner sends what is waiting (a close frame, say) and closes
    // the socket, so the IO handler is never torn down under a running read or write.
    FCloseNow = true;
    WakeOwner();
    return;
  }
  try {
    FlushPendingWrite(true);
  } catch (const std::exception&) {
    // The peer is gone; the socket closes anyway.
  }
  TqvnWSConnection_Indy::CloseTransport();
}

// Queues one server-sent event. Plain text of two lines, a and b, becomes "data: a", "data: b" and
// the blank line that ends an event; an empty text still gives one "data: " line. The lock spans
// head and event, so the response head goes out once and ahead of the first event.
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
    // Text that is already a field keeps its first line and each line that begins with "data:"
    // unchanged; its other lines still get the prefix, as do all lines of plain text.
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

// Moves the outbox to the socket, or only wakes the owner when another thread calls. aAll is for a
// connection about to close: it ignores the loop's queue limit, since what stays behind would get
// no other chance.
void TqvnWSConnectionServer::FlushPendingWrite(bool aAll) {
  if (!IsOwnThread()) {
    WakeOwner();
    return;
  }
  if (FOutbox.Empty()) return;
  net::TTCPConnection* c = TCPConnection();
  net::TIOHandlerSocket* s = c ? c->Socket() : nullptr;
  const int fd = s && s->Binding().Allocated() ? s->Binding().Handle() : -1;
  const bool onLoop = fd >= 0 && net::EventNonBlocking(fd);
  std::string out;
  for (;;) {
    // On the event loop the socket gets what it takes now plus a little queued in the loop: the
    // rest stays here, counted against the bounds, until the peer reads.
    if (onLoop && !aAll && net::EventQueued(fd) >= LoopQueueHigh) return;
    // With 100 KiB queued in the loop, a piece of up to 256 KiB is still taken; at 356 KiB the
    // next round stops. So the loop holds less than about 512 KiB for one peer unless aAll is set.
    if (FOutbox.Take(out, onLoop ? LoopQueueHigh : ThreadWriteChunk) == 0) return;
    SendDirect(out);
  }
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

// A start thread still running at the first FreeTimers may have activated the server and begun
// timers again, hence the second call after the listener has stopped. The listener goes before the
// TLS handler because it holds a pointer to it.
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

// Created at first use, so properties can be set before activation. Its events capture this
// object, which therefore has to destroy the listener before its own members, as the destructor
// does.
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
    // With a TLS port of 0 every bound port speaks TLS; with 443, a binding on 80 stays plain.
    // DoTCPConnect applies the same port rule when it sets ServerSSL, and the two must agree.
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
  // A referenced component is being destroyed, so each pointer to it is dropped and later requests
  // find none. The server's own TLS handler is excepted, as FreeSSLHandler looks after that one.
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
  // During design and loading the value is only stored; Loaded() acts on it once the other
  // properties are in place.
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
  // TLS and the pool choice go in before activation, since ApplyActive reads both. FSSL is cleared
  // so that SetSSL sees a change and builds the handler.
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
      // File names are copied at each start, so new certificate paths take effect without a new
      // handler. A handler of another class keeps the settings the application gave it.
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
  // An active listener here means a stop, as a start has already returned above, so the peers are
  // disconnected before the listener goes down. Otherwise timers left from an earlier run are
  // ended before new ones begin.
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
    // A failed start, on a port in use for example, must not leave a stale state behind: the flag
    // is taken from the listener before the error goes on to the caller.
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
    // Counted before the thread exists, or WaitForServerThreads could see 0 and let the object go
    // while a thread was about to start.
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
    // The thread's last step. Notifying with the lock held keeps a waiting destructor from going
    // on, and destroying the condition variable, before notify_all has returned.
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
    // Each run gets a new secret, made before OnStartup so that a handler can already read it;
    // DoListenerShutdown clears it.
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
  // The application may supply its own handler, which stays its property: the server only asks to
  // be told when it goes. Otherwise one is built here and owned through FOwnedSSLHandler, and
  // whether that is set is how Notification and FreeSSLHandler tell the two apart.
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
    // The password is read when the handler asks, so one set after this point still counts. opts
    // belongs to the server, so the handler must not outlive it.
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

TqvnWSConnectionServerRef TqvnWSServer_Indy_Base::ConnectionOf(net::TContext* AContext) {
  if (!AContext) return {};
  // The reference is taken under the list lock, where DoTCPDisconnect also clears the data, so the
  // connection cannot be released between reading the pointer and holding it.
  Listener()->Contexts().LockList();
  TqvnWSConnectionServerRef c(dynamic_cast<TqvnWSConnectionServer*>(AContext->Data()));
  Listener()->Contexts().UnlockList();
  return c;
}

void TqvnWSServer_Indy_Base::LockList() { Listener()->Contexts().LockList(); }
void TqvnWSServer_Indy_Base::UnLockList() { Listener()->Contexts().UnlockList(); }

int TqvnWSServer_Indy_Base::Count() { return Listener()->Contexts().Count(); }

TqvnWSConnectionServerRef TqvnWSServer_Indy_Base::Connections(int aIndex) {
  // An index past the end, or a negative one, gives an empty reference. The index is a position at
  // this moment only, as connections come and go once the lock is released; to visit them all,
  // walk ConnectionList() instead.
  TqvnWSConnectionServerRef r;
  std::list<net::TContext*>& l = Listener()->Contexts().LockList();
  int i = 0;
  for (net::TContext* c : l) {
    if (i++ == aIndex) {
      r = TqvnWSConnectionServerRef(dynamic_cast<TqvnWSConnectionServer*>(c->Data()));
      break;
    }
  }
  Listener()->Contexts().UnlockList();
  return r;
}

std::vector<TqvnWSConnectionServerRef> TqvnWSServer_Indy_Base::ConnectionList() {
  // The result is a snapshot: its references keep the connections alive after the lock is
  // released, though some may have closed by the time they are used.
  std::vector<TqvnWSConnectionServerRef> r;
  std::list<net::TContext*>& l = Listener()->Contexts().LockList();
  r.reserve(l.size());
  for (net::TContext* c : l)
    if (auto* s = dynamic_cast<TqvnWSConnectionServer*>(c->Data())) r.emplace_back(s);
  Listener()->Contexts().UnlockList();
  return r;
}

TqvnWSConnectionServerRef TqvnWSServer_Indy_Base::ConnectionsByGUID(const std::string& aGuid) {
  if (aGuid.empty()) return {};
  TqvnWSConnectionServerRef r;
  // The cache and the list both lose a connection under the list lock before it is released.
  LockList();
  if (Optimizations()->Connections()->Enabled()) {
    r = TqvnWSConnectionServerRef(dynamic_cast<TqvnWSConnectionServer*>(GetConnection(aGuid)));
  } else {
    // The list lock is taken a second time in the same thread here, so it has to be recursive.
    std::list<net::TContext*>& l = Listener()->Contexts().LockList();
    for (net::TContext* c : l) {
      auto* s = dynamic_cast<TqvnWSConnectionServer*>(c->Data());
      if (s && s->Guid() == aGuid) {
        r = TqvnWSConnectionServerRef(s);
        break;
      }
    }
    Listener()->Contexts().UnlockList();
  }
  UnLockList();
  return r;
}

void TqvnWSServer_Indy_Base::DisconnectAll() {
  std::list<net::TContext*>& l = Listener()->Contexts().LockList();
  // The list stays locked throughout, so no connection leaves it meanwhile. A connection that
  // fails is reported, and the rest are still disconnected.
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

void TqvnWSServer_Indy_Base::FreeConnection(TqvnSocketConnection_Base* aConnection) {
  TqvnTCPComponent_Base::FreeConnection(aConnection);
}

void TqvnWSServer_Indy_Base::ReleaseConnection(TqvnWSConnectionServer* aConnection) {
  if (!aConnection) return;
  // Other threads may still hold references, so the links to socket and context are cut before the
  // connection is given up; those threads then find it closed instead of following a dead pointer.
  aConnection->DetachOwner();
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
    conn->AttachOwner(tcp);
    const int port = AContext->Binding()->BoundPort();
    conn->SetServerSSL(FSSL && FSSLHandler && (FSSLOptions->Port() == 0 || port == FSSLOptions->Port()));
    conn->SetServerOriginsAllowed(FSecurityOptions->OriginsAllowed());
    conn->SetValidateUTF8(FOptions->ValidateUTF8());
    conn->SetCleanDisconnect(FOptions->CleanDisconnect());
    conn->SetRaiseDisconnectExceptions(FOptions->RaiseDisconnectExceptions());
    conn->SetFragmentedMessages(FOptions->FragmentedMessages());
    conn->SetMaxMessageSize(FOptions->MaxMessageSize());
    // There are two bounds on waiting output: MaxPendingWriteTotal is shared by the server's
    // connections through one budget, MaxPendingWrite is for this one alone. When the outbox
    // refuses an append, Overflow() ends the connection.
    FOutboxBudget->SetLimit(FOptions->MaxPendingWriteTotal());
    conn->FOutbox.SetBudget(FOutboxBudget);
    conn->FOutbox.SetLimit(FOptions->MaxPendingWrite());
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
        // The throttler is put in front of an interceptor already there, the log for example, and
        // linked to it. The IO handler gets a bare pointer while the connection owns the
        // throttler, so UnhookThrottler must run before the connection goes.
        th->SetIntercept(io->Intercept());
        io->SetIntercept(th.get());
        conn->FThrottler = std::move(th);
      }
    }
    if (AContext->ListenBinding()) conn->FBindingIPVersion = AContext->ListenBinding()->IPVersion == net::Id_IPv6 ? ipV6 : ipV4;
    // Until this point no other thread could find the connection through the list, so its setup is
    // complete before it is published. OnTCPConnect runs after this and can therefore look it up.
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

// Ends a connection that is still at the HTTP stage, without a disconnect event: the context's
// data is cleared before the socket closes, so DoTCPDisconnect finds nothing to signal. Waiting
// output is sent first, and the throttler is unhooked while the IO handler is still there.
void TqvnWSServer_Indy_Base::CloseRequest(TqvnWSConnectionServer* aConnection, net::TContext* AContext) {
  if (aConnection) {
    try {
      if (aConnection->IsOwnThread()) aConnection->FlushPendingWrite(true);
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

void TqvnWSServer_Indy_Base::AwaitNextRequest(TqvnWSConnectionServer* aConnection) {
  aConnection->SetTransport(trpUndefined);
  aConnection->SetHeadersRequest(TStringList());
  aConnection->FEmptyReads = 0;
  aConnection->FRequestSendMark = aConnection->SendBytes();
  // A deadline that is set is also how DoTCPExecute knows that the connection is between two
  // requests. A keep-alive time-out of 0 or less becomes 1 ms.
  aConnection->FNextRequestBy =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(Listener()->KeepAliveTimeout, 1));
}

// Makes one pass over the connection in its owner's thread. It first finishes a connection that is
// ending, then sends waiting output, waits for input, sends what came up during the wait, and only
// then reads. The local reference keeps the connection object alive for the whole pass, even when
// CloseRequest releases it on the way.
void TqvnWSServer_Indy_Base::DoTCPExecute(net::TContext* AContext) {
  if (IsDestroying()) {
    AContext->Connection()->Disconnect(false);
    return;
  }
  net::TTCPConnection* tcp = AContext->Connection();
  net::TIOHandler* io = tcp->IOHandler();
  TqvnWSConnectionServerRef conn(OwnConnection(AContext));
  if (!io) return;
  try {
    // There are three ways to end: after an overflow nothing more is sent, a requested close sends
    // what waits and goes, and a close begun on this side also lingers for the peer, for about
    // 1000 ms in steps of 20 ms.
    if (!conn || conn->Disconnected() || conn->FOverflow.load() || conn->FCloseNow.load()) {
      if (conn && conn->FCloseNow.load() && !conn->FOverflow.load()) {
        try {
          conn->FlushPendingWrite(true);
        } catch (const std::exception&) {
        }
      } else if (conn && !conn->FOverflow.load()) {
        // A close this side started: send it, then give the peer a moment to answer and close.
        try {
          conn->FlushPendingWrite(true);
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
    const int fd = tcp->Socket() ? tcp->Socket()->Binding().Handle() : -1;
    const bool onLoop = fd >= 0 && net::EventNonBlocking(fd);
    if (onLoop && conn->PendingWrite() > 0) {
      // The peer does not take what it was sent: read nothing more from it until it does (its
      // own sending then stops at TCP's window, not in our memory). Bounded by the write
      // time-out, after which the loop drops the connection.
      net::EventWaitDrain(fd, LoopQueueHigh / 2, DefaultSendTimeoutMs);
      return;
    }
    // An enabled connection that stays quiet waits without a time-out: writes of other threads
    // wake its owner (an eventfd, or EventKick on the event loop), so only queued levels poll.
    const TqvnWSQueueOptions* q = conn->QueueOptions();
    // Queued messages are sent by FlushQueues during a pass, not by a wake, so such a connection
    // must come round regularly.
    const bool queued = q->Text()->Level() != qmNone || q->Binary()->Level() != qmNone || q->Ping()->Level() != qmNone;
    const bool betweenRequests = conn->FNextRequestBy != std::chrono::steady_clock::time_point{};
    if (io->InputBufferIsEmpty()) {
      // The growing wait matters only where no wake is possible. With ReadTimeOut at 10, quiet
      // passes wait 10, 20, 40, 80, 160 and then 250 ms, the limit; arriving input starts it over.
      int wait = conn->Enabled() && !queued ? std::max(conn->ReadTimeOut, conn->FIdleWait) : conn->ReadTimeOut;
      if (conn->Enabled() && !queued && (onLoop || conn->FWakeFd >= 0)) wait = -1;
      if (betweenRequests) {
        // A persistent HTTP connection sleeps until its next request or its keep-alive time-out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(conn->FNextRequestBy -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          CloseRequest(conn, AContext);
          return;
        }
        wait = static_cast<int>(left.count());
      }
      if (io->CheckForDataOnSource(wait) <= 0) conn->FIdleWait = std::min(std::max(wait, 1) * 2, IdleWaitMs);
      else conn->FIdleWait = 0;
    }
    if (queued) conn->FlushQueues();
    // Sends what other threads or FlushQueues added during the wait, which would otherwise be held
    // up behind the reading below.
    conn->FlushPendingWrite();
    if (io->InputBufferIsEmpty()) {
      if (io->ClosedGracefully()) {
        tcp->Disconnect(false);
        return;
      }
      // Before the handshake is done, empty passes in a row are counted, and reaching
      // FReadEmptySource closes the connection; 0 turns this off. Input sets the count back to 0
      // further down.
      if (!conn->Enabled() && FReadEmptySource > 0 && ++conn->FEmptyReads >= FReadEmptySource) {
        CloseRequest(conn, AContext);
        return;
      }
      if (!conn->Enabled()) CheckHandshakeDeadline(AContext);
      return;
    }
    conn->FEmptyReads = 0;
    if (betweenRequests) {
      // The next request's head is timed from its first byte.
      conn->FNextRequestBy = {};
      AContext->RestartHeadClock();
    }
    // With FReadStartSSL at 3, the fourth pass that finds just one byte on a TLS connection gives
    // up.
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
    // Looked up again because the failed request may already have released the connection; the
    // reference is then empty and only the socket is closed.
    conn = ConnectionOf(AContext);
    if (conn) {
      ReportError(conn, e.what());
      try {
        conn->FlushPendingWrite(true);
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
  // Null means that CloseRequest has already released the connection, or that none was ever
  // stored.
  if (!conn) return;
  try {
    conn->DetachOwner();
    conn->UnhookThrottler();
    conn->SetTCPConnection(nullptr);
    conn->FContext = nullptr;
    // The exchange lets only one caller signal the disconnect. From then on SignalDisconnect has
    // the connection, so ReleaseConnection is left for those that never became enabled or were
    // signalled elsewhere.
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
  // The protocol version is judged after the handshake: one that is switched off in Specifications
  // is closed with 1002, the protocol error code of RFC 6455, and does not reach NotifyConnected
  // from here.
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
