// The threaded HTTP/1.1 server of the framework.
//
// THTTPServer is a TTCPServer whose connection threads read HTTP requests strictly (limits on the
// request line, the header lines and block, and the body; violations are answered with 400, 413,
// 414, 431, 501 or 505 and the connection is closed), hand each request to OnCommandGet (GET,
// HEAD, POST) or OnCommandOther (every other method) with a request and a response object, and
// write the response (status line, Date, Server, Content-Type with charset, Content-Length,
// Connection, cookies, custom headers, then the content text or stream). Persistent connections
// are served while KeepAlive is on and the client wants them.
//
// Sessions (SessionState): a session is found by its cookie, started by AutoStartSession or by the
// application (CreateSession), refreshed by every request that carries it, and ended when it has
// been idle longer than SessionTimeOut, when the application ends it, or when the server stops.
//
// Other components that read the first bytes of a connection themselves (the WebSocket server)
// run the HTTP processing with ReadRequestHead / HandleRequest / ExecuteHTTP.
//
// Threading: the events run in the connection's thread; several connections run them at once.
// The session list is locked internally; a session's Content is guarded by its Lock().
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/HttpHeaders.h"
#include "platform/net/HttpMime.h"
#include "platform/net/HttpParser.h"
#include "platform/net/TCPServer.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/SyncObjs.h"
#include "platform/rtl/Thread.h"

namespace qvn::net {

class THTTPServer;
class THTTPSessionList;

// One session of the HTTP server, kept by its cookie, with its own values.
class THTTPSession : public TObject {
 public:
  THTTPSession(std::string sessionID, std::string remoteHost);

  const std::string& SessionID() const { return FSessionID; }
  const std::string& RemoteHost() const { return FRemoteHost; }
  // Application data of the session: lock it while reading or writing from a request thread.
  TStringList& Content() { return FContent; }
  TCriticalSection& Lock() { return FLock; }
  // Milliseconds (steady clock) of the last request that used the session.
  long long LastTimeStamp() const { return FLastTimeStamp.load(); }
  void Touch();

 private:
  std::string FSessionID, FRemoteHost;
  TStringList FContent;
  TCriticalSection FLock;
  std::atomic<long long> FLastTimeStamp;
};
using THTTPSessionPtr = std::shared_ptr<THTTPSession>;

// The server's sessions. Thread-safe.
class THTTPSessionList {
 public:
  explicit THTTPSessionList(THTTPServer* server) : FServer(server) {}
  // A new session with a fresh identifier (32 hexadecimal digits); raises OnSessionStart.
  THTTPSessionPtr CreateSession(const std::string& remoteHost);
  // Adds a session the application made (OnCreateSession); raises OnSessionStart.
  void Add(const THTTPSessionPtr& session);
  // The live session with this identifier (touched), or nullptr when unknown or timed out.
  THTTPSessionPtr GetSession(const std::string& sessionID);
  // Ends a session (OnSessionEnd); false when it was not in the list.
  bool EndSession(const std::string& sessionID);
  // Ends sessions idle for longer than the server's SessionTimeOut (or all of them).
  void PurgeStaleSessions(bool purgeAll = false);
  int Count();

 private:
  THTTPServer* FServer;
  std::mutex FLock;
  std::map<std::string, THTTPSessionPtr> FSessions;
};

// A cookie the server sets ("Set-Cookie").
struct THTTPCookie {
  std::string Name, Value;
  std::string Path = "/";
  std::string Domain;
  int MaxAge = -1;  // seconds; -1 = none sent (a browser-session cookie)
  bool Secure = false, HttpOnly = false;
  std::string SameSite;  // "", "Lax", "Strict", "None"
  // The header value.
  std::string ServerCookie() const;
};

enum THTTPCommandType { hcUnknown, hcHEAD, hcGET, hcPOST, hcDELETE, hcPUT, hcTRACE, hcOPTION, hcPATCH };

// What the HTTP server read of one request: line, headers, parameters, body, session.
class THTTPRequestInfo : public TObject {
 public:
  std::string RawHTTPCommand;  // the request line
  std::string Command;         // "GET"
  THTTPCommandType CommandType = hcUnknown;
  std::string URI;             // the request target as sent ("/a%20b/c?x=1")
  std::string Document;        // its path, percent-decoded ("/a b/c")
  std::string QueryParams;     // the text after "?" as sent
  std::string FormParams;      // an application/x-www-form-urlencoded body as sent
  std::string UnparsedParams;  // QueryParams, or FormParams for form posts
  TStringList Params;          // name=value, decoded (query first, then form), when ParseParams
  std::string Version;         // "HTTP/1.1"
  THeaderList RawHeaders;
  TStringList Cookies;         // name=value from the Cookie lines
  std::string Host, UserAgent, Accept, Referer, Connection;
  std::string ContentType, CharSet;
  int64_t ContentLength = -1;
  // The received body (position 0), or nullptr when the request had none.
  TStream* PostStream() const { return FPostStream.get(); }
  // Takes the body stream out of the request (the caller owns it then).
  TStream* ReleasePostStream() { return FPostStream.release(); }
  // Basic credentials of an "Authorization: Basic" line.
  bool AuthExists = false;
  std::string AuthUsername, AuthPassword;
  std::string RemoteIP;
  int RemotePort = 0;
  THTTPSessionPtr Session;
  bool KeepAlive = false;

