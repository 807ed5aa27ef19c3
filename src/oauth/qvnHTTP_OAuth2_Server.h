// TqvnHTTPComponentServer_OAuth2: makes the WebSocket and HTTP server an OAuth 2.0 authorization
// server (RFC 6749, authorization code grant with refresh tokens, PKCE per RFC 7636). The server
// holds it in Authentication.OAuth.OAuth2 and hands it every HTTP request on a TLS listener
// (DoProcessHTTP) and every bearer token it is shown (IsOAuth2TokenValid).
//
//   TqvnHTTPComponentServer_OAuth2 auth;
//   std::string id, secret;
//   auth.RegisterApp("Orders", "https://orders.example/cb", id, secret);
//   auth.OnOAuth2Authentication = [&](TqvnWSConnection*, TqvnHTTPOAuth2Request*, const std::string& user,
//                                     const std::string& password, bool& ok) { ok = CheckUser(user, password); };
//   server.Authentication()->OAuth()->SetOAuth2(&auth);
//
// Endpoints (OAuth2Options): GET Authorization.URL ("/qvn/oauth2/auth") serves the sign-in page
// for a registered client_id whose redirect_uri equals the registered one exactly (character for
// character: scheme, host, port, path and query; a request that leaves redirect_uri out gets the
// registered one, RFC 6749 section 3.1.2.3, and its code is then exchanged without one), and takes
// the page's submission (request_type=sign-in); POST Token.URL ("/qvn/oauth2/token") exchanges
// codes and refresh tokens. Query and form values are percent-decoded. Only the
// authorization_code and refresh_token grants are served; any other grant_type is answered
// "unsupported_grant_type".
//
// Once the client and its redirect URI are known, a missing response_type (error
// "invalid_request"), one other than "code" ("unsupported_response_type") or a code challenge
// method other than S256 ("invalid_request") is redirected back to the client with the error and
// the state (RFC 6749 sections 4.1.1 and 4.1.2.1); no sign-in page is served for them.
//
// OnOAuth2AfterAccessToken and OnOAuth2AfterRefreshToken fire after every answer of their grant,
// refusals included, with the answer's JSON text; the request is null when none matched.
//
// Rules kept for safety:
// - codes are single-use (a second exchange revokes what the first one issued) and live
//   CodeExpiresIn seconds (60); the code, secrets and tokens are compared in constant time and
//   never named in an error description;
// - a code request that carried a code_challenge (S256) needs the matching code_verifier;
// - client authentication by client_secret in the form or by HTTP Basic (RFC 6749 section 2.3.1);
// - a failed sign-in ends its request, so no code ever exists for a user who did not sign in;
// - at most MaxPendingRequests sign-ins wait at a time (the oldest go first), each for at most
//   SignInTimeout seconds;
// - the sign-in page escapes the application name and the scope, and may not be framed.
// Errors are answered as RFC 6749 section 5.2 JSON ("invalid_request", "invalid_client",
// "invalid_grant", "unsupported_grant_type", "invalid_scope") with status 400 (401 for
// invalid_client); unknown clients, mismatched redirect URIs and unknown sign-ins get 404
// "Not Found", since nothing may be redirected to an unregistered address.
//
// Threading: DoProcessHTTP and IsOAuth2TokenValid run in the server's connection threads, several
// at once. Every lookup of a request and its state change happen under the request list's lock.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "oauth/qvnHTTP_OAuth_Server.h"
#include "platform/rtl/DateTime.h"

namespace qvn {

class TqvnWSConnection;
class TqvnHTTPOAuth2Request;

using TqvnHTTPOAuth2BeforeRequestEvent =
    std::function<void(TObject* Sender, TqvnWSConnection* aConnection, const TStringList& aHeaders, bool& Cancel)>;

// The server-side base of the OAuth 2.0 components (authorization server, provider server).
class TqvnHTTPComponentServer_OAuth2_Base : public TqvnHTTPComponentServer_OAuth {
 public:
  using TqvnHTTPComponentServer_OAuth::TqvnHTTPComponentServer_OAuth;
  TqvnHTTPOAuth2BeforeRequestEvent OnOAuth2BeforeRequest;

  // The base step of DoProcessHTTP: true (nothing sent) for the request target "favicon.ico".
  bool DoProcessHTTP(TqvnWSConnection* aConnection, const TStringList& aHeaders) override;

