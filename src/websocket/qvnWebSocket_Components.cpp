/*
 * Links plug-ins, meaning protocol objects and one API object, to a WebSocket component and routes
 * connection events to the right receiver. BindConnectionEvents ties a connection to the Signal
 * methods; these look for matching protocols when the connection names a subprotocol, otherwise
 * for the API, otherwise they use the component's own handlers. The plug-in list is guarded by a
 * lock and handed out as a copy, while the API pointer is atomic. Links run both ways, so both
 * ends have to be cleared before either object dies. The client classes add watchdog control and
 * the delayed release of a connection.
 */
#include "websocket/qvnWebSocket_Components.h"

#include "platform/rtl/Thread.h"

namespace qvn {

namespace {

std::vector<std::string> ProtocolNames(const std::string& aProtocol) {
  std::vector<std::string> names;
  // Blanks around names and empty entries are dropped: "chat, news,," gives chat and news.
  for (const std::string& n : SplitString(aProtocol, ",")) {
    std::string t = Trim(n);
    if (!t.empty()) names.push_back(t);
  }
  return names;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Plug-ins

TqvnWSAPI::~TqvnWSAPI() {
  StopReporting();
  // The call is qualified to skip virtual dispatch. The client override casts to TqvnWSAPI_client
  // and throws when the cast fails, which it would here because that part of the object is already
  // destroyed.
  if (TqvnWSComponent* h = FHost.load()) h->TqvnWSComponent::UnRegisterAPI(this);
}

void TqvnWSAPI::DoRawMessage(TqvnWSConnection*, const std::string&) {}

bool TqvnWSAPI::DoHTTPRequest(const TqvnHTTPRequest&, TqvnHTTPResponse&) { return false; }

void TqvnWSAPI::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent == FHost.load()) {
    FHost = nullptr;
    SetReleaseTarget(nullptr);
  }
  TqvnWSComponent_Base::Notification(AComponent, Operation);
}

// Detaches while the object is still a full TqvnWSAPI_client, so the cast in the client's
// UnRegisterAPI succeeds. Exceptions are swallowed because one leaving a destructor would end the
// program.
TqvnWSAPI_client::~TqvnWSAPI_client() {
  StopReporting();
  if (FClient) {
    try {
      FClient->UnRegisterAPI(this);
    } catch (...) {
    }
    FClient = nullptr;
  }
}

void TqvnWSAPI_client::SetClient(TqvnWSComponent_WSClient* v) {
  if (v == FClient) return;
  // During loading just the pointer is kept, and Loaded does the registration once the properties
  // are in place. At other times the old client is left first, and RegisterAPI sets FClient
  // itself.
  if (IsLoading()) {
    FClient = v;
    return;
  }
  if (TqvnWSComponent_WSClient* old = FClient) old->UnRegisterAPI(this);
  FClient = nullptr;
  if (v) v->RegisterAPI(this);
}

void TqvnWSAPI_client::Loaded() {
  TqvnWSAPI::Loaded();
  if (FClient && FClient->API() != this) FClient->RegisterAPI(this);
}

void TqvnWSAPI_client::SignalConnect(TqvnWSConnection* aConnection) {
  // Without RawMessages the component hands the connect to this API alone and does not raise its
  // own, so the watchdog has to be stopped and its count reset here.
  if (!RawMessages() && FClient && Reporting()) {
    FClient->FreeWatchDog();
    FClient->ResetWatchDogAttempts();
  }
  TqvnWSAPI::SignalConnect(aConnection);
}

void TqvnWSAPI_client::SignalDisconnect(TqvnWSConnection* aConnection) {
  if (FClient && Reporting()) {
    FClient->StopHeartBeatTimeout();
    FClient->StopHeartBeat();
    TqvnWSWatchDog_Options* wd = FClient->WatchDog();
    // An attempt limit below 1 means no limit. With a limit of 3, the watchdog starts again while
    // the count is 0 to 2 and stays off at 3.
    if (wd->Attempts() < 1 || FClient->WatchDogAttempts() < wd->Attempts()) FClient->StartWatchDog();
  }
  TqvnWSAPI::SignalDisconnect(aConnection);
}

void TqvnWSAPI_client::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent == FClient) FClient = nullptr;
  TqvnWSAPI::Notification(AComponent, Operation);
}

