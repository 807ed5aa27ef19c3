// The JWT client behind the HTTP client: a request through TqvnIdHTTP with
// Authentication.Token.JWT carries "Authorization: Bearer <token>", renewed once
// RefreshTokenAfter has passed. The peer is a small Python HTTP server on loopback that answers
// every request with the Authorization lines it received, one per line.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "auth/qvnHTTP_JWT_Client.h"
#include "http/qvnHTTP_Client.h"
#include "support/JWTKeys.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::test;

namespace {

// get_all gives None when the field is absent, hence the empty list and an empty body.
// Content-Length is required because HTTP/1.1 keeps the connection open, so the client could not
// otherwise tell where the body ends.
const char* kRecorder = R"PY(
import http.server, sys

class Recorder(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = "\n".join(self.headers.get_all("Authorization") or []).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Recorder).serve_forever()
)PY";

// Starts a fresh recorder for each test and attaches Jwt to Http, so a test only sets JWT options
// and calls Get. Duplicate Authorization headers show up as extra elements in its result.
class JWTOverHTTP : public testing::Test {
 protected:
  void SetUp() override {
    const std::string script = FDir.File("recorder.py");
    // The temporary stream closes at the end of this statement, so the script is completely
    // written before Python opens it.
    std::ofstream(script) << kRecorder;
    Port = ReservedLoopbackPort();
    FServer = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/python3", script, std::to_string(Port)});
    // A started process is not yet listening. If the wait fails, the test body is skipped and the
    // server's error output is shown.
    ASSERT_TRUE(WaitForPort(Port, 15000)) << FServer->Stderr();
    Http.Authentication().Token().SetJWT(&Jwt);
    Http.Authentication().Token().SetReadTimeout(5000);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port) + "/api"; }

  // The Authorization lines of one request.
  std::vector<std::string> Get() { return SplitString(Http.Get(Url()), "\n"); }

  // Members are destroyed in reverse order: Http goes before the Jwt it was given a pointer to,
  // and FServer before the directory that holds its script.
  TempDir FDir;
  std::unique_ptr<Process> FServer;
  int Port = 0;
  TqvnHTTPComponentClient_JWT Jwt;
  TqvnIdHTTP Http;
};

struct Family {
  const char* name;
  TqvnHTTP_JWT_Algorithm alg;
  // Name of a key pair in JWTKeys; an empty string means that no private key is set.
  const char* key;
};

class JWTOverHTTPFamilies : public JWTOverHTTP, public testing::WithParamInterface<Family> {};

TEST_P(JWTOverHTTPFamilies, RequestCarriesABearerToken) {
  const Family& f = GetParam();
  Jwt.JWTOptions().Header().Setalg(f.alg);
  Jwt.JWTOptions().Payload().Setsub("alice");
  Jwt.JWTOptions().Algorithms().HS().SetSecret("shared secret");
  // The same key text goes into both the RS and ES options, so no switch on the algorithm is
  // needed here.
  if (*f.key) {
    Jwt.JWTOptions().Algorithms().RS().PrivateKey().SetText(JWTKeys::Get(f.key).PrivateLegacy);
    Jwt.JWTOptions().Algorithms().ES().PrivateKey().SetText(JWTKeys::Get(f.key).PrivateLegacy);
  }
  std::vector<std::string> lines = Get();
  ASSERT_EQ(lines.size(), 1u);
  // The prefix is seven characters long, which is why the token is taken from index 7 below.
  ASSERT_EQ(lines[0].rfind("Bearer ", 0), 0u) << lines[0];
  std::string h, p, s;
  ASSERT_TRUE(SplitJWT(lines[0].substr(7), h, p, s));
  TBytes payload = Base64URLToBytes(p);
  // The exact comparison also proves that no iat or exp was added, as this test sets no
  // RefreshTokenAfter.
  EXPECT_EQ(std::string(payload.begin(), payload.end()), R"({"sub":"alice"})");
  bool valid = false;
  // The signature is checked over the parts that the server received, using the public key for
  // RS256 and ES256. An algorithm added to the cases without a branch here leaves valid false and
  // fails the test.
  switch (f.alg) {
    case jwtHS256: valid = TqvnHTTP_JWT_HMAC().ValidateHMAC256(h, p, s, "shared secret"); break;
    case jwtRS256: valid = TqvnHTTP_JWT_RSA().ValidateRSA256(h, p, s, JWTKeys::Get(f.key).PublicPEM); break;
    case jwtES256: valid = TqvnHTTP_JWT_ES().ValidateES256(h, p, s, JWTKeys::Get(f.key).PublicPEM); break;
    default: break;
  }
  EXPECT_TRUE(valid);
}

// The lambda supplies the test name suffix, which GoogleTest requires to be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(Cases, JWTOverHTTPFamilies,
                         testing::Values(Family{"HS256", jwtHS256, ""}, Family{"RS256", jwtRS256, "rsa"},
                                         Family{"ES256", jwtES256, "p256"}),
                         [](const testing::TestParamInfo<Family>& i) { return std::string(i.param.name); });

TEST_F(JWTOverHTTP, TokenIsRenewedAfterRefreshTokenAfter) {
  Jwt.JWTOptions().Header().Setalg(jwtHS256);
  Jwt.JWTOptions().Algorithms().HS().SetSecret("s");
  Jwt.JWTOptions().SetRefreshTokenAfter(1);
  std::vector<std::string> first = Get();
  ASSERT_EQ(first.size(), 1u);
  const int64_t firstIat = Jwt.JWTOptions().Payload().iat();
  // Within the lifetime the held token is sent again.
  std::vector<std::string> again = Get();
  // The one-second lifetime may run out between the two requests. An unchanged iat shows that no
  // new token was made, and only then must the lines be equal.
  if (Jwt.JWTOptions().Payload().iat() == firstIat) {
    EXPECT_EQ(again, first);
  }

  // Once it has expired the next request carries a freshly signed one, and only that one.
  std::vector<std::string> renewed;
  // Polls with real requests, since renewal happens on a request; renewed keeps the last answer
  // for the checks below.
  ASSERT_TRUE(WaitUntil([&] {
    renewed = Get();
    return renewed != first;
  }, 10000));
  ASSERT_EQ(renewed.size(), 1u) << "stale Authorization lines were sent along with the new one";
  EXPECT_GT(Jwt.JWTOptions().Payload().iat(), firstIat);
  // The lifetime of 1 set above fixes the distance: an iat of 1000 requires an exp of 1001.
  EXPECT_EQ(Jwt.JWTOptions().Payload().exp(), Jwt.JWTOptions().Payload().iat() + 1);
}

TEST_F(JWTOverHTTP, TokenErrorFailsTheRequest) {
  Jwt.JWTOptions().Header().Setalg(jwtRS256);  // no key
  try {
    Http.Get(Url());
    // FAIL returns from the test without throwing, so the handler below cannot swallow it.
    FAIL() << "request went out";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Error JWT Error. Unable to load private key");
  }
  // Reuses the client after its first failure; the different text shows that the new algorithm was
  // taken up.
  Jwt.JWTOptions().Header().Setalg(jwtNone);
  try {
    Http.Get(Url());
    FAIL() << "request went out";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Error JWT Error. JWT Token cannot be empty.");
  }
}

}  // namespace