 protected:
  // The request target of the request line: from its fifth character up to " HTTP", trimmed.
  static std::string RequestTarget(const TStringList& aHeaders);
  bool DoBeforeRequest(TqvnWSConnection* aConnection, const TStringList& aHeaders);
};

enum TqvnOAuth2CurrentState { oat2RequestAuthorization, oat2AuthorizationCode, oat2AccessToken };

// A user name and password pair of the authorization server.
class TqvnHTTPOAuth2Authentication : public TPersistent {
 public:
  std::string User, Password;
};

// One access token the authorization server issued, with its refresh token and expiry.
class TqvnHTTPOAuth2AccessToken : public TPersistent {
 public:
  // 64 lower-case hexadecimal digits, made on first read after a reset.
  std::string AccessToken();
  std::string RefreshToken();
  TDateTime Expires() const { return FExpires; }
  // Whole seconds until Expires; -1 once it is not after now.
  int64_t ExpiresIn() const;
  // New access and refresh tokens from the next read on, expiring at aExpires.
  virtual void ResetToken(TDateTime aExpires);
  // A new access token only.
  virtual void ResetAccessToken(TDateTime aExpires);
  void SetTokens(const std::string& aAccessToken, const std::string& aRefreshToken, TDateTime aExpires);

 private:
  std::string FAccessToken;
  TDateTime FExpires{};
  std::string FRefreshToken;
};

// One authorization in progress or granted; its ID is 64 lower-case hexadecimal digits.
class TqvnHTTPOAuth2Request : public TqvnQueueItemBase {
 public:
  TqvnHTTPOAuth2Request();
  TqvnHTTPOAuthApp* App = nullptr;
  TqvnHTTPOAuth2Authentication& Authentication();
  // 32 lower-case hexadecimal digits, made on first read.
  std::string AuthorizationCode();
  std::string Client_Id, Redirect_URI, Response_Type, Scope, State;
  // Whether the authorization request named its redirect_uri (else it is the registered one).
  bool Redirect_URIGiven = true;
  // PKCE: the S256 challenge of the authorization request (empty: none was sent).
  std::string CodeChallenge;
  TqvnOAuth2CurrentState CurrentState = oat2RequestAuthorization;
  // When the request was made and when its code was issued.
  TDateTime Created, CodeIssued;
  TqvnHTTPOAuth2AccessToken& Token();
  // Raise "Application is not Assigned." without App; new tokens / a new access token, expiring
  // App->ExpiresIn seconds from now.
  void NewToken();
  void RefreshToken();

 private:
  std::unique_ptr<TqvnHTTPOAuth2Authentication> FAuthentication;
  std::string FAuthorizationCode;
  std::unique_ptr<TqvnHTTPOAuth2AccessToken> FToken;
};

// The authorization requests the server keeps while they are pending.
class TqvnHTTPOAuth2Requests : public TqvnQueueBase {
 public:
  TqvnHTTPOAuth2Requests() { SetOwnObjects(true); }
};

// The path of one endpoint of the OAuth 2.0 authorization server.
class TqvnHTTPOAuth2Server_Endpoint : public TPersistent {
 public:
  explicit TqvnHTTPOAuth2Server_Endpoint(std::string aURL) : FURL(std::move(aURL)) {}
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  const std::string& URL() const { return FURL; }
  void SetURL(const std::string& v) { FURL = v; }

 private:
  bool FEnabled = true;
  std::string FURL;
};
// The authorization endpoint ("/qvn/oauth2/auth"): the sign-in page and the codes it issues.
class TqvnHTTPOAuth2Server_Authorization : public TqvnHTTPOAuth2Server_Endpoint {
 public:
  TqvnHTTPOAuth2Server_Authorization() : TqvnHTTPOAuth2Server_Endpoint("/qvn/oauth2/auth") {}
};
// The token endpoint ("/qvn/oauth2/token"): codes and refresh tokens exchanged for access tokens.
class TqvnHTTPOAuth2Server_Token : public TqvnHTTPOAuth2Server_Endpoint {
 public:
  TqvnHTTPOAuth2Server_Token() : TqvnHTTPOAuth2Server_Endpoint("/qvn/oauth2/token") {}
};

// The OAuth 2.0 authorization server's endpoints and lifetimes.
class TqvnHTTPOAuth2Server_Options : public TPersistent {
 public:
  TqvnHTTPOAuth2Server_Options();
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  TqvnHTTPOAuth2Server_Authorization& Authorization() { return *FAuthorization; }
  TqvnHTTPOAuth2Server_Token& Token() { return *FToken; }
  // Seconds a code may wait for its exchange (60).
  int32_t CodeExpiresIn() const { return FCodeExpiresIn; }
  void SetCodeExpiresIn(int32_t v) { FCodeExpiresIn = v; }
  // Seconds a sign-in page may wait for its submission (600), and how many may wait (1000).
  int32_t SignInTimeout() const { return FSignInTimeout; }
  void SetSignInTimeout(int32_t v) { FSignInTimeout = v; }
  int32_t MaxPendingRequests() const { return FMaxPendingRequests; }
  void SetMaxPendingRequests(int32_t v) { FMaxPendingRequests = v; }

