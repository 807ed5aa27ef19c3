// The first request of a socket: gathering it, classifying it in order, and the answers that are
// not plain HTTP: the WebSocket upgrade with its authentication, the session issue, XHR and
// protocol posts, the OAuth endpoints, the Flash policy, server-sent events and raw TCP.
#include <algorithm>
#include <chrono>

#include "base/qvnBase_Helpers.h"
#include "platform/net/HttpParser.h"
#include "platform/net/HttpServer.h"
#include "platform/net/NetExceptions.h"
#include "platform/rtl/CodePages.h"
#include "server/qvnWebSocket_Server_Base.h"
#include "server/qvnWebSocket_Server_Request.h"

namespace qvn {

namespace {

// Takes a socket from its first bytes to a decided transport. ReadFirstRequest waits until the
// buffer holds a whole head, a Flash policy request or a raw message, and only peeks at it;
// ClassifyRequest then sends it to one handler. Because the head stays buffered, a handler that
// reads a body or goes on to another protocol must call ReReadHead first, while the general HTTP
// path leaves it for the listener to parse. Refusals during gathering and authentication are
// thrown as exceptions. Upgrades, event streams and accepted raw sockets end enabled and open; the
// one-shot answers end in CloseRequest.
const std::string kHeadEnd = "\r\n\r\n";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Gathering and classification

void TqvnWSServer_Indy_Base::CheckHandshakeDeadline(net::TContext* AContext) {
  // A timeout of zero or less switches this check off. The limit counts from the accept, not from
  // the last byte, so a client that trickles bytes gains no time.
  const int timeout = Listener()->HeadTimeout;
  if (timeout <= 0 || std::chrono::steady_clock::now() < AContext->AcceptedAt() + std::chrono::milliseconds(timeout))
    return;
  // What has arrived is dropped, so that the partial head is not taken up again once the exception
  // is handled.
  if (net::TIOHandler* io = AContext->Connection()->IOHandler()) io->InputBuffer().Clear();
  // Reported once, through the exception the connection loop turns into OnError and a close.
  throw TqvnWSException("Opening handshake not complete within " + IntToStr(timeout) + " ms of the accept");
}

// Does not return normally: it sends the error status and then throws, which is what ends the
// gathering loop in ReadFirstRequest.
void TqvnWSServer_Indy_Base::RefuseHead(net::TContext* AContext, const net::EHTTPParseError& aError) {
  AContext->Connection()->IOHandler()->InputBuffer().Clear();
  // A failure to send is swallowed, so that the exception raised below still carries the reason
  // for the refusal and not a socket error.
  try {
    Listener()->SendError(AContext, aError.Status, net::StatusText(aError.Status));
  } catch (const std::exception&) {
  }
  throw TqvnWSException("Request head refused (" + IntToStr(aError.Status) + "): " + aError.Message());
}

void TqvnWSServer_Indy_Base::ReadFirstRequest(TqvnWSConnectionServer* aConnection, net::TContext* AContext) {
  net::TIOHandler* io = AContext->Connection()->IOHandler();
  if (!io) return;
  net::TBuffer& in = io->InputBuffer();
  const net::THttpLimits& limits = Listener()->Limits;
  // The floor of 1 keeps a zero or negative setting from turning into a huge unsigned bound.
  const size_t max = static_cast<size_t>(std::max<int64_t>(FMaxReadBufferSize.load(), 1));
  for (;;) {
    // Each pass looks at the whole buffer again, because the end marker may arrive split over two
    // reads.
    const int headEnd = in.IndexOf(kHeadEnd);
    const std::string start = in.Peek(64);
    if (LooksLikeHTTPRequest(start)) {
      // An HTTP head is held to the HTTP limits while it arrives, not only once it is whole.
      try {
        // One byte past the head bound is enough to tell; without that bound the buffer's own
        // bound (MaxReadBufferSize) holds.
        const size_t look = limits.MaxHeaderBytes ? std::min(in.Size(), limits.MaxHeaderBytes + 1) : in.Size();
        // With a complete head the part before the blank line is checked. Otherwise the look is
        // bounded: with MaxHeaderBytes at 8192 and 20000 bytes buffered, 8193 are examined, enough
        // to exceed the limit.
        net::CheckRequestHeadLimits(in.Peek(headEnd >= 0 ? headEnd : static_cast<int>(look)), limits);
      } catch (const net::EHTTPParseError& e) {
        RefuseHead(AContext, e);
      }
    }
    if (headEnd >= 0) break;
    // A policy request carries no blank line, so waiting for the end marker would hold it until
    // the deadline.
    if (StartsStr("<policy-file-request/>", start)) break;
    // Past the bound, an unfinished HTTP head is an error, but other data is accepted as a raw
    // message; the split below then looks at no more than max bytes of it.
    if (in.Size() > max) {
      if (LooksLikeHTTPRequest(start)) {
        in.Clear();
        throw TqvnWSException("Request header exceeds MaxReadBufferSize");
      }
      break;
    }
    // What has come so far may still become a request line: a method in capitals, so far.
    bool methodSoFar = !start.empty();
    // "GE" passes and is waited for as HTTP, while "GE1" does not. An empty buffer counts as not
    // HTTP, so a silent client is classified after one quiet wait.
    for (char ch : start) methodSoFar = methodSoFar && ch >= 'A' && ch <= 'Z';
    const bool http = LooksLikeHTTPRequest(start) || methodSoFar;
    // A head still arriving at the deadline is cut (and said); a raw first message is taken.
    if (http) CheckHandshakeDeadline(AContext);
    else if (std::chrono::steady_clock::now() >=
             AContext->AcceptedAt() + std::chrono::milliseconds(Listener()->HeadTimeout))
      break;
    // A head still arriving is waited for up to its deadline (a second at a time), not in
    // ReadTimeOut steps: a thousand slow heads would otherwise wake the server a hundred
    // thousand times a second. Arriving bytes end the wait at once.
    int wait = aConnection->ReadTimeOut;
    if (http) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          AContext->AcceptedAt() + std::chrono::milliseconds(Listener()->HeadTimeout) - std::chrono::steady_clock::now());
      // The extra millisecond makes up for the truncated division, so the wait ends past the
      // deadline and not just short of it. With a ReadTimeOut of 10, 5000 ms left gives a wait of
      // 1000, 300 left gives 301, and 3 left gives 10.
      wait = static_cast<int>(std::clamp<long long>(left.count() + 1, wait, 1000));
    }
    const int n = io->CheckForDataOnSource(wait);
    if (n <= 0) {
      // The peer has gone before its request was complete: nothing is classified and nothing is
      // answered.
      if (io->ClosedGracefully()) return;
      // A quiet pause ends a raw first message; an HTTP head is awaited until it is complete.
      if (!http) break;
    }
  }
  // Searched again because the loop's own index is out of scope, and the loop can also end without
  // a marker. Peek leaves the bytes in place for the handlers.
  const int headEnd = in.IndexOf(kHeadEnd);
  TStringList lines =
      SplitFirstRequest(in.Peek(headEnd >= 0 ? headEnd : static_cast<int>(std::min(in.Size(), max))));
  aConnection->SetHeadersRequest(lines);
  ClassifyRequest(aConnection, AContext, lines);
}

