/*
 * Runs an OAuth 2.0 authorization server inside the HTTP server: it shows the sign-in page, sends
 * codes to clients, trades them for tokens and checks bearer tokens. One request object carries a
 * sign-in from start to end, its state going from oat2RequestAuthorization through
 * oat2AuthorizationCode to oat2AccessToken, and it holds the code, the tokens and their expiry.
 * DoProcessHTTP picks the step from the request line and the form, while IsOAuth2TokenValid looks
 * for the presented token among the same requests. These live in one list shared by the connection
 * threads, so a step searches it or moves a request on while holding the list's lock. Codes and
 * tokens are random strings made on first read, so clearing one is how a new one is issued.
 */
#include "oauth/qvnHTTP_OAuth2_Server.h"

#include <openssl/crypto.h>

#include "auth/qvnHTTP_JWT_Classes.h"
#include "base/qvnBase_Helpers.h"
#include "http/qvnHTTP_Helpers.h"
#include "json/qvnJSON.h"
#include "oauth/qvnHTTP_JWT_Server.h"
#include "platform/net/Uri.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/SysUtils.h"
#include "websocket/qvnWebSocket_Classes.h"

namespace qvn {

namespace {

bool SameSecret(const std::string& a, const std::string& b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Its
  // time does not depend on where the strings differ, so the time an answer takes does not tell
  // how much of a wrong code or token was right. Two empty strings count as equal, so callers have
  // to rule out empty values themselves.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string NewLowerGuid() { return LowerCase(qvnNewGuid()); }

std::string HTMLEscape(const std::string& s) {
  std::string out;
  // Works in one pass over the input, so the ampersand of an entity just written is not escaped a
  // second time. Both kinds of quotes are covered, which lets the result stand inside an attribute
  // value as well as in text.
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

const char* const kGrantsServed =
    "This server grants authorization_code and refresh_token only (no client_credentials or password grant)";

const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    default: return "Error";
  }
}

// Token endpoint answers are never cached (RFC 6749 section 5.1) and carry their length.
void WriteJSON(TqvnWSConnection* aConnection, int aStatus, const std::string& aJSON) {
  // A connection of another type gets no answer at all, and the caller is not told.
  auto* c = dynamic_cast<TqvnWSConnection_Abstract*>(aConnection);
  if (!c) return;
  // Content-Length counts the bytes of the JSON string, not its characters, so it also holds for
  // non-ASCII text. A 401 carries WWW-Authenticate because HTTP requires a challenge with that
  // status.
  std::string out = Format("HTTP/1.1 %d %s\r\n", aStatus, StatusText(aStatus)) +
                    "Content-Type: application/json\r\nCache-Control: no-store\r\nPragma: no-cache\r\n" +
                    "Content-Length: " + IntToStr(static_cast<long long>(aJSON.size())) + "\r\n" +
                    (aStatus == 401 ? "WWW-Authenticate: Basic realm=\"qvnWebSockets\"\r\n" : "") +
                    "Connection: close\r\nServer: qvnWebSockets 2022.4.0\r\n\r\n" + aJSON;
  c->WriteBytes(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

TqvnWSConnection_Base_Indy* HTTPWriter(TqvnWSConnection* aConnection) {
  // Gives null for a connection that cannot write HTTP answers. Callers test for it, write nothing
  // in that case and still report the request as handled.
  return dynamic_cast<TqvnWSConnection_Base_Indy*>(aConnection);
}

void WriteNotFound(TqvnWSConnection* aConnection) {
  if (auto* w = HTTPWriter(aConnection)) w->WriteHTTPStatus(404, "Not Found");
}

std::string ErrorJSON(const std::string& aError, const std::string& aDescription) {
  TInterfacedPtr<TqvnJSON> json(new TqvnJSON());
  // Descriptions can contain values sent by the client, such as its redirect URI or client id.
  // Without escaping, a quote in one of them would break the JSON.
  json->SetEscapeStrings(true);
  json->AddPair("error", aError);
  json->AddPair("error_description", aDescription);
  return json->Text();
}

// The token endpoint's success answer for the request's current token.
std::string TokenJSON(TqvnHTTPOAuth2Request& r, bool aWithRefreshToken) {
  TInterfacedPtr<TqvnJSON> json(new TqvnJSON());
  json->SetEscapeStrings(true);
  json->AddPair("token_type", "Bearer");
  // After a reset the access token is empty and this read creates it. The function therefore
  // changes the request and has to run while the caller holds the list lock, as both exchanges do.
  json->AddPair("access_token", r.Token().AccessToken());
  json->AddPair("expires_in", static_cast<int64_t>(r.App->ExpiresIn));
  if (aWithRefreshToken) json->AddPair("refresh_token", r.Token().RefreshToken());
  json->AddPair("scope", r.Scope);
  return json->Text();
}

// The last of the pending requests that matches: a later request shadows an earlier one.
template <typename Items, typename Pred>
TqvnHTTPOAuth2Request* LastMatching(const Items& aItems, Pred aMatches) {
  TqvnHTTPOAuth2Request* found = nullptr;
  for (void* p : aItems) {
    // The list hands out plain void pointers that stand for TObject, so the cast goes through
    // TObject first. A direct cast to the request type would be wrong if the base did not sit at
    // the same address.
    auto* candidate = static_cast<TqvnHTTPOAuth2Request*>(static_cast<TObject*>(p));
    if (aMatches(candidate)) found = candidate;
  }
  return found;
}

// The form's value of the name, else the fallback (a credential from HTTP Basic).
std::string FormOr(const TStringList& aForm, const char* aName, const std::string& aFallback) {
  // An empty form value counts as missing and gives way to the fallback.
  std::string v = OAuth2Param(aForm, aName);
  return v.empty() ? aFallback : v;
}

// The client's credentials of a token request: the form's, else those of HTTP Basic.
void BasicCredentials(const TStringList& aHeaders, std::string& aId, std::string& aSecret) {
  for (int i = 0; i < aHeaders.Count(); ++i) {
    const std::string& line = aHeaders[i];
    if (line.empty()) break;
    if (!StartsText("Authorization:", line)) continue;
    // 14 is the length of "Authorization:", and the 6 further down that of "Basic " with its
    // space. A header with another scheme is skipped and the search goes on.
    std::string value = Trim(line.substr(14));
    if (!StartsText("Basic ", value)) continue;
    std::string decoded;
    try {
      // Text that is not valid Base64 leaves both outputs as they were, empty in
      // ProcessTokenRequest, so the client is refused later like one that sent no credentials.
      decoded = qvnDecodeBase64(Trim(value.substr(6)));
    } catch (const Exception&) {
      return;
    }
    // The first colon parts id and secret, and decoding comes after the split, so a colon inside
    // the id survives: "my%3Aapp:s3" gives the id "my:app" and the secret "s3".
    size_t colon = decoded.find(':');
    if (colon == std::string::npos) return;
    // RFC 6749 section 2.3.1: both parts are form-encoded before they are joined.
    aId = net::FormDecode(decoded.substr(0, colon));
    aSecret = net::FormDecode(decoded.substr(colon + 1));
    return;
  }
}

// The redirect URI with one more query parameter (it may carry a query of its own).
std::string WithQuery(const std::string& aURI, const std::string& aParam) {
  // "/cb" with "code=5" becomes "/cb?code=5", and "/cb?x=1" becomes "/cb?x=1&code=5". The
  // parameter is appended as it is, so its value must already be encoded.
  return aURI + (aURI.find('?') == std::string::npos ? "?" : "&") + aParam;
}

// The body lines of a request as the server hands it over (after the first empty line), joined.
std::string RequestBody(const TStringList& aHeaders) {
  std::string body;
  // The first empty line ends the headers and is not part of the body. Body lines are joined
  // without their line breaks, which suits form data, where a line break is sent encoded.
  bool inBody = false;
  for (int i = 0; i < aHeaders.Count(); ++i) {
    if (inBody)
      body += aHeaders[i];
    else if (aHeaders[i].empty())
      inBody = true;
  }
  return body;
}

}  // namespace

TStringList OAuth2SplitParams(const std::string& aText) {
  TStringList out;
  // Splitting comes before decoding, so an encoded "&" or "=" stays part of its value:
  // "a=1&&b&c=x%26y" gives "a=1", "b=" and "c=x&y". Empty items are dropped, and a name without
  // "=" gets an empty value.
  for (const std::string& item : SplitString(aText, "&")) {
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos)
      out.Add(net::FormDecode(item) + "=");
    else
      out.Add(net::FormDecode(item.substr(0, eq)) + "=" + net::FormDecode(item.substr(eq + 1)));
  }
  return out;
}

std::string OAuth2Param(const TStringList& aParams, const std::string& aName) {
  // The first match wins and letter case is ignored. A missing name and an empty value both come
  // back empty, so callers cannot tell them apart.
  for (int i = 0; i < aParams.Count(); ++i)
    if (SameText(aParams.Names(i), aName)) return aParams.ValueFromIndex(i);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Base

std::string TqvnHTTPComponentServer_OAuth2_Base::RequestTarget(const TStringList& aHeaders) {
  if (aHeaders.Count() == 0) return {};
  const std::string& line = aHeaders[0];
  if (line.size() < 5) return {};
  // Dropping four characters removes "GET ". For "POST /x HTTP/1.1" a space is left in front,
  // which Trim removes, so both methods give "/x".
  std::string rest = line.substr(4);
  size_t http = rest.find(" HTTP");
  return Trim(http == std::string::npos ? rest : rest.substr(0, http));
}

bool TqvnHTTPComponentServer_OAuth2_Base::DoProcessHTTP(TqvnWSConnection*, const TStringList& aHeaders) {
  return RequestTarget(aHeaders) == "favicon.ico";
}

bool TqvnHTTPComponentServer_OAuth2_Base::DoBeforeRequest(TqvnWSConnection* aConnection,
                                                          const TStringList& aHeaders) {
  // Without a handler nothing is cancelled. True means the handler has taken the request over, and
  // the callers then stop their own processing.
  bool cancel = false;
  if (OnOAuth2BeforeRequest) OnOAuth2BeforeRequest(this, aConnection, aHeaders, cancel);
  return cancel;
}

// ---------------------------------------------------------------------------------------------
// Tokens and requests

std::string TqvnHTTPOAuth2AccessToken::AccessToken() {
  // Made on first read and kept until a reset clears it, so repeated reads give the same token.
  if (FAccessToken.empty()) FAccessToken = NewLowerGuid() + NewLowerGuid();
  return FAccessToken;
}

std::string TqvnHTTPOAuth2AccessToken::RefreshToken() {
  if (FRefreshToken.empty()) FRefreshToken = NewLowerGuid() + NewLowerGuid();
  return FRefreshToken;
}

int64_t TqvnHTTPOAuth2AccessToken::ExpiresIn() const {
  TDateTime now = NowUTC();
  if (!(FExpires > now)) return -1;
  // Whole seconds, rounded down: with 0.4 seconds left this gives 0, which IsOAuth2TokenValid
  // already treats as expired.
  return std::chrono::duration_cast<std::chrono::seconds>(FExpires - now).count();
}

void TqvnHTTPOAuth2AccessToken::ResetToken(TDateTime aExpires) {
  // Both tokens are only cleared here; the next read of each creates the new value.
  // ResetAccessToken leaves the refresh token alone, so a client can go on using the one it has.
  FAccessToken.clear();
  FRefreshToken.clear();
  FExpires = aExpires;
}

void TqvnHTTPOAuth2AccessToken::ResetAccessToken(TDateTime aExpires) {
  FAccessToken.clear();
  FExpires = aExpires;
}

void TqvnHTTPOAuth2AccessToken::SetTokens(const std::string& aAccessToken, const std::string& aRefreshToken,
                                          TDateTime aExpires) {
  FAccessToken = aAccessToken;
  FRefreshToken = aRefreshToken;
  FExpires = aExpires;
}

// The identifier is random because it is put into the sign-in page and comes back as "id", where
// it alone selects the pending request.
TqvnHTTPOAuth2Request::TqvnHTTPOAuth2Request() : Created(NowUTC()) { SetID(NewLowerGuid() + NewLowerGuid()); }

TqvnHTTPOAuth2Authentication& TqvnHTTPOAuth2Request::Authentication() {
  if (!FAuthentication) FAuthentication = std::make_unique<TqvnHTTPOAuth2Authentication>();
  return *FAuthentication;
}

std::string TqvnHTTPOAuth2Request::AuthorizationCode() {
  // The code stays the same once made, so the value put into the redirect is the one ExchangeCode
  // later compares with.
  if (FAuthorizationCode.empty()) FAuthorizationCode = NewLowerGuid();
  return FAuthorizationCode;
}

TqvnHTTPOAuth2AccessToken& TqvnHTTPOAuth2Request::Token() {
  if (!FToken) FToken = std::make_unique<TqvnHTTPOAuth2AccessToken>();
  return *FToken;
}

void TqvnHTTPOAuth2Request::NewToken() {
  // The lifetime of the token comes from the application, so no token can be issued before App is
  // set.
  if (!App) throw Exception("Application is not Assigned.");
  Token().ResetToken(NowUTC() + std::chrono::seconds(App->ExpiresIn));
}

void TqvnHTTPOAuth2Request::RefreshToken() {
  if (!App) throw Exception("Application is not Assigned.");
  Token().ResetAccessToken(NowUTC() + std::chrono::seconds(App->ExpiresIn));
}

void TqvnHTTPOAuth2Server_Endpoint::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TqvnHTTPOAuth2Server_Endpoint*>(Source)) {
    FEnabled = s->FEnabled;
    FURL = s->FURL;
    return;
  }
  TPersistent::Assign(Source);
}

TqvnHTTPOAuth2Server_Options::TqvnHTTPOAuth2Server_Options()
    : FAuthorization(std::make_unique<TqvnHTTPOAuth2Server_Authorization>()),
      FToken(std::make_unique<TqvnHTTPOAuth2Server_Token>()) {}

void TqvnHTTPOAuth2Server_Options::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TqvnHTTPOAuth2Server_Options*>(Source)) {
    // The values are copied into the existing endpoint objects instead of replacing them, so
    // references to them stay valid and the two option sets share nothing.
    FAuthorization->Assign(*s->FAuthorization);
    FToken->Assign(*s->FToken);
    FCodeExpiresIn = s->FCodeExpiresIn;
    FSignInTimeout = s->FSignInTimeout;
    FMaxPendingRequests = s->FMaxPendingRequests;
    return;
  }
  TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------
