// The application and provider registry of the server-side OAuth components.
#include <gtest/gtest.h>

#include "oauth/qvnHTTP_OAuth_Server.h"

using namespace qvn;

namespace {

TEST(OAuthRegistry, RegisterAppOnceWithRandomCredentials) {
  TqvnHTTPComponentServer_OAuth r;
  std::string id, secret;
  ASSERT_TRUE(r.RegisterApp("Orders", "https://orders/cb", id, secret));
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_NE(id, secret);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  TqvnHTTPOAuthApp* app = r.GetApp("Orders");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->ExpiresIn, 3600);
  EXPECT_TRUE(app->RefreshToken);
  EXPECT_EQ(app->RedirectURI, "https://orders/cb");
  // Filled beforehand to show that a refused registration leaves the caller's variables untouched.
  std::string id2 = "keep", secret2 = "keep";
  EXPECT_FALSE(r.RegisterApp("Orders", "x", id2, secret2));
  EXPECT_EQ(id2, "keep");
  EXPECT_EQ(secret2, "keep");
  EXPECT_EQ(r.GetAppByClientId(id), app);
  EXPECT_EQ(r.GetAppByClientId(LowerCase(id)), nullptr) << "exact match";
  EXPECT_TRUE(r.UnRegisterApp("Orders"));
  // The name is gone after the first call, so removing it again reports false.
  EXPECT_FALSE(r.UnRegisterApp("Orders"));
  EXPECT_EQ(r.GetApp("Orders"), nullptr);
}

// The names differ, so both applications are kept although they share a client ID. The lookup by
// ID has to choose and gives the later one.
TEST(OAuthRegistry, SameClientIdFindsTheLastAdded) {
  TqvnHTTPComponentServer_OAuth r;
  r.Apps().AddApp("a", "", "same", "1", 60, false);
  TqvnHTTPOAuthApp* b = r.Apps().AddApp("b", "", "same", "2", 60, false);
  EXPECT_EQ(r.GetAppByClientId("same"), b);
}

TEST(OAuthRegistry, ProvidersByLoginAndCallbackRequests) {
  TqvnHTTPComponentServer_OAuth r;
  ASSERT_TRUE(r.RegisterProvider("a", "cid", "csec", "https://p/auth", "https://p/token", "openid\r\nemail", "/login/a",
                                 "https://me.example/cb?x=1"));
  EXPECT_FALSE(r.RegisterProvider("a", "", "", "", "", "", "/other", ""));
  TqvnHTTPOAuthProvider* p = r.Providers().GetProvider("a");
  ASSERT_NE(p, nullptr);
  // Scheme and host are dropped while path and query stay, because this is the part that appears
  // in a request line.
  EXPECT_EQ(p->CallbackQuery(), "/cb?x=1");
  TqvnHTTPOAuthProvider q;
  q.CallbackURL = "https://me.example/cb";
  EXPECT_EQ(q.CallbackQuery(), "/cb");
  TStringList login;
  login.Add("get /LOGIN/abc HTTP/1.1");
  // The registered "/login/a" matches "/LOGIN/abc", since the rest of the path may be anything.
  EXPECT_EQ(r.GetProviderByLoginRequest(login), p) << "a wildcard match, case ignored";
  TStringList cb;
  cb.Add("GET /cb?x=1&code=c&state=s HTTP/1.1");
  // The request begins with the callback's own "/cb?x=1", and the code and state that follow do
  // not disturb the match.
  EXPECT_EQ(r.GetProviderByCallbackRequest(cb), p);
  EXPECT_EQ(r.GetProviderByLoginRequest(cb), nullptr);
  TStringList post;
  post.Add("POST /login/a HTTP/1.1");
  // The path is the registered one, so it is the method that rules this request out.
  EXPECT_EQ(r.GetProviderByLoginRequest(post), nullptr);
  r.ClearProviders();
  EXPECT_EQ(r.GetProviderByLoginRequest(login), nullptr);
}

TEST(OAuthRegistry, ProviderClientsConfiguredFromTheProvider) {
  TqvnHTTPComponentServer_OAuth r;
  r.RegisterProvider("a", "cid", "csec", "https://p/auth", "https://p/token", "openid\r\nemail", "/login/a",
                     "https://me.example/cb");
  TqvnHTTPOAuthProvider* p = r.Providers().GetProvider("a");
  // With false the call only looks the connection up and makes nothing; with true it creates the
  // client on first use and returns the same one afterwards.
  EXPECT_EQ(p->GetClient("conn1", false), nullptr);
  TqvnHTTPOAuthProviderClient* c = p->GetClient("conn1", true);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(p->GetClient("conn1", true), c);
  EXPECT_EQ(c->Client().OAuth2Options().ClientId(), "cid");
  EXPECT_EQ(c->Client().OAuth2Options().ClientSecret(), "csec");
  EXPECT_EQ(c->Client().AuthorizationServerOptions().AuthURL(), "https://p/auth");
  EXPECT_EQ(c->Client().AuthorizationServerOptions().TokenURL(), "https://p/token");
  // The scopes were registered as lines of text. They became separate items of the client's list,
  // which are joined with a space here.
  EXPECT_EQ(c->Client().AuthorizationServerOptions().GetScopeUnEncoded(), "openid email");
  // The provider's callback URL serves as the client's redirect URL and so replaces the local
  // server's address.
  EXPECT_EQ(c->Client().LocalServerOptions().GetURL(), "https://me.example/cb");
  EXPECT_TRUE(p->DeleteProviderClient("conn1"));
  // The client was removed by the call before, so there is nothing left to delete. The pointer c
  // must not be used from there on.
  EXPECT_FALSE(p->DeleteProviderClient("conn1"));
}

}  // namespace
