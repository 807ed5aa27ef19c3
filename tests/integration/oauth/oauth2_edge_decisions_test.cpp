// Five places where the OAuth components had to choose between two readings, pinned against the
// real servers on loopback (our TLS server hosting the authorization server and the provider
// server, a scripted HTTPS token endpoint for the client), one row per behaviour:
// - the client reads a token endpoint's error members for 400 and 401 only (RFC 6749 section 5.2);
//   any other status is "invalid_request" with the body;
// - an authorization request without response_type, or with another one than "code", goes back
//   to the registered redirect URI with the RFC 6749 section 4.1.2.1 error, not to a sign-in page;
// - an authorization request that leaves redirect_uri out gets the one registered (RFC 6749
//   section 3.1.2.3), and its code is exchanged without one;
// - OnOAuth2AfterAccessToken fires after every answer of the code grant, also for an unknown code
//   (and OnOAuth2AfterRefreshToken after every answer of the refresh grant);
// - a provider callback with no OnOAuth2ProviderTokenValid handler writes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "json/qvnJSON.h"
#include "oauth/qvnHTTP_OAuth2_Client.h"
#include "oauth/qvnHTTP_OAuth2_Provider.h"
#include "oauth/qvnHTTP_OAuth2_Server.h"
#include "platform/net/Uri.h"
#include "support/OAuthFixtures.h"
#include "support/OAuthHttp.h"
#include "support/OAuthServerFixture.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::test;

namespace {

// Never fetched: the tests only read it from the Location header, so no server has to exist there.
const std::string kRedirect = "https://client.example/cb";

using Answer = HttpsAnswer;

// Gives back a redirect as an answer with its Location and does not follow it. Cookies aren't kept
// between calls either, so a test walks each step of a flow by hand and passes the cookie it
// needs.
Answer Fetch(const std::string& method, const std::string& url, const std::string& body = {},
             const std::string& cookie = {}) {
  return FetchHttps(method, url, body, cookie);
}

// A member that isn't there gives an empty string, the same as an empty one. The event log relies
// on this: a successful answer has no error member and so adds nothing after the space.
std::string Member(const std::string& json, const char* name) {
  TInterfacedPtr<TqvnJSON> d(new TqvnJSON());
  d->Read(json);
  TqvnObjectJSON* n = d->FindNode(name);
  return n ? n->Value().AsString() : std::string();
}

// Takes the pending request's id out of the sign-in page's hidden field. The searched text is 17
// characters long, and the id is the 64 characters after it. A page without the field gives an
// empty id.
std::string PageRequestId(const std::string& page) {
  size_t at = page.find("name=\"id\" value=\"");
  return at == std::string::npos ? std::string() : page.substr(at + 17, 64);
}

// The authorization server with one registered application, and what its after-token event saw.
class Authority {
 public:
  // RegisterApp fills in ClientId and ClientSecret, which the rows then put into their requests.
  // The server is created last, so both the registration and the handlers are in place before a
  // request can arrive.
  Authority() {
    Auth.RegisterApp("Orders", kRedirect, ClientId, ClientSecret);
    Auth.OnOAuth2Authentication = [](TqvnWSConnection*, TqvnHTTPOAuth2Request*, const std::string& user,
                                     const std::string& password, bool& ok) {
      ok = user == "alice" && password == "wonderland";
    };
    // Logs one entry per event: whether a request object was passed, then the answer's error. A
    // good exchange gives "request " with nothing after the space, an unknown code "none
    // invalid_grant".
    Auth.OnOAuth2AfterAccessToken = [this](TObject*, TqvnWSConnection*, TqvnHTTPOAuth2Request* r,
                                           const std::string& response) {
      std::lock_guard<std::mutex> g(Lock);
      AfterAccess.push_back(std::string(r ? "request" : "none") + " " + Member(response, "error"));
    };
    // Writes to the same list with a "refresh " prefix, so one row can check the order of events
    // across both grants.
    Auth.OnOAuth2AfterRefreshToken = [this](TObject*, TqvnWSConnection*, TqvnHTTPOAuth2Request* r,
                                            const std::string& response) {
      std::lock_guard<std::mutex> g(Lock);
      AfterAccess.push_back(std::string("refresh ") + (r ? "request" : "none") + " " + Member(response, "error"));
    };
    Server = std::make_unique<OAuthTLSServer>(&Auth);
  }
  std::string Base() const { return Server->Base(); }
  // The sign-in page's submission for that authorization query: the redirect it answers.
  Answer SignIn(const std::string& query) {
    Answer page = Fetch("GET", Base() + "/qvn/oauth2/auth?" + query);
    // Anything but the page, such as an error redirect, is handed back as it is, since there is no
    // id to submit.
    if (page.Status != 200) return page;
    return Fetch("GET", Base() + "/qvn/oauth2/auth?request_type=sign-in&id=" + PageRequestId(page.Body) +
                            "&username=alice&password=wonderland");
  }
  std::vector<std::string> AfterAccessEvents() {
    // The events arrive on the server's threads, so the caller gets a copy made under the lock.
    std::lock_guard<std::mutex> g(Lock);
    return AfterAccess;
  }