TqvnWSProtocol::TqvnWSProtocol(TComponent* AOwner, const std::string& aProtocol)
    : TqvnWSComponent_Base(AOwner), FProtocol(aProtocol) {}

TqvnWSProtocol::~TqvnWSProtocol() {
  StopReporting();
  SetComponent(nullptr);
}

std::string TqvnWSProtocol::Guid() const {
  std::lock_guard<std::mutex> g(FNameLock);
  return FGuid;
}

void TqvnWSProtocol::SetGuid(const std::string& v) {
  std::lock_guard<std::mutex> g(FNameLock);
  FGuid = v;
}

std::string TqvnWSProtocol::Protocol() const {
  std::lock_guard<std::mutex> g(FNameLock);
  return FProtocol;
}

void TqvnWSProtocol::SetProtocol(const std::string& v) {
  std::lock_guard<std::mutex> g(FNameLock);
  FProtocol = v;
}

// Accepts the full protocol text or one name from its list, each with or without the guid in
// front. With guid G1 and "chat,news", the names chat, G1.news and "chat,news" all match. SameText
// ignores case, and an empty name or protocol matches nothing.
bool TqvnWSProtocol::MatchesProtocol(const std::string& aName) const {
  std::string guid = Guid(), protocol = Protocol();
  if (aName.empty() || protocol.empty()) return false;
  if (SameText(aName, protocol) || SameText(aName, guid + "." + protocol)) return true;
  for (const std::string& n : ProtocolNames(protocol))
    if (SameText(aName, n) || SameText(aName, guid + "." + n)) return true;
  return false;
}

std::vector<std::string> TqvnWSProtocol::OfferedNames() const {
  std::string guid = Guid();
  std::vector<std::string> names = ProtocolNames(Protocol());
  if (!guid.empty())
    for (std::string& n : names) n = guid + "." + n;
  return names;
}

// Leaves the old component before joining the new one, so the move does not put the object in two
// lists. RemoveProtocol and AddProtocol update FComponent, and null just detaches.
void TqvnWSProtocol::SetComponent(TqvnWSComponent* v) {
  TqvnWSComponent* old = FComponent.load();
  if (old == v) return;
  if (old) old->RemoveProtocol(this);
  if (v) v->AddProtocol(this);
}

void TqvnWSProtocol::DoMessage(TqvnWSConnection* aConnection, const std::string& aText) {
  if (OnRawMessage) {
    bool handled = false;
    OnRawMessage(aConnection, aText, handled);
    if (handled) return;
  }
  TqvnWSComponent_Base::DoMessage(aConnection, aText);
}

void TqvnWSProtocol::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent == FComponent.load()) {
    FComponent = nullptr;
    SetReleaseTarget(nullptr);
  }
  TqvnWSComponent_Base::Notification(AComponent, Operation);
}

// ---------------------------------------------------------------------------------------------
// TqvnWSComponent

TqvnWSComponent::TqvnWSComponent(TComponent* AOwner)
    : TqvnWSComponent_Base(AOwner),
      FHeartBeat(std::make_unique<TqvnWSHeartBeat_Options>()),
      FTCPKeepAlive(std::make_unique<TqvnTCPKeepAlive>()) {
  FHeartBeat->SetEnabled(false);
  FHeartBeat->SetInterval(300);
  FHeartBeat->SetTimeout(0);
  FTCPKeepAlive->SetEnabled(false);
  FTCPKeepAlive->SetTime(7200000);
  FTCPKeepAlive->SetInterval(1000);
}

TqvnWSComponent::~TqvnWSComponent() {
  StopReporting();
  FreeTimers();
  DetachPlugins();
}

void TqvnWSComponent::DetachPlugins() {
  std::vector<TqvnWSProtocol*> protocols;
  {
    std::lock_guard<std::mutex> g(FPluginsLock);
    // The list is emptied under the lock and worked through outside it: deleting a plug-in can
    // call back into Notification, which takes the same lock.
    protocols.swap(FProtocols);
  }
  for (TqvnWSProtocol* p : protocols) {
    // With FComponent already null, the plug-in's destructor finds nothing to leave and does not
    // come back to this object. Only plug-ins owned here are deleted; the API is merely unlinked.
    p->FComponent = nullptr;
    p->SetReleaseTarget(nullptr);
    RemoveFreeNotification(p);
    if (p->Owner() == this) delete p;
  }
  if (TqvnWSAPI* api = FAPI.exchange(nullptr)) {
    api->FHost = nullptr;
    api->SetReleaseTarget(nullptr);
    RemoveFreeNotification(api);
  }
}

