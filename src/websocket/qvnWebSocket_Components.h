// The component base shared by the WebSocket client, the WebSocket server and their plug-ins.
// Definitions by role: qvnWebSocket_Components.cpp (plug-ins, routing, handshake, client side),
// _Notification.cpp (records and delivery), _Timers.cpp and _Server.cpp (server book-keeping).
//
// Connections report what happens to them (connected, disconnected, message, binary, fragment,
// error, exception, handshake lines ready) through the Signal* operations. The base turns each
// report into an application event where NotifyEvents says:
//   neNoSync        the event runs at once in the reporting (socket or timer) thread;
//   neAsynchronous  the report is copied into a notification object, appended to that kind's
//                   notification list, and a drain of the list is queued to the main thread;
//                   the reporting thread goes on;
//   neSynchronous   the same, but the reporting thread waits while the main thread drains.
// Each kind of report has its own list; one drain per kind runs at a time, and items are raised
// in the order they were appended. A drain takes its items out one by one and raises each event
// with the list unlocked, so a handler may wait for a socket thread that is reporting meanwhile.
//
// TqvnWSComponent routes reports to plug-ins before the base reporting: subprotocol components
// (TqvnWSProtocol) by the connection's subprotocol, otherwise the registered API component
// (TqvnWSAPI). It also owns the heartbeat, heartbeat-timeout and watchdog timers, whose tick
// handlers belong to the concrete client and server. TqvnWSComponent_Server adds the connection
// cache, the channel index and the deferred release of connections; TqvnWSComponent_Client the
// client watchdog and the delayed connection release.
//
// Lifetime: destroy a component on the main thread, after the concrete client or server has
// stopped its sockets; queued drains of a destroyed component are dropped. Never destroy a
// component from inside one of its own event handlers. Register and unregister plug-ins while
// no connection is reporting (before the client or server starts, or after it stopped).
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/qvnWebSocket_Classes_Queues.h"
#include "base/qvnWebSocket_Classes_SyncObjs.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "socket/qvnTCP_Classes.h"
#include "websocket/qvnWebSocket_Classes.h"
#include "websocket/qvnWebSocket_Extensions.h"
#include "websocket/qvnWebSocket_Helpers.h"

namespace qvn {

class TqvnWSComponent;
class TqvnWSComponent_WSClient;

// The subprotocol name of the message broker. A connection whose subprotocol contains it has its
// disconnect reported to the component registered under exactly this name when no other matches.
inline constexpr const char* qvnWSDefaultBrokerProtocol = "qvn.broker";

// What a subprotocol component exchanges.
enum TwsProtocolMessage { msgText, msgBinary, msgTextBinary };

// Events of the WebSocket components (Connection may be nullptr for errors and exceptions that
// belong to no connection).
using TqvnWSDisconnectEvent = std::function<void(TqvnWSConnection* Connection, int Code)>;
using TqvnWSErrorEvent = std::function<void(TqvnWSConnection* Connection, const std::string& Error)>;
using TqvnWSExceptionEvent = std::function<void(TqvnWSConnection* Connection, Exception& E)>;
using TqvnWSRawMessageEvent =
    std::function<void(TqvnWSConnection* Connection, const std::string& Text, bool& Handled)>;
using TqvnWSUnknownProtocolEvent = std::function<void(TqvnWSConnection* Connection, bool& Accept)>;

// ---------------------------------------------------------------------------------------------
// Notification records.

// One pending notification: the data a report carried, copied so that the connection may go on.
class TqvnWSNotifyObject : public TObject {
 public:
  TqvnWSConnection* Connection = nullptr;
  // Close code (disconnect) or opcode (fragment).
  int Int = 0;
  // A copy of the reported exception (see CopyException), or nullptr.
  std::unique_ptr<Exception> RawException;
  std::string Text;
  // The fragment's continuation flag, "1" or "0".
  std::string Text1;
  // Own stream, created on first use.
  TMemoryStream& Stream();
  bool HasStream() const { return FStream != nullptr; }
  // Set once the connection of a disconnect notification has been handed back for release (or
  // must not be released by this notification).
  bool ConnectionReleased = false;
  // Keeps Connection alive until the notification is gone (taken when it is listed), so a
  // notification delivered after the connection's release still finds it.
  void HoldConnection() { FHold = TqvnConnectionRef<TqvnWSConnection>(Connection); }

