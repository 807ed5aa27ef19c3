// The WebSocket server core: the connection object of one accepted socket
// (TqvnWSConnectionServer) and the server component (TqvnWSServer_Indy_Base) that listens through
// the framework's threaded HTTP server (TqvnWSHTTPCustomServer), gives every accepted socket a
// connection, classifies its first request and then reads it frame by frame. The concrete
// component with the HTTP side (document root, forwarding, uploads, the framework's HTTP events)
// is TqvnWSHTTPServer in qvnWebSocket_Server.h.
//
// Usage sketch (an echo server):
//   TqvnWSHTTPServer server;
//   server.SetPort(8080);
//   server.SetNotifyEvents(neNoSync);                      // events in the socket threads
//   server.OnMessage = [](TqvnWSConnection* c, const std::string& t) { c->WriteData(t); };
//   server.SetActive(true);
//   ... server.Broadcast("hello");  server.WriteData(guid, "to one");  server.Ping("");
//   server.SetActive(false);
//
// First request of a socket, in this order (the first that applies decides):
//   WebSocket upgrade (authentication, subprotocol, origin, extensions, 101), session issue
//   "GET /qvn/req/auth/session/...", XHR post "POST /qvn/xhr/<guid>", protocol post
//   "POST /qvn/protocol/<name>/..." (for a registered subprotocol, answered by the registered API
//   component), the OAuth2 server's and provider's own endpoints (TLS only),
//   built-in files (scripts, pages, the Flash object), the Flash policy request, server-sent
//   events, plain HTTP through the framework, and anything else to OnUnknownProtocol (raw TCP).
//
// Failure texts (through OnError, the socket is closed): "Connection rejected by server.",
// "Error starting SSL connection.", "Authentication Denied", "Error Protocol: %s not supported.",
// "Origin %s not allowed", the request-header texts of the handshake unit; "HeartBeat Timeout
// exceeded." goes through OnException.
//
// Ownership. Each connection has one owner: the event-loop fiber or the thread that reads its
// socket. Only the owner reads, writes and closes the socket. Every write, from any thread, is
// built into whole frames and appended to the connection's outbox (qvnWebSocket_Server_Outbox.h);
// a thread other than the owner then wakes the owner (EventKick on the event loop, an eventfd on
// the thread schedulers) and returns at once, so a peer that stops reading never holds up the
// caller, and no frame can reach a socket number that was closed and reused meanwhile. Another
// thread that closes a connection marks it and shuts its socket down (it never closes it); the
// owner then closes. The owner sends the outbox between frames and before it waits; on the event
// loop it hands the socket at most a few hundred KiB at a time and stops reading while the peer
// does not take them (TCP back-pressure instead of memory). Bounds: Options.MaxPendingWrite per
// connection, Options.MaxPendingWriteTotal for all connections together; beyond either the
// connection that would pass it is dropped. A write that makes no progress for WriteTimeOut ms
// (30 s when WriteTimeOut is 0) drops it too. The first request is gathered up to
// MaxReadBufferSize bytes; a larger head is refused. An HTTP head (an upgrade included) is held
// to Listener()->Limits while it arrives (a header line past MaxHeaderLine, 8 KiB, or a head
// past MaxHeaderBytes, 32 KiB: 431; a request line past MaxStartLine: 414) and must be complete
// within Listener()->HeadTimeout ms of the accept (10 s); a socket past either is closed and
// reported once through OnError.
//
// Lifetime. Connections are reference counted (TqvnConnectionRef): Connections(i),
// ConnectionsByGUID, ConnectionOf and the candidates of a broadcast are handles taken under the
// list lock, so a connection that closes meanwhile stays valid until the last handle goes. The
// notification records of neAsynchronous/neSynchronous events hold a handle too. A closed
// connection is therefore released at once (its owner's reference) instead of waiting for the
// ConnectionsFree timer: nothing can reach it any more through a raw pointer the timer was there
// to protect, and its memory comes back right after the churn.
//
// Threading. Each accepted socket runs in its own framework thread (or a pooled one); accept,
// classification, handshake, reads and the disconnect of that socket happen there. Events reach
// the application as NotifyEvents prescribes (qvnWebSocket_Components.h); OnAuthentication,
// OnUnknownAuthentication, OnUnknownProtocol, OnTCPConnect and OnBeforeHeartBeat are called in
// the calling thread because they answer. The connection list is the listener's context list
// (LockList / UnLockList). The session list is guarded by the component's lock 1. Start, Stop
// and ReStart run activation in short-lived threads under the component's lock; the destructor
// waits for them. Destroy the server on the thread that created it, after it is inactive or
// letting the destructor stop it, never from one of its own event handlers.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net/EventHooks.h"
#include "platform/net/HttpParser.h"
#include "platform/net/OpenSSL.h"
#include "platform/net/TCPServer.h"
#include "server/qvnWebSocket_Server_Options.h"
#include "server/qvnWebSocket_Server_Outbox.h"
#include "server/qvnWebSocket_Server_Validators.h"
#include "websocket/qvnWebSocket_Classes_Indy.h"
#include "websocket/qvnWebSocket_Components.h"
#include "websocket/qvnWebSocket_Components_Indy.h"
#include "websocket/qvnWebSocket_HandShake.h"