void TqvnWSServer_Indy_Base::ClassifyRequest(TqvnWSConnectionServer* aConnection, net::TContext* AContext,
                                             TStringList& aHeaders) {
  const std::string& line = aHeaders[0];
  // Until a subprotocol is chosen the connection has none: a failure before that is the
  // server's to report, not a subprotocol component's.
  aConnection->SetProtocol("");
  if (StartsText("GET ", line)) aConnection->SetURL(FirstRequestPath(line));
  else if (StartsText("POST ", line)) aConnection->SetURL(FirstRequestPath(line));
  TqvnWSAuthenticationServer_Options* A = FAuthentication.get();
  // The kind is worked out once and used by two switches. Between them come the OAuth endpoints
  // and the built-in files, which therefore take precedence over event streams and general HTTP
  // but not over upgrades, session issues or posts.
  const TqvnWSFirstRequest kind = ClassifyFirstRequest(aHeaders, A->Enabled() && A->Session()->Enabled());
  switch (kind) {
    case frqWebSocket:
      // No CloseRequest follows, since a successful upgrade keeps the socket.
      DoWebSocketUpgrade(aConnection, AContext, aHeaders);
      return;
    case frqSessionIssue:
      aConnection->SetTransport(trpHTTP);
      ReReadHead(aConnection, AContext, aHeaders);
      DoSessionIssue(aConnection, line);
      CloseRequest(aConnection, AContext);
      return;
    case frqXHR:
      DoXHR(aConnection, AContext, aHeaders);
      CloseRequest(aConnection, AContext);
      return;
    case frqProtocolPost:
      DoProtocolPost(aConnection, AContext, aHeaders);
      CloseRequest(aConnection, AContext);
      return;
    default:
      break;
  }
  if (aConnection->ServerSSL() && A->Enabled() && IsHTTP1Request(aHeaders) &&
      (A->OAuth()->OAuth2() || A->OAuth()->OAuth2Provider())) {
    // The validators get a copy made of the head, an empty line and the body's lines. The body is
    // only peeked at, so when they decline, the general HTTP path still finds the full request in
    // the buffer.
    TStringList full(aHeaders);
    const std::string body = PeekBody(AContext, aHeaders);
    if (!body.empty()) {
      full.Add("");
      TStringList b;
      b.SetText(body);
      full.AddStrings(b);
    }
    for (TqvnWSServerValidator_Base* v : {A->OAuth()->OAuth2(), A->OAuth()->OAuth2Provider()}) {
      // The first validator that claims the request ends the search; one that is not configured is
      // null and skipped.
      if (v && v->DoProcessHTTP(aConnection, full)) {
        CloseRequest(aConnection, AContext);
        return;
      }
    }
  }
  if (DoBuiltInFile(aConnection, line, false)) {
    // The head is removed only once a file has been served. After a false result it must still be
    // in the buffer for the handlers below.
    ReReadHead(aConnection, AContext, aHeaders);
    CloseRequest(aConnection, AContext);
    return;
  }
  switch (kind) {
    case frqFlashPolicy:
      DoFlashPolicy(aConnection, AContext);
      return;
    case frqServerSentEvents:
      DoServerSentEvents(aConnection, AContext, aHeaders);
      return;
    case frqHTTP:
      aConnection->SetTransport(trpHTTP);
      // A persistent connection waits for its next request, classified like this one.
      if (DoGeneralHTTP(aConnection, AContext, aHeaders)) AwaitNextRequest(aConnection);
      else CloseRequest(aConnection, AContext);
      return;
    default:
      break;
  }
  // Reached by the kinds that neither switch handles, such as a raw first message.
  DoUnknownProtocol(aConnection, AContext);
}

