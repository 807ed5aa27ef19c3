// Our authorization server inside our TLS server, driven with our HTTP client: the sign-in page,
// the code and its exchange (PKCE, single use, expiry), refresh, validation of the issued token by
// the server's authentication, and the refusals with RFC 6749 error codes that change nothing.
#include <gtest/gtest.h>

#include <mutex>

#include "auth/qvnHTTP_JWT_Classes.h"
#include "base/qvnBase_Helpers.h"
#include "http/qvnHTTP_Client.h"
#include "json/qvnJSON.h"
#include "oauth/qvnHTTP_OAuth2_Server.h"
#include "platform/net/Uri.h"
#include "support/OAuthServerFixture.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::test;

namespace {

// Nothing listens here. The tests only read this address from the Location header and never fetch
// it.
const std::string kRedirect = "https://client.example/cb";

struct Answer {
  int Status = 0;
  std::string Body, Location;
};

// The members are public because the refusal cases further down reach them through a plain
// OAuth2Server reference, which protected access would not allow from a derived test class.
class OAuth2Server : public testing::Test {
 public:
  void SetUp() override {
    // The & in the name lets the page test see HTML escaping. The call also fills in ClientId and
    // ClientSecret.
    ASSERT_TRUE(Auth.RegisterApp("Orders & Co", kRedirect, ClientId, ClientSecret));
    Auth.OnOAuth2Authentication = [this](TqvnWSConnection*, TqvnHTTPOAuth2Request*, const std::string& user,
                                         const std::string& password, bool& ok) {
      std::lock_guard<std::mutex> g(Lock);
      SignIns.push_back(user);
      // The space in the password checks decoding: it arrives as an escape in the query and as +
      // in the posted form.
      ok = user == "alice" && password == "wonder land";
    };
    Server = std::make_unique<OAuthTLSServer>(&Auth);
  }
  // The last argument is the complete Authorization value including its scheme, so it serves for
  // Bearer as well as Basic.
  Answer Request(const std::string& method, const std::string& pathAndQuery, const std::string& body = {},
                 const std::string& basic = {}) {
    TqvnIdHTTP http;
    http.TLSOptions().SetRootCertFile(OAuthPKI().CACert);
    if (!basic.empty()) http.Request().CustomHeaders.Add("Authorization: " + basic);
    Answer a;
    try {
      if (method == "GET")
        a.Body = http.Get(Server->Base() + pathAndQuery);
      else {
        http.Request().ContentType = "application/x-www-form-urlencoded";
        a.Body = http.Post(Server->Base() + pathAndQuery, body);
      }
      a.Status = http.ResponseCode();
      // A 302 comes back without an exception, so the redirect's Location can be read here. For
      // error statuses only the code and the message are kept.
      a.Location = http.Response().Location;
    } catch (const net::EHTTPProtocolError& e) {
      a.Status = e.ErrorCode;
      a.Body = e.ErrorMessage;
    }
    return a;
  }
  std::string AuthQuery(const std::string& clientId, const std::string& redirect, const std::string& challenge = {}) {
    // The state is st&x in escaped form. The & makes a redirect that forgets to escape it again
    // show up as a broken query.
    std::string q = "/qvn/oauth2/auth?response_type=code&client_id=" + net::FormEncode(clientId) +
                    "&redirect_uri=" + net::FormEncode(redirect) + "&scope=read%20write&state=st%26x";
    // Without a challenge the flow runs without PKCE, so the exchange needs no verifier.
    if (!challenge.empty()) q += "&code_challenge=" + challenge + "&code_challenge_method=S256";
    return q;
  }
  // The sign-in page's request id.
  static std::string RequestId(const std::string& page) {
    size_t at = page.find("name=\"id\" value=\"");
    // Skips the 17 characters of the searched text and takes the 64 of the id. A page without the
    // field gives an empty string.
    return at == std::string::npos ? std::string() : page.substr(at + 17, 64);
  }
  Answer SignIn(const std::string& id, const std::string& user = "alice", const std::string& password = "wonder land") {
    return Request("GET", "/qvn/oauth2/auth?request_type=sign-in&id=" + id + "&username=" + net::FormEncode(user) +
                              "&password=" + net::FormEncode(password));
  }
  // The code of a signed-in flow.
  std::string Code(const std::string& challenge = {}) {
    // Walks through the page and the sign-in and cuts the code out of the redirect: 6 is the
    // length of "?code=" and 32 that of the code. The code is not exchanged yet, so the caller can
    // still try it in any way.
    Answer page = Request("GET", AuthQuery(ClientId, kRedirect, challenge));
    EXPECT_EQ(page.Status, 200);
    Answer redirect = SignIn(RequestId(page.Body));
    EXPECT_EQ(redirect.Status, 302);
    size_t at = redirect.Location.find("?code=");
    return at == std::string::npos ? std::string() : redirect.Location.substr(at + 6, 32);
  }
  // Builds a complete, valid exchange with the client's credentials in the form. The extra text is
  // appended as it is and must bring its own &.
  std::string Exchange(const std::string& code, const std::string& extra = {}) {
    return "grant_type=authorization_code&code=" + code + "&redirect_uri=" + net::FormEncode(kRedirect) +
           "&client_id=" + ClientId + "&client_secret=" + ClientSecret + extra;
  }
  // Gives a member as text, so a number such as expires_in compares with "3600". A missing member
  // and an empty one both give an empty string.
  static std::string Member(const std::string& json, const char* name) {
    TInterfacedPtr<TqvnJSON> d(new TqvnJSON());
    d->Read(json);
    TqvnObjectJSON* n = d->FindNode(name);
    return n ? n->Value().AsString() : std::string();
  }