// Component

TqvnHTTPComponentServer_OAuth2::TqvnHTTPComponentServer_OAuth2(TComponent* AOwner)
    : TqvnHTTPComponentServer_OAuth2_Base(AOwner), FOAuth2Options(std::make_unique<TqvnHTTPOAuth2Server_Options>()) {}

TqvnHTTPComponentServer_OAuth2::~TqvnHTTPComponentServer_OAuth2() = default;

TqvnHTTPOAuth2Requests& TqvnHTTPComponentServer_OAuth2::Requests() {
  // FRequestsLock covers only the creation of the list, so that two first callers do not each make
  // one. The contents are guarded by the list's own lock, which callers take separately.
  std::lock_guard<std::mutex> g(FRequestsLock);
  if (!FRequests) FRequests = std::make_unique<TqvnHTTPOAuth2Requests>();
  return *FRequests;
}

bool TqvnHTTPComponentServer_OAuth2::DoProcessHTTP(TqvnWSConnection* aConnection, const TStringList& aHeaders) {
  // True means the request is dealt with, by the base class, by a handler that cancelled it or by
  // one of the endpoints below. False leaves it to the caller.
  if (TqvnHTTPComponentServer_OAuth2_Base::DoProcessHTTP(aConnection, aHeaders)) return true;
  if (DoBeforeRequest(aConnection, aHeaders)) return true;
  auto matches = [&](const char* method, const std::string& url) {
    std::string mask = std::string("*") + method + "*" + url + "*";
    for (int i = 0; i < aHeaders.Count(); ++i)
      if (MatchesMask(aHeaders[i], mask)) return true;
    return false;
  };
  TqvnHTTPOAuth2Server_Options& o = *FOAuth2Options;
  if (o.Authorization().Enabled() && matches("GET", o.Authorization().URL())) {
    TStringList query = OAuth2SplitParams(GetQueryFromRequestLine(aHeaders));
    // The sign-in form is sent to the same URL as the authorization request, and request_type
    // tells the two apart. When either reports false, the browser gets a 404.
    bool answered = OAuth2Param(query, "request_type") == "sign-in" ? ProcessSignIn(aConnection, aHeaders)
                                                                   : ProcessAuthorizationRequest(aConnection, aHeaders);
    if (!answered) WriteNotFound(aConnection);
    return true;
  }
  // A sign-in page whose form is posted keeps the password out of the URL (and so out of logs
  // and the browser's history); the same submission by GET is taken as well.
  if (o.Authorization().Enabled() && matches("POST", o.Authorization().URL()) &&
      OAuth2Param(OAuth2SplitParams(RequestBody(aHeaders)), "request_type") == "sign-in") {
    if (!ProcessSignIn(aConnection, aHeaders)) WriteNotFound(aConnection);
    return true;
  }
  if (o.Token().Enabled() && matches("POST", o.Token().URL())) {
    if (!ProcessTokenRequest(aConnection, aHeaders)) WriteNotFound(aConnection);
    return true;
  }
  return false;
}