// Reads nothing: it drops the head and its blank line from the input buffer. With the marker at
// offset 120, 124 bytes go and the body or the next protocol's data comes first. Without a marker
// the buffer is unchanged.
void TqvnWSServer_Indy_Base::ReReadHead(TqvnWSConnectionServer*, net::TContext* AContext, TStringList&) {
  net::TIOHandler* io = AContext->Connection()->IOHandler();
  const int e = io->InputBuffer().IndexOf(kHeadEnd);
  if (e >= 0) io->InputBuffer().Remove(static_cast<size_t>(e) + kHeadEnd.size());
}

// Waits for Content-Length bytes and returns them. With aConsume true the head must already have
// been removed by ReReadHead, since the bytes are taken from the front of the buffer. A missing or
// zero length returns an empty body without waiting.
std::string TqvnWSServer_Indy_Base::WaitBody(net::TContext* AContext, const TStringList& aHeaders, bool aConsume) {
  const int64_t len = GetContentLength(aHeaders);
  if (len <= 0) return {};
  if (len > FMaxReadBufferSize.load()) throw TqvnWSException("Request body exceeds MaxReadBufferSize");
  net::TIOHandler* io = AContext->Connection()->IOHandler();
  net::TBuffer& in = io->InputBuffer();
  // Without consuming, the head is still in front of the body.
  const int e = aConsume ? -1 : in.IndexOf(kHeadEnd);
  // With the marker at offset 200, skip is 204, so a 50-byte body is complete once the buffer
  // holds 254 bytes.
  const size_t skip = e >= 0 ? static_cast<size_t>(e) + kHeadEnd.size() : 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Listener()->BodyTimeout);
  while (in.Size() < skip + static_cast<size_t>(len)) {
    if (std::chrono::steady_clock::now() >= deadline) throw TqvnWSException("Request body not complete in time");
    // Waits in steps of 50 ms so the deadline is checked regularly. A peer that closes early ends
    // the wait without an exception, and the caller gets the part that arrived.
    if (io->CheckForDataOnSource(50) <= 0 && io->ClosedGracefully()) break;
  }
  // The inner min keeps the unsigned subtraction from wrapping below zero. With 230 bytes
  // buffered, a skip of 204 and a length of 50, 26 bytes are returned.
  const size_t have = std::min(in.Size() - std::min(in.Size(), skip), static_cast<size_t>(len));
  if (aConsume) return in.Extract(static_cast<int>(have));
  return in.Peek(static_cast<int>(skip + have)).substr(skip);
}