 private:
  std::unique_ptr<TMemoryStream> FStream;
  TqvnConnectionRef<TqvnWSConnection> FHold;
};

// A locked list of notification objects (owned). Appending and taking items hold the list lock.
class TqvnWSObjectList : public TqvnThreadList {
 public:
  TqvnWSObjectList();
  ~TqvnWSObjectList() override;

  // Each appends one new object and gives it (still owned by the list).
  TqvnWSNotifyObject* AddNotifyObject(TqvnWSConnection* aConnection);
  TqvnWSNotifyObject* AddNotifyObject(TqvnWSConnection* aConnection, const std::string& aText);
  TqvnWSNotifyObject* AddNotifyObject(TqvnWSConnection* aConnection, const std::string& aText,
                                      const std::string& aText1);
  TqvnWSNotifyObject* AddNotifyObject(TqvnWSConnection* aConnection, int aInt);
  // The stream is copied whole (from its start); its position is left as it was.
  TqvnWSNotifyObject* AddNotifyObject(TqvnWSConnection* aConnection, TStream& aStream);
  TqvnWSNotifyObject* AddNotifyObject(TqvnWSConnection* aConnection, TStream& aStream, TOpcode aOpCode,
                                      bool aContinuation);
  // The exception is copied with CopyException; none when nullptr.
  TqvnWSNotifyObject* AddNotifyObject(TqvnWSConnection* aConnection, const std::string& aText,
                                      const std::exception* aException);

  // Takes the first item out (the caller owns it), or nullptr when empty.
  std::unique_ptr<TqvnWSNotifyObject> TakeFirst();
  int Count();
  // Removes and frees every item; with aFreeConnection first hands each item's connection that
  // was not released yet to aRelease (Free() of the connection when empty). Errors are ignored.
  void DeleteAll(bool aFreeConnection, const std::function<void(TqvnWSConnection*)>& aRelease = {});

 private:
  TqvnWSNotifyObject* Append(std::unique_ptr<TqvnWSNotifyObject> aItem);
};

// A new exception for later delivery: the framework's silent, graceful-close, socket-handle,
// bind, port-range and IP-version exceptions and TqvnWSException keep their class; any other
// becomes a plain Exception with the same message.
std::unique_ptr<Exception> CopyException(const std::exception& E);

// An HTTP request handed to an API component, and the answer it fills.
struct TqvnHTTPRequest {
  std::string Content;
  std::string Document;
  std::string Method;
  std::string QueryParams;
};
// A plain HTTP answer a connection sends: status, content type and body.
struct TqvnHTTPResponse {
  int Code = 0;
  std::string Content;
  std::string ContentType;
};

// ---------------------------------------------------------------------------------------------
// The component base: event reporting.

// The kinds of report, one notification list each (order of the events).
enum TqvnWSNotifyKind { nkConnect, nkDisconnect, nkMessage, nkBinary, nkFragmented, nkError, nkException };

// The root of WebSocket components: the shared option records.
class TqvnWSComponent_Base : public TqvnTCPComponent_Base {
 public:
  explicit TqvnWSComponent_Base(TComponent* AOwner = nullptr);
  ~TqvnWSComponent_Base() override;

  // -- events (run as NotifyEvents prescribes) --
  TqvnWSConnectionEvent OnConnect;
  TqvnWSDisconnectEvent OnDisconnect;
  TqvnWSMessageEvent OnMessage;
  TqvnWSBinaryEvent OnBinary;
  TqvnWSFragmentedEvent OnFragmented;
  TqvnWSErrorEvent OnError;
  TqvnWSExceptionEvent OnException;

  // -- reporting (any thread) --
  // Nothing happens while destroying, without a connection or for an internal connection.
  // SignalConnect also needs the connection's NotifyConnection. SignalDisconnect of an internal
  // connection or one with NotifyDisconnection false only releases it; otherwise OnDisconnect
  // (with CloseCode) runs, then the connection is released (FreeConnection).
  virtual void SignalConnect(TqvnWSConnection* aConnection);
  virtual void SignalDisconnect(TqvnWSConnection* aConnection);
  // The text of MsgReceived / the stream MsgBinaryReceived; the explicit forms take the data.
  void SignalMessage(TqvnWSConnection* aConnection);
  virtual void SignalMessage(TqvnWSConnection* aConnection, const std::string& aText);
  void SignalBinary(TqvnWSConnection* aConnection);
  virtual void SignalBinary(TqvnWSConnection* aConnection, TStream& aData);
  virtual void SignalFragmented(TqvnWSConnection* aConnection, TStream& aData, TOpcode aOpCode,
                                bool aContinuation);
  // The connection's MsgError / MsgException and RawException.
  virtual void SignalError(TqvnWSConnection* aConnection);
  virtual void SignalException(TqvnWSConnection* aConnection);