TqvnWSSpecifications* TqvnWSComponent::Specifications() {
  std::lock_guard<std::mutex> g(FOptionsLock);
  if (!FSpecifications) FSpecifications = std::make_unique<TqvnWSSpecifications>();
  return FSpecifications.get();
}

TqvnWSLogFile* TqvnWSComponent::LogFile() {
  std::lock_guard<std::mutex> g(FOptionsLock);
  if (!FLogFile) FLogFile = std::make_unique<TqvnWSLogFile>();
  return FLogFile.get();
}

TqvnWSExtensions* TqvnWSComponent::Extensions() {
  std::lock_guard<std::mutex> g(FOptionsLock);
  if (!FExtensions) FExtensions = std::make_unique<TqvnWSExtensions>();
  return FExtensions.get();
}

void TqvnWSComponent::SetNotifyEvents(TwsNotifyEvent v) {
  TqvnWSComponent_Base::SetNotifyEvents(v);
  {
    std::lock_guard<std::mutex> g(FTimersLock);
    for (TimerSlot* s : {&FHeartBeatTimer, &FHeartBeatTimeoutTimer, &FWatchDogTimer})
      if (s->Timer) s->Timer->SetNotifyEvents(v);
  }
  for (TqvnWSProtocol* p : Protocols()) p->SetNotifyEvents(v);
  if (TqvnWSAPI* api = API()) api->SetNotifyEvents(v);
}

// -- plug-ins --

void TqvnWSComponent::AddProtocol(TqvnWSProtocol* aObject) {
  {
    std::lock_guard<std::mutex> g(FPluginsLock);
    if (std::find(FProtocols.begin(), FProtocols.end(), aObject) == FProtocols.end()) FProtocols.push_back(aObject);
  }
  aObject->FComponent = this;
  aObject->SetReleaseTarget(this);
  aObject->SetNotifyEvents(NotifyEvents());
  FreeNotification(aObject);
}

void TqvnWSComponent::RemoveProtocol(TqvnWSProtocol* aObject) {
  {
    std::lock_guard<std::mutex> g(FPluginsLock);
    FProtocols.erase(std::remove(FProtocols.begin(), FProtocols.end(), aObject), FProtocols.end());
  }
  if (aObject->FComponent.load() == this) {
    aObject->FComponent = nullptr;
    aObject->SetReleaseTarget(nullptr);
  }
  RemoveFreeNotification(aObject);
}

void TqvnWSComponent::RegisterAPI(TqvnWSAPI* aObject) {
  if (!aObject) return;
  TqvnWSAPI* old = FAPI.load();
  if (old == aObject) return;
  if (old) TqvnWSComponent::UnRegisterAPI(old);
  // The API is linked before FAPI is set, since another thread may route events to it as soon as
  // the pointer is visible.
  aObject->SetNotifyEvents(NotifyEvents());
  aObject->FHost = this;
  aObject->SetReleaseTarget(this);
  FAPI = aObject;
  FreeNotification(aObject);
}

void TqvnWSComponent::UnRegisterAPI(TqvnWSAPI* aObject) {
  // A call for an API that is not the current one does nothing, so a late or repeated call cannot
  // remove its successor.
  if (!aObject || FAPI.load() != aObject) return;
  FAPI = nullptr;
  if (aObject->FHost.load() == this) {
    aObject->FHost = nullptr;
    aObject->SetReleaseTarget(nullptr);
  }
  RemoveFreeNotification(aObject);
}

void TqvnWSComponent::RegisterProtocol(TqvnWSProtocol* aObject) {
  if (aObject) aObject->SetComponent(this);
}