namespace qvn::net {
class TInterceptThrottler;
}

namespace qvn {

class TqvnWSServer_Indy_Base;
class TqvnWSConnectionServer;
class TqvnWSLoadBalancerClient;

using TqvnWSAuthenticationEvent = std::function<void(TqvnWSConnection* Connection, const std::string& aUser,
                                                     const std::string& aPassword, bool& Authenticated)>;
using TqvnWSUnknownAuthenticationEvent =
    std::function<void(TqvnWSConnection* Connection, const std::string& AuthType, const std::string& AuthData,
                       std::string& aUser, std::string& aPassword, bool& Authenticated)>;
using TqvnWSTCPConnectEvent = std::function<void(TqvnWSConnection* Connection, bool& Accept)>;
using TqvnWSBeforeHeartBeatEvent = std::function<void(TObject* Sender, TqvnWSConnection* Connection, bool& Handled)>;
using TqvnWSServerSSLGetHandlerEvent =
    std::function<void(TObject* Sender, TwsSSLHandler aType, net::TServerIOHandler*& aSSLHandler)>;
using TqvnWSServerSSLAfterCreateHandlerEvent =
    std::function<void(TObject* Sender, TwsSSLHandler aType, net::TServerIOHandler* aSSLHandler)>;
using TqvnWSServerSSLALPNSelectEvent =
    std::function<void(TObject* Sender, const std::vector<std::string>& aProtocols, std::string& aProtocol)>;
using TqvnWSLoadBalancerErrorEvent = std::function<void(TObject* Sender, const std::string& Error)>;

enum TwsServerType { wsTCP, wsHTTP };

// ---------------------------------------------------------------------------------------------
// One accepted socket.

// The server side of one accepted socket.
class TqvnWSConnectionServer : public TqvnWSConnection_Indy {
 public:
  TqvnWSConnectionServer();
  ~TqvnWSConnectionServer() override;

  // The server serves TLS on this socket's port.
  bool ServerSSL() const { return FServerSSL; }
  void SetServerSSL(bool v) { FServerSSL = v; }
  // The server's origin masks at accept time.
  const std::string& ServerOriginsAllowed() const { return FServerOriginsAllowed; }
  void SetServerOriginsAllowed(const std::string& v) { FServerOriginsAllowed = v; }
  // The parsed upgrade request (nullptr before the handshake or for other requests). An open
  // connection parses it again from the request lines when it is asked for.
  TqvnWSHandShakeServer* HandShake() const;
  // Created on first use.
  TqvnWSConnectionAuthentication& Authentication();
  // The credential check of the server (bound when Authentication.Enabled).
  TqvnWSAuthenticationEvent OnAuthentication;
  // A value other than 1000, set while authenticating, upgrades a refused connection and then
  // closes it with that code instead of refusing the handshake.
  int AuthenticationCloseCode() const { return FAuthenticationCloseCode.load(); }
  void SetAuthenticationCloseCode(int aCloseCode) { FAuthenticationCloseCode = aCloseCode; }
  // The application answered the last heartbeat itself (OnBeforeHeartBeat).
  bool CustomHeartBeat() const { return FCustomHeartBeat.load(); }
  void SetCustomHeartBeat(bool v) { FCustomHeartBeat = v; }
  int EmptyReads() const { return FEmptyReads; }
  int SSLStarts() const { return FSSLStarts; }
  // IP version of the listening binding the socket arrived on.
  TwsIPVersion BindingIPVersion() const { return FBindingIPVersion; }
  // The request path of the first request (GET line, else POST line).
  std::string GetURL() override;
  // A 200 answer with this text (see WriteHTTPText).
  void SendResponseHTTP(const std::string& aContent, const std::string& aContentType);

