// Our OAuth 2.0 client against a real authorization server: Node oidc-provider over HTTPS on
// loopback. Client credentials, the code grant with PKCE driven end to end by headless Chromium
// (it opens the URL our client hands to the browser command, signs in and follows the redirect to
// our listener), and the refresh grant with the refresh token that grant brought.
#include <gtest/gtest.h>

#include <mutex>

#include "oauth/qvnHTTP_OAuth2_Client.h"
#include "support/OAuthFixtures.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::test;

namespace {

// Collects what the client's token and error events report. The events may arrive on another
// thread than the test's, so the handlers and the two count methods take the lock; the tests read
// the vectors directly only once the awaited event has been recorded.
struct Got {
  std::mutex Lock;
  std::vector<std::string> Tokens, Errors;
  // The handlers capture this, so the object has to stay in place while the client can still raise
  // events. Hook it before Start, or an early event is lost.
  void Hook(TqvnHTTPComponentClient_OAuth2& c) {
    c.OnAuthToken = [this](TObject*, const std::string& type, const std::string& token, const std::string&) {
      std::lock_guard<std::mutex> g(Lock);
      Tokens.push_back(type + " " + token);
    };
    c.OnAuthTokenError = [this](TObject*, const std::string& e, const std::string& d, const std::string&) {
      std::lock_guard<std::mutex> g(Lock);
      Errors.push_back(e + ": " + d);
    };
  }
  size_t TokenCount() { std::lock_guard<std::mutex> g(Lock); return Tokens.size(); }
  size_t ErrorCount() { std::lock_guard<std::mutex> g(Lock); return Errors.size(); }
};

// Shares one provider process among all tests of the suite, since it is started in SetUpTestSuite
// and not for each test. Configure gives a client the settings the tests have in common; a test
// that needs another secret or root certificate overrides it afterwards.
class OIDCProvider : public testing::Test {
 protected:
  static void SetUpTestSuite() { Peer = new OIDCProviderPeer(); }
  static void TearDownTestSuite() {
    delete Peer;
    Peer = nullptr;
  }
  void Configure(TqvnHTTPComponentClient_OAuth2& c, const std::string& clientId) {
    c.AuthorizationServerOptions().SetAuthURL(Peer->Base() + "/auth");
    c.AuthorizationServerOptions().SetTokenURL(Peer->Base() + "/token");
    c.OAuth2Options().SetClientId(clientId);
    c.OAuth2Options().SetClientSecret("peer-secret");
    c.HTTPClientOptions().TLSOptions().SetRootCertFile(OAuthPKI().CACert);
    c.LocalServerOptions().SetPort(ReservedLoopbackPort());
  }
  static OIDCProviderPeer* Peer;
};
OIDCProviderPeer* OIDCProvider::Peer = nullptr;

TEST_F(OIDCProvider, ClientCredentials) {
  TqvnHTTPComponentClient_OAuth2 c;
  Configure(c, "cc-client");
  c.OAuth2Options().SetGrantType(auth2ClientCredentials);
  Got got;
  got.Hook(c);
  c.Start();
  // Read straight after Start without waiting: for client credentials the token request has
  // finished when Start returns.
  ASSERT_EQ(got.Tokens.size(), 1u) << (got.Errors.empty() ? Peer->Log() : got.Errors[0]);
  EXPECT_TRUE(got.Tokens[0].starts_with("Bearer ")) << got.Tokens[0];
  // "Bearer " takes 7 characters, so more than 30 in all means a token of at least 24.
  EXPECT_GT(got.Tokens[0].size(), 30u);
  EXPECT_EQ(c.RefreshInterval(), 3601000);
}

TEST_F(OIDCProvider, ClientCredentialsWithAWrongSecretIsRefused) {
  TqvnHTTPComponentClient_OAuth2 c;
  Configure(c, "cc-client");
  c.OAuth2Options().SetGrantType(auth2ClientCredentials);
  // Has to follow Configure, which sets the valid secret.
  c.OAuth2Options().SetClientSecret("not-the-secret");
  Got got;
  got.Hook(c);
  c.Start();
  EXPECT_TRUE(got.Tokens.empty());
  ASSERT_EQ(got.Errors.size(), 1u);
  EXPECT_TRUE(got.Errors[0].starts_with("invalid_client: ")) << got.Errors[0];
  // The error text may end up in logs, so it must not repeat the secret.
  EXPECT_EQ(got.Errors[0].find("not-the-secret"), std::string::npos);
}

TEST_F(OIDCProvider, UntrustedCertificateGivesAnErrorAndNoToken) {
  TqvnHTTPComponentClient_OAuth2 c;
  Configure(c, "cc-client");
  c.OAuth2Options().SetGrantType(auth2ClientCredentials);
  // Replaces the root set by Configure with a CA that did not sign the provider's certificate. The
  // failure has to arrive through the error event, not as an exception out of Start.
  c.HTTPClientOptions().TLSOptions().SetRootCertFile(OAuthPKI().OtherCACert);
  Got got;
  got.Hook(c);
  c.Start();
  EXPECT_TRUE(got.Tokens.empty());
  EXPECT_EQ(got.Errors.size(), 1u);
}

TEST_F(OIDCProvider, CodeGrantWithPKCEThroughTheBrowserThenRefresh) {
  TempDir dir;
  TqvnHTTPComponentClient_OAuth2 c;
  Configure(c, "code-client");
  c.AuthorizationServerOptions().Scope().Add("openid");
  std::string log = dir.File("browser.log");
  c.SetWebBrowserCommand(WriteBrowserCommand(dir, log));
  Got got;
  got.Hook(c);
  std::string refreshSeen;
  c.OnAfterAccessToken = [&](TObject*, const std::string&, const std::string&, const std::string&,
                             const std::string& refresh, const std::string&, const std::string&, bool&) {
    refreshSeen = refresh;
  };
  c.Start();
  // Start returns before the browser has signed in. Waiting for a token or an error lets a failed
  // grant end the wait at once instead of using up the whole limit.
  ASSERT_TRUE(WaitUntil([&] { return got.TokenCount() + got.ErrorCount() > 0; }, 40000))
      << ReadFileText(log) << Peer->Log();
  ASSERT_EQ(got.Tokens.size(), 1u) << (got.Errors.empty() ? "" : got.Errors[0]) << ReadFileText(log);
  EXPECT_TRUE(got.Tokens[0].starts_with("Bearer "));
  // The browser logs the page text after it has loaded, which can be later than the token event,
  // so the log is polled before its content is checked.
  EXPECT_TRUE(WaitUntil([&] { return ReadFileText(log).find("BODY ") != std::string::npos; }, 20000));
  EXPECT_NE(ReadFileText(log).find("The operation was successful, you can close your browser now."),
            std::string::npos)
      << ReadFileText(log);
  ASSERT_FALSE(refreshSeen.empty());
  EXPECT_EQ(c.RefreshToken(), refreshSeen);

  c.Refresh(c.RefreshToken());
  // Refresh, unlike the code grant, is done when the call returns, so the second token is already
  // counted.
  ASSERT_EQ(got.TokenCount(), 2u) << (got.Errors.empty() ? "" : got.Errors.back());
  EXPECT_NE(got.Tokens[1], got.Tokens[0]);
  c.Stop();
}

}  // namespace
