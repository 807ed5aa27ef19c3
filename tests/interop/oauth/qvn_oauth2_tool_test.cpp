// qvn-oauth2 as a black box: client credentials against oidc-provider, and the code grant of the
// tool against the tool's own authorization server, with headless Chromium signing in.
#include <gtest/gtest.h>

#include <fstream>

#include "base/qvnBase_Helpers.h"
#include "support/ListeningTool.h"
#include "support/OAuthFixtures.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::test;

namespace {

// Gives the path of the built program; the tests run it as a separate process and judge it by exit
// code and output alone.
std::string Tool() { return BuiltProgram("qvn-oauth2"); }

TEST(QvnOAuth2Tool, ClientCredentialsPrintsTheTokenResponse) {
  OIDCProviderPeer peer;
  TempDir dir;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // tool starts. The line end is deliberate: the secret must still be accepted with it.
  std::ofstream(dir.File("secret")) << "peer-secret\n";
  RunResult r = qvn::test::Run({Tool(), "client-credentials", "--token-url", peer.Base() + "/token", "--client-id",
                                "cc-client", "--client-secret-file", dir.File("secret"), "--cacert",
                                OAuthPKI().CACert},
                               30000);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_NE(r.Out.find("\"access_token\":\""), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\"token_type\":\"Bearer\""), std::string::npos) << r.Out;

  std::ofstream(dir.File("wrong")) << "wrong-secret";
  RunResult bad = qvn::test::Run({Tool(), "client-credentials", "--token-url", peer.Base() + "/token", "--client-id",
                                  "cc-client", "--client-secret-file", dir.File("wrong"), "--cacert",
                                  OAuthPKI().CACert},
                                 30000);
  // Exit code 1 stands for a refusal by the server, as against 3 for the TLS failure below and 2
  // for the usage errors in the next test.
  EXPECT_EQ(bad.ExitCode, 1);
  EXPECT_NE(bad.Err.find("invalid_client"), std::string::npos) << bad.Err;
  EXPECT_EQ(bad.Err.find("wrong-secret"), std::string::npos);
  // Standard output carries the token response only, so a script that reads it gets nothing when
  // the grant fails.
  EXPECT_EQ(bad.Out, "");

  // The certificate is checked unless told otherwise.
  RunResult untrusted = qvn::test::Run({Tool(), "client-credentials", "--token-url", peer.Base() + "/token",
                                        "--client-id", "cc-client", "--client-secret-file", dir.File("secret")},
                                       30000);
  EXPECT_EQ(untrusted.ExitCode, 3) << untrusted.Err;
  EXPECT_NE(untrusted.Err.find("qvn-oauth2: TLS failure with 127.0.0.1:"), std::string::npos) << untrusted.Err;
  // The same call as the one before plus -k, so the certificate check is the only difference
  // between exit codes 3 and 0.
  RunResult insecure = qvn::test::Run({Tool(), "client-credentials", "--token-url", peer.Base() + "/token",
                                       "--client-id", "cc-client", "--client-secret-file", dir.File("secret"), "-k"},
                                      30000);
  EXPECT_EQ(insecure.ExitCode, 0) << insecure.Err;
}

TEST(QvnOAuth2Tool, UsageErrors) {
  EXPECT_EQ(qvn::test::Run({Tool()}).ExitCode, 2);
  EXPECT_EQ(qvn::test::Run({Tool(), "code", "--token-url", "https://x"}).ExitCode, 2);
  EXPECT_EQ(qvn::test::Run({Tool(), "serve", "--port", "1", "--clients", "/nonexistent"}).ExitCode, 2);
  RunResult help = qvn::test::Run({Tool(), "--help"});
  EXPECT_EQ(help.ExitCode, 0);
  EXPECT_NE(help.Out.find("client-credentials"), std::string::npos);
}

TEST(QvnOAuth2Tool, CodeGrantAgainstItsOwnServer) {
  TempDir dir;
  // The redirect URI is registered before the code grant runs, so its port is chosen up front.
  int redirectPort = ReservedLoopbackPort();
  std::string redirect = "http://127.0.0.1:" + std::to_string(redirectPort);
  // One app on each line, its fields separated by spaces in the order the first line names; that
  // line starts with # and is a comment. The redirect here has to equal the one the tool builds
  // from --port below.
  std::ofstream(dir.File("clients")) << "# name redirect id secret\nTool " << redirect << " tool-id tool-secret\n";
  // The password stored as its SHA-256 only.
  std::string hash;
  // Two lower-case digits for each byte, with a leading zero where needed: 10 becomes "0a". The 32
  // bytes of a SHA-256 thus give 64 characters.
  for (uint8_t b : qvnGetSHA256(qvnStringToUTF8("wonderland"))) hash += LowerCase(IntToHex(b, 2));
  std::ofstream(dir.File("users")) << "alice=sha256:" << hash << "\n";
  const TOAuthPKI& pki = OAuthPKI();
  ListeningTool server("qvn-oauth2", {"serve", "--port", "0", "--clients", dir.File("clients"), "--users",
                                      dir.File("users"), "--cert", pki.ServerCert, "--key", pki.ServerKey});
  // The server was started with port 0 and picks a free one, so the URLs can be put together only
  // after it is listening.
  int serverPort = server.Port();
  std::ofstream(dir.File("secret")) << "tool-secret";
  std::string base = "https://127.0.0.1:" + std::to_string(serverPort);
  std::string log = dir.File("browser.log");
  // The tool opens its own listener on the registered port and starts the browser command, which
  // signs in on the server's page and follows the redirect back. Run returns once the tool has
  // exchanged the code and ended.
  RunResult r = qvn::test::Run(
      {Tool(), "code", "--auth-url", base + "/qvn/oauth2/auth", "--token-url", base + "/qvn/oauth2/token",
       "--client-id", "tool-id", "--client-secret-file", dir.File("secret"), "--scope", "read", "--port",
       std::to_string(redirectPort), "--cacert", pki.CACert, "--timeout", "40", "--browser",
       WriteBrowserCommand(dir, log, "--fields username,password --password wonderland")},
      60000);
  // Three processes take part, so a failure prints the tool's errors, the browser's log and the
  // server's errors together.
  EXPECT_EQ(r.ExitCode, 0) << r.Err << ReadFileText(log) << server.P().Stderr();
  EXPECT_NE(r.Out.find("\"access_token\":\""), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\"refresh_token\":\""), std::string::npos) << r.Out;
  // The sign-in URL goes to standard error, which keeps standard output for the token response. It
  // names the client id, while the secret must not appear there, as the next line checks.
  EXPECT_NE(r.Err.find(base + "/qvn/oauth2/auth?response_type=code&client_id=tool-id"), std::string::npos) << r.Err;
  EXPECT_EQ(r.Err.find("tool-secret"), std::string::npos);
}

}  // namespace