  // Reports a failure the caller caught. With OnError assigned: for a connection its MsgError
  // becomes aText, SignalError, then DropConnection; without a connection DoError at once.
  // With OnError unassigned the connection (if any) is only dropped. Never throws.
  void ReportError(TqvnWSConnection* aConnection, const std::string& aText);
  // The same with OnException, MsgException and RawException; without a connection the
  // exception is delivered through the NotifyEvents mechanism. Never throws.
  void ReportException(TqvnWSConnection* aConnection, const std::string& aText, const std::exception* E);
  void ReportException(TqvnWSConnection* aConnection, const std::exception& E) {
    ReportException(aConnection, E.what(), &E);
  }

  // -- held messages --
  // While set, DoMessage/DoBinary/DoFragmented hold their data instead of raising the event.
  // Setting it false replays the held texts (OnMessage, in arrival order), then the held
  // streams (OnBinary), then the held fragments (OnFragmented). Ignored while a replay runs.
  bool QueueMessages() const { return FQueueMessages.load(); }
  void SetQueueMessages(bool v);
  // Drops every held message, binary and fragment.
  void QueueClear();
  TqvnWSObjectList& QueueMessage() { return *FQueueMessage; }
  TqvnWSObjectList& QueueBinary() { return *FQueueBinary; }
  TqvnWSObjectList& QueueFragmented() { return *FQueueFragmented; }
  bool QueueProcessing() const { return FQueueProcessing.load(); }

  // The notification list of one kind, created on first use.
  TqvnWSObjectList& NotifyList(TqvnWSNotifyKind aKind);
  TqvnWSObjectList& NotifyConnect() { return NotifyList(nkConnect); }
  TqvnWSObjectList& NotifyDisconnect() { return NotifyList(nkDisconnect); }
  TqvnWSObjectList& NotifyMessage() { return NotifyList(nkMessage); }
  TqvnWSObjectList& NotifyBinary() { return NotifyList(nkBinary); }
  TqvnWSObjectList& NotifyFragmented() { return NotifyList(nkFragmented); }
  TqvnWSObjectList& NotifyError() { return NotifyList(nkError); }
  TqvnWSObjectList& NotifyException() { return NotifyList(nkException); }

  // The component lock (re-entrant).
  void EnterCS() { DoEnterCS(); }
  void LeaveCS() { DoLeaveCS(); }
  bool AssignedCS() const { return HasCS(); }

  // -- event raisers, virtual for the concrete components --
  virtual void DoConnect(TqvnWSConnection* aConnection);
  virtual void DoDisconnect(TqvnWSConnection* aConnection, int aCode);
  // Nothing without the event; while QueueMessages the data is held.
  virtual void DoMessage(TqvnWSConnection* aConnection, const std::string& aText);
  virtual void DoBinary(TqvnWSConnection* aConnection, TMemoryStream& aData);
  virtual void DoFragmented(TqvnWSConnection* aConnection, TMemoryStream& aData, TOpcode aOpCode,
                            bool aContinuation);
  virtual void DoError(TqvnWSConnection* aConnection, const std::string& aError);
  // With E: its message becomes aText when empty, then OnException(E). Without: a plain
  // Exception with aText is passed.
  virtual void DoException(TqvnWSConnection* aConnection, const std::string& aText, Exception* E);

  // Connection release. A plug-in hands it to the component it is registered with.
  void FreeConnection(TqvnSocketConnection_Base* aConnection) override;
  // A heartbeat tick for a connection routed to this plug-in (by subprotocol, or as the API):
  // true when the plug-in kept the connection alive itself, so no ping is sent. False here.
  virtual bool HandleHeartBeat(TqvnWSConnection* aConnection) { (void)aConnection; return false; }

