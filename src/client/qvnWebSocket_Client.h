// The WebSocket client component TqvnWSClient with its events; its usage notes are on the class.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/qvnHTTP_Classes.h"
#include "platform/net/OpenSSL.h"
#include "platform/net/SSLIOHandler.h"
#include "platform/net/TransparentProxy.h"
#include "socket/qvnTCP_Client.h"
#include "websocket/qvnWebSocket_Classes_Indy.h"
#include "websocket/qvnWebSocket_Components_Indy.h"
#include "websocket/qvnWebSocket_HandShake.h"

namespace qvn {

class TqvnWSClient;

// ---------------------------------------------------------------------------------------------
// Option records (setters copy; Assign from another class raises EConvertError).

// Copied into every new connection.
class TqvnWSOptionsClient : public TPersistent {
 public:
  // All six fields (the path through the prefixing getter).
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  // Request path and query; reading it puts "/" in front of a stored text without one (and
  // keeps the prefixed text).
  std::string Parameters();
  void SetParameters(const std::string& v);
  // The Origin header; empty sends the host name.
  std::string Origin() const;
  void SetOrigin(const std::string& v);
  // A close frame before the socket closes. On by default: a close from the peer must be
  // answered (RFC 6455 5.5.1).
  bool CleanDisconnect() const { return FCleanDisconnect.load(); }
  void SetCleanDisconnect(bool v) { FCleanDisconnect = v; }
  bool RaiseDisconnectExceptions() const { return FRaiseDisconnectExceptions.load(); }
  void SetRaiseDisconnectExceptions(bool v) { FRaiseDisconnectExceptions = v; }
  // Text frames are checked as UTF-8. On by default: invalid text must fail the connection
  // (RFC 6455 8.1) rather than reach the application.
  bool ValidateUTF8() const { return FValidateUTF8.load(); }
  void SetValidateUTF8(bool v) { FValidateUTF8 = v; }
  TwsFragmentedMessages FragmentedMessages() const { return FFragmentedMessages.load(); }
  void SetFragmentedMessages(TwsFragmentedMessages v) { FFragmentedMessages = v; }

 private:
  mutable std::mutex FLock;
  std::string FParameters, FOrigin;
  std::atomic<bool> FCleanDisconnect{true};
  std::atomic<bool> FRaiseDisconnectExceptions{true};
  std::atomic<bool> FValidateUTF8{true};
  std::atomic<TwsFragmentedMessages> FFragmentedMessages{frgOnlyBuffer};
};

// Credentials in the request path: "/qvn/auth/url/<user>/<password>". Enabled initially.
class TqvnWSAuthenticationClient_URL : public TqvnWSAuthentication_URL {
 public:
  TqvnWSAuthenticationClient_URL() { FEnabled = true; }
};

// A session fetched with "/qvn/req/auth/session/<user>/<password>" before the connect; the
// answer's lines fill ID, Extensions and Protocols. Assign copies only Enabled.
class TqvnWSAuthenticationClient_Session : public TqvnWSAuthentication_Session {
 public:
  std::string ID, Extensions, Protocols;
};

// "Authorization: Basic " + Base64 of User ":" Password (single-byte code page).
class TqvnWSAuthenticationClient_Basic : public TqvnWSAuthentication_Basic {};

// "Authorization: <AuthName> <AuthToken>". JWT or OAuth (not owned, not copied by Assign) hand
// out the token instead of AuthToken.
class TqvnWSAuthenticationClient_Token : public TqvnWSAuthentication_Token {
 public:
  TqvnHTTPComponentClientAuthToken_Base* JWT() const { return FJWT; }
  void SetJWT(TqvnHTTPComponentClientAuthToken_Base* v) { FJWT = v; }
  TqvnHTTPComponentClientAuthToken_Base* OAuth() const { return FOAuth; }
  void SetOAuth(TqvnHTTPComponentClientAuthToken_Base* v) { FOAuth = v; }