  TqvnHTTPComponentServer_OAuth2 Auth;
  // Declared after Auth, whose address it was given, so that the server is destroyed first.
  std::unique_ptr<OAuthTLSServer> Server;
  std::string ClientId, ClientSecret;
  std::mutex Lock;
  std::vector<std::string> SignIns;
};

TEST_F(OAuth2Server, SignInPageShowsTheApplicationEscaped) {
  Answer page = Request("GET", AuthQuery(ClientId, kRedirect));
  ASSERT_EQ(page.Status, 200);
  EXPECT_NE(page.Body.find("Orders &amp; Co"), std::string::npos);
  EXPECT_NE(page.Body.find("read write"), std::string::npos);
  EXPECT_EQ(RequestId(page.Body).find_first_not_of("0123456789abcdef"), std::string::npos);
  Answer xss = Request("GET", "/qvn/oauth2/auth?response_type=code&client_id=" + ClientId +
                                  "&redirect_uri=" + net::FormEncode(kRedirect) + "&scope=%3Cscript%3E");
  EXPECT_EQ(xss.Body.find("<script>"), std::string::npos);
  // The markup must appear in escaped form. Checking only that the raw tag is absent would also
  // pass if the scope were not shown at all.
  EXPECT_NE(xss.Body.find("&lt;script&gt;"), std::string::npos);
}

TEST_F(OAuth2Server, UnknownClientAndOtherRedirectAreNotFound) {
  EXPECT_EQ(Request("GET", AuthQuery("unknown", kRedirect)).Status, 404);
  // The registered address plus a further path is refused too, so the comparison is not a prefix
  // match.
  EXPECT_EQ(Request("GET", AuthQuery(ClientId, kRedirect + "/evil")).Status, 404);
  EXPECT_EQ(Request("GET", AuthQuery(ClientId, "https://evil.example/cb")).Status, 404);
  // Refused requests leave nothing pending. They are also answered with 404 instead of a redirect,
  // since the address they name was not accepted.
  EXPECT_EQ(Auth.Requests().Count(), 0);
}

TEST_F(OAuth2Server, CodeExchangeRefreshAndValidation) {
  std::string code = Code();
  ASSERT_EQ(code.size(), 32u);
  Answer t = Request("POST", "/qvn/oauth2/token", Exchange(code));
  ASSERT_EQ(t.Status, 200) << t.Body;
  EXPECT_EQ(Member(t.Body, "token_type"), "Bearer");
  std::string access = Member(t.Body, "access_token");
  EXPECT_EQ(access.size(), 64u);
  EXPECT_EQ(Member(t.Body, "expires_in"), "3600");
  EXPECT_EQ(Member(t.Body, "scope"), "read write");
  std::string refresh = Member(t.Body, "refresh_token");
  EXPECT_EQ(refresh.size(), 64u);

  EXPECT_EQ(Request("GET", "/private", {}, "Bearer " + access).Body, "private ok");
  // The right length and alphabet, but never issued, so the form of a token alone must not be
  // enough.
  EXPECT_EQ(Request("GET", "/private", {}, "Bearer " + std::string(64, 'a')).Status, 401);

  // Used once only: the second exchange fails and revokes the token of the first.
  Answer again = Request("POST", "/qvn/oauth2/token", Exchange(code));
  EXPECT_EQ(again.Status, 400);
  EXPECT_EQ(Member(again.Body, "error"), "invalid_grant");
  EXPECT_EQ(again.Body.find(code), std::string::npos) << "the code is never named";
  // The token that was accepted a moment ago is refused now: presenting a spent code again takes
  // back what was issued for it.
  EXPECT_EQ(Request("GET", "/private", {}, "Bearer " + access).Status, 401);
}

TEST_F(OAuth2Server, RefreshGivesANewAccessToken) {
  Answer t = Request("POST", "/qvn/oauth2/token", Exchange(Code()));
  std::string refresh = Member(t.Body, "refresh_token");
  // Kept without a scope, so that the same refresh token can be sent twice with different scopes.
  std::string form = "grant_type=refresh_token&refresh_token=" + refresh + "&client_id=" + ClientId +
                     "&client_secret=" + ClientSecret;
  Answer r = Request("POST", "/qvn/oauth2/token", form + "&scope=read%20write");
  ASSERT_EQ(r.Status, 200) << r.Body;
  std::string access = Member(r.Body, "access_token");
  EXPECT_NE(access, Member(t.Body, "access_token"));
  // No new refresh token is issued. The old one stays usable, as the next request gets as far as
  // the scope check with it.
  EXPECT_EQ(Member(r.Body, "refresh_token"), "");
  EXPECT_TRUE(Auth.IsOAuth2TokenValid(nullptr, access));
  // The refresh replaces the access token: from here on the earlier one is no longer accepted.
  EXPECT_FALSE(Auth.IsOAuth2TokenValid(nullptr, Member(t.Body, "access_token")));
  Answer scope = Request("POST", "/qvn/oauth2/token", form + "&scope=admin");
  EXPECT_EQ(Member(scope.Body, "error"), "invalid_scope");
  EXPECT_EQ(Member(scope.Body, "error_description"), "Scope read write is different from previous value admin");
  EXPECT_TRUE(Auth.IsOAuth2TokenValid(nullptr, access)) << "a refused refresh changes nothing";
}

struct Refusal {
  const char* name;
  // Builds the form from the fixture and the one valid code. Cases that do not need the code
  // ignore it.
  std::function<std::string(OAuth2Server&, const std::string& code)> form;
  int status;
  std::string error;
};

TEST_F(OAuth2Server, BadExchangesAreRefusedAndChangeNothing) {
  // WrongRedirect and WrongSecret send the real code with one other field wrong, so they would
  // spend it if it were used up before the remaining checks. Failed client authentication gives
  // 401, the other refusals 400.
  std::vector<Refusal> cases{
      {"ForgedCode", [](OAuth2Server& t, const std::string&) { return t.Exchange(std::string(32, 'f')); }, 400,
       "invalid_grant"},
      {"WrongRedirect",
       [](OAuth2Server& t, const std::string& c) {
         return "grant_type=authorization_code&code=" + c + "&redirect_uri=https%3A%2F%2Fevil&client_id=" + t.ClientId +
                "&client_secret=" + t.ClientSecret;
       },
       400, "invalid_grant"},
      {"WrongSecret",
       [](OAuth2Server& t, const std::string& c) {
         return "grant_type=authorization_code&code=" + c + "&redirect_uri=" + net::FormEncode(kRedirect) +
                "&client_id=" + t.ClientId + "&client_secret=guess";
       },
       401, "invalid_client"},
      {"NoGrantType", [](OAuth2Server&, const std::string&) { return std::string("code=x"); }, 400,
       "invalid_request"},
      {"OtherGrant", [](OAuth2Server&, const std::string&) { return std::string("grant_type=password"); }, 400,
       "unsupported_grant_type"},
      {"EmptyCode", [](OAuth2Server&, const std::string&) { return std::string("grant_type=authorization_code"); },
       400, "invalid_request"},
  };
  // One code serves all the cases, which is what makes the final exchange a test that nothing was
  // changed.
  std::string code = Code();
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Request("POST", "/qvn/oauth2/token", c.form(*this, code));
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(Member(a.Body, "error"), c.error) << a.Body;
    EXPECT_EQ(a.Body.find(ClientSecret), std::string::npos);
    // This is the wrong secret sent by one of the cases; the answer must not repeat it either.
    EXPECT_EQ(a.Body.find("guess"), std::string::npos);
  }
  // None of that spent the code.
  Answer ok = Request("POST", "/qvn/oauth2/token", Exchange(code));
  EXPECT_EQ(ok.Status, 200) << ok.Body;
}