  // The server that accepted the socket, and the framework context (valid while connected; for
  // the owner only).
  TqvnWSServer_Indy_Base* Server() const { return FServer; }
  net::TContext* Context() const { return FContext.load(); }

  // -- the output path: frames into the outbox, the owner sends them --
  void WriteBytes(const uint8_t* aData, size_t aSize) override;
  using TqvnWSConnection_Abstract::WriteBytes;
  void WriteLine(const std::string& aLine) override;
  void WriteBufferOpen() override;
  void WriteBufferFlush() override;
  void WriteBufferClose() override;
  void WriteBufferClear() override;
  // Bytes in the outbox, not yet handed to the socket.
  int64_t PendingWrite() const { return FOutbox.Size(); }
  // The pending output passed its bound and the connection is being dropped (for observation).
  bool WriteOverflowed() const { return FOverflow.load(); }
  // The owner sends the outbox (on the event loop: as far as the socket takes it now; with aAll,
  // as before a close, all of it, queued in the loop up to its bound); from another thread it
  // only wakes the owner.
  void FlushPendingWrite(bool aAll = false);
  // Appends a frame built once for several connections (a broadcast); false when a bound
  // refused it (the connection is then dropped). Wakes the owner.
  // With aBatch the owner's wake waits for the batch (one signal per loop for a broadcast).
  bool WriteSharedFrame(const TqvnWSFrameBytes& aFrame, net::TEventPostBatch* aBatch = nullptr);
  // The thread (with the event loop: the fiber) that reads the socket.
  bool IsOwnThread() const { return net::CurrentTaskId() == FOwnThread.load(); }
  // From any thread: the owner runs its loop pass soon (to send the outbox, or to close).
  void WakeOwner();
  // From any thread: the outbox has bytes. A fiber parked in its read stays parked and its loop
  // sends them (see TLoopOutput); otherwise as WakeOwner.
  void PostOwner(net::TEventPostBatch* aBatch = nullptr);
  // From any thread: ends the socket's traffic so that the owner closes it (never closed here).
  void StopOwner();
  // Sends what is pending before waiting for more input (the reading thread).
  void WaitForInput(int aTimeOut) override;
  // Sends what is pending first (the reading thread), then closes.
  void CloseTransport() override;
  // From a thread other than the owner these look at the owner's socket only through what it
  // shares under its lock, never at an IO handler the owner may be tearing down.
  bool Active() override;
  bool HasTCPConnection() override;
  void ClearInputBuffer() override;
  bool TransportOpen() override;
  void NotifyTransportClosed() override;
  // Server-sent events: the response head once, then one event per write, each ended by an
  // empty line so that the browser dispatches it at once; every line of a text is a data line.
  void WriteSSE(const std::string& aText) override;

 protected:
  void DoHandshake() override;
  // A frame is done: replies collected past a threshold go out before reading on.
  void ProcessFrame() override;
  void HeadersRequestUnpacking(const TStringList& aLines) override;