std::string TqvnWSServer_Indy_Base::ReadBody(net::TContext* AContext, const TStringList& aHeaders) {
  // Call ReReadHead first, or the head's own bytes would be returned as the body.
  return WaitBody(AContext, aHeaders, true);
}

std::string TqvnWSServer_Indy_Base::PeekBody(net::TContext* AContext, const TStringList& aHeaders) {
  // Leaves head and body buffered, so another handler can read the same request again.
  return WaitBody(AContext, aHeaders, false);
}

// ---------------------------------------------------------------------------------------------
// WebSocket upgrade

void TqvnWSServer_Indy_Base::DoWebSocketUpgrade(TqvnWSConnectionServer* aConnection, net::TContext* AContext,
                                                TStringList& aHeaders) {
  const std::string& line = aHeaders[0];
  if (WatchDog()->Enabled() && WatchDog()->Monitor()->Enabled()) {
    const std::string secret = MonitorSecret();
    // The watchdog's own check identifies itself by this secret in the request line and then
    // passes without authentication or the handshake event. The empty test matters: with no secret
    // the search would be for "/" alone, which ordinary request lines contain.
    if (!secret.empty() && line.find("/" + secret) != std::string::npos) aConnection->SetIsInternal(true);
  }
  if (FAuthentication->Enabled() && !aConnection->IsInternal()) {
    Authenticate(aConnection, aHeaders);
    // Refused here only while the close code is still 1000. Any other code lets the handshake
    // finish, so that the connection can be closed at the end with a code the client can read.
    if (!aConnection->Authentication().Authenticated() && !FAuthentication->AllowNonAuth() &&
        aConnection->AuthenticationCloseCode() == 1000) {
      aConnection->HeadersRequest().Clear();
      AContext->Connection()->IOHandler()->InputBuffer().Clear();
      throw TqvnWSException("Authentication Denied");
    }
  }
  net::TIOHandler* io = AContext->Connection()->IOHandler();
  // After this the buffer starts with whatever followed the head: the key bytes of an old Hixie-76
  // client, or early frames.
  ReReadHead(aConnection, AContext, aHeaders);
  const int readTimeOut = aConnection->ReadTimeOut;
  auto readKey3 = [io, readTimeOut](size_t aCount) {
    // Allows at least a second for the key bytes, even where ReadTimeOut is a few milliseconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(readTimeOut, 1000));
    while (io->InputBuffer().Size() < aCount && std::chrono::steady_clock::now() < until)
      if (io->CheckForDataOnSource(readTimeOut) <= 0 && io->ClosedGracefully()) break;
    TBytes b;
    // May return fewer bytes than asked for, when the time ran out or the peer closed.
    io->InputBuffer().ExtractToBytes(b, static_cast<int>(std::min(aCount, io->InputBuffer().Size())));
    return b;
  };
  aConnection->FHandShake = std::make_unique<TqvnWSHandShakeServer>(aHeaders, readKey3);
  TqvnWSHandShakeServer& request = *aConnection->FHandShake;
  if (!request.Get.empty()) aConnection->SetURL(request.Get);
  TStringList& response = aConnection->HeadersResponse();
  // Fills the response lines and settles version and subprotocol; both must be stored on the
  // connection before the handshake event below, so that its handlers see them.
  TqvnWSHandShakeAnswer answer = AnswerHandShake(request, Protocol(), aConnection->ServerOriginsAllowed(),
                                                 *aConnection->Extensions(), response);
  aConnection->SetSpecification(answer.Specification);
  aConnection->SetProtocol(answer.Protocol);
  aConnection->SetTransport(answer.Specification == spHixie76 ? trpHixie76 : trpRFC6455);
  if (!aConnection->IsInternal()) SignalHandshake(aConnection);
  // The status line, headers and final blank line are collected between open and close, to go out
  // together and not line by line.
  aConnection->WriteBufferOpen();
  for (int i = 0; i < response.Count(); ++i) aConnection->WriteLine(response[i]);
  aConnection->WriteLine("");
  // The Hixie-76 digest is the body of the answer, so it follows the blank line.
  if (!answer.Hixie76Answer.empty()) aConnection->WriteBytes(answer.Hixie76Answer);
  aConnection->WriteBufferClose();
  // The lines stay readable, but an open connection keeps them in one block, and no memory for
  // the request it has consumed.
  aConnection->PackHeadersResponse();
  aConnection->ParkHandShake();
  io->InputBuffer().ReleaseIfEmpty();
  // Enabled before the answer goes out: a client that has its 101 is already a broadcast
  // candidate. A broadcast meanwhile lands in the outbox behind the answer, so it still follows it.
  aConnection->SetEnabled(true);
  aConnection->FlushPendingWrite();
  if (aConnection->OnUpdate) aConnection->OnUpdate(aConnection, 1);
  const int code = aConnection->AuthenticationCloseCode();
  // A close frame makes sense only after the handshake answer, which is why the authentication
  // code is acted on this late. Enabled is tested again because the update handler may have ended
  // the connection.
  if (code != 1000 && aConnection->Enabled()) aConnection->Close(code);
}

