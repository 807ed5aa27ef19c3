// Our authorization server, inside our TLS server, against real clients: Python requests-oauthlib
// runs the code grant and a refresh, and headless Chromium fills our sign-in page for our own
// OAuth 2.0 client, whose local listener receives the redirect.
#include <gtest/gtest.h>

#include <mutex>

#include "json/qvnJSON.h"
#include "oauth/qvnHTTP_OAuth2_Client.h"
#include "oauth/qvnHTTP_OAuth2_Server.h"
#include "support/OAuthFixtures.h"
#include "support/OAuthServerFixture.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::test;

namespace {

// Walks a dotted path through nested JSON objects and returns the last value as a string. For
// "token.access_token" it finds the node "token", steps into its object and returns the value of
// "access_token". A missing node gives an empty string, the same as an empty value, so the tests
// compare with text that is not empty.
std::string Member(const std::string& json, const std::string& path) {
  TInterfacedPtr<TqvnJSON> d(new TqvnJSON());
  d->Read(json);
  IqvnJSON cur(d.get());
  std::vector<std::string> parts = SplitString(path, ".");
  for (size_t i = 0; i < parts.size(); ++i) {
    IqvnObjectJSON n = cur->GetNode(parts[i]);
    if (!n) return {};
    if (i + 1 == parts.size()) return n->Value().AsString();
    cur = n->JSONObject();
    // A part in the middle of the path that is not an object ends the walk, as there is nothing to
    // step into.
    if (!cur) return {};
  }
  // Reached only when the path splits into no parts; otherwise the last part has returned above.
  return {};
}

// Runs an authorization server that accepts one user behind TLS, new for each test. Server is
// given a pointer to Auth, so Auth is declared first and therefore destroyed last.
class OAuth2ServerPeers : public testing::Test {
 protected:
  void SetUp() override {
    Auth.OnOAuth2Authentication = [](TqvnWSConnection*, TqvnHTTPOAuth2Request*, const std::string& user,
                                     const std::string& password, bool& ok) {
      ok = user == "alice" && password == "wonderland";
    };
    Server = std::make_unique<OAuthTLSServer>(&Auth);
  }
  TqvnHTTPComponentServer_OAuth2 Auth;
  std::unique_ptr<OAuthTLSServer> Server;
};

TEST_F(OAuth2ServerPeers, RequestsOAuthlibCodeGrantAndRefresh) {
  std::string id, secret;
  // The same string is registered and passed to the script, so both sides of the grant name one
  // redirect address.
  const std::string redirect = "https://client.example/callback";
  ASSERT_TRUE(Auth.RegisterApp("py", redirect, id, secret));
  RunResult r = qvn::test::Run({"/usr/bin/python3", SourcePath("tests/interop/python/oauth_client_flow.py"), Server->Base(),
                     OAuthPKI().CACert, id, secret, redirect, "alice", "wonderland"},
                    60000);
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(Member(r.Out, "state_ok"), "true") << r.Out;
  EXPECT_EQ(Member(r.Out, "token.token_type"), "Bearer");
  // The length also proves that the member is there, since Member returns an empty string for a
  // missing one.
  EXPECT_EQ(Member(r.Out, "token.access_token").size(), 64u);
  EXPECT_EQ(Member(r.Out, "private"), "private ok");
  EXPECT_EQ(Member(r.Out, "refreshed.access_token").size(), 64u);
  EXPECT_NE(Member(r.Out, "refreshed.access_token"), Member(r.Out, "token.access_token"));
  EXPECT_EQ(Member(r.Out, "private_after_refresh"), "private ok");
  EXPECT_EQ(Member(r.Out, "replay"), "invalid_grant");
  EXPECT_EQ(Member(r.Out, "wrong_secret"), "invalid_client");
}

TEST_F(OAuth2ServerPeers, ChromiumSignsInForOurClient) {
  TempDir dir;
  TqvnHTTPComponentClient_OAuth2 client;
  // The port is set before RegisterApp below, because GetURL supplies the redirect address to
  // register and the listener has to be found there later.
  client.LocalServerOptions().SetPort(ReservedLoopbackPort());
  std::string id, secret;
  ASSERT_TRUE(Auth.RegisterApp("Our client", client.LocalServerOptions().GetURL(), id, secret));
  client.AuthorizationServerOptions().SetAuthURL(Server->Base() + "/qvn/oauth2/auth");
  client.AuthorizationServerOptions().SetTokenURL(Server->Base() + "/qvn/oauth2/token");
  client.AuthorizationServerOptions().Scope().Add("read");
  client.OAuth2Options().SetClientId(id);
  client.OAuth2Options().SetClientSecret(secret);
  client.HTTPClientOptions().TLSOptions().SetRootCertFile(OAuthPKI().CACert);
  std::string log = dir.File("browser.log");
  client.SetWebBrowserCommand(WriteBrowserCommand(dir, log, "--fields username,password --password wonderland"));
  std::mutex lock;
  std::vector<std::string> tokens, errors;
  client.OnAuthToken = [&](TObject*, const std::string& type, const std::string& token, const std::string&) {
    std::lock_guard<std::mutex> g(lock);
    tokens.push_back(type + " " + token);
  };
  client.OnAuthTokenError = [&](TObject*, const std::string& e, const std::string& d, const std::string&) {
    std::lock_guard<std::mutex> g(lock);
    errors.push_back(e + ": " + d);
  };
  client.Start();
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The events can come from another thread, so each poll takes the lock for its look at the
        // vectors and releases it again, leaving the handlers free to add to them.
        std::lock_guard<std::mutex> g(lock);
        return !tokens.empty() || !errors.empty();
      },
      40000))
      << ReadFileText(log);
  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(tokens.size(), 1u) << (errors.empty() ? "" : errors[0]);
  // Drops the 7 characters of "Bearer ", so "Bearer abc" gives "abc". Asking the server itself
  // shows that it knows the token the client received.
  EXPECT_TRUE(Auth.IsOAuth2TokenValid(nullptr, tokens[0].substr(7)));
  EXPECT_EQ(client.RefreshInterval(), 3601000);
}

}  // namespace
