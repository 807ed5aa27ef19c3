// TqvnWSClient: URL, activation and deactivation, the TCP client's callbacks (connected, read,
// read errors, status), the disconnect notification, Start/Stop threads and sending.
#include "client/qvnWebSocket_Client.h"

#include <chrono>
#include <thread>

#include "base/qvnBase_Helpers.h"
#include "platform/net/NetExceptions.h"
#include "platform/net/Uri.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/SysUtils.h"

namespace qvn {

namespace {

// The component whose read-thread callback the current thread is inside (nullptr elsewhere).
thread_local const TqvnWSClient* tReaderOf = nullptr;

class TReaderScope {
 public:
  explicit TReaderScope(const TqvnWSClient* c) : FPrevious(tReaderOf) { tReaderOf = c; }
  ~TReaderScope() { tReaderOf = FPrevious; }

 private:
  const TqvnWSClient* FPrevious;
};

// Waits for pred, running the main thread's calls meanwhile when this is the main thread (a
// socket thread may be waiting for it). False after aTimeoutMs (< 0: no limit).
bool WaitPumping(const std::function<bool()>& pred, int aTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(aTimeoutMs, 0));
  while (!pred()) {
    if (aTimeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
    if (IsMainThreadInstalled() && IsMainThread()) CheckSynchronize(1);
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TClientThread

TClientThread::TClientThread(TqvnWSClient* aClient, std::string aMethod)
    : TThread(false, "qvnWSClient"), FClient(aClient), FMethod(std::move(aMethod)) {
  FreeOnTerminate = true;
}

void TClientThread::Run() {
  TqvnWSClient* c = FClient;
  try {
    if (c->AssignedCS() && !c->IsDestroying()) {
      c->EnterCS();
      try {
        c->SetActive(FMethod == "start");
      } catch (...) {
        c->LeaveCS();
        throw;
      }
      c->LeaveCS();
    }
  } catch (const std::exception& e) {
    c->ReportActivationError(e);
  }
  c->ThreadEnded();
}

// ---------------------------------------------------------------------------------------------
// Transport of one attempt

TqvnWSClient::TTransport::~TTransport() {
  // The TCP client uses the handlers, proxies and intercepts: it goes first.
  TCPClient.reset();
}

namespace {

// Held by a read thread from its start to its end: its transport, and the count of running
// read threads that the component's end waits for.
template <class TTransportT, class TReadersT>
struct TReaderTicket {
  TReaderTicket(std::shared_ptr<TTransportT> t, std::shared_ptr<TReadersT> r) : Transport(std::move(t)), Readers(std::move(r)) {
    std::lock_guard<std::mutex> g(Readers->Lock);
    ++Readers->Running;
  }
  ~TReaderTicket() {
    // The transport may go here (on the read thread, which it then lets go).
    Transport.reset();
    std::lock_guard<std::mutex> g(Readers->Lock);
    --Readers->Running;
  }
  std::shared_ptr<TTransportT> Transport;
  std::shared_ptr<TReadersT> Readers;
};

}  // namespace

std::shared_ptr<TqvnWSClient::TTransport> TqvnWSClient::CurrentTransport() const {
  std::lock_guard<std::mutex> g(FLinkLock);
  return FTransport;
}

TqvnWSClient::TConnectionRef TqvnWSClient::ConnectionRef() const {
  std::lock_guard<std::mutex> g(FLinkLock);
  return TConnectionRef(FConnection.load());
}

// ---------------------------------------------------------------------------------------------
// Construction

TqvnWSClient::TqvnWSClient(TComponent* AOwner)
    : TqvnWSComponent_Client_Indy(AOwner),
      FOptions(std::make_unique<TqvnWSOptionsClient>()),
      FAuthentication(std::make_unique<TqvnWSAuthenticationClient_Options>()),
      FProxy(std::make_unique<TqvnWSProxy_Options>()),
      FLoadBalancer(std::make_unique<TqvnWSLoadBalancerClient_Options>()),
      FQueueOptions(std::make_unique<TqvnWSQueueClient_Options>()) {
  FProxy->SetPort(8080);
  // A secure connection checks the server's certificate and name unless told otherwise.
  TLSOptions()->SetVerifyCertificate(true);
  TqvnWSComponent::Specifications()->Drafts()->SetHixie76(false);
  TCPKeepAlive()->SetEnabled(false);
  TCPKeepAlive()->SetTime(7200000);
  TCPKeepAlive()->SetInterval(1000);
}

TqvnWSClient::~TqvnWSClient() {
  Shutdown();
  // Every thread that looked at the state has ended.
  Destroying();
}

void TqvnWSClient::Shutdown() {
  if (FShutDown.exchange(true)) return;
  // No event reaches the application from here on; the connection still closes cleanly.
  FDestroying = true;
  StopReporting();
  {
    // Start/Stop/redirect threads hold a pointer to this component until they end.
    WaitPumping([this] {
      std::lock_guard<std::mutex> g(FThreadsLock);
      return FThreads == 0;
    }, -1);
  }
  try {
    std::lock_guard<TqvnCriticalSection> g(*FCS);
    Deactivate();
  } catch (...) {
  }
  UnhookTokenComponents();
  FreeTimers();
  ReleaseTransport();
  // A read thread calls back into this component until it ends.
  std::shared_ptr<TReaders> readers = FReaders;
  WaitPumping([&] {
    std::lock_guard<std::mutex> g(readers->Lock);
    return readers->Running == 0;
  }, -1);
  TqvnWSConnectionClient* c;
  {
    std::lock_guard<std::mutex> g(FLinkLock);
    c = FConnection.exchange(nullptr);
  }
  if (c) {
    c->SetTCPConnection(nullptr);
    c->Free();
  }
}

bool TqvnWSClient::IsDestroying() const {
  // Not the component state: the destructor sets that while socket threads may still ask.
  return FDestroying.load();
}

void TqvnWSClient::ThreadStarted() {
  std::lock_guard<std::mutex> g(FThreadsLock);
  ++FThreads;
}

void TqvnWSClient::ThreadEnded() {
  std::lock_guard<std::mutex> g(FThreadsLock);
  --FThreads;
  FThreadsDone.notify_all();
}

TqvnWSSpecifications* TqvnWSClient::Specifications() {
  TqvnWSSpecifications* s = TqvnWSComponent::Specifications();
  s->Drafts()->SetHixie76(false);
  return s;
}

void TqvnWSClient::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove) {
    TqvnWSAuthenticationClient_Token* t = FAuthentication->Token();
    if (AComponent == t->JWT()) t->SetJWT(nullptr);
    if (AComponent == t->OAuth()) t->SetOAuth(nullptr);
  }
  TqvnWSComponent_Client_Indy::Notification(AComponent, Operation);
}

void TqvnWSClient::Loaded() {
  TqvnWSComponent_Client_Indy::Loaded();
  if (FStoredActive.load() != Active()) SetActive(FStoredActive.load());
}

// ---------------------------------------------------------------------------------------------
// URL and state

void TqvnWSClient::SetURL(const std::string& aURL) {
  net::TURI uri(aURL);
  SetHost(uri.Host);
  const bool secure = SameText(uri.Protocol, "wss") || SameText(uri.Protocol, "tcps");
  SetTLS(secure);
  int port = secure ? 443 : 80;
  if (!uri.Port.empty()) port = StrToIntDef(uri.Port, port);
  SetPort(port);
  const bool tcp = SameText(uri.Protocol, "tcp") || SameText(uri.Protocol, "tcps");
  Specifications()->SetRFC6455(!tcp);
  std::string params = uri.Path + uri.Document;
  if (!uri.Params.empty()) params += "?" + uri.Params;
  FOptions->SetParameters(params);
}

bool TqvnWSClient::Active() {
  if (IsDesigning() || IsLoading()) return FStoredActive.load();
  return FConnection.load() != nullptr;
}

bool TqvnWSClient::Connected() {
  std::shared_ptr<TTransport> t = CurrentTransport();
  if (!t) {
    std::lock_guard<TqvnCriticalSection> g(*FCS);
    if (!CurrentTransport()) CreateTCPClient();
    t = CurrentTransport();
  }
  try {
    return t && t->TCPClient->Connected();
  } catch (const std::exception&) {
    return false;
  }
}

void TqvnWSClient::SetActive(bool v) {
  if (IsDestroying()) return;
  if (IsDesigning() || IsLoading()) {
    FStoredActive = v;
    return;
  }
  std::lock_guard<TqvnCriticalSection> g(*FCS);
  if (v) Activate();
  else Deactivate();
}

bool TqvnWSClient::Connect(int aTimeout) {
  SetActive(true);
  if (!FConnecting.load() && !FConnection.load()) return false;
  if (aTimeout <= 0) return false;
  return WaitPumping(
      [this] {
        TqvnWSConnectionClient* c = FConnection.load();
        if (c && c->Enabled()) return true;
        // Neither connecting nor connected: the attempt is over.
        return !FConnecting.load() && !c;
      },
      aTimeout) &&
         FConnection.load() && FConnection.load()->Enabled();
}

bool TqvnWSClient::Disconnect(int aTimeout) {
  SetActive(false);
  if (aTimeout <= 0) return false;
  return WaitPumping([this] { return FConnection.load() == nullptr; }, aTimeout);
}

void TqvnWSClient::Start() {
  if (IsDestroying()) return;
  FThreadStart = true;
  ThreadStarted();
  (new TClientThread(this, "start"))->Start();
}

void TqvnWSClient::Stop() {
  if (IsDestroying()) return;
  ThreadStarted();
  (new TClientThread(this, "stop"))->Start();
}

void TqvnWSClient::ReportActivationError(const std::exception& E) {
  if (IsDestroying()) return;
  FConnecting = false;
  TConnectionRef c = ConnectionRef();
  ReportException(c.get(), E);
  ArmWatchDog();
}

void TqvnWSClient::ArmWatchDog() {
  if (!FWatchDogRecorded.load()) return;
  const int attempts = WatchDog()->Attempts();
  if (attempts < 1 || WatchDogAttempts() < attempts) StartWatchDog();
}

// ---------------------------------------------------------------------------------------------
// Activation

void TqvnWSClient::CreateTCPClient() {
  auto t = std::make_shared<TTransport>();
  t->TCPClient = std::make_unique<TqvnWSCustomClient>();
  TqvnWSCustomClient* tcp = t->TCPClient.get();
  // The callbacks run on the read thread, which holds the transport (hence tcp) meanwhile, or in
  // a thread that uses the transport through a reference of its own.
  tcp->OnConnected = [this, tcp](TObject*) { HandleConnected(tcp); };
  tcp->OnStatus = [this, tcp](TObject*, net::TStatus s, const std::string&) { HandleStatus(tcp, s); };
  tcp->OnThread = [this, tcp](TObject*) { HandleThread(tcp); };
  tcp->OnRead = [this, tcp](TObject*) { HandleRead(tcp); };
  tcp->OnReadException = [this, tcp](const std::exception& e) { HandleReadException(tcp, e); };
  std::weak_ptr<TTransport> weak = t;
  std::shared_ptr<TReaders> readers = FReaders;
  tcp->SetKeepAliveWhileReading([weak, readers]() -> std::shared_ptr<void> {
    std::shared_ptr<TTransport> transport = weak.lock();
    if (!transport) return nullptr;
    return std::make_shared<TReaderTicket<TTransport, TReaders>>(std::move(transport), readers);
  });
  {
    std::lock_guard<std::mutex> g(FLinkLock);
    FTransport = std::move(t);
  }
  FTCP = tcp;
  FTLS = nullptr;
}

void TqvnWSClient::ReleaseTransport() {
  StopHeartBeatTimeout();
  StopHeartBeat();
  FTCP = nullptr;
  FTLS = nullptr;
  std::shared_ptr<TTransport> t;
  {
    std::lock_guard<std::mutex> g(FLinkLock);
    t = std::move(FTransport);
  }
  if (!t) return;
  // A read thread left running (its link was never notified as ended) is told to end; it holds
  // the transport until it has.
  if (!t->TCPClient->OnReadThread()) t->TCPClient->StopReadThread();
}

void TqvnWSClient::Activate() {
  TqvnWSCustomClient* tcp = FTCP.load();
  if (FConnecting.load() || (tcp && tcp->Connected())) return;
  try {
    // A connection whose socket is gone but whose end was not notified yet goes first.
    if (FConnection.load()) NotifyDisconnect();
    ReleaseTransport();
    CreateTCPClient();
    tcp = FTCP.load();
    if (OnBeforeConnect) OnBeforeConnect(this);
    // The lookup may name a secure server: the handler follows what it found.
    if (FLoadBalancer->Enabled()) LookupLoadBalancer();
    if (TLS()) {
      FTransport->TLSHandler = CreateTLSHandler();
      FTLS = FTransport->TLSHandler.get();
      tcp->SetIOHandler(FTransport->TLSHandler.get());
    }
    tcp->Host = Host();
    tcp->Port = Port();
    tcp->UseNagle = UseNagle();
    tcp->IPVersion = IPVersion() == ipV6 ? net::Id_IPv6 : net::Id_IPv4;
    tcp->ConnectTimeout = ConnectTimeout();
    int readTimeout = ReadTimeout();
    if (!Specifications()->RFC6455() && readTimeout == -1 && TLSOptions()->Version() == tls1_3) readTimeout = 100;
    tcp->ReadTimeout = readTimeout;
    tcp->BoundPortMin = BoundPortMin();
    tcp->BoundPortMax = BoundPortMax();
    if (FProxy->Enabled()) ApplyProxy();
    ApplyIntercepts();
    FWatchDogRecorded = WatchDog()->Enabled();
    if (!ApplyAuthentication()) return;
    ConnectTCP(true);
  } catch (const std::exception& e) {
    if (IsDestroying()) return;
    ReportActivationError(e);
  }
}

void TqvnWSClient::ConnectTCP(bool aSetConnecting) {
  TqvnWSCustomClient* tcp = FTCP.load();
  if (!tcp) return;
  if (aSetConnecting) FConnecting = true;
  try {
    tcp->Connect();
  } catch (...) {
    FConnecting = false;
    throw;
  }
  FConnecting = false;
}

void TqvnWSClient::HandleConnected(TqvnWSCustomClient* aTCP) {
  FConnecting = false;
  std::shared_ptr<TTransport> transport = CurrentTransport();
  if (IsDestroying() || !transport || aTCP != transport->TCPClient.get()) return;
  if (net::TIOHandlerSocket* s = aTCP->Socket()) {
    if (WriteTimeout() > 0) s->Binding().SetSendTimeout(WriteTimeout());
    if (TCPKeepAlive()->Enabled()) s->Binding().SetKeepAlive(true, TCPKeepAlive()->Time(), TCPKeepAlive()->Interval());
  }
  auto* c = new TqvnWSConnectionClient();
  c->SetSpecification(spRFC6455);
  TqvnWSSpecifications* spec = Specifications();
  c->SetTransport(spec->RFC8441() ? trpRFC8441 : spec->RFC6455() ? trpRFC6455 : trpTCP);
  c->SetExtensions(Extensions());
  c->Extensions()->SetMode(appClient);
  c->SetMasked(true);
  c->SetProtocol(Protocol());
  c->SetHost(aTCP->Host);
  c->SetServerPort(aTCP->Port);
  c->SetOptions(FOptions.get());
  c->SetValidateUTF8(FOptions->ValidateUTF8());
  c->SetCleanDisconnect(FOptions->CleanDisconnect());
  c->SetRaiseDisconnectExceptions(FOptions->RaiseDisconnectExceptions());
  c->SetFragmentedMessages(FOptions->FragmentedMessages());
  c->SetQueueOptions(FQueueOptions.get());
  c->SetAuthentication(FAuthentication.get());
  c->SetCloseTimeOut(CloseTimeout());
  c->SetTCPConnection(aTCP);
  c->KeepTransport(transport);
  (void)c->IP();  // the identity is kept for after the socket is gone
  (void)c->LocalPort();
  BindConnectionEvents(c);
  c->OnBinary = [this](TqvnWSConnection* x, TMemoryStream& d) {
    // The connection keeps the last binary message, as it keeps the last text.
    TMemoryStream& keep = x->MsgBinaryReceived();
    keep.Clear();
    keep.CopyFrom(d, 0);
    d.SetPosition(0);
    SignalBinary(x, d);
  };
  c->OnEnabled = [this](TqvnWSConnection* x) { SignalConnect(x); };
  c->OnBeforeDisconnect = [this](TqvnWSConnection*) {
    if (IsDestroying()) return;
    StopHeartBeatTimeout();
    StopHeartBeat();
  };
  c->OnRedirect = [this](TObject*, const std::string& aLocation) { HandleRedirect(aLocation); };
  FNotifyPending = false;
  FHandshakeStarted = 0;
  {
    std::lock_guard<std::mutex> g(FLinkLock);
    FConnection = c;
  }
  try {
    if (c->Transport() == trpTCP) {
      c->EnableWithoutHandshake();
    } else {
      // No HTTP/2 here: the extended CONNECT falls back to the RFC 6455 upgrade.
      if (c->Transport() == trpRFC8441) c->SetTransport(trpRFC6455);
      FHandshakeStarted = std::max<uint64_t>(qvnGetTickCount(), 1);
      c->SendHandshakeRequest();
    }
    StartHeartBeat();
  } catch (const std::exception& e) {
    ReportError(c, e.what());
    // Without OnError the connection was only dropped; the socket goes in any case.
    aTCP->Disconnect(false);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading (the TCP client's read thread)

bool TqvnWSClient::OnReaderThread() const { return tReaderOf == this; }

void TqvnWSClient::HandleThread(TqvnWSCustomClient* aTCP) {
  TReaderScope scope(this);
  TConnectionRef ref = ConnectionRef();
  TqvnWSConnectionClient* c = ref.get();
  if (!c || c->TCPConnection() != aTCP) return;
  const uint64_t started = FHandshakeStarted.load();
  if (!c->Enabled() && started != 0 && HandshakeTimeout() > 0 &&
      qvnGetTickCount() - started >= static_cast<uint64_t>(HandshakeTimeout())) {
    FHandshakeStarted = 0;
    ReportException(c, TqvnWSException(Format("Handshake Error: no answer within %d ms", HandshakeTimeout())));
    CloseFromReader(aTCP, c);
    RunPendingNotify();
    return;
  }
  if (c->CloseAnswerOverdue()) {
    // The peer never answered our close: the socket goes without it.
    c->SetCloseCodeIfNone(1000);
    CloseFromReader(aTCP, c);
    RunPendingNotify();
    return;
  }
  TqvnWSQueueOptions& q = *FQueueOptions;
  if (c->Enabled() && !c->Disconnected() &&
      (q.Text()->Level() != qmNone || q.Binary()->Level() != qmNone || q.Ping()->Level() != qmNone)) {
    try {
      c->FlushQueues();
    } catch (const std::exception& e) {
      ReportError(c, e.what());
    }
  }
  RunPendingNotify();
}

void TqvnWSClient::HandleRead(TqvnWSCustomClient* aTCP) {
  TReaderScope scope(this);
  TConnectionRef ref = ConnectionRef();
  TqvnWSConnectionClient* c = ref.get();
  if (c && c->TCPConnection() != aTCP) return;
  if (!c || c->Disconnected() || c->MustDisconnect() || c->DoDisconnect()) {
    // A connection on its way out reads nothing more; what still comes (the answer to our close)
    // is dropped so that the end of the stream is seen.
    if (net::TIOHandler* io = aTCP->IOHandler()) io->InputBuffer().Clear();
    RunPendingNotify();
    return;
  }
  try {
    c->ReadData(false);
  } catch (const std::exception& e) {
    const bool silent = dynamic_cast<const net::ESilentException*>(&e) != nullptr;
    if (!silent || c->RaiseDisconnectExceptions()) ReportException(c, e);
    else c->DropConnection();
    // A handshake that failed left the socket open.
    CloseFromReader(aTCP, c);
  }
  RunPendingNotify();
}

void TqvnWSClient::HandleReadException(TqvnWSCustomClient* aTCP, const std::exception& E) {
  TReaderScope scope(this);
  TConnectionRef ref = ConnectionRef();
  TqvnWSConnectionClient* c = ref.get();
  if (!c || c->TCPConnection() != aTCP) return;
  const bool silent = dynamic_cast<const net::ESilentException*>(&E) != nullptr;
  // The end of the stream after our own close (or a failure already reported) is no news.
  if (!c->Disconnected() && !(silent && c->CloseSent()) && (!silent || c->RaiseDisconnectExceptions()))
    ReportException(c, E);
  if (c->CloseSent()) c->SetCloseCodeIfNone(1000);
  if (net::TIOHandler* io = aTCP->IOHandler()) io->InputBuffer().Clear();
  CloseFromReader(aTCP, c);
  RunPendingNotify();
}

void TqvnWSClient::CloseFromReader(TqvnWSCustomClient* aTCP, TqvnWSConnectionClient* aConnection) {
  // A writer blocked on the socket is woken first, then waited for: the handler's buffers go
  // with the socket.
  if (net::TIOHandlerSocket* s = aTCP->Socket()) s->Shutdown();
  if (aConnection) aConnection->DoEnterCS();
  try {
    aTCP->Disconnect(false);
  } catch (...) {
    if (aConnection) aConnection->DoLeaveCS();
    throw;
  }
  if (aConnection) aConnection->DoLeaveCS();
}

void TqvnWSClient::HandleStatus(TqvnWSCustomClient* aTCP, net::TStatus aStatus) {
  if (aStatus != net::hsDisconnected) return;
  {
    TConnectionRef c = ConnectionRef();
    if (!c || c->TCPConnection() != aTCP) return;
  }
  // Inside a read the connection is still in use: its end is notified once the read is over.
  if (OnReaderThread()) FNotifyPending = true;
  else NotifyDisconnect();
}

void TqvnWSClient::RunPendingNotify() {
  if (FNotifyPending.exchange(false)) NotifyDisconnect();
}

void TqvnWSClient::NotifyDisconnect() {
  TConnectionRef ref;
  {
    std::lock_guard<std::mutex> g(FLinkLock);
    if (!FConnection.load() || FDisconnecting.exchange(true)) return;
    ref = TConnectionRef(FConnection.exchange(nullptr));
  }
  TqvnWSConnectionClient* c = ref.get();
  try {
    c->BeforeDisconnect();
    c->SetDisconnected(true);
    // The socket is closed by now (by the read thread, or after it ended): what is left of the
    // TCP client is closed here unless a read thread still owns it.
    if (auto* tcp = dynamic_cast<TqvnWSCustomClient*>(c->TCPConnection()))
      if (!tcp->ReadThreadRunning() && tcp->Connected()) tcp->Disconnect(false);
    // The connection keeps its transport: a thread that still holds it writes into a closed
    // socket, never into a freed one.
    // While the component goes nobody hears of it; the connection is released all the same.
    if (FDestroying.load()) FreeConnection(c);
    else SignalDisconnect(c);
  } catch (...) {
    FDisconnecting = false;
    throw;
  }
  FDisconnecting = false;
}

void TqvnWSClient::DoDisconnect(TqvnWSConnection* aConnection, int aCode) {
  if (IsDestroying()) return;
  StopHeartBeatTimeout();
  StopHeartBeat();
  TqvnWSComponent_Client_Indy::DoDisconnect(aConnection, aCode);
  ArmWatchDog();
}

void TqvnWSClient::FreeConnection(TqvnSocketConnection_Base* aConnection) {
  if (aConnection && aConnection == FConnection.load()) return;  // still in use
  TqvnWSComponent_Client_Indy::FreeConnection(aConnection);
}

void TqvnWSClient::HandleRedirect(const std::string& aLocation) {
  if (IsDestroying()) return;
  // The read thread that found the redirection must not wait for its own end: the reconnect
  // runs in a thread of its own.
  ThreadStarted();
  class TRedirectThread : public TThread {
   public:
    TRedirectThread(TqvnWSClient* c, std::string l) : TThread(false, "qvnWSRedirect"), FClient(c), FLocation(std::move(l)) {
      FreeOnTerminate = true;
    }

   protected:
    void Run() override {
      TqvnWSClient* c = FClient;
      try {
        if (!c->IsDestroying()) {
          c->Disconnect(10000);
          try {
            c->SetURL(FLocation);
          } catch (const std::exception& e) {
            c->ReportException(nullptr, e);
          }
          if (!c->IsDestroying()) c->Connect(10000);
        }
      } catch (const std::exception& e) {
        c->ReportActivationError(e);
      }
      c->ThreadEnded();
    }

   private:
    TqvnWSClient* FClient;
    std::string FLocation;
  };
  (new TRedirectThread(this, aLocation))->Start();
}

// ---------------------------------------------------------------------------------------------
// Deactivation

void TqvnWSClient::CloseThroughReader(TqvnWSCustomClient& aTCP, TqvnWSConnectionClient* aConnection) {
  aConnection->SetMustDisconnect(true);
  if (!aTCP.OnReadThread() && aTCP.ReadThreadRunning()) {
    // The read thread owns the socket: woken, it ends. A read in progress may be waiting for the
    // main thread (neSynchronous events), which runs meanwhile when this is it.
    aTCP.StopReadThread();
    WaitPumping([&] { return !aTCP.ReadThreadRunning(); }, 10000);
  }
  // No frame is half written when the buffers and the socket go: a writer blocked on the socket
  // is woken, and the rest happens under the write lock.
  if (net::TIOHandlerSocket* s = aTCP.Socket()) s->Shutdown();
  if (!aTCP.OnReadThread() && aTCP.ReadThreadRunning()) {
    // A read thread stuck in a callback for that long: the TCP client waits for it, and it may
    // want the write lock on its way out.
    aTCP.Disconnect(false);
    return;
  }
  aConnection->DoEnterCS();
  try {
    if (net::TIOHandler* io = aTCP.IOHandler()) {
      io->WriteBufferClear();
      io->InputBuffer().Clear();
    }
    aTCP.Disconnect(false);
  } catch (...) {
    aConnection->DoLeaveCS();
    throw;
  }
  aConnection->DoLeaveCS();
}

void TqvnWSClient::Deactivate() {
  FWatchDogRecorded = false;
  TConnectionRef ref = ConnectionRef();
  TqvnWSConnectionClient* c = ref.get();
  if (!c || FDisconnecting.load() || FDeactivating.exchange(true)) {
    FreeWatchDog();
    return;
  }
  try {
    if (FOptions->CleanDisconnect() && c->Enabled() && !c->Disconnected() && c->Transport() != trpTCP) {
      try {
        c->Close(1000);
        // The server answers and closes the socket; the read thread then notifies the end.
        if (!OnReaderThread()) WaitPumping([&] { return FConnection.load() != c; }, CloseTimeout());
        if (FConnection.load() == c) c->SetCloseCodeIfNone(1000);
      } catch (const std::exception&) {
        // The peer may be gone already; the socket is closed below anyway.
      }
    }
    StopHeartBeatTimeout();
    StopHeartBeat();
    if (FConnection.load() == c) {
      // The connection holds its transport: the TCP client is alive while ref is.
      if (auto* tcp = dynamic_cast<TqvnWSCustomClient*>(c->TCPConnection())) CloseThroughReader(*tcp, c);
      NotifyDisconnect();
    }
    if (TqvnHTTPComponentClientAuthToken_Base* o = FAuthentication->Token()->OAuth())
      if (FTokenHooked.load()) o->StopAuthToken();
  } catch (const std::exception& e) {
    FDeactivating = false;
    if (!IsDestroying()) ReportActivationError(e);
    return;
  }
  FDeactivating = false;
}

// ---------------------------------------------------------------------------------------------
// Sending

void TqvnWSClient::WriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) {
  TConnectionRef c = ConnectionRef();
  if (!c) return;
  try {
    c->WriteData(aText, aSize, aStreaming);
  } catch (const std::exception& e) {
    ReportError(c.get(), e.what());
  }
}

void TqvnWSClient::WriteData(TStream& aStream, int aSize, TwsStreaming aStreaming) {
  TConnectionRef c = ConnectionRef();
  if (!c) return;
  try {
    c->WriteData(aStream, aSize, aStreaming);
  } catch (const std::exception& e) {
    ReportError(c.get(), e.what());
  }
}

std::string TqvnWSClient::WriteAndWaitData(const std::string& aText, int aTimeout) {
  TConnectionRef c = ConnectionRef();
  if (!c) return {};
  try {
    return c->WriteAndWaitData(aText, aTimeout);
  } catch (const std::exception& e) {
    ReportError(c.get(), e.what());
  }
  return {};
}

std::string TqvnWSClient::PingText(const std::string& aText) const {
  return aText.empty() ? FormatDateTime("yyyymmddhhnnsszzz", Now()) : aText;
}

void TqvnWSClient::Ping(const std::string& aText) {
  TConnectionRef c = ConnectionRef();
  if (!c) return;
  try {
    c->Ping(PingText(aText));
  } catch (const std::exception& e) {
    ReportError(c.get(), e.what());
  }
}

bool TqvnWSClient::Ping(int aTimeout, const std::string& aText) {
  TConnectionRef c = ConnectionRef();
  if (!c) return false;
  try {
    return c->Ping(PingText(aText), aTimeout);
  } catch (const std::exception& e) {
    ReportError(c.get(), e.what());
  }
  return false;
}

}  // namespace qvn
