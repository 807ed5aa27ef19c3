// The OAuth 2.0 client against a scripted HTTPS token endpoint (real TLS on loopback): the form it
// posts, what it makes of good and bad answers, the refresh timer's interval, the redirect
// listener's checks, and the HTTP client's token step through the token base.
#include <gtest/gtest.h>

#include <mutex>

#include "http/qvnHTTP_Client.h"
#include "oauth/qvnHTTP_OAuth2_Client.h"
#include "support/OAuthFixtures.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::test;

namespace {

// The ampersand and equals sign would split the form field if sent raw, so the expected bodies
// below carry this value as s3cr%26t%3Dx.
const std::string kSecret = "s3cr&t=x";

// What the token events reported.
struct Reports {
  // The refresh timer fires these events from its own thread, so handlers append under this lock.
  // Tests that read the vectors directly do it after a synchronous call has returned or while
  // holding the lock themselves.
  std::mutex Lock;
  // Tokens holds "type token" pairs joined by a space; the two error lists hold "error:
  // description". An event with no error code therefore gives an entry that begins with ": ".
  std::vector<std::string> Tokens, Errors, AuthorizeErrors;
  int AfterAccess = 0;
  // The handlers capture this, so a hooked Reports must stay at its address. Assigning an event
  // replaces the handler it had: a test that wants its own handler for one of these events has to
  // set it after calling Hook.
  void Hook(TqvnHTTPComponentClient_OAuth2& c) {
    c.OnAuthToken = [this](TObject*, const std::string& type, const std::string& token, const std::string&) {
      std::lock_guard<std::mutex> g(Lock);
      Tokens.push_back(type + " " + token);
    };
    c.OnAuthTokenError = [this](TObject*, const std::string& e, const std::string& d, const std::string&) {
      std::lock_guard<std::mutex> g(Lock);
      Errors.push_back(e + ": " + d);
    };
    c.OnErrorAuthorizeCode = [this](TObject*, const std::string& e, const std::string& d, const std::string&,
                                    const std::string&, const std::string&) {
      std::lock_guard<std::mutex> g(Lock);
      AuthorizeErrors.push_back(e + ": " + d);
    };
    // Only counts. The last argument, the handled flag, is left as it came, so the client goes on
    // to store and report the token.
    c.OnAfterAccessToken = [this](TObject*, const std::string&, const std::string&, const std::string&,
                                  const std::string&, const std::string&, const std::string&, bool&) {
      std::lock_guard<std::mutex> g(Lock);
      ++AfterAccess;
    };
  }
  // The two counters take the lock so that a test can poll them through WaitUntil while the timer
  // thread is still appending.
  size_t TokenCount() { std::lock_guard<std::mutex> g(Lock); return Tokens.size(); }
  size_t ErrorCount() { std::lock_guard<std::mutex> g(Lock); return Errors.size(); }
};

// Gives the client all it needs except the grant type. Tests of client credentials set that
// themselves; the redirect tests leave the default, with which Start opens the local listener. The
// authorization URL is a placeholder, since those tests take over the step that would use it.
void Configure(TqvnHTTPComponentClient_OAuth2& c, ScriptedTokenEndpoint& ep) {
  c.AuthorizationServerOptions().SetAuthURL("https://127.0.0.1:1/auth");
  c.AuthorizationServerOptions().SetTokenURL(ep.URL());
  c.AuthorizationServerOptions().Scope().Add("api:read");
  c.OAuth2Options().SetClientId("app 1");
  c.OAuth2Options().SetClientSecret(kSecret);
  // The scripted endpoint speaks real TLS, so the client has to be given the test CA as its root
  // before it can accept the endpoint's certificate.
  c.HTTPClientOptions().TLSOptions().SetRootCertFile(OAuthPKI().CACert);
  // Kept short because one of the bad-answer rows has an endpoint that stays silent, and only the
  // read timeout ends that request.
  c.HTTPClientOptions().SetReadTimeout(400);
  // Each call reserves a port of its own, so tests don't compete for a fixed one. Tests read it
  // back wherever the port shows up in a redirect URI.
  c.LocalServerOptions().SetPort(ReservedLoopbackPort());
}

TEST(OAuth2ClientCredentials, PostsTheFormAndHandsOutTheToken) {
  ScriptedTokenEndpoint ep;
  ep.Body = R"({"access_token":"tok-1","token_type":"Bearer","expires_in":3600,"refresh_token":"r-1"})";
  TqvnHTTPComponentClient_OAuth2 c;
  Configure(c, ep);
  c.OAuth2Options().SetGrantType(auth2ClientCredentials);
  Reports r;
  r.Hook(c);
  c.Start();
  // Checked without waiting: with client credentials Start makes the token request and fires the
  // events before it returns. The tests below that use this grant rely on the same.
  ASSERT_EQ(r.Tokens, std::vector<std::string>{"Bearer tok-1"});
  EXPECT_TRUE(r.Errors.empty());
  int port = c.LocalServerOptions().Port();
  EXPECT_EQ(ep.LastBody(), "grant_type=client_credentials&scope=api%3Aread&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                               std::to_string(port) + "&client_id=app%201&client_secret=s3cr%26t%3Dx");
  EXPECT_EQ(c.RefreshToken(), "r-1");
  // The first token's timer gets one second on top of the lifetime, in milliseconds: (3600 + 1) *
  // 1000 = 3601000.
  EXPECT_EQ(c.RefreshInterval(), 3601000);
  EXPECT_EQ(c.LocalServerBoundPort(), 0) << "no listener for client credentials";

  // This lifetime is a JSON string instead of a number and must be understood all the same. The
  // answer also leaves out refresh_token, to show that the old one stays.
  ep.SetBody(R"({"access_token":"tok-2","token_type":"Bearer","expires_in":"3600"})");
  c.Refresh("r-1");
  EXPECT_EQ(r.Tokens.back(), "Bearer tok-2");
  EXPECT_EQ(ep.LastBody(), "grant_type=refresh_token&refresh_token=r-1&scope=api%3Aread&client_id=app%201&"
                           "client_secret=s3cr%26t%3Dx");
  EXPECT_EQ(c.RefreshToken(), "r-1") << "kept when the answer brings none";
  // After a refresh the extra second is not added: 3600 * 1000 = 3600000. The string form of the
  // lifetime is not the cause, as the timer test below gets the same interval from a number.
  EXPECT_EQ(c.RefreshInterval(), 3600000);
  c.Stop();
  EXPECT_EQ(c.RefreshInterval(), 0);
}

TEST(OAuth2ClientCredentials, BasicCredentialsWhenAUserIsSet) {
  ScriptedTokenEndpoint ep;
  ep.Body = R"({"access_token":"t","token_type":"Bearer"})";
  TqvnHTTPComponentClient_OAuth2 c;
  Configure(c, ep);
  c.OAuth2Options().SetGrantType(auth2ClientCredentials);
  c.OAuth2Options().SetUsername("app");
  c.OAuth2Options().SetPassword("pw");
  c.Start();
  // HTTP Basic carries the base64 of user name, colon and password. The values come from Username
  // and Password, not from the client id and secret.
  EXPECT_EQ(ep.LastAuthorization(), "Basic YXBwOnB3");
  EXPECT_EQ(c.RefreshInterval(), 0) << "no lifetime, no timer";
}

// One row of the table below. The name becomes the suffix of the test's name, so it may hold only
// letters, digits and underscores, and no two rows may share one.
struct BadAnswer {
  const char* name;
  int status;
  const char* type;
  std::string body;
  bool silent;
  std::string error;        // expected Error
  // Matched as a substring, so a row can give just the telling part of a longer message, such as
  // the body inside the text for a 503.
  std::string description;  // expected to be contained in ErrorDescription
};

class OAuth2BadTokenAnswer : public testing::TestWithParam<BadAnswer> {};

// Whatever the answer was, a failed request must leave exactly one error and no trace of a token:
// no token event, no after event, no stored refresh token and no running timer.
TEST_P(OAuth2BadTokenAnswer, ClearErrorAndNoToken) {
  const BadAnswer& b = GetParam();
  ScriptedTokenEndpoint ep;
  ep.Status = b.status;
  ep.ContentType = b.type;
  ep.Body = b.body;
  ep.Silent = b.silent;
  TqvnHTTPComponentClient_OAuth2 c;
  Configure(c, ep);
  c.OAuth2Options().SetGrantType(auth2ClientCredentials);
  Reports r;
  r.Hook(c);
  c.Start();
  EXPECT_TRUE(r.Tokens.empty());
  EXPECT_EQ(r.AfterAccess, 0);
  ASSERT_EQ(r.Errors.size(), 1u);
  // The colon and space are part of the match, so the error code is compared whole and not just as
  // a prefix of a longer code.
  EXPECT_TRUE(r.Errors[0].starts_with(b.error + ": ")) << r.Errors[0];
  EXPECT_NE(r.Errors[0].find(b.description), std::string::npos) << r.Errors[0];
  EXPECT_EQ(r.Errors[0].find(kSecret), std::string::npos) << "the secret never shows";
  EXPECT_EQ(c.RefreshToken(), "");
  EXPECT_EQ(c.RefreshInterval(), 0);
}

// An error object keeps its own code, even when it comes with status 200. Anything else without a
// usable token becomes invalid_request, including a 201 that does carry a token. In the
// HeaderInjection row the raw string sends the JSON escapes \r\n, so the line break only appears
// once the body is parsed; such a token counts as none, because it would later go into an
// Authorization header.
INSTANTIATE_TEST_SUITE_P(
    Cases, OAuth2BadTokenAnswer,
    testing::Values(
        BadAnswer{"Garbage", 200, "text/plain", "\x01\x02garbage", false, "invalid_request", "no access token"},
        BadAnswer{"Html", 200, "text/html", "<html><body>Sign in</body></html>", false, "invalid_request",
                  "no access token"},
        BadAnswer{"EmptyBody", 200, "application/json", "", false, "invalid_request", "no access token"},
        BadAnswer{"ErrorObject400", 400, "application/json",
                  R"({"error":"invalid_client","error_description":"client authentication failed"})", false,
                  "invalid_client", "client authentication failed"},
        BadAnswer{"ErrorObject401", 401, "application/json", R"({"error":"invalid_client"})", false,
                  "invalid_client", ""},
        BadAnswer{"ErrorObjectWith200", 200, "application/json",
                  R"({"error":"invalid_scope","error_description":"unknown scope"})", false, "invalid_scope",
                  "unknown scope"},
        BadAnswer{"ServerError", 503, "text/plain", "down for maintenance", false, "invalid_request",
                  "down for maintenance"},
        BadAnswer{"OtherSuccess", 201, "application/json", R"({"access_token":"t"})", false, "invalid_request", ""},
        BadAnswer{"HeaderInjection", 200, "application/json",
                  R"({"access_token":"t\r\nX-Evil: 1","token_type":"Bearer"})", false, "invalid_request",
                  "no access token"},
        BadAnswer{"HugeBody", 200, "application/json",
                  R"({"access_token":")" + std::string(200000, 'a') + R"("})", false, "invalid_request", ""},
        BadAnswer{"Nothing", 200, "application/json", "{}", true, "invalid_request", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OAuth2ClientCredentials, PlainHTTPTokenURLIsRefusedWithoutSending) {
  ScriptedTokenEndpoint ep;
  TqvnHTTPComponentClient_OAuth2 c;
  Configure(c, ep);
  // The scheme has to be refused before a connection is tried. A client that did try this port
  // could not end up with the exact message compared below.
  c.AuthorizationServerOptions().SetTokenURL("http://127.0.0.1:" + std::to_string(ReservedLoopbackPort()) + "/token");
  c.OAuth2Options().SetGrantType(auth2ClientCredentials);
  Reports r;
  r.Hook(c);
  c.Start();
  EXPECT_TRUE(r.Tokens.empty());
  EXPECT_EQ(r.Errors, std::vector<std::string>{"invalid_request: Token URL must begin with https."});
  EXPECT_EQ(ep.Requests(), 0);
}

TEST(OAuth2ClientCredentials, BeforeEventCanTakeTheRequestOver) {
  ScriptedTokenEndpoint ep;
  TqvnHTTPComponentClient_OAuth2 c;
  Configure(c, ep);
  c.OAuth2Options().SetGrantType(auth2ClientCredentials);
  // Setting handled means the handler takes over the whole request: the client sends nothing and
  // reports neither a token nor an error.
  c.OnBeforeAccessToken = [](TObject*, std::string&, std::string&, bool& handled) { handled = true; };
  Reports r;
  r.Hook(c);
  c.Start();
  EXPECT_EQ(ep.Requests(), 0);
  EXPECT_TRUE(r.Tokens.empty());
  EXPECT_TRUE(r.Errors.empty());
}

// The answer is a good one with a lifetime of 60 and a refresh token, so without the handler the
// interval would be (60 + 1) * 1000 = 61000 and the refresh token "r". Handled has to discard both
// as well as the token event.
TEST(OAuth2ClientCredentials, AfterEventHandledSuppressesTokenAndTimer) {
  ScriptedTokenEndpoint ep;
  ep.Body = R"({"access_token":"t","token_type":"Bearer","expires_in":60,"refresh_token":"r"})";
  TqvnHTTPComponentClient_OAuth2 c;
  Configure(c, ep);
  c.OAuth2Options().SetGrantType(auth2ClientCredentials);
  Reports r;
  r.Hook(c);
  // Has to come after Hook, which would otherwise put its counting handler in this place.
  c.OnAfterAccessToken = [](TObject*, const std::string&, const std::string&, const std::string&,
                            const std::string&, const std::string&, const std::string&, bool& handled) {
    handled = true;
  };
  c.Start();
  EXPECT_TRUE(r.Tokens.empty());
  EXPECT_EQ(c.RefreshInterval(), 0);
  EXPECT_EQ(c.RefreshToken(), "");
}

// The HTTP client's token step through the token base: it starts the component, waits for the
// token and sends it on its request.
TEST(OAuth2HTTPClientToken, RequestCarriesTheBearerToken) {
  // The same endpoint answers the token request and the resource request, so Requests counts both
  // and LastAuthorization shows the header of whichever came last.
  ScriptedTokenEndpoint ep;
  ep.Body = R"({"access_token":"tok-http","token_type":"Bearer"})";
  TqvnHTTPComponentClient_OAuth2 c;
  Configure(c, ep);
  c.OAuth2Options().SetGrantType(auth2ClientCredentials);
  TqvnIdHTTP http;
  http.TLSOptions().SetRootCertFile(OAuthPKI().CACert);
  // The HTTP client is given a pointer to the component. As c is declared before http, it is
  // destroyed after it.
  http.Authentication().Token().SetOAuth(&c);
  http.Authentication().Token().SetReadTimeout(2000);
  http.Get(ep.URL("/resource"));
  EXPECT_EQ(ep.LastAuthorization(), "Bearer tok-http");
  // One request for the token and one for the resource. The second Get adds only its own, which
  // makes three.
  EXPECT_EQ(ep.Requests(), 2);
  http.Get(ep.URL("/resource"));
  EXPECT_EQ(ep.Requests(), 3) << "the token is reused";
}

// The component's token error has to come out of Get as an exception in the calling thread. Its
// text joins both members: "Error ", the code, ". " and the description.
TEST(OAuth2HTTPClientToken, TokenErrorReachesTheRequest) {
  ScriptedTokenEndpoint ep;
  ep.Status = 400;
  ep.Body = R"({"error":"invalid_client","error_description":"unknown client"})";
  TqvnHTTPComponentClient_OAuth2 c;
  Configure(c, ep);
  c.OAuth2Options().SetGrantType(auth2ClientCredentials);
  TqvnIdHTTP http;
  http.TLSOptions().SetRootCertFile(OAuthPKI().CACert);
  http.Authentication().Token().SetOAuth(&c);
  try {
    http.Get(ep.URL("/resource"));
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Error invalid_client. unknown client");
  }
}

// ---------------------------------------------------------------------------------------------
// The redirect listener

class OAuth2Redirect : public testing::Test {
 protected:
  // Leaves each test with a running listener and no token request sent so far. Endpoint and
  // handlers are set before Start, because Start already fires the authorize event.
  void SetUp() override {
    Endpoint.Body = R"({"access_token":"code-token","token_type":"Bearer","expires_in":120,"refresh_token":"rr"})";
    Configure(Client, Endpoint);
    // Keeps the authorization URL and marks the step as handled, so that the client leaves it
    // there and the test plays the browser's part through Browse.
    Client.OnBeforeAuthorizeCode = [this](TObject*, std::string& url, bool& handled) {
      AuthURL = url;
      handled = true;
    };
    Got.Hook(Client);
    Client.Start();
    ASSERT_GT(Client.LocalServerBoundPort(), 0);
    // Read after Start, so it is the value this run's listener expects back in the redirect.
    State = Client.OAuth2Options().State();
  }
  // A GET to the listener; gives the status and body.
  std::pair<int, std::string> Browse(const std::string& pathAndQuery) {
    TqvnIdHTTP http;
    // The HTTP client throws on error statuses. Turning the exception into the same pair lets
    // tests compare a 404 or 500 just like a 200.
    try {
      std::string body = http.Get("http://127.0.0.1:" + std::to_string(Client.LocalServerOptions().Port()) +
                                  pathAndQuery);
      return {http.ResponseCode(), body};
    } catch (const net::EHTTPProtocolError& e) {
      return {e.ErrorCode, e.ErrorMessage};
    }
  }
  ScriptedTokenEndpoint Endpoint;
  TqvnHTTPComponentClient_OAuth2 Client;
  Reports Got;
  std::string AuthURL, State;
};

// The code goes in as the%2Bcode, which the listener decodes to the+code, and the form encodes it
// again to the%2Bcode. Had the listener passed it on undecoded, the form would show the%252Bcode.
TEST_F(OAuth2Redirect, CodeIsExchangedWithTheVerifier) {
  auto [status, body] = Browse("/?code=the%2Bcode&state=" + State + "&scope=openid");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "The operation was successful, you can close your browser now.");
  EXPECT_EQ(Got.Tokens, std::vector<std::string>{"Bearer code-token"});
  std::string form = Endpoint.LastBody();
  EXPECT_TRUE(form.starts_with("grant_type=authorization_code&code=the%2Bcode&redirect_uri=")) << form;
  size_t v = form.find("&code_verifier=");
  ASSERT_NE(v, std::string::npos);
  // "&code_verifier=" is 15 characters long, so the rest of the form is the verifier alone, which
  // also proves it is the last field. 43 characters is the shortest verifier that RFC 7636 allows.
  EXPECT_EQ(form.size() - v - 15, 43u);
  // A first token again, so (120 + 1) * 1000 = 121000.
  EXPECT_EQ(Client.RefreshInterval(), 121000);
  // The state was spent: the same redirect again is refused.
  EXPECT_EQ(Browse("/?code=the%2Bcode&state=" + State).first, 500);
  EXPECT_EQ(Endpoint.Requests(), 1);
}

TEST_F(OAuth2Redirect, WrongStateIsRefusedAndStopsTheListener) {
  // The same letters in another case make a near miss: only a comparison that respects case
  // refuses it.
  std::string lower = LowerCase(State);
  auto [status, body] = Browse("/?code=c&state=" + lower);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(Endpoint.Requests(), 0);
  ASSERT_EQ(Got.AuthorizeErrors.size(), 1u);
  // The redirect brought no error parameter, so the code before the colon is empty and the
  // description names both values.
  EXPECT_EQ(Got.AuthorizeErrors[0], ": State Value " + lower + " is different from request " + State);
  // The refusal is reported twice, once by the authorize event and once by the token error event.
  EXPECT_EQ(Got.ErrorCount(), 1u);
  // The listener answers the request before it closes, so the port may still be bound when Browse
  // returns. Hence the wait.
  EXPECT_TRUE(WaitUntil([&] { return Client.LocalServerBoundPort() == 0; }, 3000));
}

TEST_F(OAuth2Redirect, ErrorRedirectReportsWithoutTokenRequest) {
  // The state is the right one here, so it is the error parameter alone that prevents the token
  // request. The description arrives with its %20 decoded to spaces.
  Browse("/cb?error=access_denied&error_description=user%20said%20no&state=" + State);
  EXPECT_EQ(Got.AuthorizeErrors, std::vector<std::string>{"access_denied: user said no"});
  EXPECT_EQ(Endpoint.Requests(), 0);
  EXPECT_TRUE(Got.Tokens.empty());
  EXPECT_TRUE(WaitUntil([&] { return Client.LocalServerBoundPort() == 0; }, 3000));
}

// Browsers ask for this icon on their own. If it were taken for a redirect without a state, it
// would report an error and close the listener before the real redirect came.
TEST_F(OAuth2Redirect, FaviconIsNotFound) {
  EXPECT_EQ(Browse("/favicon.ico").first, 404);
  EXPECT_TRUE(Got.AuthorizeErrors.empty());
  EXPECT_GT(Client.LocalServerBoundPort(), 0);
}

TEST_F(OAuth2Redirect, StartTwiceKeepsOneBindingAndRestartBindsAgain) {
  // SetUp has already started the listener, so this is the second start. It succeeds without
  // adding a binding.
  EXPECT_TRUE(Client.StartLocalServer());
  EXPECT_EQ(Client.HTTPServer()->Bindings().Count(), 1);
  Client.Stop();
  EXPECT_EQ(Client.LocalServerBoundPort(), 0);
  EXPECT_TRUE(Client.StartLocalServer());
  // Still one: the restart must not pile a second binding on top of the one from before Stop. The
  // request that follows goes to the configured port and shows that it is served again.
  EXPECT_EQ(Client.HTTPServer()->Bindings().Count(), 1);
  EXPECT_EQ(Browse("/favicon.ico").first, 404);
}

}  // namespace

namespace {

// Two different ports are configured, the plain one by Configure and the TLS one here. With SSL
// on, the listener must bind the TLS port, and the redirect URI must say https.
TEST(OAuth2RedirectTLS, ListenerSpeaksTLSOnItsTLSPort) {
  ScriptedTokenEndpoint ep;
  ep.Body = R"({"access_token":"tls-token","token_type":"Bearer"})";
  TqvnHTTPComponentClient_OAuth2 c;
  Configure(c, ep);
  int tlsPort = ReservedLoopbackPort();
  c.LocalServerOptions().SetSSL(true);
  c.LocalServerOptions().SSLOptions().SetPort(tlsPort);
  c.LocalServerOptions().SSLOptions().SetCertFile(OAuthPKI().ServerCert);
  c.LocalServerOptions().SSLOptions().SetKeyFile(OAuthPKI().ServerKey);
  c.OnBeforeAuthorizeCode = [](TObject*, std::string& url, bool& handled) {
    EXPECT_NE(url.find("redirect_uri=https://127.0.0.1:"), std::string::npos) << url;
    handled = true;
  };
  Reports r;
  r.Hook(c);
  c.Start();
  EXPECT_EQ(c.LocalServerBoundPort(), tlsPort);
  TqvnIdHTTP http;
  http.TLSOptions().SetRootCertFile(OAuthPKI().CACert);
  std::string body = http.Get("https://127.0.0.1:" + std::to_string(tlsPort) + "/?code=c&state=" +
                              c.OAuth2Options().State());
  EXPECT_EQ(http.ResponseCode(), 200);
  EXPECT_EQ(r.Tokens, std::vector<std::string>{"Bearer tls-token"});
}

}  // namespace

namespace {

// The refresh timer runs one second past the lifetime; a lifetime of 1 s keeps these short.
TEST(OAuth2RefreshTimer, RefreshesFromTheTimerThread) {
  ScriptedTokenEndpoint ep;
  ep.Body = R"({"access_token":"first","token_type":"Bearer","expires_in":1,"refresh_token":"r1"})";
  TqvnHTTPComponentClient_OAuth2 c;
  Configure(c, ep);
  c.OAuth2Options().SetGrantType(auth2ClientCredentials);
  Reports r;
  r.Hook(c);
  c.Start();
  // (1 + 1) * 1000 = 2000, so the tick comes about two seconds after Start, well inside the four
  // seconds waited for below.
  ASSERT_EQ(c.RefreshInterval(), 2000);
  // Has to be in place before the first tick. Its long lifetime also pushes the next refresh far
  // out, so the token count stays at two while the test checks it.
  ep.SetBody(R"({"access_token":"second","token_type":"Bearer","expires_in":3600})");
  ASSERT_TRUE(WaitUntil([&] { return r.TokenCount() == 2; }, 4000));
  // Restarted from inside its own tick.
  EXPECT_TRUE(WaitUntil([&] { return c.RefreshInterval() == 3600000; }, 1000));
  std::lock_guard<std::mutex> g(r.Lock);
  EXPECT_EQ(r.Tokens[1], "Bearer second");
  EXPECT_NE(ep.LastBody().find("grant_type=refresh_token&refresh_token=r1"), std::string::npos);
}

TEST(OAuth2RefreshTimer, FailureInTheTimerIsReported) {
  // Held by pointer so the test can take the endpoint away while the client and its timer live on.
  auto ep = std::make_unique<ScriptedTokenEndpoint>();
  ep->Body = R"({"access_token":"first","token_type":"Bearer","expires_in":1,"refresh_token":"r1"})";
  TqvnHTTPComponentClient_OAuth2 c;
  Configure(c, *ep);
  c.OAuth2Options().SetGrantType(auth2ClientCredentials);
  Reports r;
  r.Hook(c);
  c.Start();
  ep.reset();  // nobody answers the refresh
  ASSERT_TRUE(WaitUntil([&] { return r.ErrorCount() == 1; }, 4000));
  std::lock_guard<std::mutex> g(r.Lock);
  // An exception in a tick must not escape from the timer's thread. It comes out as a token error
  // with this fixed code, and the exception's text follows it.
  EXPECT_TRUE(r.Errors[0].starts_with("TimerException: ")) << r.Errors[0];
}

}  // namespace