 private:
  std::unique_ptr<TStream> FPostStream;
  friend class THTTPServer;
};

// The answer an HTTP server handler builds: status, headers, body or stream.
class THTTPResponseInfo : public TObject {
 public:
  int ResponseNo = 200;
  std::string ResponseText;  // empty = the standard text of ResponseNo
  std::string ContentType;   // empty = "text/html" when there is content
  std::string CharSet;
  std::string ContentText;
  // A stream sent instead of ContentText (from its position to its end).
  TStream* ContentStream() const { return FContentStream; }
  void SetContentStream(TStream* stream, bool owns = true);
  int64_t ContentLength = -1;  // -1 = from the content
  THeaderList CustomHeaders;
  std::string AuthRealm;       // sent as Basic realm with a 401
  std::string Location;
  std::vector<THTTPCookie> Cookies;
  bool CloseConnection = false;
  THTTPSessionPtr Session;

  // Writes the status line and headers now (once). Later content goes out raw with WriteContent.
  void WriteHeader();
  // Writes the header (when not yet written) and the content.
  void WriteContent();
  bool HeaderHasBeenWritten() const { return FHeaderWritten; }
  // The body bytes the header announced (0 for HEAD and bodiless statuses), once it is written.
  int64_t BodyBytes() const { return FBodyBytes; }
  // Sends this file as content with the MIME type of its name; gives its size, or -1 (and a 404)
  // when it cannot be opened. The caller chooses the file; see ServeFileFromFolder for outside paths.
  int64_t ServeFile(const std::string& fileName);
  // Serves document (a request path) from folder; refuses (404) any path that leads outside it.
  int64_t ServeFileFromFolder(const std::string& folder, const std::string& document);
  // Serves document from root when it names a regular file beneath root (see OpenDocument):
  // a small file is read into ContentText at once, a larger one streamed. Gives its size, or -1
  // (nothing set) when there is no such file.
  int64_t ServeDocument(const std::string& root, const std::string& document);
  void Redirect(const std::string& url);
  // Binds a response made outside the server's own processing to a connection, so that it is
  // written with the same rules (server is optional: its Server line and MIME table).
  void Attach(THTTPServer* server, TIOHandler* io, bool keepAlive = false, bool head = false) {
    FServer = server;
    FIO = io;
    FKeepAlive = keepAlive;
    FHead = head;
  }
  ~THTTPResponseInfo() override;

 private:
  THTTPServer* FServer = nullptr;
  TIOHandler* FIO = nullptr;
  bool FHead = false;
  bool FKeepAlive = false;
  bool FHeaderWritten = false;
  bool FContentWritten = false;
  int64_t FBodyBytes = 0;
  TStream* FContentStream = nullptr;
  bool FOwnsContentStream = false;
  friend class THTTPServer;
};

// One answered request, as an access log records it.
struct THTTPAccess {
  std::string Method;  // "-" when the request line could not be read
  std::string Target;  // the request target as sent, without its query (which may carry secrets)
  int Status = 0;
  int64_t Bytes = 0;   // body bytes sent
  int64_t Micros = 0;  // from the end of the request head to the end of the answer
  std::string PeerIP;
  int PeerPort = 0;
};

using TRequestInfo = THTTPRequestInfo;
using TResponseInfo = THTTPResponseInfo;

// The framework's threaded HTTP server: strict parsing, keep-alive, sessions, MIME types.
class THTTPServer : public TTCPServer {
 public:
  explicit THTTPServer(TComponent* AOwner = nullptr);
  ~THTTPServer() override;

  // --- settings ---
  bool KeepAlive = false;
  bool ParseParams = true;
  bool AutoStartSession = false;
  bool SessionState = false;
  int SessionTimeOut = 0;  // ms of idleness after which a session ends; 0 = never
  std::string SessionIDCookieName = "QVNHTTPSESSIONID";
  std::string ServerSoftware;  // "Server:" line, none when empty
  THttpLimits Limits;
  // ms a client has to send a whole request head, from its first byte; a WebSocket server
  // counts its first request (the opening handshake) from the accept. Kept apart from
  // KeepAliveTimeout, the wait between requests.
  int HeadTimeout = 10000;
  int BodyTimeout = 30000;       // ms without progress while a body arrives
  // ms a whole request body may take, however steadily it trickles in (0 = no limit); past it
  // the request is answered 408 and the connection closed.
  int BodyTotalTimeout = 300000;
  int KeepAliveTimeout = 15000;  // ms a persistent connection may wait for its next request
  TMimeTable& MIMETable() { return FMIMETable; }
  THTTPSessionList& SessionList() { return FSessionList; }

