/*
 * Runs the HTTP half of the server's port, taking a request the framework has parsed through a
 * chain of steps. CommandGet and CommandOther try forwarding first, then authentication and the
 * API, then files or the application's handler; a step that returns true has filled the response
 * and ends the chain. BindFramework connects the listener's events to these methods with lambdas
 * that hold this object, so the destructor stops threads and listener before the members go. Login
 * state sits in the connection, not the request, and so carries over between requests on a
 * kept-alive connection.
 */
#include "server/qvnWebSocket_Server.h"

#include <algorithm>

#include "base/qvnBase_Helpers.h"
#include "http/qvnHTTP_Client.h"
#include "platform/net/NetExceptions.h"
#include "server/qvnWebSocket_Server_Request.h"

namespace qvn {

namespace {

// Header lines the forwarder never copies between the two exchanges.
bool KeptOutOfForward(const std::string& aName) {
  // Lengths, transfer encoding and connection handling belong to one exchange, so copying them
  // would contradict what the other side sends. ForwardHTTP passes an answer's Content-Type and
  // Location on through their own response fields instead. The comparison ignores case, so "etag"
  // matches "ETag".
  static const char* const names[] = {
      "Cache-control", "Connection", "Content-Version", "Content-Disposition", "Content-Encoding",
      "Content-Language", "Content-Type", "Content-Length", "Content-Range", "Date", "Last-Modified",
      "Expires", "ETag", "Pragma", "Transfer-Encoding", "Location", "Server", "Proxy-Connection",
      "WWW-Authenticate", "Proxy-Authenticate", "Accept-Patch", "Accept-Ranges"};
  for (const char* n : names)
    if (SameText(aName, n)) return true;
  return false;
}

// The framework's request as the header lines the validators take.
TStringList RequestLines(const net::THTTPRequestInfo& r) {
  TStringList l;
  l.Add(r.RawHTTPCommand);
  for (int i = 0; i < r.RawHeaders.Count(); ++i) l.Add(r.RawHeaders[i]);
  return l;
}

// Only fills the response; the caller must still return so that nothing overwrites it.
// Authentication refusals close the connection by default, while the 404 answers pass false so
// that the client can go on using it.
void Refuse(net::THTTPResponseInfo& aResponse, int aCode, const std::string& aText, bool aClose = true) {
  aResponse.ResponseNo = aCode;
  aResponse.ResponseText = aText;
  aResponse.ContentText = aText;
  aResponse.ContentType = "text/plain";
  aResponse.CloseConnection = aClose;
}

}  // namespace

TqvnWSHTTPServer::TqvnWSHTTPServer(TComponent* AOwner) : TqvnWSServer_Indy_Base(AOwner) { BindFramework(); }

TqvnWSHTTPServer::~TqvnWSHTTPServer() {
  // No timer may start another activation thread while the server goes.
  FreeTimers();
  // These threads call SetActive on this object, so they must end before its own part is
  // destroyed; the wait in the base destructor would come too late for that.
  WaitForServerThreads();
  // The framework's events reach this object: stop before its members go.
  try {
    if (Active()) SetActive(false);
  } catch (...) {
  }
}

void TqvnWSHTTPServer::BindFramework() {
  TqvnWSHTTPCustomServer* l = Listener();
  l->ServerSoftware = "qvnWebSockets 2022.4.0";
  // HTTP/1.1 connections are persistent unless a side says otherwise.
  l->KeepAlive = true;
  l->OnCommandGet = [this](net::TContext* c, net::THTTPRequestInfo& q, net::THTTPResponseInfo& r) {
    CommandGet(c, q, r);
  };
  l->OnCommandOther = [this](net::TContext* c, net::THTTPRequestInfo& q, net::THTTPResponseInfo& r) {
    CommandOther(c, q, r);
  };
  l->OnCreatePostStream = [this](net::TContext* c, const net::THeaderList& h, TStream*& s) {
    CreatePostStream(c, h, s);
  };
  l->OnDoneWithPostStream = [this](net::TContext* c, net::THTTPRequestInfo& q, bool& f) {
    DoneWithPostStream(c, q, f);
  };
  // The session events are looked up when they fire, not now, so a handler assigned after
  // construction is still called, and an unset one is skipped.
  l->OnCreateSession = [this](net::TContext* c, net::THTTPSessionPtr& s) {
    if (OnCreateSession) OnCreateSession(c, s);
  };
  l->OnInvalidSession = [this](net::TContext* c, net::THTTPRequestInfo& q, net::THTTPResponseInfo& r, bool& go,
                               const std::string& id) {
    if (OnInvalidSession) OnInvalidSession(c, q, r, go, id);
  };
  l->OnSessionStart = [this](net::THTTPSession* s) {
    if (OnSessionStart) OnSessionStart(s);
  };
  l->OnSessionEnd = [this](net::THTTPSession* s) {
    if (OnSessionEnd) OnSessionEnd(s);
  };
  l->OnCommandError = [this](net::TContext* c, net::THTTPRequestInfo&, net::THTTPResponseInfo&,
                             const std::exception& e) { ReportException(ConnectionOf(c), e); };
}

std::string TqvnWSHTTPServer::DocumentRoot() {
  std::lock_guard<std::mutex> g(FDocumentRootLock);
  // One separator goes per read: "/srv/www/" becomes "/srv/www", and the shorter text is stored
  // back. A lone "/" is kept, since dropping it would leave an empty root, which CommandGet takes
  // as no document root at all.
  if (!FDocumentRoot.empty() && (FDocumentRoot.back() == '/' || FDocumentRoot.back() == '\\') && FDocumentRoot.size() > 1)
    FDocumentRoot.pop_back();
  return FDocumentRoot;
}

void TqvnWSHTTPServer::SetDocumentRoot(const std::string& v) {
  std::lock_guard<std::mutex> g(FDocumentRootLock);
  FDocumentRoot = v;
}

bool TqvnWSHTTPServer::KeepAlive() { return Listener()->KeepAlive; }
void TqvnWSHTTPServer::SetKeepAlive(bool v) { Listener()->KeepAlive = v; }
bool TqvnWSHTTPServer::ParseParams() { return Listener()->ParseParams; }
void TqvnWSHTTPServer::SetParseParams(bool v) { Listener()->ParseParams = v; }
bool TqvnWSHTTPServer::AutoStartSession() { return Listener()->AutoStartSession; }
void TqvnWSHTTPServer::SetAutoStartSession(bool v) { Listener()->AutoStartSession = v; }
bool TqvnWSHTTPServer::SessionState() { return Listener()->SessionState; }
void TqvnWSHTTPServer::SetSessionState(bool v) { Listener()->SessionState = v; }
int TqvnWSHTTPServer::SessionTimeOut() { return Listener()->SessionTimeOut; }
void TqvnWSHTTPServer::SetSessionTimeOut(int v) { Listener()->SessionTimeOut = v; }
net::THTTPSessionList& TqvnWSHTTPServer::SessionList() { return Listener()->SessionList(); }

bool TqvnWSHTTPServer::DoGeneralHTTP(TqvnWSConnectionServer* aConnection, net::TContext* AContext,
                                     TStringList& aHeaders) {
  return TqvnWSServer_Indy_Base::DoGeneralHTTP(aConnection, AContext, aHeaders);
}

// ---------------------------------------------------------------------------------------------
// Requests

void TqvnWSHTTPServer::CommandGet(net::TContext* AContext, net::THTTPRequestInfo& ARequestInfo,
                                  net::THTTPResponseInfo& AResponseInfo) {
  TqvnWSConnectionServer* conn = OwnConnection(AContext);
  if (conn && ForwardHTTP(conn, ARequestInfo, AResponseInfo)) return;
  if (AuthenticateAndDispatch(conn, ARequestInfo, AResponseInfo)) return;
  const std::string root = DocumentRoot();
  if (!root.empty() && ServeDocumentRoot(root, ARequestInfo, AResponseInfo)) return;
  // Nothing answers this request: say so rather than an empty success (an upload received into
  // its temporary file is an answer of its own).
  const bool upload = ExtractUpload(AContext, ARequestInfo, AResponseInfo);
  // The handler also runs after an upload and can replace the answer ExtractUpload set; the 404 is
  // only for a request with neither handler nor upload.
  if (OnCommandGet) OnCommandGet(AContext, ARequestInfo, AResponseInfo);
  else if (!upload) Refuse(AResponseInfo, 404, "Not Found", false);
  if (conn && !conn->AltSvc.empty()) AResponseInfo.CustomHeaders.Add(conn->AltSvc);
}

void TqvnWSHTTPServer::CommandOther(net::TContext* AContext, net::THTTPRequestInfo& ARequestInfo,
                                    net::THTTPResponseInfo& AResponseInfo) {
  // The same chain as in CommandGet but without the document root, so no file is served for these
  // methods.
  TqvnWSConnectionServer* conn = OwnConnection(AContext);
  if (conn && ForwardHTTP(conn, ARequestInfo, AResponseInfo)) return;
  if (AuthenticateAndDispatch(conn, ARequestInfo, AResponseInfo)) return;
  const bool upload = ExtractUpload(AContext, ARequestInfo, AResponseInfo);
  if (OnCommandOther) OnCommandOther(AContext, ARequestInfo, AResponseInfo);
  else if (!upload) Refuse(AResponseInfo, 404, "Not Found", false);
  if (conn && !conn->AltSvc.empty()) AResponseInfo.CustomHeaders.Add(conn->AltSvc);
}

// Works in two halves: an Authorization header is judged first and its outcome stored in the
// connection's authentication record, then the enabled schemes are checked against that record.
// Only then is the API asked; false means that the request was neither refused nor answered, so
// the caller goes on.
bool TqvnWSHTTPServer::AuthenticateAndDispatch(TqvnWSConnectionServer* aConnection,
                                               net::THTTPRequestInfo& ARequestInfo,
                                               net::THTTPResponseInfo& AResponseInfo) {
  TqvnWSAuthenticationServer_Options* A = Authentication();
  if (A->Enabled() && aConnection) {
    TqvnWSConnectionAuthentication& auth = aConnection->Authentication();
    TqvnWSServerValidator_Base* oauth2 = A->OAuth()->OAuth2();
    TqvnWSServerValidator_Base* provider = A->OAuth()->OAuth2Provider();
    TqvnWSServerValidator_Base* jwt = A->JWT()->JWT();
    const std::string authorization = ARequestInfo.RawHeaders.Values("Authorization");
    if (!authorization.empty()) {
      // "Bearer abc" splits into scheme "Bearer" and data "abc"; without a space the whole value
      // is the scheme and data is empty.
      const size_t sp = authorization.find(' ');
      const std::string scheme = authorization.substr(0, sp);
      const std::string data = sp == std::string::npos ? "" : Trim(authorization.substr(sp + 1));
      bool handled = false;
      // One validator judges the token, the first one set in the order OAuth2, provider, JWT. The
      // auth type is recorded with it because the checks below ask which scheme succeeded, not
      // just whether one did.
      if (UpperCase(scheme) == "BEARER" && (oauth2 || provider || jwt)) {
        bool valid = false;
        if (oauth2) {
          auth.SetAuthType(authOAuth2);
          valid = oauth2->IsOAuth2TokenValid(aConnection, data);
        } else if (provider) {
          auth.SetAuthType(authOAuth2Provider);
          valid = provider->IsOAuth2TokenValid(aConnection, data);
        } else {
          auth.SetAuthType(authJWT);
          valid = jwt->IsJWTTokenValid(aConnection, data);
        }
        if (!valid) {
          Refuse(AResponseInfo, 401, "Unauthorized");
          return true;
        }
        auth.SetAuthenticated(true);
        handled = true;
      }
      // Reached by schemes other than Basic, and by Bearer when no validator is set. The handler
      // works on copies of user and password, which are written back only when it accepts.
      if (!handled && !SameText(scheme, "Basic") && OnUnknownAuthentication) {
        std::string user = auth.User(), password = auth.Password();
        bool a = false;
        OnUnknownAuthentication(aConnection, scheme, data, user, password, a);
        if (a) {
          auth.SetUser(user);
          auth.SetPassword(password);
          auth.SetAuthenticated(true);
        }
      }
    }
    const bool tls = aConnection->ServerSSL();
    bool refused = false;
    if (tls && oauth2 && !(auth.Authenticated() && auth.AuthType() == authOAuth2)) refused = true;
    // The provider guards only the documents it calls private. When the header has not already
    // settled the matter, the validator gets a second look with the request line and all headers.
    if (!refused && tls && provider && provider->IsPrivateEndpoint(ARequestInfo.Document) &&
        !(auth.Authenticated() && auth.AuthType() == authOAuth2Provider) &&
        !provider->IsOAuth2TokenValid(aConnection, RequestLines(ARequestInfo)))
      refused = true;
    if (!refused && jwt && !(auth.Authenticated() && auth.AuthType() == authJWT)) refused = true;
    if (refused) {
      Refuse(AResponseInfo, 401, "Unauthorized");
      return true;
    }
    if (A->Basic()->Enabled()) {
      bool accepted = false;
      if (ARequestInfo.AuthExists) {
        // AuthUsers is a list of name and password pairs. An empty user name never matches it, and
        // a failed match is not final: OnAuthentication, when set, may still accept the pair.
        const TStringList& users = A->AuthUsers();
        const int i = users.IndexOfName(ARequestInfo.AuthUsername);
        accepted = !ARequestInfo.AuthUsername.empty() && i >= 0 &&
                   SameSecret(users.ValueFromIndex(i), ARequestInfo.AuthPassword);
        if (!accepted && OnAuthentication)
          OnAuthentication(aConnection, ARequestInfo.AuthUsername, ARequestInfo.AuthPassword, accepted);
      }
      if (!accepted) {
        Refuse(AResponseInfo, 401, "Unauthorized");
        AResponseInfo.AuthRealm = "qvnWebSockets 2022.4.0";
        return true;
      }
      auth.SetAuthType(authBasic);
      auth.SetUser(ARequestInfo.AuthUsername);
      auth.SetAuthenticated(true);
    }
  }
  std::string content;
  if (TStream* s = ARequestInfo.PostStream()) {
    // The API sees bodies kept in memory; uploads received into files are theirs alone.
    if (dynamic_cast<TMemoryStream*>(s)) {
      // Rewound before reading, as the position may be anywhere, and again after, so that a later
      // handler finds the body from its start.
      s->SetPosition(0);
      TBytes b = s->ReadRemaining();
      content.assign(b.begin(), b.end());
      s->SetPosition(0);
    }
  }
  TqvnHTTPResponse api;
  if (DoHTTPRequestAPI(ARequestInfo.Command, ARequestInfo.Document, ARequestInfo.QueryParams, content, api)) {
    AResponseInfo.ContentText = api.Content;
    if (api.Code > 0) AResponseInfo.ResponseNo = api.Code;
    if (!api.ContentType.empty()) AResponseInfo.ContentType = api.ContentType;
    return true;
  }
  return false;
}

bool TqvnWSHTTPServer::ForwardHTTP(TqvnWSConnectionServer* aConnection, net::THTTPRequestInfo& ARequestInfo,
                                   net::THTTPResponseInfo& AResponseInfo) {
  if (!OnBeforeForwardHTTP) return false;
  TqvnWSServerForwardHTTP& fwd = aConnection->Forward_HTTP();
  fwd.Document = ARequestInfo.Document;
  // The record lives in the connection and outlasts a request, so a URL left by the one before
  // would forward this one too.
  fwd.URL.clear();
  OnBeforeForwardHTTP(aConnection, ARequestInfo, fwd);
  // The record has no switch of its own: a forward URL set by the handler enables forwarding.
  if (fwd.URL.empty()) return false;
  TqvnIdHTTP http;
  http.SetTLSOptions(fwd.TLSOptions());
  net::THTTPRequest& out = http.Request();
  for (int i = 0; i < ARequestInfo.RawHeaders.Count(); ++i) {
    const std::string name = ARequestInfo.RawHeaders.Names(i);
    // Host is dropped because it names this server and not the target; the original value travels
    // as X-Forwarded-Host.
    if (KeptOutOfForward(name) || SameText(name, "Host")) continue;
    out.CustomHeaders.Add(ARequestInfo.RawHeaders[i]);
  }
  out.ContentType = ARequestInfo.ContentType;
  out.Accept = ARequestInfo.Accept;
  out.UserAgent = ARequestInfo.UserAgent;
  out.Referer = ARequestInfo.Referer;
  out.CustomHeaders.AddValue("X-Forwarded-For", ARequestInfo.RemoteIP);
  out.CustomHeaders.AddValue("X-Forwarded-Host", ARequestInfo.Host);
  TMemoryStream answer;
  // The query is joined by hand: QueryParams "a=1" adds "?a=1", and an empty one adds nothing, not
  // even the question mark.
  const std::string url = fwd.GetForwardURL() + (ARequestInfo.QueryParams.empty() ? "" : "?" + ARequestInfo.QueryParams);
  try {
    TStream* body = nullptr;
    if (ARequestInfo.CommandType == net::hcPOST || ARequestInfo.CommandType == net::hcPUT) {
      body = ARequestInfo.PostStream();
      if (body) body->SetPosition(0);
    }
    TMemoryStream empty;
    // POST and PUT go out with a body, an empty stream if need be; other methods are sent without
    // one.
    if (!body && (ARequestInfo.CommandType == net::hcPOST || ARequestInfo.CommandType == net::hcPUT)) body = &empty;
    try {
      http.Perform(ARequestInfo.Command, url, body, &answer);
    } catch (const net::EHTTPProtocolError& e) {
      // An error status is an answer like any other: it is passed on with its body.
      answer.Clear();
      answer.Write(e.ErrorMessage.data(), static_cast<int64_t>(e.ErrorMessage.size()));
    }
    const net::THTTPResponse& in = http.Response();
    for (int i = 0; i < in.RawHeaders.Count(); ++i)
      if (!KeptOutOfForward(in.RawHeaders.Names(i))) AResponseInfo.CustomHeaders.Add(in.RawHeaders[i]);
    AResponseInfo.ResponseNo = in.ResponseCode;
    AResponseInfo.ResponseText = in.ResponseText;
    if (!in.ContentType.empty()) AResponseInfo.ContentType = in.ContentType;
    if (!in.Location.empty()) AResponseInfo.Location = in.Location;
    answer.SetPosition(0);
    TBytes b = answer.ReadRemaining();
    if (!b.empty()) AResponseInfo.ContentText.assign(b.begin(), b.end());
    if (OnAfterForwardHTTP) OnAfterForwardHTTP(aConnection, ARequestInfo, AResponseInfo, nullptr);
  } catch (const std::exception& e) {
    // A status above 0 means that the target answered before the failure, and it is passed on;
    // without one the client gets 500. The exception pointer given to the handler is valid only
    // during that call.
    const int code = http.Response().ResponseCode;
    AResponseInfo.ResponseNo = code > 0 ? code : 500;
    if (OnAfterForwardHTTP) OnAfterForwardHTTP(aConnection, ARequestInfo, AResponseInfo, &e);
  }
  // Even a failed forward counts as answered, so a request is not processed locally once the
  // handler has set a URL.
  return true;
}

}  // namespace qvn
