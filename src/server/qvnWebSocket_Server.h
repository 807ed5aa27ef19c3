// TqvnWSHTTPServer: the WebSocket server of qvnWebSocket_Server_Base.h with the HTTP side of its
// port. Requests that are not WebSocket upgrades, fallbacks or built-in files go through the
// framework's HTTP processing (net::THTTPServer: strict parsing, keep-alive, sessions, MIME
// types), where each GET, HEAD or POST is, in this order: forwarded (OnBeforeForwardHTTP),
// authenticated (bearer tokens through the validators, Basic against AuthUsers; refusals are a
// 401 and the connection closes), offered to the registered API component, served from
// DocumentRoot, or handed to OnCommandGet. Other methods: forwarding, authentication, API,
// OnCommandOther.
//
// Document root: the request path is percent-decoded and resolved inside DocumentRoot; "." and
// ".." segments, encoded separators, absolute paths and symbolic links that lead outside the root
// are refused (404) and never read. A folder is answered with its index.html; asked for without
// its trailing "/", it redirects (301) to the name with one first.
//
// Uploads: with HTTPUploadFiles.StreamType pstFileStream a multipart/form-data body of at least
// MinSize bytes is received into SaveDirectory + "yyyymmddhhnnsszzz.qvn_ps" (created exclusively,
// mode 0600) and, with RemoveBoundaries, split into its files by TqvnHTTPMultipartFormDataDecoder
// (file names reduced to their last path segment, so nothing leaves SaveDirectory); the temporary
// file is then deleted. The parts are saved before the request is answered, and the answer says
// what became of them: 200 with {"saved":[{"name":..,"size":..}],"refused":[]}, or the status of
// the first part not saved (507 past the folder quota, 500 when it could not be created or
// written) with the same list, the other parts saved all the same; OnCommandGet may still change
// the answer. A body past HTTPUploadFiles.MaxUploadSize (32 MiB initially) is answered 413 and one
// that would take the folder past MaxFolderSize (1 GiB initially) 507, before or while it arrives.
//
// Forwarding: OnBeforeForwardHTTP may enable the connection's forward record; the request is then
// sent with a fresh HTTP client (peer verification on unless the record's TLS options turn it
// off) and its answer copied into the response, with "X-Forwarded-For" and "X-Forwarded-Host".
//
// Threading: every event runs in the connection's thread (several at once).
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/net/HttpServer.h"
#include "server/qvnWebSocket_Server_Base.h"

namespace qvn {

using TqvnWSHTTPCommandEvent =
    std::function<void(net::TContext* AContext, net::THTTPRequestInfo& ARequestInfo, net::THTTPResponseInfo& AResponseInfo)>;
using TqvnWSHTTPCreateSessionEvent = std::function<void(net::TContext* AContext, net::THTTPSessionPtr& VHTTPSession)>;
using TqvnWSHTTPInvalidSessionEvent =
    std::function<void(net::TContext* AContext, net::THTTPRequestInfo& ARequestInfo, net::THTTPResponseInfo& AResponseInfo,
                       bool& VContinueProcessing, const std::string& AInvalidSessionID)>;
using TqvnWSHTTPSessionEvent = std::function<void(net::THTTPSession* Sender)>;
using TqvnWSBeforeForwardHTTPEvent = std::function<void(TqvnWSConnection* Connection, net::THTTPRequestInfo& ARequestInfo,
                                                        TqvnWSServerForwardHTTP& aForward)>;
using TqvnWSAfterForwardHTTPEvent =
    std::function<void(TqvnWSConnection* Connection, net::THTTPRequestInfo& ARequestInfo,
                       net::THTTPResponseInfo& AResponseInfo, const std::exception* E)>;
using TqvnWSHTTPUploadBeforeSaveFileEvent =
    std::function<void(TObject* Sender, std::string& aFileName, std::string& aFilePath)>;
using TqvnWSHTTPUploadAfterSaveFileEvent =
    std::function<void(TObject* Sender, const std::string& aFileName, const std::string& aFilePath)>;
using TqvnWSHTTPUploadReadInputEvent =
    std::function<void(TObject* Sender, const std::string& aName, const std::string& aValue)>;

// The WebSocket and HTTP server component.
class TqvnWSHTTPServer : public TqvnWSServer_Indy_Base {
 public:
  explicit TqvnWSHTTPServer(TComponent* AOwner = nullptr);
  ~TqvnWSHTTPServer() override;

