// qvn-oauth2 as a black box, one row per thing a user meets: what --help says about the grants
// serve answers and the redirect-URI rule, serve on port 0 printing its port, a client-credentials
// request to serve refused as "unsupported_grant_type" with a plain explanation, a local TLS
// failure and an unreachable endpoint reported as what they are (never "invalid_request"), and the
// code grant's listener on a free port naming that port in its URL.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>

#include "http/qvnHTTP_Client.h"
#include "platform/net/Uri.h"
#include "support/ListeningTool.h"
#include "support/OAuthPKI.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::test;

namespace {

std::string Tool() { return BuiltProgram("qvn-oauth2"); }

// A loopback port that refuses connections: bound, never listening, for as long as it lives.
class RefusingPort {
 public:
  RefusingPort() {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(FFd); }
  int Port() const { return FPort; }

 private:
  int FFd = -1;
  int FPort = 0;
};

// The tool's own authorization server on a free port, with one client and one user.
class ToolEnv {
 public:
  ToolEnv() {
    std::ofstream(Dir.File("clients")) << "# name redirect id secret\nTool http://127.0.0.1:9/cb tool-id tool-secret\n";
    std::ofstream(Dir.File("users")) << "alice=wonderland\n";
    std::ofstream(Dir.File("secret")) << "tool-secret\n";
  }
  ListeningTool& Serve() {
    if (!FServe) {
      const TOAuthPKI& pki = OAuthPKI();
      FServe = std::make_unique<ListeningTool>(
          "qvn-oauth2", std::vector<std::string>{"serve", "--port", "0", "--clients", Dir.File("clients"), "--users",
                                                 Dir.File("users"), "--cert", pki.ServerCert, "--key", pki.ServerKey});
    }
    return *FServe;
  }
  std::string Base() { return "https://127.0.0.1:" + std::to_string(Serve().Port()); }
  RunResult ClientCredentials(const std::string& tokenURL, std::vector<std::string> more = {}) {
    std::vector<std::string> args{Tool(), "client-credentials", "--token-url", tokenURL, "--client-id", "tool-id",
                                  "--client-secret-file", Dir.File("secret")};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args, 30000);
  }
  TempDir Dir;

 private:
  std::unique_ptr<ListeningTool> FServe;
};

// code on a free port: the URL it prints names the port it got, and that listener takes the
// browser's redirect (here with a code the server never issued).
RunResult CodeOnAFreePort(ToolEnv& env) {
  std::string base = env.Base();
  Process code({Tool(), "code", "--auth-url", base + "/qvn/oauth2/auth", "--token-url", base + "/qvn/oauth2/token",
                "--client-id", "tool-id", "--client-secret-file", env.Dir.File("secret"), "--cacert",
                OAuthPKI().CACert, "--no-browser", "--timeout", "20"});
  if (!WaitUntil([&] { return code.Stderr().find("state=") != std::string::npos || !code.Running(); }, 10000))
    return {-1, code.Stdout(), "no URL printed: " + code.Stderr()};
  std::string err = code.Stderr();
  size_t r = err.find("redirect_uri=http://127.0.0.1:");
  size_t s = err.find("state=");
  if (r == std::string::npos) return {-1, "", "no loopback redirect_uri: " + err};
  std::string port = err.substr(r + 30, err.find_first_not_of("0123456789", r + 30) - r - 30);
  std::string state = err.substr(s + 6, 32);
  TqvnIdHTTP browser;
  try {
    browser.Get("http://127.0.0.1:" + port + "/?code=never-issued&state=" + state);
  } catch (const std::exception&) {
    // The listener answers the browser with the token endpoint's status.
  }
  int exit = code.Wait(20000);
  return {exit, code.Stdout(), "port " + port + "\n" + code.Stderr()};
}

struct ToolCase {
  const char* Name;
  std::function<RunResult(ToolEnv&)> Drive;
  int Exit;
  std::vector<std::string> Says;     // each in stdout or stderr
  std::vector<std::string> NotSays;  // none of them anywhere
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.Name; }

class QvnOAuth2Cli : public testing::TestWithParam<ToolCase> {};

