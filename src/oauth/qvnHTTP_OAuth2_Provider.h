// TqvnHTTPComponentServer_OAuth2_Provider: signs browser users in through external OAuth 2.0
// providers (the registry of qvnHTTP_OAuth_Server.h) and keeps their provider tokens behind a
// session cookie. The server holds it in Authentication.OAuth.OAuth2Provider, hands it every
// HTTP request on a TLS listener (DoProcessHTTP: login and callback paths) and asks it about
// private endpoints and WebSocket upgrades (IsOAuth2TokenValid).
//
//   TqvnHTTPComponentServer_OAuth2_Provider p;
//   p.RegisterProvider("acme", id, secret, "https://acme/authorize", "https://acme/token", "openid",
//                      "/login/acme", "https://me.example/cb/acme");
//   p.OnOAuth2IsPrivateEndpoint = [](TObject*, const std::string& path, bool& priv) { priv = path.starts_with("/app"); };
//   p.OnOAuth2ProviderTokenValid = [](TObject*, TqvnWSConnection*, TqvnHTTPOAuth2ProviderToken*,
//                                     TqvnHTTPOAuth2ProviderResponse& r) { r.RedirectURL = "/app"; };
//   server.Authentication()->OAuth()->SetOAuth2Provider(&p);
//
// Flow: GET <provider URL> is redirected to the provider with a fresh state (the connection's
// identifier), which is also set in a short-lived state cookie; the provider's redirect to the
// callback must bring that state and the browser the same cookie (a login begun elsewhere is
// refused with 401); the code is exchanged with the provider client of that sign-in (PKCE on);
// the provider token is kept under a new random identifier, which alone goes to the browser:
// "set-cookie: <CookieName>=<64 hex digits>; Secure; HttpOnly; SameSite=Lax; Path=/" with the
// default options. What the browser gets after a successful callback is the application's to say:
// OnOAuth2ProviderTokenValid receives the page text and that cookie line in its Response (it may
// change both or set RedirectURL); without a handler nothing is written and the browser gets no
// cookie. Later requests are accepted with a known, unexpired identifier in that cookie or as a
// bearer token.
//
// Bounds: at most MaxPendingLogins sign-ins wait per provider (the oldest go first); tokens go
// when found expired, through RemoveToken, or with the component.
//
// Threading: login, callback and validation run in the server's connection threads; the token
// list and the registries are locked lists, each lookup holding the lock only for its scan.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "oauth/qvnHTTP_OAuth2_Server.h"
#include "platform/net/HttpServer.h"

namespace qvn {

// The session cookie of the provider server: name, domain, path and flags.
class TqvnHTTPOAuth2ServerCookies_Options : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  const std::string& CookieName() const { return FCookieName; }
  void SetCookieName(const std::string& v) { FCookieName = v; }
  const std::string& Domain() const { return FDomain; }
  void SetDomain(const std::string& v) { FDomain = v; }
  bool HttpOnly() const { return FHttpOnly; }
  void SetHttpOnly(bool v) { FHttpOnly = v; }
  int32_t MaxAge() const { return FMaxAge; }
  void SetMaxAge(int32_t v) { FMaxAge = v; }
  // "Lax" at creation, so the cookie does not ride along on other sites' requests.
  const std::string& SameSite() const { return FSameSite; }
  void SetSameSite(const std::string& v) { FSameSite = v; }
  bool Secure() const { return FSecure; }
  void SetSecure(bool v) { FSecure = v; }

 private:
  bool FEnabled = true;
  std::string FCookieName = "qvnOAuth2Token";
  std::string FDomain;
  bool FHttpOnly = true;
  int32_t FMaxAge = 0;
  std::string FSameSite = "Lax";
  bool FSecure = true;
};

// The provider server's settings: its cookie, its HTTP client and the limits on pending sign-ins.
class TqvnHTTPOAuth2ServerProvider_Options : public TPersistent {
 public:
  TqvnHTTPOAuth2ServerProvider_Options();
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  TqvnHTTPOAuth2ServerCookies_Options& Cookies() { return *FCookies; }
  TqvnHTTPClient_Options& HTTPClientOptions() { return *FHTTPClientOptions; }
  // Sign-ins that may wait for their callback per provider (1000).
  int32_t MaxPendingLogins() const { return FMaxPendingLogins; }
  void SetMaxPendingLogins(int32_t v) { FMaxPendingLogins = v; }

 private:
  std::unique_ptr<TqvnHTTPOAuth2ServerCookies_Options> FCookies;
  std::unique_ptr<TqvnHTTPClient_Options> FHTTPClientOptions;
  int32_t FMaxPendingLogins = 1000;
};

// A provider token; clients only ever see its ID (64 lower-case hexadecimal digits).
class TqvnHTTPOAuth2ProviderToken : public TqvnQueueItemBase {
 public:
  std::string AccessToken, RefreshToken, Scope;
  TDateTime Expires{};
  TqvnHTTPOAuthProvider* Provider = nullptr;
};

// The provider tokens the server keeps for signed-in sessions.
class TqvnHTTPOAuth2ProviderTokens : public TqvnQueueBase {
 public:
  TqvnHTTPOAuth2ProviderTokens() { SetOwnObjects(true); }
};

// What the provider server answers a browser with.
class TqvnHTTPOAuth2ProviderResponse : public TObject {
 public:
  explicit TqvnHTTPOAuth2ProviderResponse(TqvnWSConnection* aConnection) : Connection(aConnection) {}
  int32_t ErrorCode = 0;
  std::string ContentType = "text/html";
  std::string Content;
  TStringList& CustomHeaders() { return FCustomHeaders; }
  std::string RedirectURL;
  TqvnWSConnection* Connection;
  // A redirect with RedirectURL, else ErrorCode with Content as text, else a 200 with Content.
  virtual void SendResponse();