 protected:
  // Runs the drain of one kind in the main thread (queued or synchronised by NotifyEvents).
  void DispatchNotify(TqvnWSNotifyKind aKind);
  // Raises the events of one kind's list (main thread).
  void DrainNotifications(TqvnWSNotifyKind aKind);
  virtual void RaiseNotification(TqvnWSNotifyKind aKind, TqvnWSNotifyObject& aItem);
  // Delivery of a disconnect that is not released by this component (a plug-in that also
  // reports it to its host component).
  void SignalDisconnectNoRelease(TqvnWSConnection* aConnection);
  void DeliverDisconnect(TqvnWSConnection* aConnection, bool aRelease);
  // Releases through the component the plug-in is registered with, when any.
  void SetReleaseTarget(TqvnSocketComponent_Base* v) { FReleaseTarget = v; }
  TqvnSocketComponent_Base* ReleaseTarget() const { return FReleaseTarget; }
  // Marks destruction: no report or drain runs afterwards; queued drains are dropped.
  void StopReporting();
  bool Reporting() const;
  // A token the queued drains check before touching the component.
  std::shared_ptr<std::atomic<bool>> AliveToken() const { return FAlive; }

 private:
  void ReplayQueues();
  std::atomic<bool> FQueueMessages{false};
  std::atomic<bool> FQueueProcessing{false};
  std::unique_ptr<TqvnWSObjectList> FQueueMessage, FQueueBinary, FQueueFragmented;
  std::array<std::unique_ptr<TqvnWSObjectList>, 7> FNotifyLists;
  std::array<bool, 7> FDraining{};  // each guarded by its list's lock
  std::mutex FListsLock;
  std::atomic<TqvnSocketComponent_Base*> FReleaseTarget{nullptr};
  std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
};

// ---------------------------------------------------------------------------------------------
// Plug-ins.

// An API component: handles the reports of a client or server instead of its own events.
class TqvnWSAPI : public TqvnWSComponent_Base {
 public:
  using TqvnWSComponent_Base::TqvnWSComponent_Base;
  ~TqvnWSAPI() override;

  // When set, the host component's own events fire as well as the API's handling. Not stored.
  bool RawMessages() const { return FRawMessages.load(); }
  void SetRawMessages(bool v) { FRawMessages = v; }
  // Receives the text of every message while RawMessages is set, in the reporting thread,
  // before the host raises its own event. Empty here.
  virtual void DoRawMessage(TqvnWSConnection* aConnection, const std::string& aText);
  // An HTTP request on the server's port: fill aResponse and give true when handled. False here.
  virtual bool DoHTTPRequest(const TqvnHTTPRequest& aRequest, TqvnHTTPResponse& aResponse);
  // The component it is registered with (nullptr when none).
  TqvnWSComponent* Host() const { return FHost.load(); }

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  friend class TqvnWSComponent;
  std::atomic<bool> FRawMessages{false};
  std::atomic<TqvnWSComponent*> FHost{nullptr};
};

// An API for a client: registers itself with its Client and may tell it the URL to use.
class TqvnWSAPI_client : public TqvnWSAPI {
 public:
  using TqvnWSAPI::TqvnWSAPI;
  ~TqvnWSAPI_client() override;

  TqvnWSComponent_WSClient* Client() const { return FClient; }
  // Unregisters from the old client and registers with the new one (while not loading).
  void SetClient(TqvnWSComponent_WSClient* v);
  // The URL the service needs; empty here.
  virtual std::string URL() const { return {}; }

  // Connect (without RawMessages): frees the client's watchdog and resets its attempts first.
  void SignalConnect(TqvnWSConnection* aConnection) override;
  // Disconnect: stops the client's heartbeat-timeout and heartbeat timers and starts its
  // watchdog unless the attempts are used up, then reports.
  void SignalDisconnect(TqvnWSConnection* aConnection) override;
  void Loaded() override;

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  friend class TqvnWSComponent_Client;
  TqvnWSComponent_WSClient* FClient = nullptr;
};

// A subprotocol component: receives the reports of connections that negotiated its name.
// Protocol is one name or a comma-separated list; Guid, when set, prefixes each name offered
// ("g1.chat").
class TqvnWSProtocol : public TqvnWSComponent_Base {
 public:
  explicit TqvnWSProtocol(TComponent* AOwner = nullptr, const std::string& aProtocol = {});
  ~TqvnWSProtocol() override;

  std::string Guid() const;
  void SetGuid(const std::string& v);
  std::string Protocol() const;
  TwsProtocolMessage MsgType() const { return FMsgType.load(); }
  void SetMsgType(TwsProtocolMessage v) { FMsgType = v; }
  // Sees each message first (in the main thread with the main-thread modes); Handled skips
  // OnMessage.
  TqvnWSRawMessageEvent OnRawMessage;

  // Whether a negotiated subprotocol name belongs to this component (case-insensitive):
  // Guid + "." + a name, or a name.
  bool MatchesProtocol(const std::string& aName) const;
  // The names offered for this component, each prefixed by Guid + "." when Guid is set.
  std::vector<std::string> OfferedNames() const;