TEST_P(QvnOAuth2Cli, SaysWhatHappened) {
  const ToolCase& c = GetParam();
  ASSERT_FALSE(Tool().empty()) << "qvn-oauth2 is not built";
  ToolEnv env;
  RunResult r = c.Drive(env);
  std::string all = r.Out + r.Err;
  EXPECT_EQ(r.ExitCode, c.Exit) << all;
  for (const std::string& s : c.Says) EXPECT_NE(all.find(s), std::string::npos) << "missing: " << s << "\n" << all;
  for (const std::string& s : c.NotSays) EXPECT_EQ(all.find(s), std::string::npos) << "unwanted: " << s << "\n" << all;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, QvnOAuth2Cli,
    testing::Values(
        ToolCase{"HelpNamesTheGrantsOfServe", [](ToolEnv&) { return Run({Tool(), "--help"}); }, 0,
                 {"It grants the authorization code grant (with PKCE)\nand the refresh token grant only",
                  "a client-credentials request to it is answered\n\"unsupported_grant_type\"",
                  "client-credentials needs a token endpoint that serves that grant (qvn-oauth2 serve does not)"},
                 {}},
        ToolCase{"HelpExplainsTheRedirectURIRule", [](ToolEnv&) { return Run({Tool(), "--help"}); }, 0,
                 {"Redirect URIs are compared exactly", "character for character (scheme, host, port,\npath, query",
                  "127.0.0.1 is not localhost", "The redirect URI of code is http://127.0.0.1:PORT with no path",
                  "0 picks a free one, printed at start"},
                 {}},
        ToolCase{"ServeWithoutAPortIsAUsageError",
                 [](ToolEnv& e) {
                   return Run({Tool(), "serve", "--clients", e.Dir.File("clients"), "--cert", "c", "--key", "k"});
                 },
                 2, {"qvn-oauth2: missing --port (0 picks a free one)"}, {}},
        ToolCase{"ServeOnPortZeroPrintsThePortItGot",
                 [](ToolEnv& e) {
                   ListeningTool& s = e.Serve();
                   // The printed port is the one it answers on: an unknown client is not found.
                   RunResult r{0, s.P().Stdout(), s.P().Stderr()};
                   TqvnIdHTTP http;
                   http.TLSOptions().SetRootCertFile(OAuthPKI().CACert);
                   try {
                     http.Get(e.Base() + "/qvn/oauth2/auth?response_type=code&client_id=nobody");
                   } catch (const net::EHTTPProtocolError& x) {
                     r.Out += "answered " + std::to_string(x.ErrorCode);
                   }
                   return r;
                 },
                 0, {"listening port ", "answered 404", "(authorization_code and refresh_token grants only)"},
                 {"listening port 0\n"}},
        ToolCase{"ClientCredentialsAgainstServeIsUnsupported",
                 [](ToolEnv& e) {
                   return e.ClientCredentials(e.Base() + "/qvn/oauth2/token", {"--cacert", OAuthPKI().CACert});
                 },
                 1,
                 {"qvn-oauth2: unsupported_grant_type: This server grants authorization_code and refresh_token only",
                  "qvn-oauth2 serve grants authorization_code and refresh_token only"},
                 {"tool-secret", "invalid_request"}},
        ToolCase{"UntrustedCertificateIsATLSFailure",
                 [](ToolEnv& e) {
                   std::string target = "127.0.0.1:" + std::to_string(e.Serve().Port());
                   RunResult r = e.ClientCredentials(e.Base() + "/qvn/oauth2/token", {"--cacert", OAuthPKI().OtherCACert});
                   if (r.Err.find("TLS failure with " + target + " (token endpoint https://" + target) != std::string::npos)
                     r.Out += "the target is named";
                   return r;
                 },
                 3, {"qvn-oauth2: TLS failure with 127.0.0.1:", "the target is named", "certificate verify failed"},
                 {"invalid_request", "tool-secret"}},
        ToolCase{"RefusedConnectionIsUnreachable",
                 [](ToolEnv& e) {
                   RefusingPort closed;
                   return e.ClientCredentials("https://127.0.0.1:" + std::to_string(closed.Port()) + "/token");
                 },
                 3, {"qvn-oauth2: cannot reach the token endpoint https://127.0.0.1:"}, {"invalid_request"}},
        ToolCase{"CodeOnAFreePortNamesItInTheURL", CodeOnAFreePort, 1,
                 {"Open this URL in your browser", "qvn-oauth2: invalid_grant"},
                 {"redirect_uri=http://127.0.0.1:0", "port 0\n", "tool-secret"}}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