 private:
  TqvnHTTPComponentClientAuthToken_Base* FJWT = nullptr;
  TqvnHTTPComponentClientAuthToken_Base* FOAuth = nullptr;
};

// How the client authenticates (nothing applies while Enabled is false). Copied into every
// connection.
class TqvnWSAuthenticationClient_Options : public TqvnWSAuthentication_Options {
 public:
  TqvnWSAuthenticationClient_Options();
  ~TqvnWSAuthenticationClient_Options() override;
  // Enabled, User, Password and each sub-record by its own rule.
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  const std::string& User() const { return FUser; }
  void SetUser(const std::string& v) { FUser = v; }
  // A secret: kept in memory only, never logged.
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& v) { FPassword = v; }
  TqvnWSAuthenticationClient_URL* URL() const { return FURL.get(); }
  void SetURL(const TqvnWSAuthenticationClient_URL* v) { FURL->Assign(v); }
  TqvnWSAuthenticationClient_Session* Session() const { return FSession.get(); }
  void SetSession(const TqvnWSAuthenticationClient_Session* v) { FSession->Assign(v); }
  TqvnWSAuthenticationClient_Basic* Basic() const { return FBasic.get(); }
  void SetBasic(const TqvnWSAuthenticationClient_Basic* v) { FBasic->Assign(v); }
  TqvnWSAuthenticationClient_Token* Token() const { return FToken.get(); }
  void SetToken(const TqvnWSAuthenticationClient_Token* v) { FToken->Assign(v); }

 private:
  std::string FUser, FPassword;
  std::unique_ptr<TqvnWSAuthenticationClient_URL> FURL;
  std::unique_ptr<TqvnWSAuthenticationClient_Session> FSession;
  std::unique_ptr<TqvnWSAuthenticationClient_Basic> FBasic;
  std::unique_ptr<TqvnWSAuthenticationClient_Token> FToken;
};

// Where a load-balancer server tells the client to connect; Servers ("ws://host:port" or
// "wss://host:port") is the fallback when it cannot.
class TqvnWSLoadBalancerClient_Options : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& v) { FHost = v; }
  int32_t Port() const { return FPort; }
  void SetPort(int32_t v) { FPort = v; }
  TStringList& Servers() { return FServers; }
  const TStringList& Servers() const { return FServers; }
  void SetServers(const TStringList& v) { FServers.Assign(&v); }

 private:
  bool FEnabled = false;
  std::string FHost;
  int32_t FPort = 0;
  TStringList FServers;
};

// Which writes the client queues and on which level (all sent at once initially).
class TqvnWSQueueClient_Options : public TqvnWSQueueOptions {};

// ---------------------------------------------------------------------------------------------
// The TCP client and the connection.

// The TCP client a TqvnWSClient makes for each connect attempt.
class TqvnWSCustomClient : public TqvnIdTCPClient {
 public:
  using TqvnIdTCPClient::TqvnIdTCPClient;
};

using TqvnWSOnRedirect = std::function<void(TObject* Sender, const std::string& Location)>;

// One client connection: the handshake request and the check of the answer, then the frames
// of TqvnWSConnection_Indy. Made by TqvnWSClient at each TCP connect, released after the
// disconnect was notified.
class TqvnWSConnectionClient : public TqvnWSConnection_Indy {
 public:
  TqvnWSConnectionClient();
  ~TqvnWSConnectionClient() override;

  // The server as the TCP client was told (the socket's peer may be a proxy; see IP/Port).
  std::string Host() const;
  void SetHost(const std::string& v);
  int ServerPort() const { return FServerPort.load(); }
  void SetServerPort(int v) { FServerPort = v; }
  TqvnWSOptionsClient* Options() const { return FOptions.get(); }
  void SetOptions(const TqvnWSOptionsClient* v) { FOptions->Assign(v); }
  TqvnWSAuthenticationClient_Options* Authentication() const { return FAuthentication.get(); }
  void SetAuthentication(const TqvnWSAuthenticationClient_Options* v) { FAuthentication->Assign(v); }
  // The Sec-WebSocket-Key of this attempt.
  const std::string& Key() const { return FKey; }
  // The parsed response (nullptr before it arrived).
  const TqvnWSHandShakeClient* HandShake() const { return FHandShake.get(); }
  // Options.Parameters.
  std::string GetURL() override;
  // Always empty here.
  std::string ALPNProtocol() const { return {}; }
  // Largest response head (status line and headers) accepted.
  size_t MaxHandshakeSize = 65536;