// ---------------------------------------------------------------------------------------------
// Authentication

void TqvnWSServer_Indy_Base::Authenticate(TqvnWSConnectionServer* aConnection, TStringList& aHeaders) {
  // Leaves its verdict in the connection's authentication state. Token validators are tried first,
  // and a failed token falls through to the next method. Of the remaining schemes only one branch
  // runs, so a request with refused Basic credentials is not tried as a URL login.
  TqvnWSConnectionAuthentication& auth = aConnection->Authentication();
  TqvnWSAuthenticationServer_Options* A = FAuthentication.get();
  const std::string& line = aHeaders[0];
  if (TqvnWSServerValidator_Base* v = A->OAuth()->OAuth2(); v && v->IsOAuth2TokenValid(aConnection, aHeaders)) {
    auth.SetAuthType(authOAuth2);
    auth.SetAuthenticated(true);
    return;
  }
  if (TqvnWSServerValidator_Base* v = A->OAuth()->OAuth2Provider(); v && v->IsOAuth2TokenValid(aConnection, aHeaders)) {
    auth.SetAuthType(authOAuth2Provider);
    auth.SetAuthenticated(true);
    return;
  }
  if (TqvnWSServerValidator_Base* v = A->JWT()->JWT(); v && v->IsJWTTokenValid(aConnection, aHeaders)) {
    auth.SetAuthType(authJWT);
    auth.SetAuthenticated(true);
    return;
  }
  // With Basic switched off, its header is still an Authorization header and ends up with the
  // unknown-scheme handler, unless a URL or session login matches first.
  if (A->Basic()->Enabled() && HasBasicAuthorization(aHeaders)) {
    DoBasicCheck(aConnection, aHeaders);
  } else if (A->URL()->Enabled() && IsURLAuthRequest(aHeaders)) {
    DoURLCheck(aConnection, line);
  } else if (A->Session()->Enabled() && IsSessionAuthRequest(aHeaders)) {
    auth.SetAuthenticated(DoSessionUse(aConnection, line));
  } else if (HasAuthorization(aHeaders)) {
    DoUnknownSchemeCheck(aConnection, aHeaders);
  } else {
    // A request without credentials starts from the state already set, and the handler is asked
    // with an empty user and password. Without a handler that state stands.
    bool a = auth.Authenticated();
    if (OnAuthentication) OnAuthentication(aConnection, "", "", a);
    auth.SetAuthenticated(a);
  }
}