  // The component it is registered with; setting it unregisters from the old one.
  TqvnWSComponent* Component() const { return FComponent.load(); }
  void SetComponent(TqvnWSComponent* v);

  void DoMessage(TqvnWSConnection* aConnection, const std::string& aText) override;

 protected:
  void SetProtocol(const std::string& v);
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  friend class TqvnWSComponent;
  mutable std::mutex FNameLock;
  std::string FGuid, FProtocol;
  std::atomic<TwsProtocolMessage> FMsgType{msgText};
  std::atomic<TqvnWSComponent*> FComponent{nullptr};
};

// ---------------------------------------------------------------------------------------------
// Options, plug-in routing, handshake notification and timers.

// Turns connection reports into application events in the chosen delivery mode.
class TqvnWSComponent : public TqvnWSComponent_Base {
 public:
  explicit TqvnWSComponent(TComponent* AOwner = nullptr);
  ~TqvnWSComponent() override;

  // -- option records (setters copy) --
  // RFC6455 true, RFC8441 false, Drafts.Hixie76 true; created on first use.
  TqvnWSSpecifications* Specifications();
  void SetSpecifications(const TqvnWSSpecifications* v) { Specifications()->Assign(v); }
  TqvnWSLogFile* LogFile();
  void SetLogFile(const TqvnWSLogFile* v) { LogFile()->Assign(v); }
  // Enabled false, Interval 300 s, Timeout 0 s.
  TqvnWSHeartBeat_Options* HeartBeat() { return FHeartBeat.get(); }
  void SetHeartBeat(const TqvnWSHeartBeat_Options* v) { FHeartBeat->Assign(v); }
  // Enabled false, Time 7200000 ms, Interval 1000 ms.
  TqvnTCPKeepAlive* TCPKeepAlive() { return FTCPKeepAlive.get(); }
  void SetTCPKeepAlive(const TqvnSocketKeepAlive* v) { FTCPKeepAlive->Assign(v); }
  TqvnWSExtensions* Extensions();
  void SetExtensions(const TqvnWSExtensions* v) { Extensions()->Assign(v); }
  // The lines this side is about to write in its handshake; they may be changed.
  TqvnWSHandshakeEvent OnHandshake;

  // Also applied to every timer and registered plug-in.
  void SetNotifyEvents(TwsNotifyEvent v) override;

  // -- plug-ins --
  virtual void RegisterAPI(TqvnWSAPI* aObject);
  virtual void UnRegisterAPI(TqvnWSAPI* aObject);
  TqvnWSAPI* API() const { return FAPI.load(); }
  // Lists a subprotocol component (it takes this component's NotifyEvents).
  void RegisterProtocol(TqvnWSProtocol* aObject);
  // A protocol owned by this component that raises this component's own events.
  TqvnWSProtocol* RegisterProtocol(const std::string& aProtocol);
  void UnRegisterProtocol(TqvnWSProtocol* aObject);
  // Removes and frees every listed component owned here with that Protocol; forgets the others.
  void UnRegisterProtocol(const std::string& aProtocol);
  std::vector<TqvnWSProtocol*> Protocols() const;
  // The subprotocol list offered or served, comma-separated: the broker first (when a component
  // with exactly that name is registered), then every other component's names.
  std::string Protocol() const;

  // -- reporting with plug-in routing --
  void SignalConnect(TqvnWSConnection* aConnection) override;
  void SignalDisconnect(TqvnWSConnection* aConnection) override;
  using TqvnWSComponent_Base::SignalMessage;
  void SignalMessage(TqvnWSConnection* aConnection, const std::string& aText) override;
  using TqvnWSComponent_Base::SignalBinary;
  void SignalBinary(TqvnWSConnection* aConnection, TStream& aData) override;
  void SignalFragmented(TqvnWSConnection* aConnection, TStream& aData, TOpcode aOpCode,
                        bool aContinuation) override;
  void SignalError(TqvnWSConnection* aConnection) override;
  void SignalException(TqvnWSConnection* aConnection) override;
  // OnHandshake with the connection's HeadersResponse: at once with neNoSync, otherwise in the
  // main thread while the caller waits (also with neAsynchronous: the lines must be final).
  virtual void SignalHandshake(TqvnWSConnection* aConnection);
  // The same for a list of lines other than HeadersResponse (raised directly, no waiting list).
  void SignalHandshake(TqvnWSConnection* aConnection, TStringList& aHeaders);
  virtual void DoHandshake(TqvnWSConnection* aConnection, TStringList& aHeaders);
  // Binds a connection's message, binary, fragment and handshake events to this component.
  void BindConnectionEvents(TqvnWSConnection* aConnection);

