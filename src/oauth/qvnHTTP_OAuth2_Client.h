// TqvnHTTPComponentClient_OAuth2: obtains an OAuth 2.0 access token (RFC 6749) and keeps it
// fresh, for the HTTP and WebSocket clients that hold it in Authentication.Token.OAuth.
//
//   TqvnHTTPComponentClient_OAuth2 oauth;
//   oauth.AuthorizationServerOptions().SetAuthURL("https://id.example/authorize");
//   oauth.AuthorizationServerOptions().SetTokenURL("https://id.example/token");
//   oauth.AuthorizationServerOptions().Scope().Add("openid");
//   oauth.OAuth2Options().SetClientId("app");
//   oauth.LocalServerOptions().SetPort(8765);      // the redirect URI http://127.0.0.1:8765
//   oauth.OnAuthToken = [](TObject*, auto& type, auto& token, auto&) { ... };
//   oauth.Start();                                 // opens the browser; the token comes later
//
// Grants:
// - authorization code (auth2Code): Start runs the local listener and opens the browser at the
//   authorization URL, carrying a fresh "state" and, with PKCE on (the default), an S256
//   code_challenge (RFC 7636). The browser's redirect to the listener must bring the same state
//   (compared in constant time), or it is refused with status 500 and the listener stops. The
//   code is then exchanged at the token endpoint with the code_verifier. A state is good for one
//   redirect.
// - client credentials (auth2ClientCredentials): Start posts the token request at once in the
//   calling thread; no listener is needed for it and none is started.
// Token requests are form posts with every value form-encoded, sent only to https URLs; their
// answers are bounded (64 KiB, 30 s by default). A token with a lifetime is refreshed by the
// refresh timer one second after it expires, as long as a refresh token is held.
//
// Reports: every step has a before-event (which may take the step over by setting Handled), an
// after-event and an error event; every error event is followed by OnAuthTokenError, and a
// token by OnAuthToken (unless an after-event set Handled). A token endpoint answering with an
// error status, an error object, something that is not a token response (HTML, garbage, a body
// past the bound, nothing at all) or a URL that is not https gives an error event and no token.
// The error members of a body are read for status 400 and 401 (RFC 6749 section 5.2) and 200;
// any other status (503, 201 ...) is reported as "invalid_request" with the body as description.
// Secrets and codes never appear in an error description.
//
// Threading: Start and the events of the client credentials grant run in the caller's thread,
// the redirect handling and the code exchange in the listener's connection thread, refreshes
// from the timer in the timer's thread. The refresh token and the state are locked.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/qvnWebSocket_Classes_SyncObjs.h"
#include "http/qvnHTTP_Client.h"
#include "oauth/qvnHTTP_OAuth_Client.h"

namespace qvn {

enum TqvnOAuth2GrantTypes { auth2Code, auth2ClientCredentials };

// The OAuth 2.0 client's settings: endpoints, client credentials, scope and grant.
class TqvnHTTPOAuth2_Options : public TPersistent {
 public:
  // From another options object: everything but State.
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

  const std::string& ClientId() const { return FClientId; }
  void SetClientId(const std::string& v) { FClientId = v; }
  const std::string& ClientSecret() const { return FClientSecret; }
  void SetClientSecret(const std::string& v) { FClientSecret = v; }
  // When not empty the token requests carry HTTP Basic credentials.
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& v) { FUsername = v; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& v) { FPassword = v; }
  TqvnOAuth2GrantTypes GrantType() const { return FGrantType; }
  void SetGrantType(TqvnOAuth2GrantTypes v) { FGrantType = v; }
  // PKCE S256 on the code grant (on at creation).
  bool PKCE() const { return FPKCE; }
  void SetPKCE(bool v) { FPKCE = v; }
  // The "state" of the authorization request; reading it empty makes a new one (32 upper-case
  // hexadecimal digits). Locked: the listener thread reads it while the caller's thread sets it.
  std::string State();
  void SetState(const std::string& v);

 private:
  std::string FClientId, FClientSecret, FUsername, FPassword;
  TqvnOAuth2GrantTypes FGrantType = auth2Code;
  bool FPKCE = true;
  std::mutex FStateLock;
  std::string FState;
};

// The HTTP client settings of every token request.
class TqvnHTTPClient_Options : public TPersistent {
 public:
  TqvnHTTPClient_Options();
  ~TqvnHTTPClient_Options() override;
  // From another options object: the values of both records and the bounds.
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

