// The OAuth client's options without a network: scopes, the redirect URL, the authorization URL
// with state and PKCE, and the copy rules.
#include <gtest/gtest.h>

#include "auth/qvnHTTP_JWT_Classes.h"
#include "base/qvnBase_Helpers.h"
#include "oauth/qvnHTTP_OAuth2_Client.h"

using namespace qvn;

namespace {

TEST(OAuthScope, TrimmedJoinedAndEncoded) {
  TqvnHTTPOAuth_AuthorizationServer s;
  s.Scope().Add("");
  s.Scope().Add(" openid ");
  s.Scope().Add("");
  s.Scope().Add("profile");
  // Items are trimmed and then joined with single spaces, and the ends of the result are trimmed
  // too. The empty first item thus leaves no trace, but the empty one in the middle keeps its
  // separator, which gives two spaces.
  EXPECT_EQ(s.GetScopeUnEncoded(), "openid  profile");
  // Each space becomes %20 and not a plus sign.
  EXPECT_EQ(s.GetScope(), "openid%20%20profile");
  s.Scope().Clear();
  s.Scope().Add("api:read/all");
  EXPECT_EQ(s.GetScope(), "api%3Aread%2Fall");
}

TEST(OAuthLocalServer, URLFromOptions) {
  TqvnHTTPOAuth_LocalServerOptions o;
  EXPECT_EQ(o.GetURL(), "http://127.0.0.1:8080");
  o.SetSSL(true);
  o.SSLOptions().SetPort(8443);
  // SSL changes the scheme only. The port stays that of the local server and does not follow
  // SSLOptions.
  EXPECT_EQ(o.GetURL(), "https://127.0.0.1:8080");
  // A redirect URL that is set replaces the built one completely, whatever the SSL setting and
  // port.
  o.SetRedirectURL("https://app.example/cb");
  EXPECT_EQ(o.GetURL(), "https://app.example/cb");
  TqvnHTTPOAuth_LocalServerOptions copy;
  o.LogOptions().SetFileName("/tmp/x.log");
  // Assign reaches into the nested SSL and log options as well.
  copy.Assign(o);
  EXPECT_EQ(copy.GetURL(), "https://app.example/cb");
  EXPECT_EQ(copy.SSLOptions().Port(), 8443);
  EXPECT_EQ(copy.LogOptions().FileName(), "/tmp/x.log");
}

TEST(OAuth2Options, StateGeneratedOnReadAndNotCopied) {
  TqvnHTTPOAuth2_Options a;
  std::string s = a.State();
  EXPECT_EQ(s.size(), 32u);
  EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // The first read creates the state and later reads return the same one, so the value sent out
  // can be compared with the one that comes back.
  EXPECT_EQ(a.State(), s);
  a.SetClientSecret("x");
  a.SetGrantType(auth2ClientCredentials);
  TqvnHTTPOAuth2_Options b;
  b.Assign(a);
  EXPECT_EQ(b.ClientSecret(), "x");
  EXPECT_EQ(b.GrantType(), auth2ClientCredentials);
  // The state belongs to one options object: b makes its own on this first read, although secret
  // and grant type were copied.
  EXPECT_NE(b.State(), s);
}

// Splits the query into names and values without decoding them. The map sorts its keys, so order
// records the names as they appear in the URL. A pair without an equals sign gets its own name as
// value, because npos + 1 wraps to 0: "y" gives y = "y".
std::map<std::string, std::string> QueryOf(const std::string& url, std::vector<std::string>* order = nullptr) {
  std::map<std::string, std::string> m;
  for (const std::string& pair : SplitString(url.substr(url.find('?') + 1), "&")) {
    size_t eq = pair.find('=');
    m[pair.substr(0, eq)] = pair.substr(eq + 1);
    if (order) order->push_back(pair.substr(0, eq));
  }
  return m;
}

TEST(OAuth2AuthorizationURL, PairsInOrderWithStateAndChallenge) {
  TqvnHTTPComponentClient_OAuth2 c;
  c.AuthorizationServerOptions().SetAuthURL("https://id.example/auth");
  c.AuthorizationServerOptions().Scope().Add("openid");
  c.AuthorizationServerOptions().Scope().Add("profile");
  c.OAuth2Options().SetClientId("abc");
  // A fixed state replaces the random one, so that the start of the URL can be compared literally.
  c.OAuth2Options().SetState("S");
  std::string url = c.GetAuthorizationURL();
  std::vector<std::string> order;
  auto q = QueryOf(url, &order);
  EXPECT_TRUE(url.starts_with("https://id.example/auth?response_type=code&client_id=abc&"
                              "redirect_uri=http://127.0.0.1:8080&scope=openid%20profile&state=S&"))
      << url;
  EXPECT_EQ(order, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state",
                                             "code_challenge", "code_challenge_method"}));
  EXPECT_EQ(q["code_challenge_method"], "S256");
  // 32 bytes are 256 bits, which need 43 characters of 6 bits when no padding is added.
  EXPECT_EQ(q["code_challenge"].size(), 43u);  // base64url of a SHA-256
  // A new URL, a new verifier.
  EXPECT_NE(QueryOf(c.GetAuthorizationURL())["code_challenge"], q["code_challenge"]);
  c.OAuth2Options().SetPKCE(false);
  EXPECT_EQ(QueryOf(c.GetAuthorizationURL()).count("code_challenge"), 0u);
}