// Creates a plug-in owned by this component and forwards its events to the component's handlers.
// The handlers are looked up at each event, so one assigned later still works. The caller must not
// use the pointer after unregistering by name or after the component's end.
TqvnWSProtocol* TqvnWSComponent::RegisterProtocol(const std::string& aProtocol) {
  auto* p = new TqvnWSProtocol(this, aProtocol);
  p->OnConnect = [this](TqvnWSConnection* c) { if (OnConnect) OnConnect(c); };
  p->OnDisconnect = [this](TqvnWSConnection* c, int code) { if (OnDisconnect) OnDisconnect(c, code); };
  p->OnMessage = [this](TqvnWSConnection* c, const std::string& t) { if (OnMessage) OnMessage(c, t); };
  p->OnBinary = [this](TqvnWSConnection* c, TMemoryStream& d) { if (OnBinary) OnBinary(c, d); };
  p->OnFragmented = [this](TqvnWSConnection* c, TMemoryStream& d, TOpcode op, bool cont) {
    if (OnFragmented) OnFragmented(c, d, op, cont);
  };
  p->OnError = [this](TqvnWSConnection* c, const std::string& e) { if (OnError) OnError(c, e); };
  p->OnException = [this](TqvnWSConnection* c, Exception& e) { if (OnException) OnException(c, e); };
  RegisterProtocol(p);
  return p;
}

void TqvnWSComponent::UnRegisterProtocol(TqvnWSProtocol* aObject) {
  if (aObject && aObject->Component() == this) aObject->SetComponent(nullptr);
}

void TqvnWSComponent::UnRegisterProtocol(const std::string& aProtocol) {
  for (TqvnWSProtocol* p : Protocols()) {
    if (!SameText(p->Protocol(), aProtocol)) continue;
    p->SetComponent(nullptr);
    // Only what this component owns is freed; a plug-in owned elsewhere is only unlisted.
    if (p->Owner() == this) delete p;
  }
}

std::vector<TqvnWSProtocol*> TqvnWSComponent::Protocols() const {
  std::lock_guard<std::mutex> g(FPluginsLock);
  return FProtocols;
}

// Builds the comma-separated list of names. The broker name goes first, once and without a guid;
// the others follow in list order with their prefix. A plug-in for chat and one for news with guid
// G1 give "chat,G1.news".
std::string TqvnWSComponent::Protocol() const {
  std::vector<std::string> names;
  bool broker = false;
  for (TqvnWSProtocol* p : Protocols()) {
    if (p->Protocol() == qvnWSDefaultBrokerProtocol) {
      broker = true;
      continue;
    }
    for (std::string& n : p->OfferedNames()) names.push_back(std::move(n));
  }
  if (broker) names.insert(names.begin(), qvnWSDefaultBrokerProtocol);
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ",";
    out += n;
  }
  return out;
}

std::vector<TqvnWSProtocol*> TqvnWSComponent::MatchingProtocols(const std::string& aName) const {
  std::vector<TqvnWSProtocol*> out;
  for (TqvnWSProtocol* p : Protocols())
    if (p->MatchesProtocol(aName)) out.push_back(p);
  return out;
}

void TqvnWSComponent::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent) {
    {
      std::lock_guard<std::mutex> g(FPluginsLock);
      // The dying object is compared by address and not used, since its derived part may be gone.
      // The exchange below clears FAPI just when it still holds that object.
      FProtocols.erase(std::remove(FProtocols.begin(), FProtocols.end(), AComponent), FProtocols.end());
    }
    TqvnWSAPI* api = FAPI.load();
    if (api && static_cast<TComponent*>(api) == AComponent) FAPI.compare_exchange_strong(api, nullptr);
  }
  TqvnWSComponent_Base::Notification(AComponent, Operation);
}

// -- routing --

void TqvnWSComponent::SignalConnect(TqvnWSConnection* aConnection) {
  if (!Reporting() || !aConnection) return;
  // A connection with a subprotocol belongs to the matching plug-ins, and the component's own
  // event is not raised for it. Without one, an API takes the event alone, or shares it with the
  // component when RawMessages is on.
  const std::string& protocol = aConnection->Protocol();
  if (!protocol.empty()) {
    for (TqvnWSProtocol* p : MatchingProtocols(protocol)) p->SignalConnect(aConnection);
    return;
  }
  if (TqvnWSAPI* api = API()) {
    api->SignalConnect(aConnection);
    if (api->RawMessages()) TqvnWSComponent_Base::SignalConnect(aConnection);
    return;
  }
  TqvnWSComponent_Base::SignalConnect(aConnection);
}