 private:
  friend class TqvnWSServer_Indy_Base;
  friend class TqvnWSHTTPServer;
  void AppendPending(std::string&& aBytes);
  // After the handshake: drops the parsed request when the packed request lines give it back
  // alike (an RFC 6455 request, whose parse reads nothing beyond the lines).
  void ParkHandShake();
  // Takes the per-connection throttle out of the IO handler's chain.
  void UnhookThrottler();
  void SendDirect(const std::string& aBytes);
  // The owner, as it starts serving the socket: other threads may now wake it and stop it.
  void AttachOwner(net::TTCPConnection* aTCP);
  // The owner, before its IO handler goes: other threads no longer touch it.
  void DetachOwner();
  // The outbox could not take more: the connection is dropped.
  void Overflow();
  bool FServerSSL = false;
  std::string FServerOriginsAllowed;
  // Null while parked: the request lines give it back (see ParkHandShake).
  mutable std::unique_ptr<TqvnWSHandShakeServer> FHandShake;
  mutable bool FHandShakeParked = false;
  std::unique_ptr<TqvnWSConnectionAuthentication> FAuthentication;
  std::atomic<int> FAuthenticationCloseCode{1000};
  std::atomic<bool> FCustomHeartBeat{false};
  int FEmptyReads = 0;
  int FIdleWait = 0;
  // Between two requests of a persistent HTTP connection: when it is closed if none comes.
  std::chrono::steady_clock::time_point FNextRequestBy{};
  // SendBytes when the current request began (what was written before it is not its answer).
  int64_t FRequestSendMark = 0;
  int FSSLStarts = 0;
  TwsIPVersion FBindingIPVersion = ipV4;
  TqvnWSServer_Indy_Base* FServer = nullptr;
  std::atomic<net::TContext*> FContext{nullptr};
  std::atomic<uint64_t> FOwnThread{0};
  // The frame being built between WriteBufferOpen and Flush/Close (under the connection lock).
  std::string FFrame;
  bool FCollecting = false;
  TqvnWSOutbox FOutbox;
  std::atomic<bool> FOverflow{false};
  // Another thread closed the connection: the owner sends what waits, then closes the socket.
  std::atomic<bool> FCloseNow{false};
  // What other threads may touch of the owner's socket, under FOwnerLock, while the owner serves
  // it: its IO handler (to shut it down), its number (to wake an event-loop fiber; a stale one
  // costs another fiber a spurious wake at most), and the eventfd that wakes an owner thread
  // (owned; closed with the connection).
  std::mutex FOwnerLock;
  net::TIOHandlerSocket* FOwnerSocket = nullptr;  // valid until DetachOwner
  int FOwnerFd = -1;
  bool FOwnerOnLoop = false;
  int FWakeFd = -1;
  // The event loop's way to the outbox while the fiber is parked in its read: the loop's worker
  // then owns the socket and sends plain bytes itself (TLS and intercepts stay the fiber's).
  class TLoopOutput final : public net::TEventOutput {
   public:
    explicit TLoopOutput(TqvnWSConnectionServer& aConn) : FConn(aConn) {}
    bool TakeForLoop(std::string& aOut, size_t aMax) override;

   private:
    TqvnWSConnectionServer& FConn;
  };
  TLoopOutput FLoopOutput{*this};
  std::unique_ptr<net::TInterceptThrottler> FThrottler;
  bool FSSEHeadSent = false;
  // Set once the connection was handed to the server's disconnect path.
  std::atomic<bool> FSignalled{false};
};

using TqvnWSConnectionServerRef = TqvnConnectionRef<TqvnWSConnectionServer>;

// ---------------------------------------------------------------------------------------------
// The server component.

// The WebSocket server core: listens, gives each socket a connection and classifies its first request.
class TqvnWSServer_Indy_Base : public TqvnWSComponent_Server {
 public:
  explicit TqvnWSServer_Indy_Base(TComponent* AOwner = nullptr);
  ~TqvnWSServer_Indy_Base() override;

  // -- activation --
  bool Active();
  void SetActive(bool v);
  // Run activation in a short-lived thread ("start", "stop", "restart").
  void Start();
  void Stop();
  void ReStart();
  void Loaded() override;

  // -- listener --
  int Port() const { return FPort.load(); }
  void SetPort(int v) { FPort = v; }
  // Explicit listening addresses; empty = every IPv4 address on Port.
  net::TSocketHandles& Bindings();
  // Sockets accepted at once; 0 (the initial value) means the framework's bound
  // (net::TTCPServer::AutoMaxConnections): on the event loop the process's descriptor limit less
  // a tenth (at least 64) kept for files, listeners and outgoing sockets; on the thread
  // schedulers 1024. A socket beyond it is closed at once.
  int MaxConnections() const { return FMaxConnections.load(); }
  void SetMaxConnections(int v);
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool v) { FUseNagle = v; }
  int64_t MaxReadBufferSize() const { return FMaxReadBufferSize.load(); }
  void SetMaxReadBufferSize(int64_t v) { FMaxReadBufferSize = v; }
  bool ThreadPool() const { return FThreadPool; }
  void SetThreadPool(bool v);
  // How connections are run when ThreadPool is off: the event loop (the default: idle
  // connections hold no thread), or a thread each.
  net::TSchedulerKind Scheduler() const { return FScheduler; }
  void SetScheduler(net::TSchedulerKind v) { FScheduler = v; }
  TqvnWSThreadPool_Options* ThreadPoolOptions() const { return FThreadPoolOptions.get(); }
  void SetThreadPoolOptions(const TqvnWSThreadPool_Options* v) { FThreadPoolOptions->Assign(v); }
  TqvnWSIOHandler_Options* IOHandlerOptions() const { return FIOHandlerOptions.get(); }
  void SetIOHandlerOptions(const TqvnWSIOHandler_Options* v) { FIOHandlerOptions->Assign(v); }
  // Plain sockets before the first request is known: give up after this many empty passes
  // (0 = never) / after this many single-byte passes on a TLS port.
  int ReadEmptySource() const { return FReadEmptySource.load(); }
  void SetReadEmptySource(int v) { FReadEmptySource = v; }
  int ReadStartSSL() const { return FReadStartSSL.load(); }
  void SetReadStartSSL(int v) { FReadStartSSL = v; }
  virtual TwsServerType ServerType() const { return wsTCP; }