TEST_F(OAuth2Server, ClientAuthenticationByBasic) {
  std::string code = Code();
  // The form below leaves out client_id and client_secret, so the header is the only source of the
  // client's identity.
  std::string basic = "Basic " + qvnEncodeBase64(ClientId + ":" + ClientSecret);
  Answer a = Request("POST", "/qvn/oauth2/token",
                     "grant_type=authorization_code&code=" + code + "&redirect_uri=" + net::FormEncode(kRedirect), basic);
  EXPECT_EQ(a.Status, 200) << a.Body;
}

TEST_F(OAuth2Server, PKCEVerifierMustMatch) {
  std::string verifier = BytesToBase64URL(RandomBytes(32));
  // The S256 method of RFC 7636: the challenge is the base64url form of the SHA-256 hash of the
  // verifier's text, not of the random bytes behind it.
  std::string challenge = BytesToBase64URL(qvnGetSHA256(qvnStringToUTF8(verifier)));
  std::string code = Code(challenge);
  // A code issued with a challenge cannot be exchanged without a verifier. Neither this attempt
  // nor the wrong one below spends the code, or the last exchange would fail.
  EXPECT_EQ(Member(Request("POST", "/qvn/oauth2/token", Exchange(code)).Body, "error"), "invalid_grant");
  EXPECT_EQ(Member(Request("POST", "/qvn/oauth2/token", Exchange(code, "&code_verifier=wrong")).Body, "error"),
            "invalid_grant");
  Answer ok = Request("POST", "/qvn/oauth2/token", Exchange(code, "&code_verifier=" + verifier));
  EXPECT_EQ(ok.Status, 200) << ok.Body;
}