void TqvnHTTPComponentServer_OAuth2::PurgePending(TqvnPointerList& aItems) {
  // The caller must hold the list lock and pass the list's own items, because entries are deleted
  // by their index in aItems. Only requests still waiting for a sign-in and unused codes are
  // dropped here; requests that have reached oat2AccessToken stay.
  TDateTime limit = NowUTC() - std::chrono::seconds(FOAuth2Options->SignInTimeout());
  int pending = 0;
  for (void* p : aItems)
    if (static_cast<TqvnHTTPOAuth2Request*>(static_cast<TObject*>(p))->CurrentState == oat2RequestAuthorization)
      ++pending;
  // This takes FRequestsLock while the list lock is held. It cannot deadlock with the other users,
  // since Requests() lets go of that lock before it returns and they take the list lock only
  // afterwards.
  TqvnHTTPOAuth2Requests& requests = Requests();
  // The index moves on only when nothing was deleted, since a deletion shifts the next entry into
  // the current place.
  for (size_t i = 0; i < aItems.size();) {
    auto* r = static_cast<TqvnHTTPOAuth2Request*>(static_cast<TObject*>(aItems[i]));
    // The limit makes room for one more request, dropping those nearest the front. With a limit of
    // 3 and 3 fresh ones waiting, the first goes and the count falls to 2, so the others stay and
    // the next one added brings it back to 3.
    bool stale = r->CurrentState == oat2RequestAuthorization &&
                 (r->Created < limit || pending >= FOAuth2Options->MaxPendingRequests());
    bool codeStale = r->CurrentState == oat2AuthorizationCode &&
                     r->CodeIssued + std::chrono::seconds(FOAuth2Options->CodeExpiresIn()) < NowUTC();
    if (stale || codeStale) {
      if (r->CurrentState == oat2RequestAuthorization) --pending;
      requests.DeleteItem(static_cast<int>(i));
    } else {
      ++i;
    }
  }
}