// Returns true when a plug-in has taken over both the event and the release of the connection.
// That is why just the first match is signalled, unlike in SignalConnect: a second one could get a
// freed connection. False leaves both tasks to SignalDisconnect.
bool TqvnWSComponent::RouteDisconnect(TqvnWSConnection* aConnection) {
  const std::string& protocol = aConnection->Protocol();
  if (!protocol.empty()) {
    std::vector<TqvnWSProtocol*> matches = MatchingProtocols(protocol);
    if (!matches.empty()) {
      matches.front()->SignalDisconnect(aConnection);
      return true;
    }
    if (PosText(qvnWSDefaultBrokerProtocol, protocol) != std::string::npos) {
      for (TqvnWSProtocol* p : Protocols()) {
        if (p->Protocol() == qvnWSDefaultBrokerProtocol) {
          p->SignalDisconnect(aConnection);
          return true;
        }
      }
    }
    return false;
  }
  if (TqvnWSAPI* api = API()) {
    if (!api->RawMessages()) {
      api->SignalDisconnect(aConnection);
      return true;
    }
    // Both report it; this component releases the connection after its own event.
    api->SignalDisconnectNoRelease(aConnection);
  }
  return false;
}

void TqvnWSComponent::SignalDisconnect(TqvnWSConnection* aConnection) {
  if (!aConnection) return;
  // The connection is handed over here whatever happens: nobody else frees it (a component
  // that no longer reports, while it goes, releases it without an event).
  if (!Reporting() || aConnection->IsInternal() || !aConnection->NotifyDisconnection) {
    FreeConnection(aConnection);
    return;
  }
  // After true the connection may already be freed and must not be touched.
  if (RouteDisconnect(aConnection)) return;
  TqvnWSComponent_Base::SignalDisconnect(aConnection);
}

void TqvnWSComponent::SignalMessage(TqvnWSConnection* aConnection, const std::string& aText) {
  if (!Reporting() || !aConnection) return;
  const std::string& protocol = aConnection->Protocol();
  if (!protocol.empty()) {
    for (TqvnWSProtocol* p : MatchingProtocols(protocol)) p->SignalMessage(aConnection, aText);
    return;
  }
  if (TqvnWSAPI* api = API()) {
    if (!api->RawMessages()) {
      api->SignalMessage(aConnection, aText);
      return;
    }
    // An API with RawMessages sees the text first, then the component raises its own event as
    // well.
    api->DoRawMessage(aConnection, aText);
  }
  TqvnWSComponent_Base::SignalMessage(aConnection, aText);
}

void TqvnWSComponent::SignalBinary(TqvnWSConnection* aConnection, TStream& aData) {
  if (!Reporting() || !aConnection) return;
  const std::string& protocol = aConnection->Protocol();
  if (!protocol.empty()) {
    for (TqvnWSProtocol* p : MatchingProtocols(protocol)) p->SignalBinary(aConnection, aData);
    return;
  }
  if (TqvnWSAPI* api = API(); api && !api->RawMessages()) {
    api->SignalBinary(aConnection, aData);
    return;
  }
  TqvnWSComponent_Base::SignalBinary(aConnection, aData);
}

void TqvnWSComponent::SignalFragmented(TqvnWSConnection* aConnection, TStream& aData, TOpcode aOpCode,
                                       bool aContinuation) {
  if (!Reporting() || !aConnection) return;
  const std::string& protocol = aConnection->Protocol();
  if (!protocol.empty()) {
    for (TqvnWSProtocol* p : MatchingProtocols(protocol)) p->SignalFragmented(aConnection, aData, aOpCode, aContinuation);
    return;
  }
  if (TqvnWSAPI* api = API(); api && !api->RawMessages()) {
    api->SignalFragmented(aConnection, aData, aOpCode, aContinuation);
    return;
  }
  TqvnWSComponent_Base::SignalFragmented(aConnection, aData, aOpCode, aContinuation);
}

void TqvnWSComponent::SignalError(TqvnWSConnection* aConnection) {
  if (!Reporting() || !aConnection) return;
  // Before the handshake is through a client's Protocol is still its whole offer, which names
  // no one protocol component: a failure then is the component's own to report.
  const std::vector<TqvnWSProtocol*> protocols = MatchingProtocols(aConnection->Protocol());
  // Unlike a message, an error with no matching plug-in falls through to the API or the component
  // instead of being dropped.
  if (!protocols.empty()) {
    for (TqvnWSProtocol* p : protocols) p->SignalError(aConnection);
    return;
  }
  if (TqvnWSAPI* api = API(); api && !api->RawMessages()) {
    api->SignalError(aConnection);
    return;
  }
  TqvnWSComponent_Base::SignalError(aConnection);
}