  // --- events (in the connection's thread) ---
  std::function<void(TContext*, THTTPRequestInfo&, THTTPResponseInfo&)> OnCommandGet, OnCommandOther;
  // Supplies the stream a body is received into (default: a memory stream).
  std::function<void(TContext*, const THeaderList& Headers, TStream*& PostStream)> OnCreatePostStream;
  // After the request was answered: FreeStream false keeps the stream alive (the handler took it).
  std::function<void(TContext*, THTTPRequestInfo&, bool& FreeStream)> OnDoneWithPostStream;
  // Lets the application make the session object (it may leave Session empty for the default).
  std::function<void(TContext*, THTTPSessionPtr& Session)> OnCreateSession;
  // A request named a session that does not exist (any more).
  std::function<void(TContext*, THTTPRequestInfo&, THTTPResponseInfo&, bool& ContinueProcessing,
                     const std::string& InvalidSessionID)> OnInvalidSession;
  std::function<void(THTTPSession*)> OnSessionStart, OnSessionEnd;
  // An event handler raised: the response becomes a 500 unless the header was already written.
  std::function<void(TContext*, THTTPRequestInfo&, THTTPResponseInfo&, const std::exception&)> OnCommandError;
  // After every answer, refusals of malformed requests included.
  std::function<void(TContext*, const THTTPAccess&)> OnAccess;
  // Raises OnAccess for an answer written outside HandleRequest (built-in files of a component).
  void ReportAccess(const std::string& requestLine, int status, int64_t bytes, int64_t micros,
                    const std::string& peerIP, int peerPort, TContext* context = nullptr);

  // Starts a session for this request and sets its cookie on the response.
  THTTPSessionPtr CreateSession(TContext* context, THTTPRequestInfo& request, THTTPResponseInfo& response);
  void EndSession(const std::string& sessionID) { FSessionList.EndSession(sessionID); }

  // --- HTTP processing for components that read connections themselves ---
  // Reads one request head: false when the peer closed or sent nothing within idleMs (before
  // the first byte). Raises EHTTPParseError for a malformed or oversized head.
  bool ReadRequestHead(TContext* context, std::string& requestLine, THeaderList& headers, int idleMs);
  // Serves one request whose line and header block were already read: reads its body, runs the
  // events and writes the answer. Gives whether the connection may carry another request.
  // A malformed request is answered with its error status and gives false.
  bool HandleRequest(TContext* context, const std::string& requestLine, const THeaderList& headers);
  // Serves requests on the connection until it is to be closed, then disconnects it. The second
  // form starts with a request whose line and headers were already read.
  void ExecuteHTTP(TContext* context);
  void ExecuteHTTP(TContext* context, const std::string& requestLine, const THeaderList& headers);
  // Serves one request (its head waiting or arriving within HeadTimeout) and leaves the
  // connection open; gives whether it may carry another request (keep-alive).
  bool ExecuteOneHTTP(TContext* context);

 private:
  // Reads the next request head (waiting up to idleMs for its first byte) and serves it; gives
  // whether the connection may carry another.
  bool ServeNextRequest(TContext* context, int idleMs);

 public:
  // Writes a complete error answer ("<code> <text>", text/plain) with Connection: close.
  void SendError(TContext* context, int status, const std::string& text);

  // The file for a request path inside root: percent-decoded, "." and ".." segments refused,
  // symbolic links resolved and the result checked to lie inside root. False when not found.
  static bool ResolveDocumentPath(const std::string& root, const std::string& document, std::string& path);
  // The same rules with one system call where the kernel can keep the walk beneath root
  // (openat2 with RESOLVE_BENEATH from a descriptor of root kept open): the open descriptor of
  // the regular file (the caller closes it) and its size, or -1.
  static int OpenDocument(const std::string& root, const std::string& document, int64_t& size);
  // OpenDocument's answer where the system cannot keep the walk beneath root (then use
  // ResolveDocumentPath).
  static constexpr int OpenDocumentUnsupported = -2;

 protected:
  bool DoExecute(TContext* context) override;
  void Startup() override;
  void Shutdown() override;
  virtual void DoCommandGet(TContext* context, THTTPRequestInfo& request, THTTPResponseInfo& response);
  virtual void DoCommandOther(TContext* context, THTTPRequestInfo& request, THTTPResponseInfo& response);
  virtual TStream* DoCreatePostStream(TContext* context, const THeaderList& headers);
  virtual void DoSessionStart(THTTPSession* session);
  virtual void DoSessionEnd(THTTPSession* session);

 private:
  void ReadBody(TContext* context, THTTPRequestInfo& request, const THttpBodyFraming& framing, bool expectContinue);
  // After an error answer to a request whose body was not read: reads and drops a bounded part
  // of it so that the close does not reset the answer away.
  void DrainRefusedBody(TContext* context);
  void FillRequest(TContext* context, THTTPRequestInfo& request, const THttpRequestLine& line);
  bool ApplySession(TContext* context, THTTPRequestInfo& request, THTTPResponseInfo& response);
  TMimeTable FMIMETable;
  THTTPSessionList FSessionList;
  // Ends timed-out sessions while the server is active.
  std::unique_ptr<TThread> FSessionReaper;
  friend class THTTPSessionList;
  friend class THTTPResponseInfo;
};

}  // namespace qvn::net