  // The handshake was accepted (the connection is Enabled).
  TqvnWSConnectionEvent OnEnabled;
  // Once per connection, before it goes.
  TqvnWSConnectionEvent OnBeforeDisconnect;
  TqvnWSOnRedirect OnRedirect;

  // Writes the RFC 6455 request (OnHandshake may change the lines first). Caller's thread.
  void SendHandshakeRequest();
  // Enables the connection at once (plain TCP: no handshake).
  void EnableWithoutHandshake();
  // Fires OnBeforeDisconnect unless it fired already.
  void BeforeDisconnect();
  // The close code reported for a connection that ended without the peer's close frame.
  void SetCloseCodeIfNone(int aCode);

  // A close started here sends the close frame and goes on reading: messages the server sent
  // before it saw our close still arrive, and its close frame (with its code) ends the link.
  // Nothing more is written but control frames; CloseTimeOut bounds the wait.
  void Close(int aCloseCode) override;
  using TqvnWSConnection::Close;
  // The answer to the peer's close is not sent twice.
  void SendCloseFrame(int aCloseCode) override;
  // Our close frame is out.
  bool CloseSent() const { return FCloseSent.load(); }
  void DoWriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) override;
  void DoWriteData(TStream& aStream, int aSize, TwsStreaming aStreaming) override;
  // From the read thread, a writer in another thread is let finish its frame before the socket
  // and its buffers go. From any other thread while the read thread runs, the socket is only
  // shut down: the read thread wakes, closes it and reports the end (waiting here for it could
  // wait for ever: the read thread may be waiting for this thread).
  void CloseTransport() override;
  // What this connection's transport needs to stay alive (its TCP client, handlers, intercepts):
  // kept for the connection's life.
  void KeepTransport(std::shared_ptr<void> aTransport) { FTransport = std::move(aTransport); }

 protected:
  // The response head, once complete in the input buffer.
  void DoHandshake() override;
  void DoWriteCompressedStream(TStream& aStream, int aSize) override;

 private:
  void CheckResponse(const TStringList& aLines);
  mutable std::mutex FHostLock;
  std::string FHost;
  std::atomic<int> FServerPort{0};
  std::unique_ptr<TqvnWSOptionsClient> FOptions;
  std::unique_ptr<TqvnWSAuthenticationClient_Options> FAuthentication;
  std::string FKey;
  std::unique_ptr<TqvnWSHandShakeClient> FHandShake;
  std::atomic<bool> FBeforeDisconnectDone{false};
  std::atomic<bool> FCloseSent{false};
  std::shared_ptr<void> FTransport;
};

// A self-freeing thread that sets the client's Active ("start" true, "stop" false) under the
// component lock.
class TClientThread : public TThread {
 public:
  TClientThread(TqvnWSClient* aClient, std::string aMethod);
  const std::string& Method() const { return FMethod; }

 protected:
  void Run() override;

 private:
  TqvnWSClient* FClient;
  std::string FMethod;
};

// ---------------------------------------------------------------------------------------------
// The component.

using TqvnWSBeforeHeartBeatEvent = std::function<void(TObject* Sender, TqvnWSConnection* Connection, bool& Handled)>;
using TqvnWSBeforeWatchDogEvent = std::function<void(TObject* Sender, bool& Handled)>;
using TqvnWSLoadBalancerErrorEvent = std::function<void(TObject* Sender, const std::string& Error)>;
// A handler given here is owned by the component from then on.
using TqvnWSSSLGetHandlerEvent = std::function<void(TObject* Sender, TwsSSLHandler aType,
                                                    std::unique_ptr<net::TSSLIOHandlerSocketBase>& aSSLHandler)>;