void TqvnWSComponent::SignalException(TqvnWSConnection* aConnection) {
  if (!Reporting() || !aConnection) return;
  // Before the handshake is through a client's Protocol is still its whole offer, which names
  // no one protocol component: a failure then is the component's own to report.
  const std::vector<TqvnWSProtocol*> protocols = MatchingProtocols(aConnection->Protocol());
  if (!protocols.empty()) {
    for (TqvnWSProtocol* p : protocols) p->SignalException(aConnection);
    return;
  }
  if (TqvnWSAPI* api = API(); api && !api->RawMessages()) {
    api->SignalException(aConnection);
    return;
  }
  TqvnWSComponent_Base::SignalException(aConnection);
}

// -- handshake --

void TqvnWSComponent::SignalHandshake(TqvnWSConnection* aConnection) {
  if (!Reporting() || !aConnection) return;
  if (NotifyEvents() == neNoSync) {
    DoHandshake(aConnection, aConnection->HeadersResponse());
    return;
  }
  // The connection waits in the list while the main thread is asked to drain it. One drain can
  // serve several connections, so a later one may find the list empty. The lambda holds its own
  // copy of the alive token and can read it even if the component is gone.
  FHandshakeWaiting.Add(aConnection);
  auto alive = AliveToken();
  TThread::Synchronize([this, alive] {
    if (alive->load()) HandshakeDrain();
  });
}

void TqvnWSComponent::SignalHandshake(TqvnWSConnection* aConnection, TStringList& aHeaders) {
  if (aConnection && &aHeaders == &aConnection->HeadersResponse()) {
    SignalHandshake(aConnection);
    return;
  }
  if (!Reporting() || !aConnection) return;
  if (NotifyEvents() == neNoSync) {
    DoHandshake(aConnection, aHeaders);
    return;
  }
  auto alive = AliveToken();
  // Capturing by reference works because Synchronize does not return until the call has run, so
  // aConnection and aHeaders are still in scope.
  TThread::Synchronize([&, alive] {
    if (alive->load()) DoHandshake(aConnection, aHeaders);
  });
}

void TqvnWSComponent::HandshakeDrain() {
  for (;;) {
    TqvnWSConnection* c = nullptr;
    {
      TqvnThreadListLock l(FHandshakeWaiting);
      if (l.Items().empty()) return;
      c = static_cast<TqvnWSConnection*>(l.Items().front());
      FHandshakeWaiting.Delete(0);
    }
    DoHandshake(c, c->HeadersResponse());
    // A handler can end reporting, and the connections still waiting are then left without their
    // event.
    if (!Reporting()) return;
  }
}

void TqvnWSComponent::DoHandshake(TqvnWSConnection* aConnection, TStringList& aHeaders) {
  if (OnHandshake) OnHandshake(aConnection, aHeaders);
}

// The lambdas keep a bare pointer to this component, so it must outlive the connection's events.
// The text is stored in the connection before it is signalled, so a handler that reads it there
// gets the current message.
void TqvnWSComponent::BindConnectionEvents(TqvnWSConnection* aConnection) {
  if (!aConnection) return;
  aConnection->OnMessage = [this](TqvnWSConnection* c, const std::string& t) {
    c->SetMsgReceived(t);
    SignalMessage(c, t);
  };
  aConnection->OnBinary = [this](TqvnWSConnection* c, TMemoryStream& d) { SignalBinary(c, d); };
  aConnection->OnFragmented = [this](TqvnWSConnection* c, TMemoryStream& d, TOpcode op, bool cont) {
    SignalFragmented(c, d, op, cont);
  };
  aConnection->OnHandshake = [this](TqvnWSConnection* c, TStringList& h) { SignalHandshake(c, h); };
}

// ---------------------------------------------------------------------------------------------
// Client side

TqvnWSComponent_Client::TqvnWSComponent_Client(TComponent* AOwner)
    : TqvnWSComponent(AOwner), FWatchDog(std::make_unique<TqvnWSWatchDogClient_Options>()) {
  FWatchDog->SetEnabled(false);
  FWatchDog->SetInterval(10);
  FWatchDog->SetAttempts(0);
  FFreeConnectionOnDestroy = NotifyEvents() == neNoSync;
  Extensions()->SetMode(appClient);
}