  // -- TLS --
  bool SSL() const { return FSSL; }
  void SetSSL(bool v);
  TqvnWSSSL_Options* SSLOptions() const { return FSSLOptions.get(); }
  void SetSSLOptions(const TqvnWSSSL_Options* v) { FSSLOptions->Assign(v); }
  // The server TLS handler while SSL is on (nullptr otherwise).
  net::TServerIOHandler* SSLHandler() const { return FSSLHandler; }

  // -- option records (setters copy) --
  TqvnWSOptionsServer* Options() const { return FOptions.get(); }
  void SetOptions(const TqvnWSOptionsServer* v) { FOptions->Assign(v); }
  TqvnWSSecurity_Options* SecurityOptions() const { return FSecurityOptions.get(); }
  void SetSecurityOptions(const TqvnWSSecurity_Options* v) { FSecurityOptions->Assign(v); }
  TqvnWSAuthenticationServer_Options* Authentication() const { return FAuthentication.get(); }
  void SetAuthentication(const TqvnWSAuthenticationServer_Options* v) { FAuthentication->Assign(v); }
  TqvnWSFallBack_Options* FallBack() const { return FFallBack.get(); }
  void SetFallBack(const TqvnWSFallBack_Options* v) { FFallBack->Assign(v); }
  TqvnWSHTTP2Server_Options* HTTP2Options() const { return FHTTP2Options.get(); }
  void SetHTTP2Options(const TqvnWSHTTP2Server_Options* v) { FHTTP2Options->Assign(v); }
  TqvnHTTPUploadFilesServer* HTTPUploadFiles() const { return FHTTPUploadFiles.get(); }
  void SetHTTPUploadFiles(const TqvnHTTPUploadFilesServer* v) { FHTTPUploadFiles->Assign(v); }
  TqvnWSQueueServer_Options* QueueOptions() const { return FQueueOptions.get(); }
  void SetQueueOptions(const TqvnWSQueueOptions* v) { FQueueOptions->Assign(v); }
  // Disabled, created on first use.
  TqvnWSThrottle* Throttle();
  void SetThrottle(const TqvnSocketThrottle* v) { Throttle()->Assign(v); }
  TqvnWSLoadBalancerServer_Options* LoadBalancer() const { return FLoadBalancer.get(); }
  void SetLoadBalancer(const TqvnWSLoadBalancerServer_Options* v) { FLoadBalancer->Assign(v); }
  // The owned load-balancer client, created on first use (qvnWebSocket_Server_LoadBalancer.cpp).
  TqvnWSLoadBalancerClient* ClientLoadBalancer();

  // -- connections --
  // Sockets in the listener's list.
  int Count();
  // By position in the listener's list / by GUID; an empty handle when absent. The handle keeps
  // the connection alive (not open): check Disconnected() before relying on its socket.
  using TqvnWSComponent_Server::Connections;
  TqvnWSConnectionServerRef Connections(int aIndex);
  TqvnWSConnectionServerRef ConnectionsByGUID(const std::string& aGuid);
  // The connection a framework context carries (empty when none).
  TqvnWSConnectionServerRef ConnectionOf(net::TContext* AContext);
  // Handles to every connection of the listener's list, taken under the list lock, in list order.
  std::vector<TqvnWSConnectionServerRef> ConnectionList();
  // The connection of a context as its owner sees it (only the owner changes it, so the owner
  // reads it without the list lock); from the owner's fiber or thread only.
  static TqvnWSConnectionServer* OwnConnection(net::TContext* AContext) {
    return AContext ? dynamic_cast<TqvnWSConnectionServer*>(AContext->Data()) : nullptr;
  }
  void LockList() override;
  void UnLockList() override;
  void DisconnectAll();
  // Releases the owner's reference at once (see "Lifetime" above); handles keep it as long as
  // they need it. ConnectionsFree and its timer stay for what the component base defers.
  void FreeConnection(TqvnSocketConnection_Base* aConnection) override;
  // Sessions issued and not used yet ("id=user:password" lines, lock 1).
  int SessionCount();

