// qvn-http as a black box: through tinyproxy (CONNECT) to HTTP and HTTPS targets, through dante
// (SOCKS 5 and 4) and a SOCKS 4A server, exit codes and messages for HTTP, TLS, proxy and
// connection failures, --include and --log.
#include <gtest/gtest.h>

#include "platform/rtl/Streams.h"
#include "support/HttpFixtures.h"
#include "support/NetFixtures.h"
#include "support/TestSupport.h"

namespace qvn::test {
namespace {

const char* kLocations = R"(
    location = /hello { return 200 "hello"; }
    location = /missing { return 404 "missing"; }
    location /echo { echo_read_request_body; echo -n "$request_method $request_body $http_x_one $http_x_two"; }
)";

class QvnHttpTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FDir = new TempDir();
    FPKI = new TestPKI(FDir->Path());
    FNginx = new NginxHttpFixture(FDir->Path(), *FPKI, kLocations);
  }
  static void TearDownTestSuite() {
    delete FNginx;
    delete FPKI;
    delete FDir;
  }
  RunResult Tool(std::vector<std::string> args) {
    std::string exe = BuiltProgram("qvn-http");
    EXPECT_FALSE(exe.empty()) << "qvn-http not built";
    args.insert(args.begin(), exe);
    return qvn::test::Run(args, 30000);
  }
  std::string Url(const std::string& p) { return "http://127.0.0.1:" + IntToStr(FNginx->Port) + p; }
  std::string TlsUrl(const std::string& p) { return "https://localhost:" + IntToStr(FNginx->TLSPort) + p; }

  static TempDir* FDir;
  static TestPKI* FPKI;
  static NginxHttpFixture* FNginx;
};
TempDir* QvnHttpTool::FDir;
TestPKI* QvnHttpTool::FPKI;
NginxHttpFixture* QvnHttpTool::FNginx;

TEST_F(QvnHttpTool, MethodBodyAndRepeatedHeaders) {
  RunResult r = Tool({"-X", "PUT", "-d", "data", "-H", "X-One: 1", "-H", "X-Two: 2", Url("/echo")});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "PUT data 1 2");
  EXPECT_EQ(Tool({"-d", "x", Url("/echo")}).Out, "POST x  ");
}

TEST_F(QvnHttpTool, IncludePrintsStatusAndHeadersFirst) {
  RunResult r = Tool({"--include", Url("/hello")});
  EXPECT_TRUE(r.Out.starts_with("HTTP/1.1 200 OK\r\n")) << r.Out;
  EXPECT_TRUE(r.Out.ends_with("\r\n\r\nhello"));
}

TEST_F(QvnHttpTool, HttpErrorExitsWith22AndTheExtendedMessage) {
  RunResult r = Tool({Url("/missing")});
  EXPECT_EQ(r.ExitCode, 22);
  EXPECT_NE(r.Err.find("Not Found. missing"), std::string::npos) << r.Err;
}

struct ProxyCase {
  const char* Name;
  std::string Kind;  // tinyproxy, dante, socks4a
  std::string Scheme;
  bool Https;
};

class QvnHttpProxies : public QvnHttpTool, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(QvnHttpProxies, ReachTheTarget) {
  const ProxyCase& c = GetParam();
  std::unique_ptr<TinyproxyFixture> tiny;
  std::unique_ptr<DanteFixture> dante;
  std::unique_ptr<SocksServer> socks;
  int port = 0;
  if (c.Kind == "tinyproxy") {
    tiny = std::make_unique<TinyproxyFixture>();
    port = tiny->Port();
  } else if (c.Kind == "dante") {
    dante = std::make_unique<DanteFixture>();
    port = dante->Port();
  } else {
    socks = std::make_unique<SocksServer>();
    port = socks->Port();
  }
  std::vector<std::string> args = {"--proxy", c.Scheme + "://127.0.0.1:" + IntToStr(port)};
  if (c.Https) args.insert(args.end(), {"--verify", "--cacert", FPKI->CACert});
  args.push_back(c.Https ? TlsUrl("/hello") : Url("/hello"));
  RunResult r = Tool(args);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "hello");
  if (socks) {
    EXPECT_EQ(socks->LastTarget().rfind(c.Https ? "localhost" : "127.0.0.1", 0), 0u) << socks->LastTarget();
  }
}