 private:
  std::unique_ptr<TqvnHTTPOAuth2Server_Authorization> FAuthorization;
  std::unique_ptr<TqvnHTTPOAuth2Server_Token> FToken;
  int32_t FCodeExpiresIn = 60;
  int32_t FSignInTimeout = 600;
  int32_t FMaxPendingRequests = 1000;
};

using TqvnHTTPOAuth2AfterTokenEvent = std::function<void(TObject* Sender, TqvnWSConnection* Connection,
                                                         TqvnHTTPOAuth2Request* OAuth2, const std::string& aResponse)>;
using TqvnHTTPOAuth2AuthenticationEvent =
    std::function<void(TqvnWSConnection* Connection, TqvnHTTPOAuth2Request* OAuth2, const std::string& aUser,
                       const std::string& aPassword, bool& Authenticated)>;
using TqvnHTTPOAuth2BeforeDispatchPageEvent =
    std::function<void(TObject* Sender, TqvnHTTPOAuth2Request* OAuth2, std::string& HTML)>;
using TqvnHTTPOAuth2AfterValidateAccessTokenEvent =
    std::function<void(TObject* Sender, TqvnWSConnection* Connection, TqvnHTTPOAuth2Request* OAuth2, bool& IsValid)>;

// The OAuth 2.0 authorization server: sign-in page, codes, tokens, refresh and validation.
class TqvnHTTPComponentServer_OAuth2 : public TqvnHTTPComponentServer_OAuth2_Base {
 public:
  explicit TqvnHTTPComponentServer_OAuth2(TComponent* AOwner = nullptr);
  ~TqvnHTTPComponentServer_OAuth2() override;

  TqvnHTTPOAuth2Server_Options& OAuth2Options() { return *FOAuth2Options; }
  void SetOAuth2Options(const TqvnHTTPOAuth2Server_Options& v) { FOAuth2Options->Assign(v); }
  // Created on first read.
  TqvnHTTPOAuth2Requests& Requests();

  bool DoProcessHTTP(TqvnWSConnection* aConnection, const TStringList& aHeaders) override;
  bool IsOAuth2TokenValid(TqvnWSConnection* aConnection, const TStringList& aHeaders) override;
  bool IsOAuth2TokenValid(TqvnWSConnection* aConnection, const std::string& aToken) override;
  // Registers a token issued elsewhere for the application; false for an unknown application
  // or an expiry that is not in the future.
  bool AddToken(const std::string& aAppName, const std::string& aToken, TDateTime aExpires,
                const std::string& aRefreshToken);
  // Drops the last request holding that access token; true when there was one.
  bool RemoveToken(const std::string& aToken);

  TqvnHTTPOAuth2AfterTokenEvent OnOAuth2AfterAccessToken;
  TqvnHTTPOAuth2AfterTokenEvent OnOAuth2AfterRefreshToken;
  TqvnHTTPOAuth2AuthenticationEvent OnOAuth2Authentication;
  TqvnHTTPOAuth2BeforeDispatchPageEvent OnOAuth2BeforeDispatchPage;
  TqvnHTTPOAuth2AfterValidateAccessTokenEvent OnOAuth2AfterValidateAccessToken;

 protected:
  virtual bool ProcessAuthorizationRequest(TqvnWSConnection* aConnection, const TStringList& aHeaders);
  virtual bool ProcessSignIn(TqvnWSConnection* aConnection, const TStringList& aHeaders);
  virtual bool ProcessTokenRequest(TqvnWSConnection* aConnection, const TStringList& aHeaders);

 private:
  // The token endpoint's answer: the JSON text and its status; the request it concerned.
  struct TTokenAnswer {
    int Status = 200;
    std::string JSON;
    TqvnHTTPOAuth2Request* Request = nullptr;
    // Sets the error answer the status and error name stand for.
    TTokenAnswer& Refuse(int aStatus, const char* aError, const std::string& aDescription);
  };
  TTokenAnswer ExchangeCode(const TStringList& aForm, const std::string& aBasicId, const std::string& aBasicSecret);
  TTokenAnswer ExchangeRefreshToken(const TStringList& aForm, const std::string& aBasicId,
                                    const std::string& aBasicSecret);
  void PurgePending(TqvnPointerList& aItems);
  std::unique_ptr<TqvnHTTPOAuth2Server_Options> FOAuth2Options;
  std::mutex FRequestsLock;  // creation on first read
  std::unique_ptr<TqvnHTTPOAuth2Requests> FRequests;
};

// name=value pairs of a query or form, split at "&", values form-decoded (names as sent).
TStringList OAuth2SplitParams(const std::string& aText);
// The first value of that name (letter case ignored), or empty.
std::string OAuth2Param(const TStringList& aParams, const std::string& aName);

}  // namespace qvn
