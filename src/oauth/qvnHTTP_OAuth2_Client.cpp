/*
 * Obtains OAuth 2 access tokens, by authorization code or client credentials, and renews them on a
 * timer. In the code grant a local listener is opened and the browser sent to the authorization
 * page; the redirect comes back to the listener, which checks the state and exchanges the code in
 * a form post. An accepted answer is reported through events, its refresh token is stored, and a
 * timer is set from its lifetime; each timed refresh that succeeds can set the next one. Listener,
 * timer and application threads meet here, so FLock guards the timers, the refresh token and the
 * PKCE verifier, while the state has a lock of its own.
 */
#include "oauth/qvnHTTP_OAuth2_Client.h"

#include <openssl/crypto.h>

#include <climits>
#include <vector>

#include "auth/qvnHTTP_JWT_Classes.h"
#include "base/qvnBase_Helpers.h"
#include "json/qvnJSON.h"
#include "platform/net/Uri.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/SysUtils.h"

namespace qvn {

namespace {

const char* const kPageSuccess = "The operation was successful, you can close your browser now.";

// The comparison takes the same time wherever the first difference lies, so timing does not tell
// how much of a guess was right. Sizes are compared first because CRYPTO_memcmp reads a.size()
// bytes from both strings.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Appends the value as it stands and always starts with "&", so the form must already hold its
// first pair: "response_type=code" plus client_id and abc gives
// "response_type=code&client_id=abc".
void AddPair(std::string& form, const char* name, const std::string& encodedValue) {
  form += "&";
  form += name;
  form += "=";
  form += encodedValue;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Options

void TqvnHTTPOAuth2_Options::Assign(const TPersistent* Source) {
  // The state is not copied, since it belongs to one authorization attempt and not to the
  // settings.
  if (auto* s = dynamic_cast<const TqvnHTTPOAuth2_Options*>(Source)) {
    FClientId = s->FClientId;
    FClientSecret = s->FClientSecret;
    FUsername = s->FUsername;
    FPassword = s->FPassword;
    FGrantType = s->FGrantType;
    FPKCE = s->FPKCE;
    return;
  }
  TPersistent::Assign(Source);
}

std::string TqvnHTTPOAuth2_Options::State() {
  std::lock_guard<std::mutex> g(FStateLock);
  // An empty state means none has been made yet, so SetState({}) is how callers ask for a fresh
  // one. Test and write share one lock, so two threads cannot come away with different values.
  if (FState.empty()) FState = qvnNewGuid();
  return FState;
}

void TqvnHTTPOAuth2_Options::SetState(const std::string& v) {
  std::lock_guard<std::mutex> g(FStateLock);
  FState = v;
}

TqvnHTTPClient_Options::TqvnHTTPClient_Options()
    : FLogOptions(std::make_unique<TqvnHttpLogFile>()), FTLSOptions(std::make_unique<TqvnIdHTTPTLS_Options>()) {}
TqvnHTTPClient_Options::~TqvnHTTPClient_Options() = default;

void TqvnHTTPClient_Options::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TqvnHTTPClient_Options*>(Source)) {
    FLogOptions->Assign(*s->FLogOptions);
    FTLSOptions->Assign(*s->FTLSOptions);
    FTLSOptions->SetVerifyDepth(s->FTLSOptions->VerifyDepth());
    FReadTimeout = s->FReadTimeout;
    FMaxResponseSize = s->FMaxResponseSize;
    return;
  }
  TPersistent::Assign(Source);
}

TqvnOAuth2TokenResponse ReadOAuth2TokenResponse(const std::string& aBody) {
  TqvnOAuth2TokenResponse r;
  std::string body = Trim(aBody);
  // A blank body, an HTML page or a JSON array returns the empty response without parsing. Callers
  // then see neither a token nor an error member.
  if (body.empty() || body.front() != '{') return r;
  TInterfacedPtr<TqvnJSON> json(new TqvnJSON());
  json->Read(body);
  r.IsJSONObject = !json->IsArray();
  // A missing member, a null, an object and a list all read as empty text, so callers need only
  // one test. Numbers come back as text too, and expires_in is converted later.
  auto text = [&](const char* name) {
    TqvnObjectJSON* n = json->FindNode(name);
    if (!n || n->JSONType() == qvnJSONObject || n->JSONType() == qvnJSONList || n->JSONType() == qvnJSONNull)
      return std::string();
    return n->Value().AsString();
  };
  r.Access_Token = text("access_token");
  r.Token_Type = text("token_type");
  r.Expires_In = text("expires_in");
  r.Refresh_Token = text("refresh_token");
  r.Scope = text("scope");
  r.Error = text("error");
  r.Error_Description = text("error_description");
  r.Error_URI = text("error_uri");
  return r;
}

// ---------------------------------------------------------------------------------------------
// Component

TqvnHTTPComponentClient_OAuth2::TqvnHTTPComponentClient_OAuth2(TComponent* AOwner)
    : TqvnHTTPComponentClient_OAuth(AOwner),
      FOAuth2Options(std::make_unique<TqvnHTTPOAuth2_Options>()),
      FHTTPClientOptions(std::make_unique<TqvnHTTPClient_Options>()) {}

TqvnHTTPComponentClient_OAuth2::~TqvnHTTPComponentClient_OAuth2() {
  // The listener goes first, since a redirect it is handling could still start a new timer.
  StopLocalServer();
  // Declared outside the locked block so that the timers are destroyed after FLock is released; a
  // tick still running may need that lock to finish.
  std::unique_ptr<TqvnTimer> timer;
  std::vector<std::unique_ptr<TqvnTimer>> retired;
  {
    std::lock_guard<std::mutex> g(FLock);
    timer = std::move(FTimer);
    retired = std::move(FRetired);
  }
}

std::string TqvnHTTPComponentClient_OAuth2::RefreshToken() {
  std::lock_guard<std::mutex> g(FLock);
  return FRefreshToken;
}

void TqvnHTTPComponentClient_OAuth2::SetRefreshTokenValue(const std::string& v) {
  std::lock_guard<std::mutex> g(FLock);
  FRefreshToken = v;
}

int32_t TqvnHTTPComponentClient_OAuth2::RefreshInterval() {
  std::lock_guard<std::mutex> g(FLock);
  // In milliseconds; 0 when there is no timer or when its tick has already switched it off.
  return FTimer && FTimer->Enabled() ? FTimer->Interval() : 0;
}

// Replaces the running timer with one that fires after aMilliseconds; zero or less only stops it.
// It may be called from the timer's own tick, which is why old timers pass through FRetired.
void TqvnHTTPComponentClient_OAuth2::RestartTimer(int64_t aMilliseconds) {
  std::vector<std::unique_ptr<TqvnTimer>> done;
  {
    std::lock_guard<std::mutex> g(FLock);
    // A timer cannot be enabled again once disabled, and must not be destroyed from its own
    // tick (a refresh from the timer restarts it): the old one retires and goes later.
    if (FTimer) {
      FTimer->SetEnabled(false);
      FRetired.push_back(std::move(FTimer));
    }
    for (auto it = FRetired.begin(); it != FRetired.end();) {
      // A timer whose thread is making this call has to stay in the list. A later call from
      // another thread, or the destructor, disposes of it.
      if ((*it)->IsCurrentThread()) {
        ++it;
      } else {
        done.push_back(std::move(*it));
        it = FRetired.erase(it);
      }
    }
    if (aMilliseconds > 0) {
      FTimer = std::make_unique<TqvnTimer>();
      FTimer->SetDebugName("OAuth2 Timer");
      // The interval is 32 bits wide, so longer waits are cut to INT32_MAX milliseconds, about
      // 24.8 days, where a plain cast would change the value.
      FTimer->SetInterval(static_cast<int32_t>(std::min<int64_t>(aMilliseconds, INT32_MAX)));
      FTimer->SetNotifyEvents(neNoSync);
      FTimer->OnTimer = [this](TObject* s) { RefreshTimerFired(s); };
      FTimer->OnException = [this](TObject* s, const std::exception& e) { RefreshTimerException(s, e); };
      // Enabled last, so that no tick can come before its handlers are in place.
      FTimer->SetEnabled(true);
    }
  }
  // Destroying waits for each retired thread, which may itself be waiting for FLock.
  done.clear();
}

void TqvnHTTPComponentClient_OAuth2::RefreshTimerFired(TObject* Sender) {
  // Each timer serves one tick. Switching it off first keeps a slow refresh from being overtaken
  // by a second tick, and only a successful refresh that states a lifetime starts the next timer.
  if (auto* t = dynamic_cast<TqvnTimer*>(Sender)) t->SetEnabled(false);
  std::string token = RefreshToken();
  // The token is empty when the server issued none or when a new grant has just cleared it; the
  // tick then does nothing.
  if (!token.empty()) Refresh(token);
}

void TqvnHTTPComponentClient_OAuth2::RefreshTimerException(TObject*, const std::exception& E) {
  // A connection failure in a timed refresh has no caller to go to, so it is reported here as an
  // error event.
  if (OnAuthTokenError) DoAuthTokenErrorEvent("TimerException", E.what(), "");
}

// ---------------------------------------------------------------------------------------------
// Start and the authorization request

void TqvnHTTPComponentClient_OAuth2::Start() { StartGrant(); }

void TqvnHTTPComponentClient_OAuth2::Stop() {
  TqvnHTTPComponentClient_OAuth::Stop();
  // Zero retires the current timer without making another, so no further refresh is scheduled.
  RestartTimer(0);
}

void TqvnHTTPComponentClient_OAuth2::StartGrant() {
  // Drops the token of an earlier grant, so a leftover tick cannot refresh it while the new grant
  // is under way.
  SetRefreshTokenValue({});
  try {
    if (FOAuth2Options->GrantType() == auth2Code) {
      // The listener must be up before the browser leaves, or a quick redirect would find nobody
      // there.
      StartLocalServer();
      Authorize();
    } else {
      // Nothing ever comes to a listener in this grant, so none is opened.
      int status = 0;
      // These outputs serve the page shown after a redirect. There is no browser here, so they are
      // dropped and the outcome is told through the events.
      std::string body, page;
      RequestAccessToken({}, status, body, page);
    }
  } catch (...) {
    // An empty client ID, for example, throws after the listener was opened; it is closed before
    // the exception reaches the caller.
    StopLocalServer();
    throw;
  }
}

void TqvnHTTPComponentClient_OAuth2::Authorize() {
  if (AuthorizationServerOptions().AuthURL().empty()) throw Exception("Authentication URL must not be empty.");
  if (AuthorizationServerOptions().TokenURL().empty()) throw Exception("Token URL must not be empty.");
  if (FOAuth2Options->ClientId().empty()) throw Exception("Client ID must not be empty.");
  // Makes the State() call in GetAuthorizationURL produce a new value, so a late redirect from an
  // earlier attempt no longer matches.
  FOAuth2Options->SetState({});
  std::string url = GetAuthorizationURL();
  bool handled = false;
  DoBeforeAuthorizeCode(url, handled);
  // The handler has taken over showing the page. The listener stays open for the redirect.
  if (handled) return;
  if (!OpenWebBrowser(url)) throw Exception("WebBrowser cannot be opened.");
}

std::string TqvnHTTPComponentClient_OAuth2::GetAuthorizationURL() {
  // Pairs are collected unencoded and the whole query is encoded once at the end, which is why the
  // scope is read with GetScopeUnEncoded. The token forms work the other way round and encode each
  // value as it is added.
  std::string p = "response_type=code";
  if (!FOAuth2Options->ClientId().empty()) AddPair(p, "client_id", FOAuth2Options->ClientId());
  std::string redirect = LocalRedirectURL();
  if (!redirect.empty()) AddPair(p, "redirect_uri", redirect);
  AddPair(p, "scope", AuthorizationServerOptions().GetScopeUnEncoded());
  AddPair(p, "state", FOAuth2Options->State());
  std::string verifier;
  if (FOAuth2Options->PKCE()) {
    // RFC 7636: 32 random bytes as the verifier, its SHA-256 as the challenge.
    verifier = BytesToBase64URL(RandomBytes(32));
    // The hash is taken over the verifier's text, 43 characters for 32 bytes, not over the random
    // bytes, because that text is what the token request sends later.
    AddPair(p, "code_challenge", BytesToBase64URL(qvnGetSHA256(qvnStringToUTF8(verifier))));
    AddPair(p, "code_challenge_method", "S256");
  }
  {
    // Stored even when PKCE is off, so that an empty value replaces the verifier of an earlier
    // attempt.
    std::lock_guard<std::mutex> g(FLock);
    FCodeVerifier = verifier;
  }
  return AuthorizationServerOptions().AuthURL() + "?" + net::ParamsEncode(p);
}

std::string TqvnHTTPComponentClient_OAuth2::TakeCodeVerifier() {
  std::lock_guard<std::mutex> g(FLock);
  // Reads and clears in one step under the lock, so a verifier goes out with one code exchange at
  // most.
  return std::exchange(FCodeVerifier, {});
}

// ---------------------------------------------------------------------------------------------
// The redirect

void TqvnHTTPComponentClient_OAuth2::DoLocalServerRequest(net::TContext*, net::THTTPRequestInfo& aRequest,
                                                          net::THTTPResponseInfo& aResponse) {
  aResponse.CloseConnection = true;
  // Browsers ask for this icon on their own. Without a state parameter the request would count as
  // a failed authorization and stop the listener.
  if (aRequest.Document == "/favicon.ico") {
    aResponse.ResponseNo = 404;
    return;
  }
  std::string code, state, scope, error, description, uri;
  // Kept apart from the text because an "error" parameter with an empty value is still a refusal.
  bool hasError = false;
  // If a name occurs twice the last value wins. Unlisted parameters are skipped here but still
  // reach the events through raw.
  for (int i = 0; i < aRequest.Params.Count(); ++i) {
    std::string name = aRequest.Params.Names(i);
    std::string value = aRequest.Params.ValueFromIndex(i);
    if (name == "code") code = value;
    else if (name == "state") state = value;
    else if (name == "scope") scope = value;
    else if (name == "error") error = value, hasError = true;
    else if (name == "error_description") description = value;
    else if (name == "error_uri") uri = value;
  }
  std::string raw = aRequest.Params.Text();
  // If the state has been spent, this call makes a new one that no redirect can know, so even a
  // request without a state fails the comparison.
  std::string expected = FOAuth2Options->State();
  // Comes before the code or the error is acted on, since only a matching state ties the redirect
  // to the attempt made here.
  if (!SameSecret(state, expected)) {
    DoErrorAuthorizeCode(error, Format("State Value %s is different from request %s", state, expected), uri, state,
                         raw);
    // Deferred because this code is running inside a request of that same listener.
    StopLocalServerLater();
    aResponse.ResponseNo = 500;
    return;
  }
  // The state is spent: the same redirect a second time is refused.
  FOAuth2Options->SetState({});
  // A refusal such as error=access_denied ends the attempt without a token request.
  if (hasError) {
    DoErrorAuthorizeCode(error, description, uri, state, raw);
    StopLocalServerLater();
    return;
  }
  DoAfterAuthorizeCode(code, state, scope, raw);
  int status = 0;
  std::string body, page;
  // The exchange runs inside the redirect request, so the browser waits for the token endpoint and
  // then shows the real outcome.
  RequestAccessToken(code, status, body, page);
  // The handler gets both by reference and may change the status and the text before they are
  // sent.
  DoHTTPResponse(status, page);
  aResponse.ResponseNo = status;
  // The page may be the endpoint's raw body, so it is sent as plain text and not as markup.
  aResponse.ContentType = "text/plain";
  aResponse.ContentText = page;
}

// ---------------------------------------------------------------------------------------------
// Token requests

std::unique_ptr<TqvnIdHTTP> TqvnHTTPComponentClient_OAuth2::NewHTTPClient() {
  // Each request gets its own client, owned by the caller, so a timed refresh and a redirect never
  // share a connection.
  auto http = std::make_unique<TqvnIdHTTP>();
  // Basic authentication depends on Username alone. The client ID and secret travel separately, in
  // the form.
  if (!FOAuth2Options->Username().empty()) {
    http->Request().BasicAuthentication = true;
    http->Request().Username = FOAuth2Options->Username();
    http->Request().Password = FOAuth2Options->Password();
  }
  http->Request().Accept = "application/json";
  http->Request().ContentType = "application/x-www-form-urlencoded";
  http->SetTLSOptions(FHTTPClientOptions->TLSOptions());
  if (!FHTTPClientOptions->LogOptions().FileName().empty()) {
    http->SetLogOptions(FHTTPClientOptions->LogOptions());
    http->SetLog(true);
  }
  http->ReadTimeout = FHTTPClientOptions->ReadTimeout();
  // One setting bounds both waits, so connecting and reading can each take up to ReadTimeout.
  http->ConnectTimeout = FHTTPClientOptions->ReadTimeout();
  http->Limits.MaxBody = FHTTPClientOptions->MaxResponseSize();
  return http;
}

// aHTTPStatus tells a server's answer from no answer at all, which the returned number cannot: 500
// with true came from the server, 500 with false stands for a failed connection.
int TqvnHTTPComponentClient_OAuth2::PostForm(const std::string& aURL, const std::string& aBody,
                                             std::string& aResponse, bool& aHTTPStatus, bool aRaise) {
  aHTTPStatus = false;
  try {
    std::unique_ptr<TqvnIdHTTP> http = NewHTTPClient();
    aResponse = http->Post(aURL, ToAnsi(aBody));
    aHTTPStatus = true;
    return http->ResponseCode();
  } catch (const net::EHTTPProtocolError& e) {
    // An error status arrives as an exception but is still an answer: a 400 carries the JSON error
    // that ReportTokenError reads.
    aHTTPStatus = true;
    aResponse = e.ErrorMessage;
    return e.ErrorCode;
  } catch (const std::exception& e) {
    // No answer at all (name, connect, TLS, time-out): said apart from what a server answered.
    if (OnRequestFailed) OnRequestFailed(this, aURL, e);
    // Refresh asks for the exception. RequestAccessToken does not, and gets the message as the
    // response text instead.
    if (aRaise) throw;
    aResponse = e.what();
    return 500;
  }
}

// Accepts only visible ASCII, 0x21 to 0x7E, so spaces, CR and LF are refused: a type of "Bearer"
// passes, "Bearer x" does not. An empty type or refresh token passes, since only the access token
// is required.
bool TqvnHTTPComponentClient_OAuth2::UsableToken(const TqvnOAuth2TokenResponse& aToken) {
  if (aToken.Access_Token.empty()) return false;
  // The token and its type go into a header line: nothing that could end or split it.
  for (const std::string* s : {&aToken.Access_Token, &aToken.Token_Type, &aToken.Refresh_Token})
    for (unsigned char c : *s)
      if (c < 0x21 || c > 0x7E) return false;
  return true;
}

void TqvnHTTPComponentClient_OAuth2::ReportTokenError(bool aRefresh, int aStatus, const std::string& aBody,
                                                      const std::string& aFallback) {
  // Only the error statuses of RFC 6749 section 5.2 (400, and 401 for client authentication)
  // carry an error document; any other status is reported as "invalid_request" with the body,
  // whatever members it holds.
  TqvnOAuth2TokenResponse r;
  // Status 200 is read as well, because an answer without a usable token also ends here and may
  // name its error. For other statuses r stays empty: a 503 with body "busy" is reported as
  // "invalid_request" with "busy" as its description.
  if (aStatus == 200 || aStatus == 400 || aStatus == 401) r = ReadOAuth2TokenResponse(aBody);
  auto report = [&](const std::string& e, const std::string& d, const std::string& u) {
    if (aRefresh)
      DoErrorRefreshToken(e, d, u, aBody);
    else
      DoErrorAccessToken(e, d, u, aBody);
  };
  if (!r.Error.empty())
    report(r.Error, r.Error_Description, r.Error_URI);
  else
    report("invalid_request", aFallback, "");
}

// Leaves in aStatus and aPageText what the browser should be shown, while success and failure are
// told through the events.
bool TqvnHTTPComponentClient_OAuth2::RequestAccessToken(const std::string& aCode, int& aStatus, std::string& aBody,
                                                        std::string& aPageText) {
  bool code = FOAuth2Options->GrantType() == auth2Code;
  std::string form = code ? "grant_type=authorization_code" : "grant_type=client_credentials";
  if (code) AddPair(form, "code", net::FormEncode(aCode));
  if (!code) AddPair(form, "scope", AuthorizationServerOptions().GetScope());
  // The server compares this with the redirect_uri of the authorization request, so both are taken
  // from LocalRedirectURL.
  std::string redirect = LocalRedirectURL();
  if (!redirect.empty()) AddPair(form, "redirect_uri", net::FormEncode(redirect));
  if (!FOAuth2Options->ClientId().empty()) AddPair(form, "client_id", net::FormEncode(FOAuth2Options->ClientId()));
  if (!FOAuth2Options->ClientSecret().empty())
    AddPair(form, "client_secret", net::FormEncode(FOAuth2Options->ClientSecret()));
  if (code) {
    std::string verifier = TakeCodeVerifier();
    if (!verifier.empty()) AddPair(form, "code_verifier", net::FormEncode(verifier));
  }
  std::string url = AuthorizationServerOptions().TokenURL();
  bool handled = false;
  // The handler may rewrite the URL and the form, so the https check has to come after it.
  DoBeforeAccessToken(url, form, handled);
  aStatus = 0;
  aBody.clear();
  aPageText.clear();
  if (handled) return false;
  if (!StartsText("HTTPS", url)) {
    // Client secrets and codes never travel in the clear.
    aStatus = 500;
    aPageText = "Token URL must begin with https.";
    DoErrorAccessToken("invalid_request", aPageText, "", "");
    return false;
  }
  bool httpStatus = false;
  // No exception is wanted here, since a waiting browser still needs a page that explains the
  // failure.
  aStatus = PostForm(url, form, aBody, httpStatus, false);
  if (!httpStatus) {
    aPageText = aBody;
    DoErrorAccessToken("invalid_request", aBody, "", "");
    // The text was an exception message and not a server's body; aPageText keeps it for the page.
    aBody.clear();
    return false;
  }
  if (aStatus != 200) {
    aPageText = aBody;
    ReportTokenError(false, aStatus, aBody, aBody);
    return aStatus >= 200 && aStatus < 300;
  }
  TqvnOAuth2TokenResponse r = ReadOAuth2TokenResponse(aBody);
  if (!UsableToken(r)) {
    // A 200 without a usable token must not look like success in the browser: it becomes 400 if
    // the answer names an error, otherwise 502.
    aStatus = r.Error.empty() ? 502 : 400;
    aPageText = r.Error.empty() ? "The token endpoint's answer holds no access token." : r.Error;
    // Passes 200 and not aStatus, which has just been changed; with 502 the body would not be read
    // for its error.
    ReportTokenError(false, 200, aBody, "The token endpoint's answer holds no access token.");
    return false;
  }
  aPageText = kPageSuccess;
  DoAfterAccessToken(r, aBody);
  return true;
}

void TqvnHTTPComponentClient_OAuth2::Refresh(const std::string& aRefreshToken) {
  // Stored before the request because the answer may bring no new refresh token, and this one then
  // stays in use.
  SetRefreshTokenValue(aRefreshToken);
  std::string form = "grant_type=refresh_token";
  AddPair(form, "refresh_token", net::FormEncode(aRefreshToken));
  AddPair(form, "scope", AuthorizationServerOptions().GetScope());
  if (!FOAuth2Options->ClientId().empty()) AddPair(form, "client_id", net::FormEncode(FOAuth2Options->ClientId()));
  if (!FOAuth2Options->ClientSecret().empty())
    AddPair(form, "client_secret", net::FormEncode(FOAuth2Options->ClientSecret()));
  std::string url = AuthorizationServerOptions().TokenURL();
  bool handled = false;
  DoBeforeRefreshToken(url, form, handled);
  if (handled) return;
  if (!StartsText("HTTPS", url)) {
    DoErrorRefreshToken("invalid_request", "Token URL must begin with https.", "", "");
    return;
  }
  std::string body;
  bool httpStatus = false;
  // Lets a connection failure through to the caller, which is either the application or the
  // timer's exception handler.
  int status = PostForm(url, form, body, httpStatus, true);
  if (status != 200) {
    ReportTokenError(true, status, body, body);
    return;
  }
  TqvnOAuth2TokenResponse r = ReadOAuth2TokenResponse(body);
  if (!UsableToken(r)) {
    ReportTokenError(true, status, body, "The token endpoint's answer holds no access token.");
    return;
  }
  DoAfterRefreshToken(r, body);
}

// ---------------------------------------------------------------------------------------------
// Events

void TqvnHTTPComponentClient_OAuth2::DoBeforeAuthorizeCode(std::string& aURL, bool& aHandled) {
  if (OnBeforeAuthorizeCode) OnBeforeAuthorizeCode(this, aURL, aHandled);
}

void TqvnHTTPComponentClient_OAuth2::DoAfterAuthorizeCode(const std::string& aCode, const std::string& aState,
                                                          const std::string& aScope, const std::string& aRawParams) {
  // Whatever the handler sets, the code is exchanged.
  bool handled = false;
  if (OnAfterAuthorizeCode) OnAfterAuthorizeCode(this, aCode, aState, aScope, aRawParams, handled);
}

void TqvnHTTPComponentClient_OAuth2::DoErrorAuthorizeCode(const std::string& aError, const std::string& aDescription,
                                                          const std::string& aURI, const std::string& aState,
                                                          const std::string& aRawParams) {
  if (OnErrorAuthorizeCode) OnErrorAuthorizeCode(this, aError, aDescription, aURI, aState, aRawParams);
  // All three error events also end in this general one, so an application can listen to it alone.
  DoAuthTokenErrorEvent(aError, aDescription, aRawParams);
}

void TqvnHTTPComponentClient_OAuth2::DoBeforeAccessToken(std::string& aURL, std::string& aParameters,
                                                         bool& aHandled) {
  if (OnBeforeAccessToken) OnBeforeAccessToken(this, aURL, aParameters, aHandled);
}

void TqvnHTTPComponentClient_OAuth2::DoAfterAccessToken(const TqvnOAuth2TokenResponse& r,
                                                        const std::string& aRawParams) {
  // Cleared before the event, so a handler that takes over does not leave an earlier grant's token
  // behind.
  SetRefreshTokenValue({});
  bool handled = false;
  if (OnAfterAccessToken)
    OnAfterAccessToken(this, r.Access_Token, r.Token_Type, r.Expires_In, r.Refresh_Token, r.Scope, aRawParams,
                       handled);
  // A handler that takes over also takes on the renewal: no token is stored and no timer is
  // started.
  if (handled) return;
  DoAuthTokenEvent(r.Token_Type, r.Access_Token, aRawParams);
  // Must precede RestartTimer, or an early tick could find no token to refresh.
  SetRefreshTokenValue(r.Refresh_Token);
  long long expires = 0;
  if (TryStrToInt(r.Expires_In, expires) && expires > 0) {
    // The cap is 2147482 seconds, so that one second more, in milliseconds, is 2147483000 and
    // still fits 32 bits.
    FExpiresIn = static_cast<int32_t>(std::min<long long>(expires, INT32_MAX / 1000 - 1));
    // The first refresh falls one second after expiry: an expires_in of 3600 gives 3601000 ms. A
    // missing, non-numeric or non-positive lifetime starts no timer.
    RestartTimer((static_cast<int64_t>(FExpiresIn.load()) + 1) * 1000);
  }
}

void TqvnHTTPComponentClient_OAuth2::DoErrorAccessToken(const std::string& aError, const std::string& aDescription,
                                                        const std::string& aURI, const std::string& aRawParams) {
  if (OnErrorAccessToken) OnErrorAccessToken(this, aError, aDescription, aURI, aRawParams);
  DoAuthTokenErrorEvent(aError, aDescription, aRawParams);
}

void TqvnHTTPComponentClient_OAuth2::DoBeforeRefreshToken(std::string& aURL, std::string& aParameters,
                                                          bool& aHandled) {
  if (OnBeforeRefreshToken) OnBeforeRefreshToken(this, aURL, aParameters, aHandled);
}

void TqvnHTTPComponentClient_OAuth2::DoAfterRefreshToken(const TqvnOAuth2TokenResponse& r,
                                                         const std::string& aRawParams) {
  bool handled = false;
  if (OnAfterRefreshToken)
    OnAfterRefreshToken(this, r.Access_Token, r.Token_Type, r.Expires_In, r.Refresh_Token, r.Scope, aRawParams,
                        handled);
  if (handled) return;
  DoAuthTokenEvent(r.Token_Type, r.Access_Token, aRawParams);
  // Servers may omit the refresh token when the old one stays valid, so an empty value must not
  // overwrite it.
  if (!r.Refresh_Token.empty()) SetRefreshTokenValue(r.Refresh_Token);
  long long expires = 0;
  if (TryStrToInt(r.Expires_In, expires) && expires > 0) {
    FExpiresIn = static_cast<int32_t>(std::min<long long>(expires, INT32_MAX / 1000 - 1));
    // Later refreshes fall at the expiry itself, without the extra second: 3600 gives 3600000 ms.
    // On the timer's thread this call retires the timer whose tick is still running.
    RestartTimer(static_cast<int64_t>(FExpiresIn.load()) * 1000);
  }
}

void TqvnHTTPComponentClient_OAuth2::DoErrorRefreshToken(const std::string& aError, const std::string& aDescription,
                                                         const std::string& aURI, const std::string& aRawParams) {
  if (OnErrorRefreshToken) OnErrorRefreshToken(this, aError, aDescription, aURI, aRawParams);
  DoAuthTokenErrorEvent(aError, aDescription, aRawParams);
}

void TqvnHTTPComponentClient_OAuth2::DoHTTPResponse(int& aCode, std::string& aText) {
  if (OnHTTPResponse) OnHTTPResponse(this, aCode, aText);
}

}  // namespace qvn