void TqvnWSServer_Indy_Base::CheckCredentials(TqvnWSConnection* aConnection, const std::string& aUser,
                                              const std::string& aPassword, bool& Authenticated) {
  // The configured user list gives a first verdict, then OnAuthentication receives it and may turn
  // it either way. An empty user name is not looked up in the list.
  Authenticated = false;
  const TStringList& users = FAuthentication->AuthUsers();
  if (users.Count() > 0 && !aUser.empty()) {
    const int i = users.IndexOfName(aUser);
    if (i >= 0) Authenticated = SameSecret(users.ValueFromIndex(i), aPassword);
  }
  if (OnAuthentication) OnAuthentication(aConnection, aUser, aPassword, Authenticated);
  auto* c = dynamic_cast<TqvnWSConnectionServer*>(aConnection);
  // A successful session login is recorded as "id=user:password" for DoSessionUse to redeem. This
  // depends on the caller having set the type to authSession before the check.
  if (Authenticated && c && c->Authentication().AuthType() == authSession) {
    const std::string id = c->Authentication().SessionID();
    // The same lock guards the lookup and removal in DoSessionUse. An ID already listed keeps its
    // first entry.
    DoEnterCS(1);
    if (FSessionList.IndexOfName(id) < 0) FSessionList.Add(id + "=" + aUser + ":" + aPassword);
    DoLeaveCS(1);
  }
}

namespace {
bool RunCheck(TqvnWSConnectionServer* c, const std::string& u, const std::string& p) {
  // Starts at refused, so a connection without a handler is not authenticated.
  bool a = false;
  if (c->OnAuthentication) c->OnAuthentication(c, u, p, a);
  c->Authentication().SetAuthenticated(a);
  return a;
}
}  // namespace

void TqvnWSServer_Indy_Base::DoBasicCheck(TqvnWSConnectionServer* aConnection, const TStringList& aHeaders) {
  TqvnWSConnectionAuthentication& auth = aConnection->Authentication();
  // Cleared first, so that the early return on an unreadable header means refused.
  auth.SetAuthenticated(false);
  std::string user, password;
  if (!BasicCredentials(aHeaders, user, password)) return;
  auth.SetAuthType(authBasic);
  auth.SetUser(user);
  auth.SetPassword(password);
  RunCheck(aConnection, user, password);
}

void TqvnWSServer_Indy_Base::DoURLCheck(TqvnWSConnectionServer* aConnection, const std::string& aRequestLine) {
  // Works as DoBasicCheck does, with the credentials taken from the request line. The flag is
  // cleared before parsing for the same reason.
  aConnection->Authentication().SetAuthenticated(false);
  std::string user, password;
  if (!URLCredentials(aRequestLine, user, password)) return;
  TqvnWSConnectionAuthentication& auth = aConnection->Authentication();
  auth.SetAuthType(authURL);
  auth.SetUser(user);
  auth.SetPassword(password);
  RunCheck(aConnection, user, password);
}

void TqvnWSServer_Indy_Base::DoSessionIssue(TqvnWSConnectionServer* aConnection, const std::string& aRequestLine) {
  std::string user, password;
  // Without readable credentials nothing is written; ClassifyRequest closes the connection right
  // after.
  if (!SessionIssueCredentials(aRequestLine, user, password)) return;
  TqvnWSConnectionAuthentication& auth = aConnection->Authentication();
  // Must come before RunCheck: CheckCredentials records a session only for a connection of this
  // type.
  auth.SetAuthType(authSession);
  auth.SetUser(user);
  auth.SetPassword(password);
  if (RunCheck(aConnection, auth.User(), auth.Password())) {
    // The client receives three parts, each ended by a line break: the session ID to present on
    // its upgrade, the extensions and the subprotocols.
    std::string body = Trim(auth.SessionID()) + "\r\n" + Trim(aConnection->Extensions()->List().Text()) + "\r\n" +
                       Trim(Protocol()) + "\r\n";
    aConnection->WriteHTTPText(body, "text/plain");
  } else {
    aConnection->WriteHTTPStatus(404, "Not Found");
  }
}