  TqvnHttpLogFile& LogOptions() { return *FLogOptions; }
  void SetLogOptions(const TqvnHttpLogFile& v) { FLogOptions->Assign(v); }
  TqvnIdHTTPTLS_Options& TLSOptions() { return *FTLSOptions; }
  void SetTLSOptions(const TqvnSocketTLS_Options_Base& v) { FTLSOptions->Assign(v); }
  // Milliseconds a token endpoint may stay silent (30000), and the largest answer read (65536).
  int32_t ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int32_t v) { FReadTimeout = v; }
  int32_t MaxResponseSize() const { return FMaxResponseSize; }
  void SetMaxResponseSize(int32_t v) { FMaxResponseSize = v; }

 private:
  std::unique_ptr<TqvnHttpLogFile> FLogOptions;
  std::unique_ptr<TqvnIdHTTPTLS_Options> FTLSOptions;
  int32_t FReadTimeout = 30000;
  int32_t FMaxResponseSize = 65536;
};

using TqvnOAuth2BeforeAuthorizeCodeEvent = std::function<void(TObject* Sender, std::string& URL, bool& Handled)>;
using TqvnOAuth2AfterAuthorizeCodeEvent =
    std::function<void(TObject* Sender, const std::string& Code, const std::string& State, const std::string& Scope,
                       const std::string& RawParams, bool& Handled)>;
using TqvnOAuth2ErrorAuthorizeCodeEvent =
    std::function<void(TObject* Sender, const std::string& Error, const std::string& Error_Description,
                       const std::string& Error_URI, const std::string& State, const std::string& RawParams)>;
using TqvnOAuth2BeforeTokenEvent =
    std::function<void(TObject* Sender, std::string& URL, std::string& Parameters, bool& Handled)>;
using TqvnOAuth2AfterTokenEvent = std::function<void(
    TObject* Sender, const std::string& Access_Token, const std::string& Token_Type, const std::string& Expires_In,
    const std::string& Refresh_Token, const std::string& Scope, const std::string& RawParams, bool& Handled)>;
using TqvnOAuth2ErrorTokenEvent =
    std::function<void(TObject* Sender, const std::string& Error, const std::string& Error_Description,
                       const std::string& Error_URI, const std::string& RawParams)>;
using TqvnOAuth2HTTPResponseEvent = std::function<void(TObject* Sender, int& Code, std::string& Text)>;
// A token or refresh request that got no HTTP answer: the URL and what failed (a net::ESSLError
// for TLS, net::EHostNotFound, net::ESocketError, a time-out ...).
using TqvnOAuth2RequestFailedEvent =
    std::function<void(TObject* Sender, const std::string& aURL, const std::exception& E)>;

// The members of a token or error response.
struct TqvnOAuth2TokenResponse {
  std::string Access_Token, Token_Type, Expires_In, Refresh_Token, Scope;
  std::string Error, Error_Description, Error_URI;
  bool IsJSONObject = false;
};
// Reads a token endpoint's body (a JSON object; anything else leaves every member empty).
TqvnOAuth2TokenResponse ReadOAuth2TokenResponse(const std::string& aBody);

// The OAuth 2.0 client: authorization code and client credentials grants, refreshed by timer.
class TqvnHTTPComponentClient_OAuth2 : public TqvnHTTPComponentClient_OAuth {
 public:
  explicit TqvnHTTPComponentClient_OAuth2(TComponent* AOwner = nullptr);
  ~TqvnHTTPComponentClient_OAuth2() override;

  TqvnHTTPOAuth2_Options& OAuth2Options() { return *FOAuth2Options; }
  void SetOAuth2Options(const TqvnHTTPOAuth2_Options& v) { FOAuth2Options->Assign(v); }
  TqvnHTTPClient_Options& HTTPClientOptions() { return *FHTTPClientOptions; }
  void SetHTTPClientOptions(const TqvnHTTPClient_Options& v) { FHTTPClientOptions->Assign(v); }

  // Raises "Authentication URL must not be empty.", "Token URL must not be empty.", "Client ID
  // must not be empty." (code grant, in that order), "WebBrowser cannot be opened." and the
  // listener's bind error; everything later is reported through the events.
  void Start() override;
  // Stops the listener and the refresh timer.
  void Stop() override;
  // A refresh request with that token, at once (errors other than HTTP statuses are raised).
  void Refresh(const std::string& aRefreshToken);
  // The token request with a code: the HTTP status, the body and the page text for the browser;
  // true for a status from 200 to 299.
  virtual bool RequestAccessToken(const std::string& aCode, int& aStatus, std::string& aBody, std::string& aPageText);
  // The authorization URL with a fresh code_verifier behind it (PKCE) and the current State.
  virtual std::string GetAuthorizationURL();