bool TqvnHTTPComponentServer_OAuth2::ProcessAuthorizationRequest(TqvnWSConnection* aConnection,
                                                                 const TStringList& aHeaders) {
  std::string queryText = GetQueryFromRequestLine(aHeaders);
  if (queryText.empty()) return false;
  TStringList q = OAuth2SplitParams(queryText);
  auto request = std::make_unique<TqvnHTTPOAuth2Request>();
  request->Response_Type = OAuth2Param(q, "response_type");
  request->Client_Id = OAuth2Param(q, "client_id");
  request->Redirect_URI = OAuth2Param(q, "redirect_uri");
  request->Scope = OAuth2Param(q, "scope");
  request->State = OAuth2Param(q, "state");
  std::string challenge = OAuth2Param(q, "code_challenge");
  std::string method = OAuth2Param(q, "code_challenge_method");
  TqvnHTTPOAuthApp* app = GetAppByClientId(request->Client_Id);
  // False here and for a redirect URI that does not match ends in a 404 from DoProcessHTTP. No
  // redirect is sent, because at this point there is no address confirmed for the client.
  if (!app || app->RedirectURI.empty()) return false;
  // Codes only ever go to the address registered for the client. With exactly one registered,
  // the client may leave it out (RFC 6749 section 3.1.2.3); the exchange then needs none either.
  request->Redirect_URIGiven = !request->Redirect_URI.empty();
  if (!request->Redirect_URIGiven) request->Redirect_URI = app->RedirectURI;
  if (request->Redirect_URI != app->RedirectURI) return false;
  // From here on the redirect URI is trusted: other faults of the request go back to the client
  // (RFC 6749 section 4.1.2.1) instead of leaving the user at a dead end.
  const char* refusal = nullptr;
  // A code challenge is accepted only with the method S256, so "plain" or a missing method is
  // refused. A request without a challenge goes on, and its code is then exchanged without a
  // verifier.
  if (request->Response_Type.empty())
    refusal = "invalid_request";
  else if (request->Response_Type != "code")
    refusal = "unsupported_response_type";
  else if (!challenge.empty() && method != "S256")
    refusal = "invalid_request";
  if (refusal) {
    std::string to = WithQuery(request->Redirect_URI, std::string("error=") + refusal);
    // The state is sent back so that the client can match the error to the request it made. It was
    // decoded on arrival and must be encoded again for the URL.
    if (!request->State.empty()) to += "&state=" + net::FormEncode(request->State);
    if (auto* w = HTTPWriter(aConnection)) w->WriteHTTPRedirect(to);
    return true;
  }
  request->CodeChallenge = challenge;
  // The request keeps a pointer to the application and not a copy, so the lifetime, secret and
  // refresh setting are read at the time of each exchange.
  request->App = app;
  std::string id = request->ID();
  std::string page = qvnResourceToString("QVN_HTML_OAUTH2_AUTHORIZATION");
  // The scope comes from the query and the name from the application's settings, so both are
  // escaped before they enter the page. The identifier is generated here and needs no escaping.
  page = StringReplaceAll(page, "{%app.name%}", HTMLEscape(app->AppName()));
  page = StringReplaceAll(page, "{%app.scope%}", HTMLEscape(request->Scope));
  page = StringReplaceAll(page, "{%request.id%}", id);
  TqvnHTTPOAuth2Request* r = request.get();
  {
    TqvnHTTPOAuth2Requests& requests = Requests();
    // Purging and adding share one lock, and purging comes first, so the new request is never
    // among those dropped. Even with a limit of 0 it is still added, after all other waiting ones
    // have gone.
    TqvnThreadListLock lock(requests);
    PurgePending(lock.Items());
    requests.AddItem(request.release());
  }
  if (OnOAuth2BeforeDispatchPage) OnOAuth2BeforeDispatchPage(this, r, page);
  auto* w = HTTPWriter(aConnection);
  if (!w) return true;
  // The handler may change the page before it goes out. If it empties the page, the browser gets a
  // 404, while the request stays in the list until it is purged.
  if (page.empty()) {
    w->WriteHTTPStatus(404, "Not Found");
  } else {
    TStringList headers;
    // The page asks for a password, so it must not be shown inside a frame of another site.
    // Referrer-Policy keeps its URL, which holds the client's query, from being passed on to other
    // pages.
    headers.Add("X-Frame-Options: DENY");
    headers.Add("Content-Security-Policy: frame-ancestors 'none'");
    headers.Add("Referrer-Policy: no-referrer");
    w->WriteHTTPText(page, "text/html; charset=utf-8", &headers);
  }
  return true;
}