TEST_F(OAuth2Server, CodeExpires) {
  // A lifetime that is over the moment the code is issued.
  Auth.OAuth2Options().SetCodeExpiresIn(-1);
  std::string code = Code();
  Answer a = Request("POST", "/qvn/oauth2/token", Exchange(code));
  EXPECT_EQ(Member(a.Body, "error"), "invalid_grant");
  // Other refusals share the invalid_grant code, so the description is what shows that expiry was
  // the reason.
  EXPECT_EQ(Member(a.Body, "error_description"), "Authorization Code expired");
}

TEST_F(OAuth2Server, FailedSignInLeavesNoCode) {
  Answer page = Request("GET", AuthQuery(ClientId, kRedirect));
  std::string id = RequestId(page.Body);
  // One wrong password ends the pending request, so the right password with the same id fails on
  // the next line as well. A new attempt has to start from a new page.
  EXPECT_EQ(SignIn(id, "alice", "wrong").Status, 404);
  EXPECT_EQ(SignIn(id).Status, 404) << "the request is gone";
  EXPECT_EQ(SignIn(std::string(64, '0')).Status, 404);
}

TEST_F(OAuth2Server, RedirectCarriesCodeAndTheStateEncoded) {
  Answer page = Request("GET", AuthQuery(ClientId, kRedirect));
  Answer r = SignIn(RequestId(page.Body));
  ASSERT_EQ(r.Status, 302);
  EXPECT_TRUE(r.Location.starts_with(kRedirect + "?code=")) << r.Location;
  // The state was decoded on arrival and is escaped again here; a bare & would cut it off after
  // st.
  EXPECT_TRUE(r.Location.ends_with("&state=st%26x")) << r.Location;
}