  // -- sending --
  using TqvnWSComponent_Server::Broadcast;
  void Broadcast(const std::string& aMessage, const std::string& aChannel = "", const std::string& aProtocol = "",
                 const std::string& Exclude = "", const std::string& Include = "") override;
  void Broadcast(TStream& aStream, const std::string& aChannel = "", const std::string& aProtocol = "",
                 const std::string& Exclude = "", const std::string& Include = "", int aSize = 0,
                 TwsStreaming aStreaming = stmNone) override;
  bool WriteData(const std::string& aGuid, const std::string& aMessage) override;
  bool WriteData(const std::string& aGuid, TStream& aStream, int aSize = 0,
                 TwsStreaming aStreaming = stmNone) override;
  // Pings every enabled connection (an empty text: the time "yyyymmddhhnnsszzz").
  void Ping(const std::string& aText);

  // -- events --
  TqvnWSTCPConnectEvent OnTCPConnect;
  TNotifyEvent OnStartup;
  TNotifyEvent OnShutdown;
  // Called for every enabled connection under the list lock, as the heartbeat's ping goes out: it
  // holds up accepts, disconnects and every other broadcast for as long as the handler runs, so
  // keep it short (decide, or hand work to another thread) and never wait in it for a peer.
  TqvnWSBeforeHeartBeatEvent OnBeforeHeartBeat;
  TqvnWSServerSSLGetHandlerEvent OnSSLGetHandler;
  TqvnWSServerSSLAfterCreateHandlerEvent OnSSLAfterCreateHandler;
  TqvnWSServerSSLALPNSelectEvent OnSSLALPNSelect;
  TqvnWSAuthenticationEvent OnAuthentication;
  TqvnWSUnknownAuthenticationEvent OnUnknownAuthentication;
  TqvnWSConnectionEvent OnLoadBalancerConnect;
  TqvnWSDisconnectEvent OnLoadBalancerDisconnect;
  TqvnWSLoadBalancerErrorEvent OnLoadBalancerError;

  // The watchdog-monitor secret while the server is active (empty otherwise).
  std::string MonitorSecret();
  // The framework listener, created on first use.
  TqvnWSHTTPCustomServer* Listener();

 protected:
  // Waits for the Start/Stop/ReStart and self-check threads (a destructor calls it first).
  void WaitForServerThreads();
  // -- framework hooks (connection threads) --
  virtual void DoTCPConnect(net::TContext* AContext);
  virtual void DoTCPExecute(net::TContext* AContext);
  virtual void DoTCPDisconnect(net::TContext* AContext);
  virtual void DoListenerStartup();
  virtual void DoListenerShutdown();
  // One pass of the loop of a connection that is not yet enabled: gather, classify, answer.
  void ReadFirstRequest(TqvnWSConnectionServer* aConnection, net::TContext* AContext);
  // The opening handshake has Listener()->HeadTimeout ms from the accept to the end of its head:
  // past it this raises (the loop reports it once and closes the socket).
  void CheckHandshakeDeadline(net::TContext* AContext);
  // Answers a head past the listener's limits with its status (414, 431) and raises.
  [[noreturn]] void RefuseHead(net::TContext* AContext, const net::EHTTPParseError& aError);
  // The classification of a gathered first request.
  virtual void ClassifyRequest(TqvnWSConnectionServer* aConnection, net::TContext* AContext, TStringList& aHeaders);
  // Row 10: one plain HTTP request through the framework (TqvnWSHTTPServer answers). True when
  // the connection stays open for another request, which is then classified like a first one.
  virtual bool DoGeneralHTTP(TqvnWSConnectionServer* aConnection, net::TContext* AContext,
                             TStringList& aHeaders);
  // Built-in files (scripts, pages, Flash object): true when answered.
  bool DoBuiltInFile(TqvnWSConnectionServer* aConnection, const std::string& aRequestLine, bool aAnswerNotFound);
  // The request is done: input emptied, context detached, socket closed, connection released.
  void CloseRequest(TqvnWSConnectionServer* aConnection, net::TContext* AContext);
  // An HTTP request was answered on a persistent connection: it waits (up to the listener's
  // KeepAliveTimeout) for its next request, which is classified like a first one.
  void AwaitNextRequest(TqvnWSConnectionServer* aConnection);
  // Credential check, bound as the connection's OnAuthentication.
  void CheckCredentials(TqvnWSConnection* aConnection, const std::string& aUser, const std::string& aPassword,
                        bool& Authenticated);
  // The Authorization header of a plain HTTP request (bearer tokens, unknown schemes).
  // Gives false when the request must be refused with 401.
  bool CheckHTTPToken(TqvnWSConnectionServer* aConnection, const std::string& aAuthorization);
  // After the 101: refuse a protocol version this server has switched off, else report the connection.
  void PostHandshake(TqvnWSConnection* aConnection, int aType);
  void NotifyConnected(TqvnWSConnectionServer* aConnection);
  void Notification(TComponent* AComponent, TOperation Operation) override;