  // The refresh token in use, the last "expires_in", the timer's interval (0 while disabled).
  std::string RefreshToken();
  int32_t ExpiresIn() const { return FExpiresIn.load(); }
  int32_t RefreshInterval();

  TqvnOAuth2BeforeAuthorizeCodeEvent OnBeforeAuthorizeCode;
  TqvnOAuth2AfterAuthorizeCodeEvent OnAfterAuthorizeCode;
  TqvnOAuth2ErrorAuthorizeCodeEvent OnErrorAuthorizeCode;
  TqvnOAuth2BeforeTokenEvent OnBeforeAccessToken;
  TqvnOAuth2AfterTokenEvent OnAfterAccessToken;
  TqvnOAuth2ErrorTokenEvent OnErrorAccessToken;
  TqvnOAuth2BeforeTokenEvent OnBeforeRefreshToken;
  TqvnOAuth2AfterTokenEvent OnAfterRefreshToken;
  TqvnOAuth2ErrorTokenEvent OnErrorRefreshToken;
  TqvnOAuth2HTTPResponseEvent OnHTTPResponse;
  // Fired before the error event (which says "invalid_request" with the failure's message) or
  // the raise of a refresh, so that a caller can tell a local failure from a server's refusal.
  TqvnOAuth2RequestFailedEvent OnRequestFailed;

 protected:
  virtual void RefreshTimerFired(TObject* Sender);
  virtual void RefreshTimerException(TObject* Sender, const std::exception& E);
  virtual void Authorize();
  virtual void StartGrant();
  virtual void DoBeforeAuthorizeCode(std::string& aURL, bool& aHandled);
  virtual void DoAfterAuthorizeCode(const std::string& aCode, const std::string& aState, const std::string& aScope,
                                    const std::string& aRawParams);
  virtual void DoErrorAuthorizeCode(const std::string& aError, const std::string& aDescription,
                                    const std::string& aURI, const std::string& aState, const std::string& aRawParams);
  virtual void DoBeforeAccessToken(std::string& aURL, std::string& aParameters, bool& aHandled);
  virtual void DoAfterAccessToken(const TqvnOAuth2TokenResponse& aToken, const std::string& aRawParams);
  virtual void DoErrorAccessToken(const std::string& aError, const std::string& aDescription,
                                  const std::string& aURI, const std::string& aRawParams);
  virtual void DoBeforeRefreshToken(std::string& aURL, std::string& aParameters, bool& aHandled);
  virtual void DoAfterRefreshToken(const TqvnOAuth2TokenResponse& aToken, const std::string& aRawParams);
  virtual void DoErrorRefreshToken(const std::string& aError, const std::string& aDescription,
                                   const std::string& aURI, const std::string& aRawParams);
  virtual void DoHTTPResponse(int& aCode, std::string& aText);
  void DoLocalServerRequest(net::TContext* aContext, net::THTTPRequestInfo& aRequest,
                            net::THTTPResponseInfo& aResponse) override;

 private:
  // The HTTP client of one token request.
  std::unique_ptr<TqvnIdHTTP> NewHTTPClient();
  // Posts a form; gives the status (500 for failures other than an HTTP status) and the body or
  // the failure's message. Raises nothing unless aRaise and the failure is not an HTTP status.
  int PostForm(const std::string& aURL, const std::string& aBody, std::string& aResponse, bool& aHTTPStatus,
               bool aRaise);
  // For status 200, 400 and 401 the body's error members; else, or when it has none,
  // "invalid_request" with the fallback description.
  void ReportTokenError(bool aRefresh, int aStatus, const std::string& aBody, const std::string& aFallback);
  // Whether a token response is one a client can use (an access token of visible ASCII).
  static bool UsableToken(const TqvnOAuth2TokenResponse& aToken);
  void RestartTimer(int64_t aMilliseconds);
  TqvnTimer& Timer();
  void SetRefreshTokenValue(const std::string& v);
  std::string TakeCodeVerifier();

  std::unique_ptr<TqvnTimer> FTimer;
  std::vector<std::unique_ptr<TqvnTimer>> FRetired;
  std::mutex FLock;  // FRefreshToken, FCodeVerifier, the timer's creation
  std::string FRefreshToken;
  std::string FCodeVerifier;
  std::atomic<int32_t> FExpiresIn{0};
  std::unique_ptr<TqvnHTTPOAuth2_Options> FOAuth2Options;
  std::unique_ptr<TqvnHTTPClient_Options> FHTTPClientOptions;
};

}  // namespace qvn
