// The provider sign-in server with our own authorization server as the external provider, both
// inside our TLS servers on loopback, driven with our HTTP client: the login redirect with its
// state cookie, the callback and the session cookie, a private endpoint reachable only with the
// cookie, expiry, and calls of the provider's API with the provider token.
#include <gtest/gtest.h>

#include <mutex>

#include "http/qvnHTTP_Client.h"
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

using Answer = HttpsAnswer;

// A Status of 0 means no HTTP answer arrived, so the Failure text takes the place of the body.
// Assertions that stream Body, like the one on the callback answer, then show the reason.
Answer Fetch(const std::string& url, const std::string& cookie = {}) {
  Answer a = FetchHttps("GET", url, {}, cookie);
  if (a.Status == 0) a.Body = a.Failure;
  return a;
}

// Gives the text between "name=" and the first semicolon of the first matching line. For
// "qvnOAuth2State=abc; Path=/" the semicolon is at 18, the name has 14 characters, and 18 - 14 - 1
// = 3 are kept. Without a semicolon the count is huge and substr stops at the end of the line. A
// missing cookie and an empty one both give an empty string.
std::string CookieValue(const std::vector<std::string>& lines, const std::string& name) {
  for (const std::string& l : lines)
    if (l.starts_with(name + "=")) return l.substr(name.size() + 1, l.find(';') - name.size() - 1);
  return {};
}

class OAuth2Provider : public testing::Test {
 protected:
  void SetUp() override {
    Identity.OnOAuth2Authentication = [](TqvnWSConnection*, TqvnHTTPOAuth2Request*, const std::string& user,
                                         const std::string& password, bool& ok) {
      ok = user == "alice" && password == "wonderland";
    };
    IdentityServer = std::make_unique<OAuthTLSServer>(&Identity);
    // The site is itself a TLS client when it trades the code at the identity server's token
    // endpoint, so it has to know the test CA that signed that server's certificate.
    Site.OAuth2Options().HTTPClientOptions().TLSOptions().SetRootCertFile(OAuthPKI().CACert);
    Site.OnOAuth2IsPrivateEndpoint = [](TObject*, const std::string& path, bool& p) { p = path == "/private"; };
    // The page and the cookie as they come.
    Site.OnOAuth2ProviderTokenValid = [](TObject*, TqvnWSConnection*, TqvnHTTPOAuth2ProviderToken*,
                                         TqvnHTTPOAuth2ProviderResponse&) {};
    // The handler can run in a server thread while the test reads the list, hence the lock here
    // and in UnknownCount.
    Site.OnOAuth2ProviderTokenUnknown = [this](TObject*, TqvnWSConnection*, const std::string& endpoint,
                                               TqvnHTTPOAuth2ProviderResponse&) {
      std::lock_guard<std::mutex> g(Lock);
      Unknown.push_back(endpoint);
    };
    // Both servers must exist before the registrations below, because the callback and endpoint
    // URLs are built from their base addresses.
    SiteServer = std::make_unique<OAuthTLSServer>(&Site, true);
    std::string callback = SiteServer->Base() + "/cb";
    // Fills ClientId and ClientSecret, which the provider registration then uses. The order
    // matters, and both sides must be given the same callback string.
    ASSERT_TRUE(Identity.RegisterApp("Site", callback, ClientId, ClientSecret));
    ASSERT_TRUE(Site.RegisterProvider("ours", ClientId, ClientSecret, IdentityServer->Base() + "/qvn/oauth2/auth",
                                      IdentityServer->Base() + "/qvn/oauth2/token", "profile", "/login/ours",
                                      callback));
  }
  // Login at the site, sign-in at the identity server: the site's callback URL and state cookie.
  std::pair<std::string, std::string> SignedInCallback() {
    Answer login = Fetch(SiteServer->Base() + "/login/ours");
    EXPECT_EQ(login.Status, 302);
    std::string state = CookieValue(login.Cookies, "qvnOAuth2State");
    EXPECT_EQ(state.size(), 32u);
    // The state in the redirect has to equal the one in the cookie, since the callback is later
    // checked against the browser's copy.
    EXPECT_NE(login.Location.find("&state=" + state), std::string::npos) << login.Location;
    Answer page = Fetch(login.Location);
    size_t at = page.Body.find("name=\"id\" value=\"");
    // The searched text is 17 characters long and the form's id follows it with 64. When the text
    // is missing, npos + 17 would wrap round to 16 and cut out unrelated HTML, so the id stays
    // empty instead.
    std::string id = at == std::string::npos ? "" : page.Body.substr(at + 17, 64);
    Answer signin = Fetch(IdentityServer->Base() + "/qvn/oauth2/auth?request_type=sign-in&id=" + id +
                          "&username=alice&password=wonderland");
    EXPECT_EQ(signin.Status, 302);
    // The callback is returned unfetched, so each test can choose the cookie it sends with it.
    return {signin.Location, "qvnOAuth2State=" + state};
  }
  size_t UnknownCount() {
    std::lock_guard<std::mutex> g(Lock);
    return Unknown.size();
  }

  // Declared before the TLS servers that are given their addresses, so these components are
  // destroyed after those servers.
  TqvnHTTPComponentServer_OAuth2 Identity;
  TqvnHTTPComponentServer_OAuth2_Provider Site;
  std::unique_ptr<OAuthTLSServer> IdentityServer, SiteServer;
  std::string ClientId, ClientSecret;
  std::mutex Lock;
  std::vector<std::string> Unknown;
};