 private:
  TStringList FCustomHeaders;
};

using TqvnOAuth2ProviderTokenValidEvent = std::function<void(TObject* Sender, TqvnWSConnection* Connection,
                                                             TqvnHTTPOAuth2ProviderToken* Token,
                                                             TqvnHTTPOAuth2ProviderResponse& Response)>;
using TqvnOAuth2ProviderTokenUnknownEvent =
    std::function<void(TObject* Sender, TqvnWSConnection* Connection, const std::string& Endpoint,
                       TqvnHTTPOAuth2ProviderResponse& Response)>;
using TqvnOAuth2IsPrivateEndpointEvent = std::function<void(TObject* Sender, const std::string& aEndpoint, bool& IsPrivate)>;

// The OAuth 2.0 provider server: signs browser users in through external providers behind a session cookie.
class TqvnHTTPComponentServer_OAuth2_Provider : public TqvnHTTPComponentServer_OAuth2_Base {
 public:
  explicit TqvnHTTPComponentServer_OAuth2_Provider(TComponent* AOwner = nullptr);
  ~TqvnHTTPComponentServer_OAuth2_Provider() override;

  TqvnHTTPOAuth2ServerProvider_Options& OAuth2Options() { return *FOAuth2Options; }
  void SetOAuth2Options(const TqvnHTTPOAuth2ServerProvider_Options& v) { FOAuth2Options->Assign(v); }
  TqvnHTTPOAuth2ProviderTokens& Tokens();

  bool DoProcessHTTP(TqvnWSConnection* aConnection, const TStringList& aHeaders) override;
  bool IsOAuth2TokenValid(TqvnWSConnection* aConnection, const TStringList& aHeaders) override;
  bool IsOAuth2TokenValid(TqvnWSConnection* aConnection, const std::string& aToken) override;
  bool IsPrivateEndpoint(const std::string& aEndpoint) override;
  // The request target is private and a provider is registered.
  virtual bool IsPrivateRequest(const TStringList& aHeaders);

  // Keeps a provider token under a new identifier when aExpires is in the future (else nullptr).
  TqvnHTTPOAuth2ProviderToken* AddToken(TqvnHTTPOAuthProvider* aProvider, const std::string& aToken,
                                        const std::string& aScope, TDateTime aExpires,
                                        const std::string& aRefreshToken);
  bool RemoveToken(const std::string& aID);
  // The provider access token of a live identifier, or empty (expired ones are dropped).
  std::string ProviderAccessToken(const std::string& aID);
  // The identifier in the request's cookie (cookies enabled), or empty.
  virtual std::string GetTokenFromRequestInfo(const net::THTTPRequestInfo& aRequestInfo);

  // Calls of the provider's API on the user's behalf (aToken: an identifier), with
  // "Authorization: Bearer <provider access token>" added to the given header lines.
  std::string Get(const std::string& aToken, const std::string& aURL, const TStringList* aHeaders = nullptr);
  std::string Post(const std::string& aToken, const std::string& aURL, const std::string& aBody,
                   const TStringList* aHeaders = nullptr);
  std::string Delete(const std::string& aToken, const std::string& aURL, const TStringList* aHeaders = nullptr,
                     const std::string& aBody = {});
  std::string Patch(const std::string& aToken, const std::string& aURL, const std::string& aBody,
                    const TStringList* aHeaders = nullptr);
  std::string Put(const std::string& aToken, const std::string& aURL, const std::string& aBody,
                  const TStringList* aHeaders = nullptr);
  std::string Get(const net::THTTPRequestInfo& aRequest, const std::string& aURL, const TStringList* aHeaders = nullptr) {
    return Get(GetTokenFromRequestInfo(aRequest), aURL, aHeaders);
  }
  std::string Post(const net::THTTPRequestInfo& aRequest, const std::string& aURL, const std::string& aBody,
                   const TStringList* aHeaders = nullptr) {
    return Post(GetTokenFromRequestInfo(aRequest), aURL, aBody, aHeaders);
  }

  TqvnOAuth2ProviderTokenValidEvent OnOAuth2ProviderTokenValid;
  TqvnOAuth2IsPrivateEndpointEvent OnOAuth2IsPrivateEndpoint;
  TqvnOAuth2ProviderTokenUnknownEvent OnOAuth2ProviderTokenUnknown;

 protected:
  virtual void DoProviderTokenUnknown(TqvnWSConnection* aConnection, const std::string& aEndpoint);
  virtual void DoProviderTokenValid(TqvnWSConnection* aConnection, TqvnHTTPOAuth2ProviderToken* aToken,
                                    const std::string& aPage, const TStringList& aHeaders);

 private:
  bool Login(TqvnWSConnection* aConnection, TqvnHTTPOAuthProvider* aProvider);
  bool Callback(TqvnWSConnection* aConnection, TqvnHTTPOAuthProvider* aProvider, const TStringList& aHeaders);
  std::string CookieLine(const std::string& aName, const std::string& aValue, int32_t aMaxAge);
  std::string APICall(const std::string& aMethod, const std::string& aToken, const std::string& aURL,
                      const std::string* aBody, const TStringList* aHeaders);
  std::unique_ptr<TqvnHTTPOAuth2ServerProvider_Options> FOAuth2Options;
  std::mutex FTokensLock;  // creation on first read
  std::unique_ptr<TqvnHTTPOAuth2ProviderTokens> FTokens;
};

// The value of the cookie aName in the request lines' Cookie headers, or empty.
std::string OAuth2CookieValue(const TStringList& aHeaders, const std::string& aName);

}  // namespace qvn
