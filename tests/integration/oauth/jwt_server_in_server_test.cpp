// The JWT validation server plugged into our TLS server's authentication: requests signed by our
// JWT client (through the HTTP client's token step) get through, others are answered 401.
#include <gtest/gtest.h>

#include "auth/qvnHTTP_JWT_Client.h"
#include "http/qvnHTTP_Client.h"
#include "oauth/qvnHTTP_JWT_Server.h"
#include "server/qvnWebSocket_Server.h"
#include "support/JWTKeys.h"
#include "support/OAuthPKI.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::test;

namespace {

// Each test gets its own TLS server on a reserved port, with a validator that knows only the
// public half of the signing key.
class JWTInServer : public testing::Test {
 protected:
  void SetUp() override {
    Validator.JWTOptions().Algorithms().RS().PublicKey().SetText(JWTKeys::Get("rsa").PublicPEM);
    // Fixing the algorithm here means the token's own header does not get to choose how it is
    // checked.
    Validator.JWTOptions().Validations().SetAlgorithm(jwtRS256);
    Validator.JWTOptions().Validations().SetIssuer("qvn-tests");
    Port = ReservedLoopbackPort();
    Server.SetNotifyEvents(neNoSync);
    Server.SetPort(Port);
    Server.Bindings().Add("127.0.0.1", Port);
    Server.SetSSL(true);
    Server.SSLOptions()->SetCertFile(OAuthPKI().ServerCert);
    Server.SSLOptions()->SetKeyFile(OAuthPKI().ServerKey);
    Server.Authentication()->SetEnabled(true);
    Server.Authentication()->JWT()->SetJWT(&Validator);
    Server.OnCommandGet = [](net::TContext*, net::THTTPRequestInfo&, net::THTTPResponseInfo& rs) {
      rs.ContentType = "text/plain";
      rs.ContentText = "signed in";
    };
    Server.SetActive(true);
  }
  void TearDown() override { Server.SetActive(false); }
  // A GET with a token signed by our JWT client; gives the status and body.
  std::pair<int, std::string> Get(const std::function<void(TqvnHTTP_JWT_Client_Options&)>& setup) {
    // Token source and HTTP client are new on every call, so no token from an earlier case can be
    // reused.
    TqvnHTTPComponentClient_JWT jwt;
    jwt.JWTOptions().Header().Setalg(jwtRS256);
    jwt.JWTOptions().Algorithms().RS().PrivateKey().SetText(JWTKeys::Get("rsa").PrivatePEM);
    jwt.JWTOptions().Payload().Setiss("qvn-tests");
    jwt.JWTOptions().SetRefreshTokenAfter(60);
    // Runs after the valid defaults are in place, so a test changes just the part it wants to be
    // wrong.
    if (setup) setup(jwt.JWTOptions());
    TqvnIdHTTP http;
    http.TLSOptions().SetRootCertFile(OAuthPKI().CACert);
    http.Authentication().Token().SetJWT(&jwt);
    try {
      std::string body = http.Get("https://127.0.0.1:" + std::to_string(Port) + "/data");
      return {http.ResponseCode(), body};
    } catch (const net::EHTTPProtocolError& e) {
      // An error status arrives as an exception; turning it into a pair lets the tests compare a
      // 401 like any other status.
      return {e.ErrorCode, e.ErrorMessage};
    }
  }
  // Declared before Server, which holds a pointer to it, and therefore destroyed after it.
  TqvnHTTPComponentServer_JWT Validator;
  TqvnWSHTTPServer Server;
  int Port = 0;
};

TEST_F(JWTInServer, SignedRequestGetsThrough) {
  // An empty setup leaves the defaults untouched: RS256, the matching key and the expected issuer.
  auto [status, body] = Get(nullptr);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "signed in");
}

TEST_F(JWTInServer, RefusedTokensGet401) {
  EXPECT_EQ(Get([](auto& o) { o.Payload().Setiss("someone-else"); }).first, 401);
  // Algorithm and issuer are right here; only the signature fails, because it comes from a
  // different private key.
  EXPECT_EQ(Get([](auto& o) { o.Algorithms().RS().PrivateKey().SetText(JWTKeys::Get("rsa3072").PrivatePEM); }).first,
            401);
  // An HS256 token keyed with the server's public key: the key-confusion forgery.
  EXPECT_EQ(Get([](auto& o) {
              // The public key is known to everyone, so if the header decided the algorithm, the
              // validator would compute the same HMAC and accept the token.
              o.Header().Setalg(jwtHS256);
              o.Algorithms().HS().SetSecret(JWTKeys::Get("rsa").PublicPEM);
            }).first,
            401);
}

}  // namespace
