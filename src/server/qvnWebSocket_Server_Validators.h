// The components the server's authentication consults: an OAuth 2.0 authorization server, an
// OAuth 2.0 provider sign-in server and a JWT validation server all derive from
// TqvnWSServerValidator_Base, and the server's Authentication options hold them by pointer
// (JWT.JWT, OAuth.OAuth2, OAuth.OAuth2Provider; see qvnWebSocket_Server_Options.h).
//
// Request headers. Every overload that takes headers receives the request as the server read it,
// one line per entry of a TStringList without CR LF: the request line first ("GET /x HTTP/1.1"),
// then the header lines ("Name: value") as sent. For DoProcessHTTP the list goes on with an empty
// line and the body lines, when the request had a body (at most the server's MaxReadBufferSize
// bytes are read for it). Plain HTTP requests that went through the framework are handed over in
// the same shape, built from the framework's request.
//
// Reaching the server from a validator. The connection is always a TqvnWSConnectionServer
// (qvnWebSocket_Server_Base.h): its HTTP writers (WriteHTTPText, WriteHTTPStatus,
// WriteHTTPRedirect, WriteHTTPContent, SendResponseHTTP) answer the request, its Authentication()
// record receives the user and AuthType, LocalIP / LocalPort / ServerSSL tell where the request
// arrived, and Server() gives the server component (document root, ports, TLS options).
// A validator that answers in DoProcessHTTP returns true; the server then closes the socket.
//
// Threading: every call runs in the connection's thread, several connections at once; the
// validators keep no per-request state in themselves unless they lock it.
//
// Lifetime: the server references the validators without owning them and is told of their
// destruction through FreeNotification; never destroy one while the server is active.
#pragma once
#include <string>

#include "http/qvnHTTP_Classes.h"
#include "platform/rtl/StringList.h"

namespace qvn {

class TqvnWSConnection;

// The base of the token validators the server consults (JWT, OAuth 2.0).
class TqvnWSServerValidator_Base : public TqvnHTTPComponentServerAuthToken_Base {
 public:
  using TqvnHTTPComponentServerAuthToken_Base::TqvnHTTPComponentServerAuthToken_Base;

  // Answers one of the component's own HTTP endpoints; true when the request was answered (or
  // must not be processed further). False here.
  virtual bool DoProcessHTTP(TqvnWSConnection* aConnection, const TStringList& aHeaders);
  // The bearer token of the request (its "Authorization: Bearer" line) is a valid OAuth 2.0
  // token. False here.
  virtual bool IsOAuth2TokenValid(TqvnWSConnection* aConnection, const TStringList& aHeaders);
  virtual bool IsOAuth2TokenValid(TqvnWSConnection* aConnection, const std::string& Token);
  // The request path needs a signed-in user (OAuth 2.0 provider). False here.
  virtual bool IsPrivateEndpoint(const std::string& Document);
  // The bearer token of the request is a valid JWT. False here.
  virtual bool IsJWTTokenValid(TqvnWSConnection* aConnection, const TStringList& aHeaders);
  virtual bool IsJWTTokenValid(TqvnWSConnection* aConnection, const std::string& Token);
};

}  // namespace qvn