  // -- timers --
  void DoHeartBeat() override;
  void DoHeartBeatTimeout() override;
  void DoWatchDog() override;
  // Connects to this server with a temporary client and restarts it when that fails.
  void SelfCheck();
  void RunSelfCheckThread();

  // -- local delivery (also the target of relays from the load balancer) --
  void BroadcastLocal(const std::string& aMessage, const std::string& aChannel, const std::string& aProtocol,
                      const std::string& Exclude, const std::string& Include);
  void BroadcastLocal(TStream& aStream, const std::string& aChannel, const std::string& aProtocol,
                      const std::string& Exclude, const std::string& Include, int aSize, TwsStreaming aStreaming);
  bool WriteDataLocal(const std::string& aGuid, const std::string& aMessage);
  bool WriteDataLocal(const std::string& aGuid, TStream& aStream, int aSize, TwsStreaming aStreaming);

 private:
  friend class TqvnWSConnectionServer;
  // The write to the enabled, connected session of that GUID, under the list lock; false when
  // there is none or the write raised (then reported).
  bool WriteToLocal(const std::string& aGuid, const std::function<void(TqvnWSConnectionServer*)>& aWrite);
  // -- load-balancer hooks (qvnWebSocket_Server_LoadBalancer.cpp) --
  void LoadBalancerStartup();
  void LoadBalancerShutdown();
  void LoadBalancerConnected(TqvnWSConnection* aConnection);
  void LoadBalancerDisconnected(TqvnWSConnection* aConnection);
  void LoadBalancerBroadcast(const std::string& aMessage, const std::string& aChannel, const std::string& aProtocol,
                             const std::string& Exclude, const std::string& Include);
  void LoadBalancerBroadcast(TStream& aStream, const std::string& aChannel, const std::string& aProtocol,
                             const std::string& Exclude, const std::string& Include, int aSize,
                             TwsStreaming aStreaming);
  void LoadBalancerWriteData(const std::string& aGuid, const std::string& aMessage);
  void LoadBalancerWriteData(const std::string& aGuid, TStream& aStream, int aSize, TwsStreaming aStreaming);
  void FreeLoadBalancerClient();
  // Steps 1 to 5 of a registration, when the load-balancer client has connected.
  void LoadBalancerRegister(TqvnWSConnection* aConnection);

  // -- first-request steps (qvnWebSocket_Server_HandShake.cpp) --
  void DoWebSocketUpgrade(TqvnWSConnectionServer* aConnection, net::TContext* AContext, TStringList& aHeaders);
  void Authenticate(TqvnWSConnectionServer* aConnection, TStringList& aHeaders);
  void DoSessionIssue(TqvnWSConnectionServer* aConnection, const std::string& aRequestLine);
  bool DoSessionUse(TqvnWSConnectionServer* aConnection, const std::string& aRequestLine);
  void DoBasicCheck(TqvnWSConnectionServer* aConnection, const TStringList& aHeaders);
  void DoURLCheck(TqvnWSConnectionServer* aConnection, const std::string& aRequestLine);
  void DoUnknownSchemeCheck(TqvnWSConnectionServer* aConnection, const TStringList& aHeaders);
  void DoXHR(TqvnWSConnectionServer* aConnection, net::TContext* AContext, const TStringList& aHeaders);
  void DoProtocolPost(TqvnWSConnectionServer* aConnection, net::TContext* AContext, const TStringList& aHeaders);
  void DoFlashPolicy(TqvnWSConnectionServer* aConnection, net::TContext* AContext);
  void DoServerSentEvents(TqvnWSConnectionServer* aConnection, net::TContext* AContext, TStringList& aHeaders);
  void DoUnknownProtocol(TqvnWSConnectionServer* aConnection, net::TContext* AContext);
  // Reads the request head again (up to the empty line) so that a body stays buffered.
  void ReReadHead(TqvnWSConnectionServer* aConnection, net::TContext* AContext, TStringList& aHeaders);
  // Reads Content-Length body bytes (bounded by MaxReadBufferSize); PeekBody leaves them (and
  // the head) in the input buffer.
  std::string ReadBody(net::TContext* AContext, const TStringList& aHeaders);
  std::string PeekBody(net::TContext* AContext, const TStringList& aHeaders);
  std::string WaitBody(net::TContext* AContext, const TStringList& aHeaders, bool aConsume);

