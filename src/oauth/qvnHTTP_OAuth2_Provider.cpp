/*
 * Signs browsers in through external OAuth 2.0 providers and keeps the resulting tokens on the
 * server. A login request stores a pending client under a state value and redirects the browser to
 * the provider; the callback looks that client up by the same state, exchanges the code and stores
 * a token under a new random ID. The browser gets this ID in a cookie, never the provider's access
 * token. Later requests present the ID as cookie or bearer value, and the Get, Post, Delete, Patch
 * and Put wrappers swap it for the access token when calling the provider's API.
 */
#include "oauth/qvnHTTP_OAuth2_Provider.h"

#include <openssl/crypto.h>

#include "base/qvnBase_Helpers.h"
#include "http/qvnHTTP_API.h"
#include "oauth/qvnHTTP_JWT_Server.h"
#include "platform/net/Uri.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/SysUtils.h"
#include "websocket/qvnWebSocket_Classes.h"

namespace qvn {

namespace {

// Cookie that ties a pending sign-in to the browser that began it: Login sets it, Callback
// compares it with the state parameter and, on success, expires it.
const char* const kStateCookie = "qvnOAuth2State";

// Compares in time that does not depend on where the contents differ; a difference in length is
// still answered at once. Two empty strings count as equal, so callers must rule out an empty
// value first, as Callback does for the state and ProviderAccessToken for the ID.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Gives null when the connection is not of the class that can write HTTP answers, so callers test
// the result before writing.
TqvnWSConnection_Base_Indy* HTTPWriter(TqvnWSConnection* c) { return dynamic_cast<TqvnWSConnection_Base_Indy*>(c); }

// The connection's own GUID where it has one, else a new GUID on every call. Login therefore calls
// it once and reuses the result for the pending client, the URL and the cookie.
std::string ConnectionID(TqvnWSConnection* c) {
  if (auto* s = dynamic_cast<TqvnSocketConnection_Base*>(c)) return s->Guid();
  return LowerCase(qvnNewGuid());
}

}  // namespace

// Returns the value of the first cookie with exactly this name (case matters), or an empty string.
// Header lists come in two shapes: "Cookie: a=1; b=2" lines, and "cookie=a=1" lines when the list
// holds HTTP/2 pseudo-headers. The second shape is accepted only after a ":method" entry has been
// seen, which is why the list is scanned once beforehand.
std::string OAuth2CookieValue(const TStringList& aHeaders, const std::string& aName) {
  bool http2 = false;
  for (int i = 0; i < aHeaders.Count(); ++i) http2 = http2 || StartsText(":method", aHeaders[i]);
  for (int i = 0; i < aHeaders.Count(); ++i) {
    const std::string& line = aHeaders[i];
    // An empty line ends the header block, so nothing after it is read as a cookie.
    if (line.empty()) break;
    std::string value;
    // Both prefixes, "Cookie:" and "cookie=", are 7 characters long; the blank left over from the
    // first is removed by the Trim below.
    if (MatchesMask(line, "Cookie: *"))
      value = line.substr(7);
    else if (http2 && MatchesMask(line, "cookie=*"))
      value = line.substr(7);
    else
      continue;
    for (const std::string& part : SplitString(value, ";")) {
      std::string p = Trim(part);
      // Splits at the first '=' only, since a value may contain more of them: "b=x=2" gives the
      // name "b" and the value "x=2". A part without '=' is skipped.
      size_t eq = p.find('=');
      if (eq != std::string::npos && p.substr(0, eq) == aName) return p.substr(eq + 1);
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Options and responses

void TqvnHTTPOAuth2ServerCookies_Options::Assign(const TPersistent* Source) {
  // A new option must be added to this list too, or it is silently lost on Assign. A source of
  // another class goes to the base class.
  if (auto* s = dynamic_cast<const TqvnHTTPOAuth2ServerCookies_Options*>(Source)) {
    FEnabled = s->FEnabled;
    FCookieName = s->FCookieName;
    FDomain = s->FDomain;
    FHttpOnly = s->FHttpOnly;
    FMaxAge = s->FMaxAge;
    FSameSite = s->FSameSite;
    FSecure = s->FSecure;
    return;
  }
  TPersistent::Assign(Source);
}

TqvnHTTPOAuth2ServerProvider_Options::TqvnHTTPOAuth2ServerProvider_Options()
    : FCookies(std::make_unique<TqvnHTTPOAuth2ServerCookies_Options>()),
      FHTTPClientOptions(std::make_unique<TqvnHTTPClient_Options>()) {}

void TqvnHTTPOAuth2ServerProvider_Options::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TqvnHTTPOAuth2ServerProvider_Options*>(Source)) {
    // Copies the contents into this object's own sub-objects instead of sharing pointers, so later
    // changes to the source do not show here.
    FCookies->Assign(*s->FCookies);
    FHTTPClientOptions->Assign(*s->FHTTPClientOptions);
    FMaxPendingLogins = s->FMaxPendingLogins;
    return;
  }
  TPersistent::Assign(Source);
}

// Writes at most one answer, in a fixed order: a redirect beats an error code, which beats
// content. With RedirectURL and ErrorCode = 403 both set, the browser is redirected. The status
// answer is written without the custom headers, so cookies placed there go out only with a
// redirect or a content answer. With nothing set, nothing is written.
void TqvnHTTPOAuth2ProviderResponse::SendResponse() {
  TqvnWSConnection_Base_Indy* w = HTTPWriter(Connection);
  if (!w) return;
  if (!RedirectURL.empty())
    w->WriteHTTPRedirect(RedirectURL, &FCustomHeaders);
  else if (ErrorCode > 0)
    w->WriteHTTPStatus(ErrorCode, Content);
  else if (!Content.empty())
    w->WriteHTTPText(Content, ContentType, &FCustomHeaders);
}

// ---------------------------------------------------------------------------------------------
// Component

TqvnHTTPComponentServer_OAuth2_Provider::TqvnHTTPComponentServer_OAuth2_Provider(TComponent* AOwner)
    : TqvnHTTPComponentServer_OAuth2_Base(AOwner),
      FOAuth2Options(std::make_unique<TqvnHTTPOAuth2ServerProvider_Options>()) {}

TqvnHTTPComponentServer_OAuth2_Provider::~TqvnHTTPComponentServer_OAuth2_Provider() = default;

// Creates the list on first use; the lock keeps two connection threads from each creating one. It
// covers creation only: walking the entries needs the list's own lock, as in ProviderAccessToken.
TqvnHTTPOAuth2ProviderTokens& TqvnHTTPComponentServer_OAuth2_Provider::Tokens() {
  std::lock_guard<std::mutex> g(FTokensLock);
  if (!FTokens) FTokens = std::make_unique<TqvnHTTPOAuth2ProviderTokens>();
  return *FTokens;
}

bool TqvnHTTPComponentServer_OAuth2_Provider::DoProcessHTTP(TqvnWSConnection* aConnection,
                                                            const TStringList& aHeaders) {
  // The base class goes first, and a request it has handled must not be answered a second time as
  // a login or callback.
  if (TqvnHTTPComponentServer_OAuth2_Base::DoProcessHTTP(aConnection, aHeaders)) return true;
  if (TqvnHTTPOAuthProvider* p = GetProviderByLoginRequest(aHeaders)) return Login(aConnection, p);
  if (TqvnHTTPOAuthProvider* p = GetProviderByCallbackRequest(aHeaders)) return Callback(aConnection, p, aHeaders);
  return false;
}

// Builds a complete header line from the cookie options. An aMaxAge of 0 or less adds no Max-Age,
// which makes a cookie that lasts for the browser session rather than one that expires at once.
// The lower-case header name suits HTTP/2, which requires it, and HTTP/1.1, where case is ignored.
std::string TqvnHTTPComponentServer_OAuth2_Provider::CookieLine(const std::string& aName, const std::string& aValue,
                                                                int32_t aMaxAge) {
  TqvnHTTPOAuth2ServerCookies_Options& c = FOAuth2Options->Cookies();
  std::string line = "set-cookie: " + aName + "=" + aValue;
  if (c.Secure()) line += "; Secure";
  if (c.HttpOnly()) line += "; HttpOnly";
  if (aMaxAge > 0) line += "; Max-Age=" + IntToStr(aMaxAge);
  if (!c.Domain().empty()) line += "; Domain=" + c.Domain();
  if (!c.SameSite().empty()) line += "; SameSite=" + c.SameSite();
  // Without a path the browser would keep the cookie for the callback's folder only.
  line += "; Path=/";
  return line;
}

// Starts a sign-in: registers a client under the state, then redirects the browser to the
// provider's authorization URL. Returns false, with nothing written, if no client could be had.
bool TqvnHTTPComponentServer_OAuth2_Provider::Login(TqvnWSConnection* aConnection, TqvnHTTPOAuthProvider* aProvider) {
  std::string state = ConnectionID(aConnection);
  // Room is made before the new client is added, by dropping entry 0 until the count is below the
  // limit: with a limit of 3 and 3 pending, one goes and the new one makes 3 again. The second
  // condition of the loop ends it on an empty list when the limit is 0. A dropped sign-in fails
  // later because its callback finds no client.
  TqvnHTTPOAuthProviderClients& clients = aProvider->Clients();
  // Sign-ins whose callback never comes must not pile up.
  while (clients.Count() >= FOAuth2Options->MaxPendingLogins() && clients.Count() > 0) clients.DeleteItem(0);
  TqvnHTTPOAuthProviderClient* item = aProvider->GetClient(state, true);
  if (!item) return false;
  // Must come before GetAuthorizationURL, which puts the current state into the URL. The callback
  // can find this client only if the provider sends back the very key it is stored under.
  item->Client().OAuth2Options().SetState(state);
  std::string url = item->Client().GetAuthorizationURL();
  TStringList headers;
  // The state is also handed to this browser, so only the browser that began the sign-in can
  // finish it (a login started elsewhere cannot be planted on a victim).
  headers.Add(CookieLine(kStateCookie, state, 600));
  if (auto* w = HTTPWriter(aConnection)) w->WriteHTTPRedirect(url, &headers);
  return true;
}

// Finishes a sign-in: finds the pending client by state, checks the browser's cookie, exchanges
// the code and stores the token. The exchange runs in the calling thread, which waits for the
// token endpoint. True means that a token was stored.
bool TqvnHTTPComponentServer_OAuth2_Provider::Callback(TqvnWSConnection* aConnection,
                                                       TqvnHTTPOAuthProvider* aProvider, const TStringList& aHeaders) {
  std::string query;
  // HTTP/2 lists carry the target in the ":path" pseudo-header; otherwise it is taken from the
  // request line.
  int path = aHeaders.IndexOfName(":path");
  if (path >= 0) {
    std::string v = aHeaders.ValueFromIndex(path);
    size_t q = v.find('?');
    if (q != std::string::npos) query = v.substr(q + 1);
  } else {
    std::string target = RequestTarget(aHeaders);
    size_t q = target.find('?');
    if (q != std::string::npos) query = Trim(target.substr(q + 1));
  }
  TStringList params = OAuth2SplitParams(query);
  std::string code, state;
  // If a parameter is repeated, its last value is used.
  for (int i = 0; i < params.Count(); ++i) {
    if (params.Names(i) == "code") code = params.ValueFromIndex(i);
    if (params.Names(i) == "state") state = params.ValueFromIndex(i);
  }
  if (state.empty()) return false;
  TqvnHTTPOAuthProviderClient* item = aProvider->GetClient(state, false);
  if (!item) return false;
  auto* w = HTTPWriter(aConnection);
  std::string browserState = OAuth2CookieValue(aHeaders, kStateCookie);
  // A provider's error redirect carries no code and so ends here as well. The pending client is
  // removed in either case, so the same state cannot be tried again.
  if (!SameSecret(browserState, state) || code.empty()) {
    aProvider->DeleteProviderClient(state);
    if (w) w->WriteHTTPStatus(401, "Unauthorized");
    return false;
  }
  TqvnHTTPComponentClient_OAuth2& client = item->Client();
  // The token request uses the server's own TLS settings, time-out and size bound, so they must be
  // in place before RequestAccessToken.
  client.SetHTTPClientOptions(FOAuth2Options->HTTPClientOptions());
  int status = 0;
  std::string body, page;
  bool ok = client.RequestAccessToken(code, status, body, page);
  // Ends the client's listener and refresh timer; from here on the token lives in this component's
  // list, not in the client.
  client.Stop();
  TqvnHTTPOAuth2ProviderToken* token = nullptr;
  if (ok) {
    TqvnOAuth2TokenResponse r = ReadOAuth2TokenResponse(body);
    long long expires = 0;
    // A 2xx status alone proves nothing, as a body that is not a JSON object leaves the members
    // empty. An Expires_In of "3600" stores the token until one hour from now; a missing,
    // non-numeric, zero or negative one stores none.
    if (!r.Access_Token.empty() && TryStrToInt(r.Expires_In, expires) && expires > 0)
      token = AddToken(aProvider, r.Access_Token, r.Scope, NowUTC() + std::chrono::seconds(expires), r.Refresh_Token);
  }
  // The pending client has served its purpose whatever the outcome. The client reference must not
  // be used below this point; page and token do not depend on it.
  aProvider->DeleteProviderClient(state);
  if (!token) {
    // No token, or one without a lifetime to keep it by: nobody is signed in.
    if (w) w->WriteHTTPStatus(401, "Unauthorized");
    return false;
  }
  TStringList headers;
  if (FOAuth2Options->Cookies().Enabled())
    headers.Add(CookieLine(FOAuth2Options->Cookies().CookieName(), token->ID(), FOAuth2Options->Cookies().MaxAge()));
  // CookieLine leaves out Max-Age for 0, so it is appended by hand; Max-Age=0 makes the browser
  // delete the state cookie. Name, Domain and Path have to match those set at login, which using
  // CookieLine for both ensures.
  headers.Add(CookieLine(kStateCookie, "", 0) + "; Max-Age=0");
  DoProviderTokenValid(aConnection, token, page, headers);
  return true;
}

void TqvnHTTPComponentServer_OAuth2_Provider::DoProviderTokenValid(TqvnWSConnection* aConnection,
                                                                   TqvnHTTPOAuth2ProviderToken* aToken,
                                                                   const std::string& aPage,
                                                                   const TStringList& aHeaders) {
  // The application decides what the browser sees after a sign-in; without a handler nothing is
  // written (the connection closes with no answer and no cookie).
  if (!OnOAuth2ProviderTokenValid) return;
  TqvnHTTPOAuth2ProviderResponse response(aConnection);
  // The handler receives a response already filled with the page and the cookie lines. It may
  // replace the page or set RedirectURL, and the cookies still go out; clearing the custom headers
  // would lose the sign-in cookie.
  response.Content = aPage;
  response.ContentType = "text/html";
  response.CustomHeaders().Assign(aHeaders);
  OnOAuth2ProviderTokenValid(this, aConnection, aToken, response);
  response.SendResponse();
}

// Lets the application answer a request that has no valid token, for example by setting
// RedirectURL to a login address. The response starts empty, so a handler that sets nothing sends
// nothing.
void TqvnHTTPComponentServer_OAuth2_Provider::DoProviderTokenUnknown(TqvnWSConnection* aConnection,
                                                                     const std::string& aEndpoint) {
  if (!OnOAuth2ProviderTokenUnknown) return;
  TqvnHTTPOAuth2ProviderResponse response(aConnection);
  OnOAuth2ProviderTokenUnknown(this, aConnection, aEndpoint, response);
  response.SendResponse();
}

// Stores a provider token under a new ID, and returns null if it has already expired. The ID acts
// as the browser's credential, so it is made of two joined GUIDs and is unrelated to the access
// token.
TqvnHTTPOAuth2ProviderToken* TqvnHTTPComponentServer_OAuth2_Provider::AddToken(TqvnHTTPOAuthProvider* aProvider,
                                                                               const std::string& aToken,
                                                                               const std::string& aScope,
                                                                               TDateTime aExpires,
                                                                               const std::string& aRefreshToken) {
  if (!(aExpires > NowUTC())) return nullptr;
  auto* t = new TqvnHTTPOAuth2ProviderToken();
  t->SetID(LowerCase(qvnNewGuid()) + LowerCase(qvnNewGuid()));
  t->AccessToken = aToken;
  t->Scope = aScope;
  t->Expires = aExpires;
  t->RefreshToken = aRefreshToken;
  t->Provider = aProvider;
  Tokens().AddItem(t);
  return t;
}

bool TqvnHTTPComponentServer_OAuth2_Provider::RemoveToken(const std::string& aID) { return Tokens().DeleteItem(aID); }

// Turns an ID handed out by AddToken into the provider's access token; empty if the ID is unknown,
// empty or expired. The result is a copy, so the list is no longer locked while a caller uses it.
std::string TqvnHTTPComponentServer_OAuth2_Provider::ProviderAccessToken(const std::string& aID) {
  TqvnHTTPOAuth2ProviderTokens& tokens = Tokens();
  TqvnThreadListLock lock(tokens);
  TqvnPointerList& items = lock.Items();
  TDateTime now = NowUTC();
  // Walks backwards because expired entries are deleted on the way: removing entry 1 of 0, 1, 2
  // only shifts entry 2, which has already been visited. A match ends the walk early, leaving
  // expired entries below it for a later call.
  for (size_t i = items.size(); i-- > 0;) {
    auto* t = static_cast<TqvnHTTPOAuth2ProviderToken*>(static_cast<TObject*>(items[i]));
    if (!(t->Expires > now)) {
      tokens.DeleteItem(static_cast<int>(i));
      continue;
    }
    if (!aID.empty() && SameSecret(t->ID(), aID)) return t->AccessToken;
  }
  return {};
}

// Tries the sign-in cookie first, then a bearer header, so a stale cookie does not shut out a
// request with a good bearer value. The bearer value is looked up as an ID from AddToken, not as
// the provider's access token.
bool TqvnHTTPComponentServer_OAuth2_Provider::IsOAuth2TokenValid(TqvnWSConnection* aConnection,
                                                                 const TStringList& aHeaders) {
  if (FOAuth2Options->Cookies().Enabled()) {
    std::string id = OAuth2CookieValue(aHeaders, FOAuth2Options->Cookies().CookieName());
    if (!id.empty() && IsOAuth2TokenValid(aConnection, id)) return true;
  }
  std::string bearer = BearerTokenFromHeaders(aHeaders);
  if (!bearer.empty()) return IsOAuth2TokenValid(aConnection, bearer);
  DoProviderTokenUnknown(aConnection, RequestTarget(aHeaders));
  return false;
}

bool TqvnHTTPComponentServer_OAuth2_Provider::IsOAuth2TokenValid(TqvnWSConnection* aConnection,
                                                                 const std::string& aToken) {
  TStringList none;
  auto* w = HTTPWriter(aConnection);
  // The before-request hook can accept the request by itself, in which case the token is not
  // looked up at all.
  if (DoBeforeRequest(aConnection, w ? w->HeadersRequest() : none)) return true;
  if (!ProviderAccessToken(aToken).empty()) return true;
  DoProviderTokenUnknown(aConnection, w ? RequestTarget(w->HeadersRequest()) : std::string());
  return false;
}

// Endpoints are public unless the application's handler says otherwise.
bool TqvnHTTPComponentServer_OAuth2_Provider::IsPrivateEndpoint(const std::string& aEndpoint) {
  bool isPrivate = false;
  if (OnOAuth2IsPrivateEndpoint) OnOAuth2IsPrivateEndpoint(this, aEndpoint, isPrivate);
  return isPrivate;
}

// With no providers registered nobody could sign in, so no request is treated as private.
bool TqvnHTTPComponentServer_OAuth2_Provider::IsPrivateRequest(const TStringList& aHeaders) {
  return IsPrivateEndpoint(RequestTarget(aHeaders)) && Providers().Count() > 0;
}

std::string TqvnHTTPComponentServer_OAuth2_Provider::GetTokenFromRequestInfo(const net::THTTPRequestInfo& aRequest) {
  if (!FOAuth2Options->Cookies().Enabled()) return {};
  return aRequest.Cookies.Values(FOAuth2Options->Cookies().CookieName());
}

// Shared by the five wrappers below. aToken is the ID from AddToken, not the access token itself.
// aBody may be null for GET and DELETE only, and any method name other than the four tested is
// sent as PUT.
std::string TqvnHTTPComponentServer_OAuth2_Provider::APICall(const std::string& aMethod, const std::string& aToken,
                                                             const std::string& aURL, const std::string* aBody,
                                                             const TStringList* aHeaders) {
  TStringList headers;
  // Works on a copy, so the access token never ends up in the caller's header list.
  if (aHeaders) headers.Assign(*aHeaders);
  headers.Add("Authorization: Bearer " + ProviderAccessToken(aToken));
  TqvnHTTPAPI_client api;
  api.SetTLSOptions(FOAuth2Options->HTTPClientOptions().TLSOptions());
  if (aMethod == "GET") return api.Get(aURL, &headers);
  if (aMethod == "POST") return api.Post(aURL, *aBody, &headers);
  if (aMethod == "DELETE") return api.Delete(aURL, &headers, aBody ? *aBody : std::string());
  if (aMethod == "PATCH") return api.Patch(aURL, *aBody, &headers);
  return api.Put(aURL, *aBody, &headers);
}

std::string TqvnHTTPComponentServer_OAuth2_Provider::Get(const std::string& aToken, const std::string& aURL,
                                                         const TStringList* aHeaders) {
  return APICall("GET", aToken, aURL, nullptr, aHeaders);
}
std::string TqvnHTTPComponentServer_OAuth2_Provider::Post(const std::string& aToken, const std::string& aURL,
                                                          const std::string& aBody, const TStringList* aHeaders) {
  return APICall("POST", aToken, aURL, &aBody, aHeaders);
}
std::string TqvnHTTPComponentServer_OAuth2_Provider::Delete(const std::string& aToken, const std::string& aURL,
                                                            const TStringList* aHeaders, const std::string& aBody) {
  return APICall("DELETE", aToken, aURL, &aBody, aHeaders);
}
std::string TqvnHTTPComponentServer_OAuth2_Provider::Patch(const std::string& aToken, const std::string& aURL,
                                                           const std::string& aBody, const TStringList* aHeaders) {
  return APICall("PATCH", aToken, aURL, &aBody, aHeaders);
}
std::string TqvnHTTPComponentServer_OAuth2_Provider::Put(const std::string& aToken, const std::string& aURL,
                                                         const std::string& aBody, const TStringList* aHeaders) {
  return APICall("PUT", aToken, aURL, &aBody, aHeaders);
}

}  // namespace qvn