TEST_F(OAuth2Server, NoAuthenticationHandlerSignsNobodyIn) {
  // Without a handler nobody can confirm the password, so the answer has to be a refusal even for
  // the right one.
  Auth.OnOAuth2Authentication = nullptr;
  Answer page = Request("GET", AuthQuery(ClientId, kRedirect));
  EXPECT_EQ(SignIn(RequestId(page.Body)).Status, 404);
}

TEST_F(OAuth2Server, PendingSignInsAreBounded) {
  Auth.OAuth2Options().SetMaxPendingRequests(3);
  for (int i = 0; i < 6; ++i) Request("GET", AuthQuery(ClientId, kRedirect));
  // Six pages were requested and none was signed in; at most three requests may be kept.
  EXPECT_LE(Auth.Requests().Count(), 3);
}

TEST_F(OAuth2Server, TokensAddedAndRemoved) {
  TDateTime later = NowUTC() + std::chrono::seconds(60);
  // Refused because no application of that name is registered; the next call is refused because
  // its expiry already lies in the past.
  EXPECT_FALSE(Auth.AddToken("nobody", "t1", later, ""));
  EXPECT_FALSE(Auth.AddToken("Orders & Co", "t1", NowUTC() - std::chrono::seconds(1), ""));
  EXPECT_TRUE(Auth.AddToken("Orders & Co", "t1", later, "r1"));
  EXPECT_TRUE(Auth.IsOAuth2TokenValid(nullptr, "t1"));
  EXPECT_TRUE(Auth.RemoveToken("t1"));
  EXPECT_FALSE(Auth.IsOAuth2TokenValid(nullptr, "t1"));
  // A second removal finds nothing and reports that with false.
  EXPECT_FALSE(Auth.RemoveToken("t1"));
}

}  // namespace

namespace {

TEST_F(OAuth2Server, SignInPostedKeepsThePasswordOutOfTheURL) {
  Answer page = Request("GET", AuthQuery(ClientId, kRedirect));
  Answer r = Request("POST", "/qvn/oauth2/auth",
                     "request_type=sign-in&id=" + RequestId(page.Body) + "&username=alice&password=wonder+land");
  EXPECT_EQ(r.Status, 302);
  EXPECT_TRUE(r.Location.starts_with(kRedirect + "?code=")) << r.Location;
}

TEST_F(OAuth2Server, PageCanBeReplacedAndEndpointsSwitchedOff) {
  Auth.OnOAuth2BeforeDispatchPage = [](TObject*, TqvnHTTPOAuth2Request* r, std::string& html) {
    html = "<p>custom " + r->Client_Id + "</p>";
  };
  Answer page = Request("GET", AuthQuery(ClientId, kRedirect));
  EXPECT_EQ(page.Body, "<p>custom " + ClientId + "</p>");
  // An empty page is treated as no page and gives 404.
  Auth.OnOAuth2BeforeDispatchPage = [](TObject*, TqvnHTTPOAuth2Request*, std::string& html) { html.clear(); };
  EXPECT_EQ(Request("GET", AuthQuery(ClientId, kRedirect)).Status, 404);
  // Switched off, the path is the server's own business (which refuses unauthenticated HTTP).
  Auth.OAuth2Options().Authorization().SetEnabled(false);
  // Removed so that an empty page cannot be the cause of the next answer; what remains is the
  // effect of the switched-off endpoint.
  Auth.OnOAuth2BeforeDispatchPage = nullptr;
  EXPECT_EQ(Request("GET", AuthQuery(ClientId, kRedirect)).Status, 401);
  Auth.OAuth2Options().Token().SetEnabled(false);
  // An active token endpoint answers a bad exchange with an error of its own, such as 400. The 401
  // shows that the request never reached it.
  EXPECT_EQ(Request("POST", "/qvn/oauth2/token", "grant_type=authorization_code&code=x").Status, 401);
}

}  // namespace