  // -- timers ("HeartBeat", "HeartBeatTimeout", "WatchDog"), created on first use --
  // Enabled when HeartBeat.Enabled and Interval x 1000 ms is above 0.
  void StartHeartBeat();
  void StopHeartBeat();
  // Enabled when HeartBeat.Timeout >= 1.
  void StartHeartBeatTimeout();
  void StopHeartBeatTimeout();
  // Enabled when the watchdog record is enabled, every Interval x 1000 ms.
  void StartWatchDog();
  // Stops and frees the watchdog (called from its own tick: frees it later).
  void FreeWatchDog();
  // The base part of every watchdog tick: counts the attempt and frees the watchdog once the
  // count reaches Attempts (>= 1); with Attempts 0 the watchdog runs without limit.
  void WatchDogTick();
  int WatchDogAttempts() const { return FWatchDogAttempts.load(); }
  void ResetWatchDogAttempts() { FWatchDogAttempts = 0; }
  bool HeartBeatActive() const;
  bool HeartBeatTimeoutActive() const;
  bool WatchDogActive() const;
  // Current interval (ms) of a running timer, 0 when it is not running.
  int HeartBeatInterval() const;
  int HeartBeatTimeoutInterval() const;
  int WatchDogInterval() const;
  // The watchdog record of the concrete side (nullptr here).
  virtual TqvnWSWatchDog_Options* WatchDogOptions() { return nullptr; }

 protected:
  // Tick handlers of the concrete client and server; empty here (after WatchDogTick's caller).
  virtual void DoHeartBeat() {}
  virtual void DoHeartBeatTimeout() {}
  // Default: WatchDogTick.
  virtual void DoWatchDog() { WatchDogTick(); }
  void Notification(TComponent* AComponent, TOperation Operation) override;
  // Routing of a disconnect to plug-ins; false when the component's own event must run.
  bool RouteDisconnect(TqvnWSConnection* aConnection);
  // Releases every timer (destruction, or a concrete component's deactivation).
  void FreeTimers();

  // A timer slot: the running timer, and retired ones that could not be freed in the thread
  // that stopped them (their own tick).
  struct TimerSlot {
    std::unique_ptr<TqvnTimer> Timer;
    std::vector<std::unique_ptr<TqvnTimer>> Retired;
  };
  void StartTimer(TimerSlot& aSlot, const char* aName, int aIntervalMs, std::function<void()> aTick);
  void StopTimer(TimerSlot& aSlot);
  bool TimerActive(const TimerSlot& aSlot) const;
  int TimerInterval(const TimerSlot& aSlot) const;
  mutable std::mutex FTimersLock;

 private:
  friend class TqvnWSProtocol;
  void HandshakeDrain();
  void AddProtocol(TqvnWSProtocol* aObject);
  void RemoveProtocol(TqvnWSProtocol* aObject);
  void DetachPlugins();
  std::vector<TqvnWSProtocol*> MatchingProtocols(const std::string& aName) const;
  std::unique_ptr<TqvnWSSpecifications> FSpecifications;
  std::unique_ptr<TqvnWSLogFile> FLogFile;
  std::unique_ptr<TqvnWSHeartBeat_Options> FHeartBeat;
  std::unique_ptr<TqvnTCPKeepAlive> FTCPKeepAlive;
  std::unique_ptr<TqvnWSExtensions> FExtensions;
  std::mutex FOptionsLock;  // lazy creation of the records above
  mutable std::mutex FPluginsLock;
  std::vector<TqvnWSProtocol*> FProtocols;  // not owned (unless owned as components)
  std::atomic<TqvnWSAPI*> FAPI{nullptr};
  TimerSlot FHeartBeatTimer, FHeartBeatTimeoutTimer, FWatchDogTimer;
  std::atomic<int> FWatchDogAttempts{0};
  TqvnThreadList FHandshakeWaiting;
};

// ---------------------------------------------------------------------------------------------
// Server side.

// A cached connection, keyed by its Guid.
class TqvnQueueItemConnection : public TqvnQueueItemBase {
 public:
  TqvnWSConnection* Connection = nullptr;
};

// The server's connections by Guid (groups by Guid prefix with a lookup cache each).
class TqvnCacheQueueListConnections : public TqvnCacheQueueList {
 public:
  using TqvnCacheQueueList::TqvnCacheQueueList;
  // Adds the connection under its Guid unless it is there already.
  void AddConnection(TqvnWSConnection* aConnection);
  bool DeleteConnection(const std::string& aGuid);
  // nullptr when unknown.
  TqvnWSConnection* GetConnection(const std::string& aGuid);
};

// One subscription: a connection (by Guid) in one channel.
class TqvnQueueItemChannel : public TqvnQueueNameItemBase {
 public:
  TqvnWSConnection* Connection = nullptr;
};

// One named queue per channel holding its subscribers.
class TqvnQueueListChannels : public TqvnQueueNameListBase {
 public:
  // False when the connection is in that channel already.
  bool Subscribe(const std::string& aChannel, TqvnWSConnection* aConnection);
  bool UnSubscribe(const std::string& aChannel, const std::string& aGuid);
  // Removes the Guid from every channel.
  void DeleteConnection(const std::string& aGuid) { DeleteItem(aGuid); }
  // The subscribers of one channel (exact name), in subscription order.
  void GetConnections(const std::string& aChannel, std::vector<TqvnWSConnection*>& aList);
  // The channels that hold the Guid.
  void GetChannels(const std::string& aGuid, std::vector<std::string>& aList);
};

// The base of WebSocket server components.
class TqvnWSComponent_Server : public TqvnWSComponent {
 public:
  explicit TqvnWSComponent_Server(TComponent* AOwner = nullptr);
  ~TqvnWSComponent_Server() override;