  // Declared before Server, which is given a pointer to it, so Server is destroyed first.
  TqvnHTTPComponentServer_OAuth2 Auth;
  std::string ClientId, ClientSecret;

 private:
  std::unique_ptr<OAuthTLSServer> Server;
  std::mutex Lock;
  std::vector<std::string> AfterAccess;
};

// The client credentials grant against a token endpoint that answers status and body: the
// error report (Error: Error_Description) it gives.
std::string ClientErrorFor(int status, const std::string& body) {
  ScriptedTokenEndpoint ep;
  ep.Status = status;
  ep.Body = body;
  TqvnHTTPComponentClient_OAuth2 c;
  c.AuthorizationServerOptions().SetTokenURL(ep.URL());
  c.OAuth2Options().SetClientId("app");
  c.OAuth2Options().SetClientSecret("secret");
  c.OAuth2Options().SetGrantType(auth2ClientCredentials);
  c.HTTPClientOptions().TLSOptions().SetRootCertFile(OAuthPKI().CACert);
  // Needs no lock: with client credentials the error event fires inside Start, on this thread.
  std::vector<std::string> errors;
  c.OnAuthTokenError = [&](TObject*, const std::string& e, const std::string& d, const std::string&) {
    errors.push_back(e + ": " + d);
  };
  c.Start();
  // Any other number of reports becomes a text of its own, such as "errors: 0", so the row fails
  // with a readable difference.
  return errors.size() == 1 ? errors[0] : "errors: " + std::to_string(errors.size());
}

std::string Describe(const Answer& a) {
  // Status 0 stands for a connection that ended without an HTTP answer, which is the outcome one
  // of the provider rows expects.
  if (a.Status == 0) return "no answer";
  std::string out = std::to_string(a.Status);
  if (!a.Location.empty()) out += " " + a.Location;
  return out;
}

// Login at the site, sign-in at the authority, the callback with the browser's state cookie.
Answer ProviderCallback(bool withHandler, int& tokensKept) {
  // Two servers take part: identity is the authority where the user signs in, and site is the
  // application that sends the user there and exchanges the code itself.
  Authority identity;
  TqvnHTTPComponentServer_OAuth2_Provider site;
  // The site calls the authority's token endpoint over TLS from inside the callback, so its own
  // HTTP client needs the test CA too.
  site.OAuth2Options().HTTPClientOptions().TLSOptions().SetRootCertFile(OAuthPKI().CACert);
  if (withHandler)
    site.OnOAuth2ProviderTokenValid = [](TObject*, TqvnWSConnection*, TqvnHTTPOAuth2ProviderToken*,
                                         TqvnHTTPOAuth2ProviderResponse& r) { r.Content = "signed in"; };
  // The site has to be listening before anything is registered, because its base address is part
  // of the callback URL that both sides must know.
  OAuthTLSServer siteServer(&site, true);
  std::string callback = siteServer.Base() + "/cb", id, secret;
  // Comes before RegisterProvider, as it fills in the id and secret that the site will use at the
  // authority.
  identity.Auth.RegisterApp("Site", callback, id, secret);
  site.RegisterProvider("ours", id, secret, identity.Base() + "/qvn/oauth2/auth",
                        identity.Base() + "/qvn/oauth2/token", "profile", "/login/ours", callback);
  Answer login = Fetch("GET", siteServer.Base() + "/login/ours");
  std::string state;
  // The state cookie ties the callback to the browser that began the login. "qvnOAuth2State=" is
  // 15 characters long, so the value runs from there up to the first semicolon, where the cookie's
  // attributes begin.
  for (const std::string& c : login.Cookies)
    if (c.starts_with("qvnOAuth2State=")) state = c.substr(15, c.find(';') - 15);
  Answer page = Fetch("GET", login.Location);
  Answer signin = Fetch("GET", identity.Base() + "/qvn/oauth2/auth?request_type=sign-in&id=" +
                                   PageRequestId(page.Body) + "&username=alice&password=wonderland");
  // The authority's redirect leads back to the site's callback with the code. The cookie is sent
  // along by hand, as a browser would do.
  Answer done = Fetch("GET", signin.Location, {}, "qvnOAuth2State=" + state);
  // Counted apart from the answer, to show that the code was exchanged and the token stored even
  // when the callback writes nothing.
  tokensKept = site.Tokens().Count();
  return done;
}

// Folds the answer, the session cookie and the token count into one line, so that a row pins all
// of them at once. The body is added only if there was an answer: "200 signed in, session cookie,
// tokens kept 1" against "no answer, no cookie, tokens kept 1".
std::string CallbackOutcome(bool withHandler) {
  int kept = 0;
  Answer a = ProviderCallback(withHandler, kept);
  bool cookie = false;
  for (const std::string& c : a.Cookies) cookie = cookie || c.starts_with("qvnOAuth2Token=");
  return Describe(a) + (a.Status ? " " + a.Body : "") + (cookie ? ", session cookie" : ", no cookie") +
         ", tokens kept " + std::to_string(kept);
}

// Observe runs in the test body and not when the table is built, so the servers of a row start
// only when that row runs. Expected is compared with its whole result.
struct Decision {
  const char* Name;
  std::function<std::string()> Observe;
  std::string Expected;
};

// GoogleTest finds this by argument lookup and prints the row's name in its messages. Without it,
// a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const Decision& d, std::ostream* os) { *os << d.Name; }

class OAuth2EdgeDecisions : public testing::TestWithParam<Decision> {};

TEST_P(OAuth2EdgeDecisions, BehaveAsDecided) {
  const Decision& d = GetParam();
  EXPECT_EQ(d.Observe(), d.Expected);
}

// The same body is served with 503 and with 400, so only the status can account for the different
// results. With 503 it must come back unread, as the raw text of the description.
const std::string kLater = R"({"error":"temporarily_unavailable","error_description":"later"})";

// Most expected values join several observations into one string, so a change in any one of them
// fails the row. The names become test names and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Rows, OAuth2EdgeDecisions,
    testing::Values(
        // 1. Token endpoint errors: only 400 and 401 carry an error document.
        Decision{"TokenEndpoint503IsInvalidRequestWithTheBody", [] { return ClientErrorFor(503, kLater); },
                 "invalid_request: " + kLater},
        Decision{"TokenEndpoint400GivesItsMembers", [] { return ClientErrorFor(400, kLater); },
                 "temporarily_unavailable: later"},
        Decision{"TokenEndpoint401GivesItsMembers",
                 [] { return ClientErrorFor(401, R"({"error":"invalid_client","error_description":"who?"})"); },
                 "invalid_client: who?"},
        // 2. response_type is required and must be "code".
        Decision{"AuthorizationWithoutResponseTypeGoesBackWithTheError",
                 [] {
                   // The pending count shows that a refused request isn't stored to wait for a
                   // sign-in. The state comes back with the error, so the client can match it to
                   // its request.
                   Authority a;
                   return Describe(Fetch("GET", a.Base() + "/qvn/oauth2/auth?client_id=" + a.ClientId +
                                                    "&redirect_uri=" + net::FormEncode(kRedirect) + "&state=s1")) +
                          " pending " + std::to_string(a.Auth.Requests().Count());
                 },
                 "302 " + kRedirect + "?error=invalid_request&state=s1 pending 0"},
        Decision{"AuthorizationWithAnotherResponseTypeGoesBackWithTheError",
                 [] {
                   // This request also leaves out redirect_uri, so the error can only travel to
                   // the registered address.
                   Authority a;
                   return Describe(Fetch("GET", a.Base() + "/qvn/oauth2/auth?response_type=token&client_id=" +
                                                    a.ClientId + "&state=s2"));
                 },
                 "302 " + kRedirect + "?error=unsupported_response_type&state=s2"},
        Decision{"AuthorizationWithoutResponseTypeForAnUnknownClientIsNotFound",
                 [] {
                   // An unknown client has no registered address to send the error to, so the
                   // answer is a plain 404 without a Location.
                   Authority a;
                   return Describe(Fetch("GET", a.Base() + "/qvn/oauth2/auth?client_id=nobody&state=s1"));
                 },
                 "404"},
        // 3. redirect_uri left out with one registered: the registered one, in both steps.
        Decision{"AuthorizationWithoutRedirectURIUsesTheRegisteredOne",
                 [] {
                   // Neither the authorization request nor the exchange names a redirect_uri, and
                   // the exchange must still give a token.
                   Authority a;
                   Answer r = a.SignIn("response_type=code&client_id=" + a.ClientId + "&state=s3");
                   // Skips the five characters of "code=" and takes the 32 of the code, which
                   // leaves out the state that follows it.
                   std::string code = r.Location.substr(r.Location.find("code=") + 5, 32);
                   Answer t = Fetch("POST", a.Base() + "/qvn/oauth2/token",
                                    "grant_type=authorization_code&code=" + code + "&client_id=" + a.ClientId +
                                        "&client_secret=" + a.ClientSecret);
                   // The six extra characters are "?code=", so the comparison stops just before
                   // the code, which differs on each run.
                   return std::to_string(r.Status) + " " + r.Location.substr(0, kRedirect.size() + 6) + ", token " +
                          std::to_string(t.Status) + " " + Member(t.Body, "token_type");
                 },
                 "302 " + kRedirect + "?code=, token 200 Bearer"},
        Decision{"AGivenRedirectURIMustBeGivenAgainAtTheExchange",
                 [] {
                   // The counterpart of the row above: once the authorization request has named a
                   // redirect_uri, RFC 6749 section 4.1.3 wants it repeated at the exchange.
                   // Leaving it out gives invalid_grant even though the URI is the registered one.
                   Authority a;
                   Answer r = a.SignIn("response_type=code&client_id=" + a.ClientId +
                                       "&redirect_uri=" + net::FormEncode(kRedirect));
                   std::string code = r.Location.substr(r.Location.find("code=") + 5, 32);
                   Answer t = Fetch("POST", a.Base() + "/qvn/oauth2/token",
                                    "grant_type=authorization_code&code=" + code + "&client_id=" + a.ClientId +
                                        "&client_secret=" + a.ClientSecret);
                   return std::to_string(t.Status) + " " + Member(t.Body, "error");
                 },
                 "400 invalid_grant"},
        // 4. The after-event of the code grant fires for every answer.
        Decision{"AfterAccessTokenFiresForEveryAnswerOfTheCodeGrant",
                 [] {
                   // Three exchanges, three events: a code that was never issued, a good one, and
                   // the good one again.
                   Authority a;
                   std::string form = "&redirect_uri=" + net::FormEncode(kRedirect) + "&client_id=" + a.ClientId +
                                      "&client_secret=" + a.ClientSecret;
                   // Has the length of a real code, so it fails because it is unknown and not
                   // because of its shape.
                   Fetch("POST", a.Base() + "/qvn/oauth2/token",
                         "grant_type=authorization_code&code=" + std::string(32, 'f') + form);
                   Answer r = a.SignIn("response_type=code&client_id=" + a.ClientId +
                                       "&redirect_uri=" + net::FormEncode(kRedirect));
                   std::string code = r.Location.substr(r.Location.find("code=") + 5, 32);
                   Fetch("POST", a.Base() + "/qvn/oauth2/token", "grant_type=authorization_code&code=" + code + form);
                   // A code works once. The second time it no longer leads to a request, so the
                   // event gets none, just as for the unknown code.
                   Fetch("POST", a.Base() + "/qvn/oauth2/token", "grant_type=authorization_code&code=" + code + form);
                   std::string out;
                   for (const std::string& e : a.AfterAccessEvents()) out += "[" + e + "]";
                   return out;
                 },
                 "[none invalid_grant][request ][none invalid_grant]"},
        Decision{"AfterRefreshTokenFiresForEveryAnswerOfTheRefreshGrant",
                 [] {
                   // One code exchange and three refreshes, each of which must log an event: an
                   // unknown token, a known token with a scope that wasn't granted, and the known
                   // token by itself.
                   Authority a;
                   std::string client = "&client_id=" + a.ClientId + "&client_secret=" + a.ClientSecret;
                   Answer r = a.SignIn("response_type=code&client_id=" + a.ClientId + "&scope=read");
                   std::string code = r.Location.substr(r.Location.find("code=") + 5, 32);
                   Answer t = Fetch("POST", a.Base() + "/qvn/oauth2/token",
                                    "grant_type=authorization_code&code=" + code + client);
                   std::string refresh = Member(t.Body, "refresh_token");
                   Fetch("POST", a.Base() + "/qvn/oauth2/token",
                         "grant_type=refresh_token&refresh_token=" + std::string(64, 'f') + client);
                   // Only "read" was granted, so asking for "admin" is refused. The token itself
                   // is known, which is why this event has a request where the unknown token's has
                   // none.
                   Fetch("POST", a.Base() + "/qvn/oauth2/token",
                         "grant_type=refresh_token&refresh_token=" + refresh + "&scope=admin" + client);
                   // The same refresh token again: the refused scope must not have used it up.
                   Fetch("POST", a.Base() + "/qvn/oauth2/token", "grant_type=refresh_token&refresh_token=" + refresh + client);
                   std::string out;
                   for (const std::string& e : a.AfterAccessEvents()) out += "[" + e + "]";
                   return out;
                 },
                 "[request ][refresh none invalid_grant][refresh request invalid_scope][refresh request ]"},
        // 5. Without an OnOAuth2ProviderTokenValid handler the callback writes nothing.
        Decision{"ProviderCallbackWithoutAHandlerWritesNothing", [] { return CallbackOutcome(false); },
                 "no answer, no cookie, tokens kept 1"},
        Decision{"ProviderCallbackWithAHandlerSendsWhatItLeft", [] { return CallbackOutcome(true); },
                 "200 signed in, session cookie, tokens kept 1"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