INSTANTIATE_TEST_SUITE_P(Proxies, QvnHttpProxies,
                         ::testing::Values(ProxyCase{"ConnectHttp", "tinyproxy", "http", false},
                                           ProxyCase{"ConnectHttps", "tinyproxy", "http", true},
                                           ProxyCase{"Socks5Http", "dante", "socks5", false},
                                           ProxyCase{"Socks5Https", "dante", "socks5", true},
                                           ProxyCase{"Socks4Http", "dante", "socks4", false},
                                           ProxyCase{"Socks4Https", "dante", "socks4", true},
                                           ProxyCase{"Socks4aHttps", "socks4a", "socks4a", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(QvnHttpTool, ProxyRefusalAndSocksCredentials) {
  TinyproxyFixture guarded("user", "secret");
  RunResult refused = Tool({"--proxy", "http://127.0.0.1:" + IntToStr(guarded.Port()), Url("/hello")});
  EXPECT_EQ(refused.ExitCode, 5) << refused.Err;
  EXPECT_NE(refused.Err.find("proxy failure"), std::string::npos);
  RunResult allowed = Tool({"--proxy", "http://user:secret@127.0.0.1:" + IntToStr(guarded.Port()), Url("/hello")});
  EXPECT_EQ(allowed.Out, "hello") << allowed.Err;

  SocksServer socks("alice", "pw");
  EXPECT_EQ(Tool({"--proxy", "socks5://alice:pw@127.0.0.1:" + IntToStr(socks.Port()), Url("/hello")}).Out, "hello");
  EXPECT_EQ(Tool({"--proxy", "socks5://alice:bad@127.0.0.1:" + IntToStr(socks.Port()), Url("/hello")}).ExitCode, 5);
}

struct FailureCase {
  const char* Name;
  std::vector<std::string> Args;  // "{TLS}" / "{CLOSED}" / "{OTHERCA}" are replaced
  int Exit;
  std::string Message;
};

class QvnHttpFailures : public QvnHttpTool, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(QvnHttpFailures, ClearMessageAndCode) {
  std::vector<std::string> args;
  for (std::string a : GetParam().Args) {
    if (a == "{TLS}") a = TlsUrl("/hello");
    if (a == "{OTHERCA}") a = FPKI->OtherCACert;
    if (a == "{CLOSED}") a = "http://127.0.0.1:" + IntToStr(FreeLoopbackPort()) + "/";
    args.push_back(a);
  }
  RunResult r = Tool(args);
  EXPECT_EQ(r.ExitCode, GetParam().Exit) << r.Err;
  EXPECT_NE(r.Err.find(GetParam().Message), std::string::npos) << r.Err;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, QvnHttpFailures,
    ::testing::Values(FailureCase{"WrongRoot", {"--verify", "--cacert", "{OTHERCA}", "{TLS}"}, 35, "TLS failure"},
                      FailureCase{"TlsVersionRefused", {"--tls-version", "1.1", "{TLS}"}, 35, "TLS failure"},
                      FailureCase{"ConnectionRefused", {"{CLOSED}"}, 7, "connection failure"},
                      FailureCase{"BadOption", {"--nope", "{TLS}"}, 2, "unknown option"},
                      FailureCase{"BadTlsVersion", {"--tls-version", "2", "{TLS}"}, 2, "unsupported TLS version"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(QvnHttpTool, TlsVersionAndLogFile) {
  std::string log = FDir->File("tool.log");
  RunResult r = Tool({"--tls-version", "1.2", "--log", log, TlsUrl("/hello")});
  EXPECT_EQ(r.Out, "hello") << r.Err;
  std::string text = ReadFileToString(log);
  EXPECT_NE(text.find("Sent "), std::string::npos);
  EXPECT_NE(text.find("Recv "), std::string::npos);
}

}  // namespace
}  // namespace qvn::test