bool TqvnWSServer_Indy_Base::DoSessionUse(TqvnWSConnectionServer* aConnection, const std::string& aRequestLine) {
  const std::string id = SessionUseID(aRequestLine);
  if (id.empty()) return false;
  std::string value;
  // Lookup, copy and removal happen under one lock, so an ID works once: of two upgrades
  // presenting it together, one finds it and the other is refused. The value is copied before
  // Delete takes the entry away.
  DoEnterCS(1);
  const int i = FSessionList.IndexOfName(id);
  if (i >= 0) {
    value = FSessionList.ValueFromIndex(i);
    FSessionList.Delete(i);
  }
  DoLeaveCS(1);
  if (i < 0) return false;
  TqvnWSConnectionAuthentication& auth = aConnection->Authentication();
  // Split at the first colon, so the password may contain more of them: "ann:x:y" gives user "ann"
  // and password "x:y". Without a colon the whole value is the user.
  const size_t c = value.find(':');
  auth.SetAuthType(authSession);
  auth.SetSessionID(id);
  auth.SetUser(value.substr(0, c));
  auth.SetPassword(c == std::string::npos ? "" : value.substr(c + 1));
  return true;
}

void TqvnWSServer_Indy_Base::DoUnknownSchemeCheck(TqvnWSConnectionServer* aConnection, const TStringList& aHeaders) {
  TqvnWSConnectionAuthentication& auth = aConnection->Authentication();
  auth.SetAuthenticated(false);
  // A scheme the server does not handle itself is refused unless a handler vouches for it.
  if (!OnUnknownAuthentication) return;
  std::string type, data;
  AuthorizationParts(aHeaders, type, data);
  // The handler works on copies, and they are stored only when it accepts; a refusal leaves the
  // user and password as they were.
  std::string user = auth.User(), password = auth.Password();
  bool a = false;
  OnUnknownAuthentication(aConnection, type, data, user, password, a);
  if (a) {
    auth.SetUser(user);
    auth.SetPassword(password);
  }
  auth.SetAuthenticated(a);
}

// ---------------------------------------------------------------------------------------------
// Fallbacks and other first requests

void TqvnWSServer_Indy_Base::DoXHR(TqvnWSConnectionServer* aConnection, net::TContext* AContext,
                                   const TStringList& aHeaders) {
  aConnection->SetTransport(trpHTTP);
  TStringList h(aHeaders);
  // Has to precede ReadBody, which takes its bytes from the front of the buffer. The copy is there
  // because the headers come in as const.
  ReReadHead(aConnection, AContext, h);
  const std::string guid = XHRTargetGuid(aHeaders);
  // Read before the list lock is taken, so that a slow post does not hold up broadcasts and
  // disconnects.
  const std::string body = ReadBody(AContext, aHeaders);
  bool delivered = false;
  // The target is held by a plain pointer, so the lock must last until its handler has run; it
  // keeps the connection from leaving the list meanwhile.
  LockList();
  try {
    TqvnWSConnectionServer* target = ConnectionsByGUID(guid);
    if (target && target->Enabled() && !target->Disconnected()) {
      if (target->OnMessage) target->OnMessage(target, body);
      delivered = true;
    }
  } catch (...) {
    UnLockList();
    throw;
  }
  UnLockList();
  // Written after the lock is released. A post whose target is unknown, disabled or disconnected
  // gets no answer text, just the close in ClassifyRequest.
  if (delivered) aConnection->WriteHTTPText("", "text/html");
}

void TqvnWSServer_Indy_Base::DoProtocolPost(TqvnWSConnectionServer* aConnection, net::TContext* AContext,
                                            const TStringList& aHeaders) {
  aConnection->SetTransport(trpHTTP);
  TStringList h(aHeaders);
  ReReadHead(aConnection, AContext, h);
  std::string target = PostRequestTarget(aHeaders);
  std::string query;
  if (const size_t q = target.find('?'); q != std::string::npos) {
    query = target.substr(q + 1);
    target.resize(q);
  }
  // The min keeps substr from throwing on a target shorter than the prefix. If the rest is
  // "chat/send", the name below is "chat"; without a further slash it is the whole rest.
  const std::string path = target.substr(std::min<size_t>(target.size(), 14));
  const std::string name = path.substr(0, path.find('/'));
  const std::string body = ReadBody(AContext, aHeaders);
  // The subprotocol components have no HTTP side of their own: a post for a registered one is
  // offered, whole, to the registered API component, which answers for it.
  for (TqvnWSProtocol* p : Protocols()) {
    if (!p->MatchesProtocol(name)) continue;
    TqvnHTTPResponse response;
    if (DoHTTPRequestAPI("POST", target, query, body, response))
      aConnection->WriteHTTPText(response.Content, "text/html");
    // The first matching subprotocol ends the search, whether or not the API component answered.
    // If none matches, the post is closed without an answer.
    return;
  }
}