using TqvnWSSSLAfterCreateHandlerEvent =
    std::function<void(TObject* Sender, TwsSSLHandler aType, net::TSSLIOHandlerSocketBase* aSSLHandler)>;
using TqvnWSSSLVerifyPeerEvent = std::function<void(TObject* Sender, const net::TX509Info& Certificate, bool AOk,
                                                    int ADepth, int AError, bool& Accept)>;

// The WebSocket client component: connects by URL (ws, wss, tcp, tcps), directly or
// through an HTTP CONNECT or SOCKS proxy, with TLS through OpenSSL or SChannel, performs the
// opening handshake (following redirections), authenticates (credentials in the path, a session
// fetched first, Basic, bearer tokens of its own or from a JWT/OAuth component), keeps the link
// alive with heartbeat pings and reconnects through a watchdog.
//
//   TqvnWSClient client;
//   client.OnMessage = [](TqvnWSConnection*, const std::string& text) { ... };
//   client.SetURL("wss://example.org/chat?room=1");       // Host, Port 443, TLS on, path
//   client.Extensions()->PerMessage_Deflate().SetEnabled(true);
//   if (!client.Connect(5000)) ...;                        // waits for the handshake
//   client.WriteData("hello");
//   client.Disconnect(5000);                               // close frame, then the socket
//
// Connection life: Active reads true from the TCP connect until the disconnect has been
// notified. Each connect makes a fresh TCP client and a fresh TqvnWSConnectionClient; the
// connection is released after OnDisconnect (kept until the next release or the component's end
// with FreeConnectionOnDestroy, which is on exactly while NotifyEvents is neNoSync).
//
// Closing: Disconnect (and Connection()->Close) sends the close frame and goes on reading until
// the server's close frame arrives (messages already on their way are delivered, the server's
// code is reported) or CloseTimeout ms have passed; then the socket goes.
//
// Failure texts (exact): "Error Decoding Header: Switching Protocols [<status line>]",
// "Error Decoding Header: Upgrade", "Handshake Error: Invalid Accept Key",
// "Protocol not supported %s.", "Redirect to: <location>", "HeartBeat Timeout exceeded.",
// "OAuth Error Token is empty"; and, for what the bare rules leave open:
// "Error Decoding Header: response head too long" (past MaxHandshakeSize bytes),
// "Error Decoding Header: connection closed during the handshake",
// "Error Decoding Header: extension not offered: <extensions>",
// "Handshake Error: no answer within <n> ms" (HandshakeTimeout),
// "Error Encoding Header: line break in a header value" (a CR or LF in a request value).
//
// Threads: Active, Connect, Disconnect and the sending of the handshake run in the caller's
// thread (Start/Stop move them into a short-lived thread holding the component lock); the
// response, frames and read errors are handled in the TCP client's read thread; heartbeat,
// heartbeat-timeout and watchdog ticks in timer threads. Events reach the application as
// NotifyEvents says (qvnWebSocket_Components.h). WriteData, Ping and Connection may be used from
// any thread while the connection lives; after OnDisconnect the connection object may be freed.
// Destroy the component on the main thread, never from one of its own event handlers.
//
// Ownership: each connect attempt has one transport (TCP client, IO handlers, proxies,
// intercepts), shared between the component (until the next attempt), the attempt's read
// thread (until it ends) and the connection (for its whole life), so none of them ever meets a
// freed one. The connection is counted (TqvnConnectionRef): the component's own threads (read
// thread, timers, Start/Stop, the caller's WriteData/Ping) hold a reference while they use it,
// and it is freed with the last one after the release that follows OnDisconnect. The read
// thread owns the socket: other threads that end the link (a drop after an error, a heartbeat
// time-out, deactivation) shut the socket down, which wakes the read thread, and the read
// thread closes it and reports the end; a thread that must see the end waits for it while
// running the main thread's queued calls.
//
// Failures: a connect that fails (name, connection, proxy, TLS, a refused handshake) makes Connect
// return false and reaches the application through OnException (Connection, which may be null,
// and E, with the reason in E.what()); OnError carries the protocol and write errors of a
// connection that was open. Handle both.
class TqvnWSClient : public TqvnWSComponent_Client_Indy {
 public:
  explicit TqvnWSClient(TComponent* AOwner = nullptr);
  ~TqvnWSClient() override;