bool TqvnHTTPComponentServer_OAuth2::ProcessSignIn(TqvnWSConnection* aConnection, const TStringList& aHeaders) {
  TStringList q = OAuth2SplitParams(GetQueryFromRequestLine(aHeaders));
  TStringList form = OAuth2SplitParams(RequestBody(aHeaders));
  // Form values are added behind those of the query, and OAuth2Param takes the first match, so a
  // name present in both keeps its query value.
  for (int i = 0; i < form.Count(); ++i) q.Add(form[i]);
  std::string user = OAuth2Param(q, "username");
  std::string password = OAuth2Param(q, "password");
  std::string id = OAuth2Param(q, "id");
  std::string redirect;
  TqvnHTTPOAuth2Request* request = nullptr;
  TqvnHTTPOAuth2Requests& requests = Requests();
  {
    TqvnThreadListLock lock(requests);
    PurgePending(lock.Items());
    request = static_cast<TqvnHTTPOAuth2Request*>(requests.GetItem(id));
    if (!request || id.empty()) return false;
    // The page was already submitted. The client is sent an error and the request is deleted,
    // along with a code or token it may have reached by then.
    if (request->CurrentState != oat2RequestAuthorization) {
      redirect = WithQuery(request->Redirect_URI, "error=invalid_request");
      if (!request->State.empty()) redirect += "&state=" + net::FormEncode(request->State);
      requests.DeleteItem(id);
      request = nullptr;
    } else {
      // Nobody else may submit the same page while this one is checked.
      request->CurrentState = oat2AuthorizationCode;
      // The target is built while the lock is held, but it is sent only after the handler has
      // accepted the user. The code created here reaches nobody before that.
      redirect = WithQuery(request->Redirect_URI, "code=" + request->AuthorizationCode());
      if (!request->State.empty()) redirect += "&state=" + net::FormEncode(request->State);
    }
  }
  if (!request) {
    if (auto* w = HTTPWriter(aConnection)) w->WriteHTTPRedirect(redirect);
    return true;
  }
  bool authenticated = false;
  // The handler runs without the list lock, so other connections can go on meanwhile. Without a
  // handler the flag stays false and every sign-in is refused.
  if (OnOAuth2Authentication) OnOAuth2Authentication(aConnection, request, user, password, authenticated);
  {
    TqvnThreadListLock lock(requests);
    if (!authenticated) {
      // A refused sign-in leaves no code behind.
      requests.DeleteItem(id);
      return false;
    }
    request->Authentication().User = user;
    request->Authentication().Password = password;
    // The lifetime of the code counts from the accepted sign-in, not from the moment the page was
    // requested.
    request->CodeIssued = NowUTC();
  }
  if (auto* w = HTTPWriter(aConnection)) w->WriteHTTPRedirect(redirect);
  return true;
}