  TqvnWSOptimization_Options* Optimizations() { return FOptimizations.get(); }
  void SetOptimizations(const TqvnWSOptimization_Options* v) { FOptimizations->Assign(v); }
  TqvnWSWatchDogServer_Options* WatchDog() { return FWatchDog.get(); }
  void SetWatchDog(const TqvnWSWatchDogServer_Options* v) { FWatchDog->Assign(v); }
  TqvnWSWatchDog_Options* WatchDogOptions() override { return FWatchDog.get(); }
  // Also applied to the "ConnectionsFree" timer.
  void SetNotifyEvents(TwsNotifyEvent v) override;
  // A socket whose first bytes are no known protocol; Accept keeps it as raw TCP.
  TqvnWSUnknownProtocolEvent OnUnknownProtocol;

  // -- bookkeeping --
  // Created with CacheSize and GroupLevel from Optimizations.Connections.
  TqvnCacheQueueListConnections& Connections();
  TqvnQueueListChannels& Channels();
  TqvnWSConnection* GetConnection(const std::string& aGuid);
  void GetConnections(const std::string& aChannel, std::vector<TqvnWSConnection*>& aList);
  void GetChannels(const std::string& aID, std::vector<std::string>& aList);
  // Channel index maintenance for the connection's subscribe / unsubscribe events (only while
  // Optimizations.Channels.Enabled).
  void DoSubscriptionAdded(TqvnWSConnection* aConnection, const std::string& aChannel);
  void DoSubscriptionRemoved(TqvnWSConnection* aConnection, const std::string& aChannel);
  // Connections handed over for release and not yet freed.
  int ConnectionsFreeCount();

  // Adds to the cache first (Optimizations.Connections.Enabled).
  void SignalConnect(TqvnWSConnection* aConnection) override;
  // Drops the Guid from every channel and from the cache first.
  void SignalDisconnect(TqvnWSConnection* aConnection) override;
  // With Optimizations.ConnectionsFree.Enabled the connection waits for the "ConnectionsFree"
  // timer; otherwise it is freed at once.
  void FreeConnection(TqvnSocketConnection_Base* aConnection) override;
  // The timer frees the waiting connections every ConnectionsFree.Interval seconds; stopping it
  // frees them once more.
  void StartConnectionsFree();
  void StopConnectionsFree();
  bool ConnectionsFreeActive() const;
  // Frees the waiting connections now.
  void FreeWaitingConnections();

  // Offers the request to the registered API; false without one.
  bool DoHTTPRequestAPI(const std::string& aMethod, const std::string& aDocument, const std::string& aQueryParams,
                        const std::string& aContent, TqvnHTTPResponse& aResponse);