void TqvnWSServer_Indy_Base::DoFlashPolicy(TqvnWSConnectionServer* aConnection, net::TContext* AContext) {
  aConnection->SetTransport(trpFlash);
  aConnection->HeadersRequest().Clear();
  // The request has no head for ReReadHead to find, so the whole buffer is emptied.
  AContext->Connection()->IOHandler()->InputBuffer().Clear();
  TqvnWSFallBack_Flash* f = FFallBack->Flash();
  if (!f->Enabled()) {
    CloseRequest(aConnection, AContext);
    return;
  }
  std::string policy = "<cross-domain-policy><allow-access-from domain=\"" + f->Domain() + "\" to-ports=\"" +
                       f->Ports() + "\" /></cross-domain-policy>";
  // Flash reads the policy up to a zero byte, so the terminator is part of the answer.
  policy.push_back('\0');
  aConnection->WriteLine(policy);
  aConnection->FlushPendingWrite();
}

void TqvnWSServer_Indy_Base::DoServerSentEvents(TqvnWSConnectionServer* aConnection, net::TContext* AContext,
                                                TStringList& aHeaders) {
  aConnection->SetTransport(trpSSE);
  // Consumed before the enabled test, so the request is gone from the buffer on both paths.
  ReReadHead(aConnection, AContext, aHeaders);
  if (!FFallBack->ServerSentEvents()->Enabled()) {
    CloseRequest(aConnection, AContext);
    return;
  }
  const std::string path = FirstRequestPath(aHeaders[0]);
  std::string chosen;
  for (const std::string& p : SplitString(Protocol(), ",")) {
    const std::string name = Trim(p);
    // The configured order decides, not the position in the path: the first listed name found
    // anywhere in the path is taken. With no match the stream has an empty subprotocol.
    if (!name.empty() && PosText(name, path) != std::string::npos) {
      chosen = name;
      break;
    }
  }
  aConnection->SetProtocol(chosen);
  aConnection->SetEnabled(true);
  aConnection->WriteSSE("retry: " + IntToStr(FFallBack->ServerSentEvents()->Retry()));
  // An event stream runs one way, so the client needs this GUID to send: DoXHR finds the target
  // connection by it.
  aConnection->WriteSSE(aConnection->Guid());
  aConnection->WriteSSE(aConnection->Guid());
  aConnection->FlushPendingWrite();
  NotifyConnected(aConnection);
}

void TqvnWSServer_Indy_Base::DoUnknownProtocol(TqvnWSConnectionServer* aConnection, net::TContext* AContext) {
  // Refused unless a handler accepts. The bytes peeked at so far are still in the buffer, so an
  // accepted connection can read them as its first message.
  bool accept = false;
  if (OnUnknownProtocol) OnUnknownProtocol(aConnection, accept);
  if (!accept) {
    CloseRequest(aConnection, AContext);
    return;
  }
  aConnection->SetTransport(trpTCP);
  aConnection->SetEnabled(true);
  NotifyConnected(aConnection);
}

bool TqvnWSServer_Indy_Base::DoGeneralHTTP(TqvnWSConnectionServer* aConnection, net::TContext* AContext,
                                           TStringList&) {
  // Earlier output must leave before the listener writes its own answer to the same socket.
  aConnection->FlushPendingWrite();
  // Something on the way here already answered this request (a validator that refused it): a
  // second answer would follow the first, so the connection closes instead.
  if (aConnection->SendBytes() != aConnection->FRequestSendMark) return false;
  // The result tells ClassifyRequest whether the connection persists: true waits for another
  // request, false closes.
  return Listener()->ExecuteOneHTTP(AContext);
}

}  // namespace qvn