TqvnWSComponent_Client::~TqvnWSComponent_Client() {
  StopReporting();
  FreeTimers();
  // The base destructor clears the API's FHost but knows nothing of FClient, so that link is cut
  // here; otherwise the API would later call a dead client.
  if (auto* api = dynamic_cast<TqvnWSAPI_client*>(API()); api && api->FClient == this) api->FClient = nullptr;
  TqvnSocketConnection_Base* delayed = nullptr;
  {
    std::lock_guard<std::mutex> g(FDelayedLock);
    std::swap(delayed, FDelayedConnection);
  }
  if (delayed) delayed->Free();
}

void TqvnWSComponent_Client::SetNotifyEvents(TwsNotifyEvent v) {
  TqvnWSComponent::SetNotifyEvents(v);
  FFreeConnectionOnDestroy = v == neNoSync;
}

void TqvnWSComponent_Client::RegisterAPI(TqvnWSAPI* aObject) {
  if (!aObject) return;
  auto* api = dynamic_cast<TqvnWSAPI_client*>(aObject);
  if (!api) throw TqvnWSException(Format("Error API: %s not supported.", aObject->ClassName()));
  // The cast gives null when this object is not a TqvnWSComponent_WSClient, and the API then gets
  // no client link. An API still held by another client is taken from it first. A URL the API
  // names replaces the one set on the client.
  auto* self = dynamic_cast<TqvnWSComponent_WSClient*>(this);
  if (api->FClient && api->FClient != self) api->FClient->UnRegisterAPI(api);
  TqvnWSComponent::RegisterAPI(api);
  api->FClient = self;
  std::string url = api->URL();
  if (!url.empty()) SetURL(url);
}

// FClient is cleared even when the API was not registered, as happens when SetClient stored it
// during loading.
void TqvnWSComponent_Client::UnRegisterAPI(TqvnWSAPI* aObject) {
  if (!aObject) return;
  auto* api = dynamic_cast<TqvnWSAPI_client*>(aObject);
  if (!api) throw TqvnWSException(Format("Error API: %s not supported.", aObject->ClassName()));
  TqvnWSComponent::UnRegisterAPI(api);
  if (api->FClient == this) api->FClient = nullptr;
}

// The watchdog stops before the connect is reported, so it cannot start another attempt meanwhile.
// The count is reset last and still holds the old number during the base call.
void TqvnWSComponent_Client::DoConnect(TqvnWSConnection* aConnection) {
  FreeWatchDog();
  TqvnWSComponent::DoConnect(aConnection);
  ResetWatchDogAttempts();
}

// In neNoSync mode one connection is held back instead of being freed at once. If A is released
// and then B, A is freed when B arrives, and B at the next release or in the destructor. Releasing
// the held connection again is ignored, which prevents a double free, and Free runs outside the
// lock.
void TqvnWSComponent_Client::FreeConnection(TqvnSocketConnection_Base* aConnection) {
  if (!aConnection) return;
  if (!FFreeConnectionOnDestroy.load()) {
    TqvnWSComponent::FreeConnection(aConnection);
    return;
  }
  TqvnSocketConnection_Base* previous = nullptr;
  {
    std::lock_guard<std::mutex> g(FDelayedLock);
    if (FDelayedConnection == aConnection) return;
    previous = FDelayedConnection;
    FDelayedConnection = aConnection;
  }
  if (previous) previous->Free();
}

TqvnSocketConnection_Base* TqvnWSComponent_Client::DelayedConnection() {
  std::lock_guard<std::mutex> g(FDelayedLock);
  return FDelayedConnection;
}

TqvnWSComponent_WSClient::TqvnWSComponent_WSClient(TComponent* AOwner)
    : TqvnWSComponent_Client(AOwner), FTLSOptions(std::make_unique<TqvnWSTLS_Options>()) {}

// Reporting stops before FHost, FTLSOptions and the other members of this class go; the same call
// in the base destructor would come too late for them.
TqvnWSComponent_WSClient::~TqvnWSComponent_WSClient() { StopReporting(); }

std::string TqvnWSComponent_WSClient::Host() const {
  std::lock_guard<std::mutex> g(FHostLock);
  return FHost;
}

void TqvnWSComponent_WSClient::SetHost(const std::string& v) {
  std::lock_guard<std::mutex> g(FHostLock);
  FHost = v;
}

}  // namespace qvn
