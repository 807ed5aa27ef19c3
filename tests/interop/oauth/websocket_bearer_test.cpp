// WebSocket upgrades authenticated by the OAuth 2.0 authorization server's tokens: Python
// websockets (Debian python3-websockets) connects over TLS with and without a bearer token the
// server issued.
#include <gtest/gtest.h>

#include <fstream>

#include "oauth/qvnHTTP_OAuth2_Server.h"
#include "support/OAuthServerFixture.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::test;

namespace {

// argv: URL CA TOKEN ("-" for none); prints the echo or "refused <error class>".
const char* kClient = R"PY(
import asyncio, ssl, sys, websockets
async def main(url, ca, token):
    ctx = ssl.create_default_context(cafile=ca)
    headers = {} if token == "-" else {"Authorization": "Bearer " + token}
    try:
        async with websockets.connect(url, ssl=ctx, extra_headers=headers, open_timeout=5) as ws:
            await ws.send("hello")
            print(await asyncio.wait_for(ws.recv(), 5))
    except Exception as e:
        print("refused", type(e).__name__)
asyncio.run(main(*sys.argv[1:4]))
)PY";

TEST(OAuth2WebSocket, UpgradeNeedsAnIssuedToken) {
  TqvnHTTPComponentServer_OAuth2 auth;
  std::string id, secret;
  ASSERT_TRUE(auth.RegisterApp("ws", "https://client.example/cb", id, secret));
  ASSERT_TRUE(auth.AddToken("ws", "issued-token", NowUTC() + std::chrono::seconds(60), ""));
  OAuthTLSServer server(&auth, false, [](TqvnWSHTTPServer& s) {
    s.OnMessage = [](TqvnWSConnection* c, const std::string& t) { c->WriteData("echo " + t); };
  });
  TempDir dir;
  std::ofstream(dir.File("client.py")) << kClient;
  std::string url = "wss://localhost:" + std::to_string(server.Port()) + "/chat";
  auto run = [&](const std::string& token) {
    RunResult r = qvn::test::Run({"/usr/bin/python3", dir.File("client.py"), url, OAuthPKI().CACert, token}, 30000);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    return Trim(r.Out);
  };
  EXPECT_EQ(run("issued-token"), "echo hello");
  EXPECT_TRUE(run("-").starts_with("refused")) << run("-");
  EXPECT_TRUE(run("forged-token").starts_with("refused"));
  EXPECT_TRUE(auth.RemoveToken("issued-token"));
  EXPECT_TRUE(run("issued-token").starts_with("refused"));
}

}  // namespace