  // -- where to connect --
  // ws/tcp: TLS off, port 80 unless given; wss/tcps: TLS on, port 443 unless given; tcp and tcps
  // switch RFC 6455 off (raw TCP, no handshake). The path and query become Options.Parameters.
  void SetURL(const std::string& aURL) override;
  // False while designing or loading gives the stored value; otherwise a connection exists.
  bool Active() override;
  // Connects or disconnects in the caller's thread.
  void SetActive(bool v) override;
  // Sets Active; true once the handshake is accepted within aTimeout ms.
  bool Connect(int aTimeout);
  // Clears Active; true once the connection is gone within aTimeout ms.
  bool Disconnect(int aTimeout);
  // The TCP client's state (the TCP client is made on first use).
  bool Connected();
  // Activation / deactivation in a TClientThread.
  void Start();
  void Stop();
  // The current connection, nullptr while not connected. The pointer is good while the
  // connection lives (see the top of this header); ConnectionRef keeps it alive meanwhile.
  TqvnWSConnectionClient* Connection() const { return FConnection.load(); }
  using TConnectionRef = TqvnConnectionRef<TqvnWSConnectionClient>;
  TConnectionRef ConnectionRef() const;

  // -- sending (nothing without a connection; errors through OnError) --
  void WriteData(const std::string& aText, int aSize = 0, TwsStreaming aStreaming = stmNone) override;
  void WriteData(TStream& aStream, int aSize = 0, TwsStreaming aStreaming = stmNone) override;
  std::string WriteAndWaitData(const std::string& aText, int aTimeout) override;
  // An empty text becomes the local time "yyyymmddhhnnsszzz". False without a connection.
  void Ping(const std::string& aText = {});
  bool Ping(int aTimeout, const std::string& aText = {});

  // -- options (setters copy) --
  TqvnWSOptionsClient* Options() const { return FOptions.get(); }
  void SetOptions(const TqvnWSOptionsClient* v) { FOptions->Assign(v); }
  TqvnWSAuthenticationClient_Options* Authentication() const { return FAuthentication.get(); }
  void SetAuthentication(const TqvnWSAuthenticationClient_Options* v) { FAuthentication->Assign(v); }
  // Enabled false, Port 8080, pxyHTTP.
  TqvnWSProxy_Options* Proxy() const { return FProxy.get(); }
  void SetProxy(const TqvnSocketProxy_Options* v) { FProxy->Assign(v); }
  TqvnWSLoadBalancerClient_Options* LoadBalancer() const { return FLoadBalancer.get(); }
  void SetLoadBalancer(const TqvnWSLoadBalancerClient_Options* v) { FLoadBalancer->Assign(v); }
  TqvnWSQueueClient_Options* QueueOptions() const { return FQueueOptions.get(); }
  void SetQueueOptions(const TqvnWSQueueOptions* v) { FQueueOptions->Assign(v); }
  // Drafts.Hixie76 is forced off on every read.
  TqvnWSSpecifications* Specifications();
  int ConnectTimeout() const { return FConnectTimeout.load(); }
  void SetConnectTimeout(int v) { FConnectTimeout = v; }
  int ReadTimeout() const { return FReadTimeout.load(); }
  void SetReadTimeout(int v) { FReadTimeout = v; }
  int WriteTimeout() const { return FWriteTimeout.load(); }
  void SetWriteTimeout(int v) { FWriteTimeout = v; }
  bool UseNagle() const { return FUseNagle.load(); }
  void SetUseNagle(bool v) { FUseNagle = v; }
  TwsIPVersion IPVersion() const { return FIPVersion.load(); }
  void SetIPVersion(TwsIPVersion v) { FIPVersion = v; }
  uint16_t BoundPortMin() const { return FBoundPortMin.load(); }
  void SetBoundPortMin(uint16_t v) { FBoundPortMin = v; }
  uint16_t BoundPortMax() const { return FBoundPortMax.load(); }
  void SetBoundPortMax(uint16_t v) { FBoundPortMax = v; }
  // How long (ms) Disconnect waits for the server's answer to our close frame before the
  // socket is closed anyway; also the limit of a Close the application starts.
  int CloseTimeout() const { return FCloseTimeout.load(); }
  void SetCloseTimeout(int v) { FCloseTimeout = v; }
  // How long (ms) the server may take to answer the handshake before the attempt is given up
  // ("Handshake Error: no answer within %d ms"); 0 or less waits forever.
  int HandshakeTimeout() const { return FHandshakeTimeout.load(); }
  void SetHandshakeTimeout(int v) { FHandshakeTimeout = v; }

