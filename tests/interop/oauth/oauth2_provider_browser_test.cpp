// The provider sign-in server driven by headless Chromium, with our own authorization server as
// the external provider: the login redirect, our sign-in page, the callback with its cookies, and
// the private endpoint the browser can then open while a browser without the cookie cannot.
#include <gtest/gtest.h>

#include "oauth/qvnHTTP_OAuth2_Provider.h"
#include "oauth/qvnHTTP_OAuth2_Server.h"
#include "support/OAuthFixtures.h"
#include "support/OAuthServerFixture.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::test;

namespace {

TEST(OAuth2ProviderBrowser, ChromiumSignsInAndOpensThePrivatePage) {
  TqvnHTTPComponentServer_OAuth2 identity;
  identity.OnOAuth2Authentication = [](TqvnWSConnection*, TqvnHTTPOAuth2Request*, const std::string& user,
                                       const std::string& password, bool& ok) {
    ok = user == "alice" && password == "wonderland";
  };
  OAuthTLSServer identityServer(&identity);
  TqvnHTTPComponentServer_OAuth2_Provider site;
  site.OAuth2Options().HTTPClientOptions().TLSOptions().SetRootCertFile(OAuthPKI().CACert);
  site.OnOAuth2IsPrivateEndpoint = [](TObject*, const std::string& path, bool& p) { p = path == "/private"; };
  // The page and the cookie as they come.
  site.OnOAuth2ProviderTokenValid = [](TObject*, TqvnWSConnection*, TqvnHTTPOAuth2ProviderToken*,
                                       TqvnHTTPOAuth2ProviderResponse&) {};
  OAuthTLSServer siteServer(&site, true);
  std::string callback = siteServer.Base() + "/cb";
  std::string id, secret;
  ASSERT_TRUE(identity.RegisterApp("Site", callback, id, secret));
  ASSERT_TRUE(site.RegisterProvider("ours", id, secret, identityServer.Base() + "/qvn/oauth2/auth",
                                    identityServer.Base() + "/qvn/oauth2/token", "profile", "/login/ours", callback));
  RunResult r = qvn::test::Run({"node", NodePeerScript(), "browser", siteServer.Base() + "/login/ours", "--fields",
                                "username,password", "--password", "wonderland", "--then", siteServer.Base() + "/private"},
                               60000);
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("BODY The operation was successful, you can close your browser now."), std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("THEN private ok"), std::string::npos) << r.Out;
  EXPECT_EQ(site.Tokens().Count(), 1);
  // Another browser, without the cookie.
  RunResult other = qvn::test::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                    OAuthPKI().CACert, siteServer.Base() + "/private"});
  EXPECT_EQ(other.Out, "401");
}

}  // namespace
