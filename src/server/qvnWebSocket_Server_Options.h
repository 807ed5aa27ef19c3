// The option records of the WebSocket and HTTP server (TqvnWSServer_Indy_Base and
// TqvnWSHTTPServer, qvnWebSocket_Server_Base.h / qvnWebSocket_Server.h) and the authentication
// record of one server connection.
//
// Every record is persistent: the server owns one of each, its setter copies a given record in
// with Assign (every field), and Assign from a record of another class raises EConvertError.
// The records are not locked: change them while the server is inactive; the server copies what
// a connection needs into the connection when the socket is accepted.
//
// Two initial values differ from the historical component on purpose: CleanDisconnect and
// ValidateUTF8 of TqvnWSOptionsServer start true, because RFC 6455 requires the server to answer
// a close frame and to fail a connection that sends ill-formed UTF-8 text.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "base/qvnBase_Types.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/StringList.h"
#include "websocket/qvnWebSocket_Classes.h"

namespace qvn {

class TqvnWSServerValidator_Base;

// A getter and a setter over one plain field (the records below are all made of them).
#define QVN_SRV_FIELD(Type, Name, Init)            \
 public:                                           \
  Type Name() const { return F##Name; }            \
  void Set##Name(Type v) { F##Name = v; }          \
                                                   \
 protected:                                        \
  Type F##Name = Init;
#define QVN_SRV_TEXT(Name, Init)                                \
 public:                                                        \
  const std::string& Name() const { return F##Name; }           \
  void Set##Name(const std::string& v) { F##Name = v; }         \
                                                                \
 protected:                                                     \
  std::string F##Name = Init;
#define QVN_SRV_ASSIGN                                 \
 public:                                               \
  void Assign(const TPersistent* Source) override;     \
  using TPersistent::Assign;

// Per-connection options, copied into every accepted connection.
class TqvnWSOptionsServer : public TPersistent {
  QVN_SRV_ASSIGN
  // Milliseconds one pass of a connection's loop waits for data. Reading a value of 0 or less
  // turns it into 1 (and keeps the 1).
  int32_t ReadTimeOut();
  void SetReadTimeOut(int32_t v) { FReadTimeOut = v; }
  // Above 0: the socket's send time-out in ms. A write that makes no progress for 30 s drops the
  // connection in any case.
  QVN_SRV_FIELD(int32_t, WriteTimeOut, 0)
  QVN_SRV_FIELD(bool, JavascriptFiles, true)
  QVN_SRV_FIELD(bool, HTMLFiles, false)
  QVN_SRV_FIELD(bool, CleanDisconnect, true)
  QVN_SRV_FIELD(bool, RaiseDisconnectExceptions, true)
  QVN_SRV_FIELD(bool, ValidateUTF8, true)
  QVN_SRV_FIELD(TwsFragmentedMessages, FragmentedMessages, frgOnlyBuffer)
  // Bytes that writes from other threads (broadcasts, WriteData, pings) may leave waiting for a
  // connection whose peer does not read; beyond it the connection is dropped.
  QVN_SRV_FIELD(int64_t, MaxPendingWrite, 16 * 1024 * 1024)
  // Bytes all connections of the server together may leave waiting (0 = no shared bound). Beyond
  // it a connection that still has output waiting is dropped when more is written to it; one
  // whose output went out always takes the next message. So a crowd of peers that send and
  // never read costs about this much, not MaxPendingWrite each.
  QVN_SRV_FIELD(int64_t, MaxPendingWriteTotal, 64 * 1024 * 1024)
  // Largest incoming message a connection holds (1009 beyond it); 0 = the frame limit only.
  QVN_SRV_FIELD(int64_t, MaxMessageSize, wsDefaultMaxMessageSize)

 protected:
  int32_t FReadTimeOut = 10;
};

// Whether the server reuses connection threads, and how many.
class TqvnWSThreadPool_Options : public TPersistent {
  QVN_SRV_ASSIGN
  QVN_SRV_FIELD(int32_t, MaxThreads, 0)
  QVN_SRV_FIELD(int32_t, PoolSize, 32)
};

enum TwsIOHandler { iohDefault, iohIOCP };

// Carried for compatibility: no completion-port IO handler exists on this platform.
class TqvnWSIOHandler_IOCP_Options : public TPersistent {
  QVN_SRV_ASSIGN
  QVN_SRV_FIELD(int32_t, IOCPThreads, 8)
  QVN_SRV_FIELD(int32_t, TimeOut, 10000)
  QVN_SRV_FIELD(int32_t, WorkOpThreads, 32)
};

// The IO handler the server's connections use.
class TqvnWSIOHandler_Options : public TPersistent {
  QVN_SRV_ASSIGN
  TqvnWSIOHandler_Options();
  QVN_SRV_FIELD(TwsIOHandler, IOHandlerType, iohDefault)
 public:
  TqvnWSIOHandler_IOCP_Options* IOCP() const { return FIOCP.get(); }
  void SetIOCP(const TqvnWSIOHandler_IOCP_Options* v) { FIOCP->Assign(v); }

 protected:
  std::unique_ptr<TqvnWSIOHandler_IOCP_Options> FIOCP;
};

// Origin filter of WebSocket upgrades: comma-separated masks ("*" any run of characters); empty
// lets every origin through. A request without Origin always passes.
class TqvnWSSecurity_Options : public TPersistent {
  QVN_SRV_ASSIGN
  QVN_SRV_TEXT(OriginsAllowed, "")
};

// ---------------------------------------------------------------------------------------------
// Authentication.

// Authentication by credentials in the URL path.
class TqvnWSAuthenticationServer_URL : public TqvnWSAuthentication_Options {
 public:
  TqvnWSAuthenticationServer_URL() { FEnabled = true; }
};
// Authentication by a session obtained with an earlier request.
class TqvnWSAuthenticationServer_Session : public TqvnWSAuthentication_Options {
 public:
  TqvnWSAuthenticationServer_Session() { FEnabled = true; }
};
// Authentication by Basic credentials.
class TqvnWSAuthenticationServer_Basic : public TqvnWSAuthentication_Options {};

// References (never owned) to the validation components of the server's authentication.
class TqvnWSAuthenticationServer_JWT : public TPersistent {
  QVN_SRV_ASSIGN
  QVN_SRV_FIELD(TqvnWSServerValidator_Base*, JWT, nullptr)
};
// Authentication by OAuth 2.0 access tokens.
class TqvnWSAuthenticationServer_OAuth : public TPersistent {
  QVN_SRV_ASSIGN
  QVN_SRV_FIELD(TqvnWSServerValidator_Base*, OAuth2, nullptr)
  QVN_SRV_FIELD(TqvnWSServerValidator_Base*, OAuth2Provider, nullptr)
};

// How the server authenticates clients: the mode and each mode's settings.
class TqvnWSAuthenticationServer_Options : public TPersistent {
  QVN_SRV_ASSIGN
  TqvnWSAuthenticationServer_Options();
  QVN_SRV_FIELD(bool, Enabled, false)
  QVN_SRV_FIELD(bool, AllowNonAuth, false)
 public:
  // "user=password" lines. The passwords are secrets: never logged.
  TStringList& AuthUsers() { return FAuthUsers; }
  const TStringList& AuthUsers() const { return FAuthUsers; }
  void SetAuthUsers(const TStringList& v) { FAuthUsers.Assign(&v); }
  TqvnWSAuthenticationServer_URL* URL() const { return FURL.get(); }
  void SetURL(const TqvnWSAuthentication_Options* v) { FURL->Assign(v); }
  TqvnWSAuthenticationServer_Session* Session() const { return FSession.get(); }
  void SetSession(const TqvnWSAuthentication_Options* v) { FSession->Assign(v); }
  TqvnWSAuthenticationServer_Basic* Basic() const { return FBasic.get(); }
  void SetBasic(const TqvnWSAuthentication_Options* v) { FBasic->Assign(v); }
  TqvnWSAuthenticationServer_JWT* JWT() const { return FJWT.get(); }
  void SetJWT(const TqvnWSAuthenticationServer_JWT* v) { FJWT->Assign(v); }
  TqvnWSAuthenticationServer_OAuth* OAuth() const { return FOAuth.get(); }
  void SetOAuth(const TqvnWSAuthenticationServer_OAuth* v) { FOAuth->Assign(v); }

 protected:
  TStringList FAuthUsers;
  std::unique_ptr<TqvnWSAuthenticationServer_URL> FURL;
  std::unique_ptr<TqvnWSAuthenticationServer_Session> FSession;
  std::unique_ptr<TqvnWSAuthenticationServer_Basic> FBasic;
  std::unique_ptr<TqvnWSAuthenticationServer_JWT> FJWT;
  std::unique_ptr<TqvnWSAuthenticationServer_OAuth> FOAuth;
};

// The authentication state of one server connection.
class TqvnWSConnectionAuthentication : public TPersistent {
  QVN_SRV_ASSIGN
  QVN_SRV_FIELD(bool, Authenticated, false)
  QVN_SRV_FIELD(TwsAuthentication, AuthType, authNone)
  QVN_SRV_TEXT(User, "")
  // A secret: never logged.
  QVN_SRV_TEXT(Password, "")
 public:
  // Reading an empty SessionID makes one (32 hexadecimal digits) and keeps it.
  std::string SessionID();
  void SetSessionID(const std::string& v) { FSessionID = v; }

 protected:
  std::string FSessionID;
};

// ---------------------------------------------------------------------------------------------
// Fallbacks, HTTP/2 settings, uploads, queues.

// The Flash fallback for browsers without WebSocket support.
class TqvnWSFallBack_Flash : public TPersistent {
  QVN_SRV_ASSIGN
  QVN_SRV_FIELD(bool, Enabled, false)
  QVN_SRV_TEXT(Domain, "*")
  QVN_SRV_TEXT(Ports, "*")
};
// The server-sent events fallback.
class TqvnWSFallBack_SSE : public TPersistent {
  QVN_SRV_ASSIGN
  QVN_SRV_FIELD(bool, Enabled, false)
  // Reconnection delay in milliseconds, written as is after "retry: ".
  QVN_SRV_FIELD(int32_t, Retry, 3000)
};
// The browser fallbacks the server offers.
class TqvnWSFallBack_Options : public TPersistent {
  QVN_SRV_ASSIGN
  TqvnWSFallBack_Options();
 public:
  TqvnWSFallBack_Flash* Flash() const { return FFlash.get(); }
  void SetFlash(const TqvnWSFallBack_Flash* v) { FFlash->Assign(v); }
  TqvnWSFallBack_SSE* ServerSentEvents() const { return FServerSentEvents.get(); }
  void SetServerSentEvents(const TqvnWSFallBack_SSE* v) { FServerSentEvents->Assign(v); }

 protected:
  std::unique_ptr<TqvnWSFallBack_Flash> FFlash;
  std::unique_ptr<TqvnWSFallBack_SSE> FServerSentEvents;
};

enum Th2FragmentedData { h2fdOnlyBuffer, h2fdOnlyFragmented, h2fdAll };

// The Alt-Svc announcement of an HTTP/2 service.
class TqvnWSHTTP2AlternateService : public TPersistent {
  QVN_SRV_ASSIGN
  QVN_SRV_FIELD(bool, Enabled, true)
};
// Which HTTP/2 events the server reports.
class TqvnHTTP2ServerEvents : public TPersistent {
  QVN_SRV_ASSIGN
  QVN_SRV_FIELD(bool, OnConnect, false)
  QVN_SRV_FIELD(bool, OnDisconnect, false)
};
// The HTTP/2 settings the server announces.
class TqvnHTTP2ServerSettings : public TPersistent {
  QVN_SRV_ASSIGN
  QVN_SRV_FIELD(int32_t, HeaderTableSize, 4096)
  QVN_SRV_FIELD(bool, EnablePush, true)
  QVN_SRV_FIELD(int32_t, MaxConcurrentStreams, 2147483647)
  QVN_SRV_FIELD(int32_t, InitialWindowSize, 65535)
  QVN_SRV_FIELD(int32_t, MaxFrameSize, 16384)
  QVN_SRV_FIELD(int32_t, MaxHeaderListSize, 2147483647)
  QVN_SRV_FIELD(bool, EnableConnectProtocol, false)
};
// Carried and copied; there is no HTTP/2 engine, so Enabled always reads false.
class TqvnWSHTTP2Server_Options : public TPersistent {
  QVN_SRV_ASSIGN
  TqvnWSHTTP2Server_Options();
  bool Enabled() const { return false; }
  void SetEnabled(bool v) { FEnabled = v; }
  QVN_SRV_FIELD(Th2FragmentedData, FragmentedData, h2fdOnlyBuffer)
 public:
  TqvnWSHTTP2AlternateService* AltSvc() const { return FAltSvc.get(); }
  void SetAltSvc(const TqvnWSHTTP2AlternateService* v) { FAltSvc->Assign(v); }
  TqvnHTTP2ServerEvents* Events() const { return FEvents.get(); }
  void SetEvents(const TqvnHTTP2ServerEvents* v) { FEvents->Assign(v); }
  TqvnHTTP2ServerSettings* Settings() const { return FSettings.get(); }
  void SetSettings(const TqvnHTTP2ServerSettings* v) { FSettings->Assign(v); }

 protected:
  bool FEnabled = false;
  std::unique_ptr<TqvnWSHTTP2AlternateService> FAltSvc;
  std::unique_ptr<TqvnHTTP2ServerEvents> FEvents;
  std::unique_ptr<TqvnHTTP2ServerSettings> FSettings;
};

enum TwsPostStreamType { pstMemoryStream, pstFileStream };

// Multipart uploads: with pstFileStream, bodies of at least MinSize bytes go to a temporary file
// in SaveDirectory and, with RemoveBoundaries, their parts are extracted into SaveDirectory.
// Bounds (0 = none): a body past MaxUploadSize bytes is answered 413; an upload that would take
// the files of SaveDirectory past MaxFolderSize bytes is answered 507 (qvnWebSocket_Server.h).
class TqvnHTTPUploadFilesServer : public TPersistent {
  QVN_SRV_ASSIGN
  QVN_SRV_FIELD(int64_t, MinSize, 0)
  QVN_SRV_FIELD(bool, RemoveBoundaries, true)
  QVN_SRV_TEXT(SaveDirectory, "")
  QVN_SRV_FIELD(TwsPostStreamType, StreamType, pstMemoryStream)
  QVN_SRV_FIELD(int64_t, MaxUploadSize, int64_t(32) << 20)
  QVN_SRV_FIELD(int64_t, MaxFolderSize, int64_t(1) << 30)
};

// The queue settings of a WebSocket server.
class TqvnWSQueueServer_Options : public TqvnWSQueueOptions {};

// Registration with a load-balancer server (the load-balancer client of the server).
class TqvnWSLoadBalancerServer_Options : public TPersistent {
  QVN_SRV_ASSIGN
  QVN_SRV_FIELD(bool, Enabled, false)
  QVN_SRV_TEXT(Host, "")
  QVN_SRV_FIELD(int32_t, Port, 0)
  // Above 0: reconnect interval (seconds) of the load-balancer client's watchdog.
  QVN_SRV_FIELD(int32_t, AutoRestart, 0)
  QVN_SRV_FIELD(bool, AutoRegisterBindings, false)
  QVN_SRV_TEXT(Guid, "")
 public:
  // Extra addresses to announce: "ws://host:port" or "wss://host:port".
  TStringList& Bindings() { return FBindings; }
  const TStringList& Bindings() const { return FBindings; }
  void SetBindings(const TStringList& v) { FBindings.Assign(&v); }

 protected:
  TStringList FBindings;
};

#undef QVN_SRV_FIELD
#undef QVN_SRV_TEXT
#undef QVN_SRV_ASSIGN

}  // namespace qvn