  // -- for the concrete server --
  virtual void Broadcast(const std::string& aMessage, const std::string& aChannel = "",
                         const std::string& aProtocol = "", const std::string& Exclude = "",
                         const std::string& Include = "") = 0;
  virtual void Broadcast(TStream& aStream, const std::string& aChannel = "", const std::string& aProtocol = "",
                         const std::string& Exclude = "", const std::string& Include = "", int aSize = 0,
                         TwsStreaming aStreaming = stmNone) = 0;
  virtual bool WriteData(const std::string& aGuid, const std::string& aMessage) = 0;
  virtual bool WriteData(const std::string& aGuid, TStream& aStream, int aSize = 0,
                         TwsStreaming aStreaming = stmNone) = 0;
  virtual void LockList() = 0;
  virtual void UnLockList() = 0;

 private:
  std::unique_ptr<TqvnWSOptimization_Options> FOptimizations;
  std::unique_ptr<TqvnWSWatchDogServer_Options> FWatchDog;
  std::unique_ptr<TqvnCacheQueueListConnections> FConnections;
  std::unique_ptr<TqvnQueueListChannels> FChannels;
  std::once_flag FConnectionsOnce, FChannelsOnce;
  std::mutex FFreeLock;
  std::vector<TqvnSocketConnection_Base*> FConnectionsFree;  // owned
  TimerSlot FConnectionsFreeTimer;
};

// ---------------------------------------------------------------------------------------------
// Client side.

// The base of WebSocket client components.
class TqvnWSComponent_Client : public TqvnWSComponent {
 public:
  explicit TqvnWSComponent_Client(TComponent* AOwner = nullptr);
  ~TqvnWSComponent_Client() override;

  // True exactly when NotifyEvents is neNoSync (set with it): a released connection is then kept
  // until the next release or the component's end.
  bool FreeConnectionOnDestroy() const { return FFreeConnectionOnDestroy.load(); }
  void SetNotifyEvents(TwsNotifyEvent v) override;
  // Enabled false, Interval 10 s, Attempts 0.
  TqvnWSWatchDogClient_Options* WatchDog() { return FWatchDog.get(); }
  void SetWatchDog(const TqvnWSWatchDog_Options* v) { FWatchDog->Assign(v); }
  TqvnWSWatchDog_Options* WatchDogOptions() override { return FWatchDog.get(); }

  // Only a TqvnWSAPI_client; another class raises "Error API: <class> not supported.".
  // Registering makes this the API's Client and takes the API's URL when it has one.
  void RegisterAPI(TqvnWSAPI* aObject) override;
  void UnRegisterAPI(TqvnWSAPI* aObject) override;

  // Frees the watchdog, raises OnConnect, resets the attempts.
  void DoConnect(TqvnWSConnection* aConnection) override;
  void FreeConnection(TqvnSocketConnection_Base* aConnection) override;
  // The connection whose release is delayed (nullptr when none).
  TqvnSocketConnection_Base* DelayedConnection();

  // -- for the concrete client --
  virtual void SetURL(const std::string& aURL) = 0;
  virtual void WriteData(const std::string& aText, int aSize = 0, TwsStreaming aStreaming = stmNone) = 0;
  virtual void WriteData(TStream& aStream, int aSize = 0, TwsStreaming aStreaming = stmNone) = 0;
  virtual std::string WriteAndWaitData(const std::string& aText, int aTimeout) = 0;

 private:
  std::atomic<bool> FFreeConnectionOnDestroy{false};
  std::unique_ptr<TqvnWSWatchDogClient_Options> FWatchDog;
  std::mutex FDelayedLock;
  TqvnSocketConnection_Base* FDelayedConnection = nullptr;  // owned
};

// A client that connects to a host and port, with or without TLS.
class TqvnWSComponent_WSClient : public TqvnWSComponent_Client {
 public:
  explicit TqvnWSComponent_WSClient(TComponent* AOwner = nullptr);
  ~TqvnWSComponent_WSClient() override;

  std::string Host() const;
  void SetHost(const std::string& v);
  int Port() const { return FPort.load(); }
  void SetPort(int v) { FPort = v; }
  bool TLS() const { return FTLS.load(); }
  void SetTLS(bool v) { FTLS = v; }
  TqvnWSTLS_Options* TLSOptions() { return FTLSOptions.get(); }
  void SetTLSOptions(const TqvnSocketTLS_Options_Base* v) { FTLSOptions->Assign(v); }
  virtual bool Active() = 0;
  virtual void SetActive(bool v) = 0;

 private:
  mutable std::mutex FHostLock;
  std::string FHost;
  std::atomic<int> FPort{80};
  std::atomic<bool> FTLS{false};
  std::unique_ptr<TqvnWSTLS_Options> FTLSOptions;
};

}  // namespace qvn