  // -- events (besides those of the component base) --
  TNotifyEvent OnBeforeConnect;
  TqvnWSBeforeHeartBeatEvent OnBeforeHeartBeat;
  TqvnWSBeforeWatchDogEvent OnBeforeWatchDog;
  TqvnWSLoadBalancerErrorEvent OnLoadBalancerError;
  TqvnWSSSLGetHandlerEvent OnSSLGetHandler;
  TqvnWSSSLAfterCreateHandlerEvent OnSSLAfterCreateHandler;
  TqvnWSSSLVerifyPeerEvent OnSSLVerifyPeer;

  // -- state --
  bool Connecting() const { return FConnecting.load(); }
  bool ThreadStart() const { return FThreadStart.load(); }
  // The TCP client of the current attempt (nullptr before the first; for looking at, from the
  // thread that activates).
  TqvnWSCustomClient* TCPClient() const { return FTCP.load(); }
  // The TLS handler of the current attempt (nullptr without TLS).
  net::TSSLIOHandlerSocketBase* TLSHandler() const { return FTLS.load(); }
  void FreeConnection(TqvnSocketConnection_Base* aConnection) override;
  void Loaded() override;
  // Read by socket, timer and client threads: kept in an atomic of its own while they run.
  bool IsDestroying() const override;

 protected:
  void DoDisconnect(TqvnWSConnection* aConnection, int aCode) override;
  void DoHeartBeat() override;
  void DoHeartBeatTimeout() override;
  void DoWatchDog() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;
  // The steps of an activation, in order.
  virtual void Activate();
  virtual void Deactivate();
  // Activation from step 10 on (also when a token arrives).
  void ConnectTCP(bool aSetConnecting);
  // Deactivates and waits until no thread of this component runs or calls back any more; every
  // destructor of the chain calls it first, so that no read thread meets a half-destroyed
  // component.
  void Shutdown();
  // The authentication step; false when the connect waits for a token.
  bool ApplyAuthentication();
  // The load-balancer lookup (may change Host, Port and TLS).
  void LookupLoadBalancer();
  // A session fetched over HTTP; true when it gave one.
  bool RequestSession();