TqvnHTTPComponentServer_OAuth2::TTokenAnswer& TqvnHTTPComponentServer_OAuth2::TTokenAnswer::Refuse(
    int aStatus, const char* aError, const std::string& aDescription) {
  Status = aStatus;
  JSON = ErrorJSON(aError, aDescription);
  return *this;
}

TqvnHTTPComponentServer_OAuth2::TTokenAnswer TqvnHTTPComponentServer_OAuth2::ExchangeCode(
    const TStringList& aForm, const std::string& aBasicId, const std::string& aBasicSecret) {
  TTokenAnswer a;
  std::string code = OAuth2Param(aForm, "code");
  std::string redirect = OAuth2Param(aForm, "redirect_uri");
  // Each credential falls back on its own, so an id in the form can go with a secret from the
  // Basic header.
  std::string clientId = FormOr(aForm, "client_id", aBasicId);
  std::string secret = FormOr(aForm, "client_secret", aBasicSecret);
  std::string verifier = OAuth2Param(aForm, "code_verifier");
  TqvnHTTPOAuth2Requests& requests = Requests();
  TqvnThreadListLock lock(requests);
  // Codes already exchanged are searched too, as otherwise a second use could not be recognised.
  // Reading AuthorizationCode() gives a request added by AddToken a random code, so no empty code
  // is ever compared.
  TqvnHTTPOAuth2Request* r = LastMatching(lock.Items(), [&](TqvnHTTPOAuth2Request* c) {
    return c->CurrentState != oat2RequestAuthorization && SameSecret(c->AuthorizationCode(), code);
  });
  a.Request = r;
  if (!r) return a.Refuse(400, "invalid_grant", "Authorization Code not found");
  if (r->CurrentState != oat2AuthorizationCode) {
    // A code used twice: what the first use issued is revoked (RFC 6749 section 10.5).
    a.Request = nullptr;
    requests.DeleteItem(r->ID());
    return a.Refuse(400, "invalid_grant", "Invalid request");
  }
  // With CodeExpiresIn at 60, a code issued at 12:00:00 is still taken at 12:01:00 and refused
  // after that.
  if (r->CodeIssued + std::chrono::seconds(FOAuth2Options->CodeExpiresIn()) < NowUTC()) {
    a.Request = nullptr;
    requests.DeleteItem(r->ID());
    return a.Refuse(400, "invalid_grant", "Authorization Code expired");
  }
  // A redirect URI left out of the authorization request may be left out here too.
  bool sameRedirect = r->Redirect_URI == redirect || (!r->Redirect_URIGiven && redirect.empty());
  // This refusal and those below leave the request and its code in place, so the client can try
  // again with corrected values until the code expires.
  if (!sameRedirect)
    return a.Refuse(400, "invalid_grant", Format("Redirect_URI %s is different from previous value %s", r->Redirect_URI,
                                             redirect));
  if (r->Client_Id != clientId)
    return a.Refuse(400, "invalid_grant",
                Format("Client_Id %s is different from previous value %s", r->Client_Id, clientId));
  if (!r->App || !SameSecret(r->App->ClientSecret, secret))
    return a.Refuse(401, "invalid_client", "Client authentication failed");
  if (!r->CodeChallenge.empty()) {
    // The challenge sent at the start must equal the Base64URL form of the SHA-256 of the
    // verifier. Only the client that began the sign-in can supply that verifier, so a code alone
    // is not enough.
    std::string computed = BytesToBase64URL(qvnGetSHA256(qvnStringToUTF8(verifier)));
    if (verifier.empty() || !SameSecret(computed, r->CodeChallenge))
      return a.Refuse(400, "invalid_grant", "PKCE verification failed");
  }
  // The state changes under the same lock as the search, so of two simultaneous exchanges of one
  // code only the first gets here and the other finds the code used.
  r->CurrentState = oat2AccessToken;
  r->NewToken();
  a.JSON = TokenJSON(*r, r->App->RefreshToken);
  return a;
}