  TwsServerType ServerType() const override { return wsHTTP; }

  // Reading drops one trailing "/" or "\" and keeps the result.
  std::string DocumentRoot();
  void SetDocumentRoot(const std::string& v);
  const std::string& Charset() const { return FCharset; }
  void SetCharset(const std::string& v) { FCharset = v; }
  // Passed to the framework's HTTP server. KeepAlive starts true: HTTP/1.1 connections stay open
  // for further requests unless the client (or an answer) says "Connection: close".
  bool KeepAlive();
  void SetKeepAlive(bool v);
  bool ParseParams();
  void SetParseParams(bool v);
  bool AutoStartSession();
  void SetAutoStartSession(bool v);
  bool SessionState();
  void SetSessionState(bool v);
  int SessionTimeOut();
  void SetSessionTimeOut(int v);
  net::THTTPSessionList& SessionList();

  TqvnWSHTTPCommandEvent OnCommandGet;
  TqvnWSHTTPCommandEvent OnCommandOther;
  TqvnWSHTTPCreateSessionEvent OnCreateSession;
  TqvnWSHTTPInvalidSessionEvent OnInvalidSession;
  TqvnWSHTTPSessionEvent OnSessionStart;
  TqvnWSHTTPSessionEvent OnSessionEnd;
  TqvnWSBeforeForwardHTTPEvent OnBeforeForwardHTTP;
  TqvnWSAfterForwardHTTPEvent OnAfterForwardHTTP;
  TqvnWSHTTPUploadBeforeSaveFileEvent OnHTTPUploadBeforeSaveFile;
  TqvnWSHTTPUploadAfterSaveFileEvent OnHTTPUploadAfterSaveFile;
  TqvnWSHTTPUploadReadInputEvent OnHTTPUploadReadInput;

 protected:
  bool DoGeneralHTTP(TqvnWSConnectionServer* aConnection, net::TContext* AContext, TStringList& aHeaders) override;

 private:
  void BindFramework();
  void CommandGet(net::TContext* AContext, net::THTTPRequestInfo& ARequestInfo, net::THTTPResponseInfo& AResponseInfo);
  void CommandOther(net::TContext* AContext, net::THTTPRequestInfo& ARequestInfo,
                    net::THTTPResponseInfo& AResponseInfo);
  // Forwarding: true when the request was forwarded (answered).
  bool ForwardHTTP(TqvnWSConnectionServer* aConnection, net::THTTPRequestInfo& ARequestInfo,
                   net::THTTPResponseInfo& AResponseInfo);
  // Authentication and API dispatch: true when the request is answered (refused or by the API).
  bool AuthenticateAndDispatch(TqvnWSConnectionServer* aConnection, net::THTTPRequestInfo& ARequestInfo,
                               net::THTTPResponseInfo& AResponseInfo);
  // The document root's answer: true when the request names a file (or a folder's index.html).
  bool ServeDocumentRoot(const std::string& aRoot, net::THTTPRequestInfo& ARequestInfo,
                         net::THTTPResponseInfo& AResponseInfo);
  void CreatePostStream(net::TContext* AContext, const net::THeaderList& Headers, TStream*& PostStream);
  void DoneWithPostStream(net::TContext* AContext, net::THTTPRequestInfo& ARequestInfo, bool& FreeStream);
  // An upload received into its temporary file: its parts are saved and the answer (status and
  // a JSON list of what was saved and what was not) is set; false for any other request.
  bool ExtractUpload(net::TContext* AContext, net::THTTPRequestInfo& ARequestInfo,
                     net::THTTPResponseInfo& AResponseInfo);
  std::string FDocumentRoot;
  std::string FCharset;
  std::mutex FDocumentRootLock;
};

}  // namespace qvn