TEST(OAuth2Start, CodeGrantChecksInOrder) {
  // Each row fills in one more setting than the row before, so the next check in line is the one
  // that fails.
  struct Case {
    const char* auth;
    const char* token;
    const char* client;
    const char* error;
  } cases[] = {{"", "", "", "Authentication URL must not be empty."},
               {"https://a", "", "", "Token URL must not be empty."},
               {"https://a", "https://t", "", "Client ID must not be empty."}};
  for (const Case& k : cases) {
    TqvnHTTPComponentClient_OAuth2 c;
    // Port 0 lets the system choose, so the test does not collide with a server on the default
    // port.
    c.LocalServerOptions().SetPort(0);
    c.AuthorizationServerOptions().SetAuthURL(k.auth);
    c.AuthorizationServerOptions().SetTokenURL(k.token);
    c.OAuth2Options().SetClientId(k.client);
    try {
      c.Start();
      // Records the failure and goes on with the next row, where FAIL would leave the test.
      ADD_FAILURE() << "no error for " << k.error;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), k.error);
    }
    EXPECT_EQ(c.LocalServerBoundPort(), 0) << "the listener is stopped after a failed start";
  }
}

TEST(OAuth2Start, BrowserThatCannotStartIsReported) {
  TqvnHTTPComponentClient_OAuth2 c;
  c.LocalServerOptions().SetPort(0);
  c.AuthorizationServerOptions().SetAuthURL("https://a");
  c.AuthorizationServerOptions().SetTokenURL("https://t");
  c.OAuth2Options().SetClientId("c");
  c.SetWebBrowserCommand("/nonexistent/browser");
  // The inner block checks the text and throws again, because EXPECT_THROW has to see the
  // exception but does not show its message.
  EXPECT_THROW(
      {
        try {
          c.Start();
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "WebBrowser cannot be opened.");
          throw;
        }
      },
      Exception);
  // This command does start but exits with an error status, which must count as a failure too. The
  // same client can be started again after the failed attempt.
  c.SetWebBrowserCommand("false");
  EXPECT_THROW(c.Start(), Exception);
}

TEST(OAuth2TokenResponse, ReadsMembersOfAnObjectOnly) {
  auto r = ReadOAuth2TokenResponse(R"({"access_token":"a","token_type":"Bearer","expires_in":60,"scope":"x"})");
  EXPECT_TRUE(r.IsJSONObject);
  EXPECT_EQ(r.Access_Token, "a");
  // The number in the JSON is handed on as text.
  EXPECT_EQ(r.Expires_In, "60");
  // The HTML page contains a well-formed object, but only a response that is an object as a whole
  // is read. Bad input leaves the token empty and raises nothing.
  for (const char* bad : {"", "<html>{\"access_token\":\"a\"}</html>", "[1]", "access_token=a"}) {
    auto b = ReadOAuth2TokenResponse(bad);
    EXPECT_EQ(b.Access_Token, "") << bad;
  }
}

}  // namespace