TqvnHTTPComponentServer_OAuth2::TTokenAnswer TqvnHTTPComponentServer_OAuth2::ExchangeRefreshToken(
    const TStringList& aForm, const std::string& aBasicId, const std::string& aBasicSecret) {
  TTokenAnswer a;
  std::string token = OAuth2Param(aForm, "refresh_token");
  std::string scope = OAuth2Param(aForm, "scope");
  std::string clientId = FormOr(aForm, "client_id", aBasicId);
  std::string secret = FormOr(aForm, "client_secret", aBasicSecret);
  TqvnHTTPOAuth2Requests& requests = Requests();
  TqvnThreadListLock lock(requests);
  TqvnHTTPOAuth2Request* r = LastMatching(lock.Items(), [&](TqvnHTTPOAuth2Request* c) {
    // The application's refresh setting is checked at every use, so switching it off also stops
    // refresh tokens issued earlier.
    return c->CurrentState == oat2AccessToken && c->App && c->App->RefreshToken &&
           SameSecret(c->Token().RefreshToken(), token);
  });
  a.Request = r;
  if (!r) return a.Refuse(400, "invalid_grant", "Refresh Token not found");
  // An omitted scope means the one granted (RFC 6749 section 6).
  if (!scope.empty() && r->Scope != scope)
    return a.Refuse(400, "invalid_scope", Format("Scope %s is different from previous value %s", r->Scope, scope));
  if (r->Client_Id != clientId)
    return a.Refuse(400, "invalid_grant",
                Format("Client_Id %s is different from previous value %s", r->Client_Id, clientId));
  if (!SameSecret(r->App->ClientSecret, secret)) return a.Refuse(401, "invalid_client", "Client authentication failed");
  // The old access token stops working at once. The refresh token is unchanged, which is why the
  // answer below leaves it out.
  r->RefreshToken();
  a.JSON = TokenJSON(*r, false);
  return a;
}