TEST_F(OAuth2Provider, SignInGivesASessionCookieForPrivateEndpoints) {
  EXPECT_EQ(Fetch(SiteServer->Base() + "/private").Status, 401);
  auto [callback, stateCookie] = SignedInCallback();
  Answer done = Fetch(callback, stateCookie);
  ASSERT_EQ(done.Status, 200) << done.Body;
  EXPECT_EQ(done.Body, "The operation was successful, you can close your browser now.");
  std::string line;
  // Keeps the complete cookie line, because the attributes are compared as well as the value.
  // There is no Expires or Max-Age among them, which makes it a cookie for the browser session.
  for (const std::string& c : done.Cookies)
    if (c.starts_with("qvnOAuth2Token=")) line = c;
  std::string id = CookieValue(done.Cookies, "qvnOAuth2Token");
  ASSERT_EQ(id.size(), 64u) << line;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(line, "qvnOAuth2Token=" + id + "; Secure; HttpOnly; SameSite=Lax; Path=/");
  EXPECT_EQ(Fetch(SiteServer->Base() + "/private", "qvnOAuth2Token=" + id).Body, "private ok");
  EXPECT_EQ(Fetch(SiteServer->Base() + "/public").Body, "public /public");
  // The identifier is no provider token, and the provider token is valid at the identity server.
  std::string providerToken = Site.ProviderAccessToken(id);
  EXPECT_EQ(providerToken.size(), 64u);
  EXPECT_NE(providerToken, id);
  EXPECT_TRUE(Identity.IsOAuth2TokenValid(nullptr, providerToken));
  // The callback cannot be used twice.
  EXPECT_TRUE(CookieValue(Fetch(callback, stateCookie).Cookies, "qvnOAuth2Token").empty());
}

TEST_F(OAuth2Provider, CallbackWithoutTheBrowsersStateIsRefused) {
  auto [callback, stateCookie] = SignedInCallback();
  // The state in this URL is genuine and its login is pending, so the missing cookie alone leads
  // to the 401. The count below shows that no token was stored either.
  Answer planted = Fetch(callback);
  EXPECT_EQ(planted.Status, 401);
  EXPECT_TRUE(CookieValue(planted.Cookies, "qvnOAuth2Token").empty());
  EXPECT_EQ(Site.Tokens().Count(), 0);
}

TEST_F(OAuth2Provider, UnknownStateWritesNothingOfItsOwn) {
  // Cookie and URL agree and have the usual 32 characters, but no login at this site issued that
  // state. The request therefore falls through to the ordinary page handler.
  Answer a = Fetch(SiteServer->Base() + "/cb?code=x&state=" + std::string(32, 'A'), "qvnOAuth2State=" +
                                                                                      std::string(32, 'A'));
  EXPECT_TRUE(CookieValue(a.Cookies, "qvnOAuth2Token").empty());
  EXPECT_EQ(a.Body, "public /cb") << "left to the server's own handling";
}

TEST_F(OAuth2Provider, ExpiredTokenIsGoneAndReported) {
  auto [callback, stateCookie] = SignedInCallback();
  std::string id = CookieValue(Fetch(callback, stateCookie).Cookies, "qvnOAuth2Token");
  ASSERT_FALSE(id.empty());
  {
    // The token is aged in place instead of waiting for it. The block ends before the next request
    // so that the list is unlocked when the server needs it.
    TqvnThreadListLock lock(Site.Tokens());
    for (void* p : lock.Items())
      static_cast<TqvnHTTPOAuth2ProviderToken*>(static_cast<TObject*>(p))->Expires = NowUTC() - std::chrono::seconds(1);
  }
  // The check compares with an earlier count, since requests made before this point may already
  // have been reported as unknown.
  size_t before = UnknownCount();
  EXPECT_EQ(Fetch(SiteServer->Base() + "/private", "qvnOAuth2Token=" + id).Status, 401);
  EXPECT_GT(UnknownCount(), before);
  EXPECT_EQ(Site.Tokens().Count(), 0);
}

TEST_F(OAuth2Provider, APICallsCarryTheProviderToken) {
  ScriptedTokenEndpoint api;
  api.Body = "api answer";
  api.ContentType = "text/plain";
  TqvnHTTPOAuthProvider* p = Site.Providers().GetProvider("ours");
  // Puts a token into the list directly, valid for another 60 seconds, so this test needs no
  // sign-in. A token whose expiry has passed is refused with a null pointer, as the next check
  // shows.
  TqvnHTTPOAuth2ProviderToken* t = Site.AddToken(p, "provider-token", "profile", NowUTC() + std::chrono::seconds(60), "");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Site.AddToken(p, "x", "", NowUTC() - std::chrono::seconds(1), ""), nullptr);
  EXPECT_EQ(Site.Get(t->ID(), api.URL("/me")), "api answer");
  EXPECT_EQ(api.LastAuthorization(), "Bearer provider-token");
  // An unknown id does not stop the call: the request goes out with the bare scheme and no token.
  Site.Get("unknown", api.URL("/me"));
  EXPECT_EQ(api.LastAuthorization(), "Bearer");
  Site.Put(t->ID(), api.URL("/me"), "new body");
  EXPECT_EQ(api.LastBody(), "new body");
  // Copied before the removal, so the last lookup needs nothing from t.
  std::string id = t->ID();
  EXPECT_TRUE(Site.RemoveToken(id));
  EXPECT_EQ(Site.ProviderAccessToken(id), "");
}

TEST_F(OAuth2Provider, PendingLoginsAreBounded) {
  Site.OAuth2Options().SetMaxPendingLogins(2);
  // Five logins are started and none is finished, so without the limit five entries would be
  // pending.
  for (int i = 0; i < 5; ++i) Fetch(SiteServer->Base() + "/login/ours");
  EXPECT_LE(Site.Providers().GetProvider("ours")->Clients().Count(), 2);
}

}  // namespace