 private:
  friend class TClientThread;
  friend class TqvnWSClientTest;
  struct TTransport;
  struct TReaders;
  void CreateTCPClient();
  void ReleaseTransport();
  std::shared_ptr<TTransport> CurrentTransport() const;
  std::unique_ptr<net::TSSLIOHandlerSocketBase> CreateTLSHandler();
  void ApplyProxy();
  void ApplyIntercepts();
  void HandleConnected(TqvnWSCustomClient* aTCP);
  void HandleStatus(TqvnWSCustomClient* aTCP, net::TStatus aStatus);
  void HandleRead(TqvnWSCustomClient* aTCP);
  void HandleThread(TqvnWSCustomClient* aTCP);
  void HandleReadException(TqvnWSCustomClient* aTCP, const std::exception& E);
  void RunPendingNotify();
  // Ends the socket from the read thread: no frame is half written when it goes.
  void CloseFromReader(TqvnWSCustomClient* aTCP, TqvnWSConnectionClient* aConnection);
  // From another thread: has the read thread close the socket (and report the end), waiting
  // for it to finish; then closes what is left.
  void CloseThroughReader(TqvnWSCustomClient& aTCP, TqvnWSConnectionClient* aConnection);
  bool OnReaderThread() const;
  void HandleRedirect(const std::string& aLocation);
  void NotifyDisconnect();
  void HandleAuthToken(const std::string& aTokenType, const std::string& aToken);
  void HandleAuthTokenError(const std::string& aError, const std::string& aDescription);
  void UnhookTokenComponents();
  void ReportActivationError(const std::exception& E);
  // Arms the watchdog when it was recorded for this activation and attempts are left.
  void ArmWatchDog();
  void ThreadStarted();
  void ThreadEnded();
  std::string PingText(const std::string& aText) const;

  std::unique_ptr<TqvnWSOptionsClient> FOptions;
  std::unique_ptr<TqvnWSAuthenticationClient_Options> FAuthentication;
  std::unique_ptr<TqvnWSProxy_Options> FProxy;
  std::unique_ptr<TqvnWSLoadBalancerClient_Options> FLoadBalancer;
  std::unique_ptr<TqvnWSQueueClient_Options> FQueueOptions;
  std::atomic<int> FConnectTimeout{0}, FReadTimeout{-1}, FWriteTimeout{0};
  std::atomic<bool> FUseNagle{false};
  std::atomic<TwsIPVersion> FIPVersion{ipV4};
  std::atomic<uint16_t> FBoundPortMin{0}, FBoundPortMax{0};
  std::atomic<int> FCloseTimeout{wsDefaultCloseTimeOut};
  std::atomic<int> FHandshakeTimeout{10000};
  std::atomic<uint64_t> FHandshakeStarted{0};

  // Everything one connect attempt uses (see Ownership at the top).
  struct TTransport {
    std::unique_ptr<net::TSSLIOHandlerSocketBase> TLSHandler;
    std::unique_ptr<net::TIOHandlerSocket> PlainHandler;
    std::unique_ptr<net::TConnectThroughHttpProxy> ProxyHTTP;
    std::unique_ptr<net::TSocksInfo> ProxySocks;
    std::unique_ptr<TqvnWSIdLogFileClient> LogIntercept;
    std::unique_ptr<net::TInterceptThrottler> ThrottleIntercept;
    std::unique_ptr<TqvnWSCustomClient> TCPClient;
    ~TTransport();
  };
  // Read threads still running (each holds its transport, and calls back into this component).
  struct TReaders {
    std::mutex Lock;
    int Running = 0;
  };
  // Guards FTransport and the changes of FConnection (which is read without it).
  mutable std::mutex FLinkLock;
  std::shared_ptr<TTransport> FTransport;
  std::shared_ptr<TReaders> FReaders = std::make_shared<TReaders>();
  std::atomic<TqvnWSCustomClient*> FTCP{nullptr};
  std::atomic<net::TSSLIOHandlerSocketBase*> FTLS{nullptr};
  std::atomic<TqvnWSConnectionClient*> FConnection{nullptr};
  // Whether a read is in progress is the read thread's IsExecuting; the socket's owner is the
  // read thread (see Ownership at the top).
  std::atomic<bool> FDisconnecting{false}, FConnecting{false}, FThreadStart{false};
  std::atomic<bool> FStoredActive{false};
  std::atomic<bool> FWatchDogRecorded{false};
  std::atomic<bool> FNotifyPending{false};
  std::atomic<bool> FDeactivating{false};
  std::atomic<bool> FDestroying{false};
  std::atomic<bool> FTokenHooked{false};
  std::atomic<bool> FShutDown{false};
  // Short-lived threads (Start, Stop, redirects) still running; the destructor waits for them.
  std::mutex FThreadsLock;
  std::condition_variable FThreadsDone;
  int FThreads = 0;
};

}  // namespace qvn