  void ApplyActive(bool v);
  void CreateSSLHandler();
  void FreeSSLHandler();
  void RunServerThread(const std::string& aMethod);
  void ReleaseConnection(TqvnWSConnectionServer* aConnection);
  // Handles to the connections a broadcast reaches, taken under the list lock (visited there
  // from the last to the first); the writes happen outside it.
  std::vector<TqvnWSConnectionServerRef> Candidates(const std::string& aChannel, const std::string& aProtocol,
                                                    const std::string& Exclude, const std::string& Include);

  std::unique_ptr<TqvnWSHTTPCustomServer> FListener;
  std::mutex FListenerLock;
  std::atomic<int> FPort{80};
  std::atomic<int> FMaxConnections{0};
  bool FUseNagle = false;
  std::atomic<int64_t> FMaxReadBufferSize{1024000};
  bool FThreadPool = false;
  net::TSchedulerKind FScheduler = net::DefaultScheduler(net::skEventLoop);
  bool FSSL = false;
  bool FStoredActive = false;
  std::atomic<bool> FActiveState{false};
  std::unique_ptr<TqvnCriticalSection> FActivationLock = std::make_unique<TqvnCriticalSection>();
  std::atomic<int> FReadEmptySource{0};
  std::atomic<int> FReadStartSSL{10};
  net::TServerIOHandler* FSSLHandler = nullptr;
  std::unique_ptr<net::TServerIOHandler> FOwnedSSLHandler;
  std::unique_ptr<TqvnWSIdLogFileServer> FLogIntercept;
  std::unique_ptr<TqvnWSSSL_Options> FSSLOptions;
  std::unique_ptr<TqvnWSOptionsServer> FOptions;
  // The shared bound of all outboxes (Options.MaxPendingWriteTotal, read at each accept).
  std::shared_ptr<TqvnWSOutboxBudget> FOutboxBudget = std::make_shared<TqvnWSOutboxBudget>(0);
  std::unique_ptr<TqvnWSSecurity_Options> FSecurityOptions;
  std::unique_ptr<TqvnWSAuthenticationServer_Options> FAuthentication;
  std::unique_ptr<TqvnWSFallBack_Options> FFallBack;
  std::unique_ptr<TqvnWSHTTP2Server_Options> FHTTP2Options;
  std::unique_ptr<TqvnHTTPUploadFilesServer> FHTTPUploadFiles;
  std::unique_ptr<TqvnWSQueueServer_Options> FQueueOptions;
  std::unique_ptr<TqvnWSThreadPool_Options> FThreadPoolOptions;
  std::unique_ptr<TqvnWSIOHandler_Options> FIOHandlerOptions;
  std::unique_ptr<TqvnWSLoadBalancerServer_Options> FLoadBalancer;
  std::mutex FThrottleLock;
  std::unique_ptr<TqvnWSThrottle> FThrottle;
  TStringList FSessionList;
  std::mutex FSecretLock;
  std::string FMonitorSecret;
  std::atomic<bool> FWatchDogRecorded{false};
  TqvnWSLoadBalancerClient* FClientLoadBalancer = nullptr;
  std::mutex FClientLoadBalancerLock;  // FClientLoadBalancer's creation and release
  // Short-lived activation threads still running (the destructor waits for them).
  std::mutex FThreadsLock;
  std::condition_variable FThreadsDone;
  int FThreadsRunning = 0;
};

}  // namespace qvn