bool TqvnHTTPComponentServer_OAuth2::ProcessTokenRequest(TqvnWSConnection* aConnection, const TStringList& aHeaders) {
  TStringList form = OAuth2SplitParams(RequestBody(aHeaders));
  std::string basicId, basicSecret;
  BasicCredentials(aHeaders, basicId, basicSecret);
  std::string grant = OAuth2Param(form, "grant_type");
  TTokenAnswer a;
  // Grant names are compared without regard to case. A grant that is neither of the two gets a 400
  // and reaches no event handler.
  bool refresh = SameText(grant, "refresh_token");
  bool code = SameText(grant, "authorization_code");
  if (code) {
    if (OAuth2Param(form, "code").empty()) {
      a.Status = 400;
      a.JSON = ErrorJSON("invalid_request", "Authorization Code missing");
    } else {
      a = ExchangeCode(form, basicId, basicSecret);
    }
  } else if (refresh) {
    if (OAuth2Param(form, "refresh_token").empty()) {
      a.Status = 400;
      a.JSON = ErrorJSON("invalid_request", "Refresh Token missing");
    } else {
      a = ExchangeRefreshToken(form, basicId, basicSecret);
    }
  } else {
    a.Status = 400;
    a.JSON = ErrorJSON(grant.empty() ? "invalid_request" : "unsupported_grant_type",
                       grant.empty() ? "grant_type missing" : kGrantsServed);
  }
  WriteJSON(aConnection, a.Status, a.JSON);
  // After every answer of the grant, refusals included: the request is none when no code or
  // refresh token matched (or a reused code was revoked).
  if (refresh && OnOAuth2AfterRefreshToken) OnOAuth2AfterRefreshToken(this, aConnection, a.Request, a.JSON);
  if (code && OnOAuth2AfterAccessToken) OnOAuth2AfterAccessToken(this, aConnection, a.Request, a.JSON);
  // Refusals have been answered as well, so the caller must not add a 404.
  return true;
}

bool TqvnHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TqvnWSConnection* aConnection, const TStringList& aHeaders) {
  std::string token = BearerTokenFromHeaders(aHeaders);
  // A request without a bearer token is refused here, before OnOAuth2BeforeRequest is raised.
  return !token.empty() && IsOAuth2TokenValid(aConnection, token);
}

bool TqvnHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TqvnWSConnection* aConnection, const std::string& aToken) {
  TStringList none;
  auto* w = HTTPWriter(aConnection);
  // A handler that cancels makes the request count as accepted without a look at the token. On a
  // connection that cannot write HTTP answers it receives an empty header list.
  if (DoBeforeRequest(aConnection, w ? w->HeadersRequest() : none)) return true;
  TqvnHTTPOAuth2Request* found = nullptr;
  {
    TqvnHTTPOAuth2Requests& requests = Requests();
    TqvnThreadListLock lock(requests);
    TqvnPointerList& items = lock.Items();
    // Running backwards lets entries be deleted by index, since only those already visited shift.
    // It also finds the newest request first.
    for (size_t i = items.size(); i-- > 0;) {
      auto* r = static_cast<TqvnHTTPOAuth2Request*>(static_cast<TObject*>(items[i]));
      if (r->CurrentState != oat2AccessToken) continue;
      if (r->Token().ExpiresIn() <= 0) {
        requests.DeleteItem(static_cast<int>(i));
        continue;
      }
      if (SameSecret(r->Token().AccessToken(), aToken)) {
        found = r;
        break;
      }
    }
  }
  if (!found) return false;
  // A live token is valid unless the handler, called after the lock is released, sets this to
  // false.
  bool valid = true;
  if (OnOAuth2AfterValidateAccessToken) OnOAuth2AfterValidateAccessToken(this, aConnection, found, valid);
  return valid;
}

bool TqvnHTTPComponentServer_OAuth2::AddToken(const std::string& aAppName, const std::string& aToken,
                                              TDateTime aExpires, const std::string& aRefreshToken) {
  TqvnHTTPOAuthApp* app = GetApp(aAppName);
  // An unknown application or an expiry that is not in the future adds nothing.
  if (!app || !(aExpires > NowUTC())) return false;
  auto* r = new TqvnHTTPOAuth2Request();
  r->App = app;
  // Client_Id is filled in because ExchangeRefreshToken compares it with the caller's. Scope stays
  // empty, so a later refresh that names a scope is refused.
  r->Client_Id = app->ClientId;
  r->Redirect_URI = app->RedirectURI;
  r->CurrentState = oat2AccessToken;
  // An empty token or refresh token passed in is replaced by a random one on first read, so it
  // never matches an empty value.
  r->Token().SetTokens(aToken, aRefreshToken, aExpires);
  Requests().AddItem(r);
  return true;
}

bool TqvnHTTPComponentServer_OAuth2::RemoveToken(const std::string& aToken) {
  TqvnHTTPOAuth2Requests& requests = Requests();
  TqvnThreadListLock lock(requests);
  TqvnPointerList& items = lock.Items();
  for (size_t i = items.size(); i-- > 0;) {
    auto* r = static_cast<TqvnHTTPOAuth2Request*>(static_cast<TObject*>(items[i]));
    if (r->CurrentState == oat2AccessToken && SameSecret(r->Token().AccessToken(), aToken)) {
      // Deletes the whole request, so the refresh token that belongs to it stops working too.
      requests.DeleteItem(static_cast<int>(i));
      return true;
    }
  }
  return false;
}

}  // namespace qvn
