// qvn-http as a black box against nginx, proxies (tinyproxy, dante, a SOCKS 4A server) and a few
// hand-written servers: the curl spellings with their exit codes and output, TLS checked by
// default, bodies streamed as they arrive, and the failures with curl's codes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "support/HttpFixtures.h"
#include "support/NetFixtures.h"
#include "support/TestSupport.h"

namespace qvn::test {
namespace {

const char* kLocations = R"(
    location = /hello { return 200 "hello"; }
    location = /missing { return 404 "missing"; }
    location /echo { echo_read_request_body; echo -n "$request_method $request_body $http_x_one $http_x_two"; }
    location = /auth { echo -n "[$http_authorization]"; }
    location = /agent { echo -n "$http_user_agent"; }
    location = /redirect { return 302 /hello; }
    location = /loop { return 302 /loop; }
    location = /see-other { return 303 /echo; }
    location = /to { return 302 $arg_url; }
)";

// Answers every connection with handler(fd) after reading the request head.
class ScriptedServer : public RawServer {
 public:
  explicit ScriptedServer(std::function<void(int)> handler) : FHandler(std::move(handler)) { Start(); }
  ~ScriptedServer() override { Stop(); }
  static void Send(int fd, const std::string& s) { WriteAll(fd, s.data(), s.size()); }

 protected:
  void Serve(int fd) override {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    FHandler(fd);
    ::shutdown(fd, SHUT_RDWR);
  }

 private:
  std::function<void(int)> FHandler;
};

// One curl-style invocation: arguments ("{URL}/p", "{TLS}/p", "{CA}", "{OTHERCA}", "{FILE}",
// "{CLOSED}" are replaced), the exit code, what standard output is, and a text standard error holds.
struct CurlCase {
  const char* Name;
  std::vector<std::string> Args;
  int Exit;
  std::string Out;  // "*" for "anything"
  std::string Err;  // a part of standard error; empty for "nothing written there"
};

struct ProxyCase {
  const char* Name;
  std::string Kind;  // tinyproxy, dante, socks4a
  std::string Scheme;
  bool Https;
};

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
  static std::string Exe() {
    std::string exe = BuiltProgram("qvn-http");
    EXPECT_FALSE(exe.empty()) << "qvn-http not built";
    return exe;
  }
  RunResult Tool(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), Exe());
    return qvn::test::Run(args, 30000, input);
  }
  static std::string Url(const std::string& p) { return "http://127.0.0.1:" + IntToStr(FNginx->Port) + p; }
  static std::string TlsUrl(const std::string& p) { return "https://localhost:" + IntToStr(FNginx->TLSPort) + p; }

  void CheckCase(const CurlCase& c);
  void CheckProxy(const ProxyCase& c);

  static TempDir* FDir;
  static TestPKI* FPKI;
  static NginxHttpFixture* FNginx;
};
TempDir* QvnHttpTool::FDir;
TestPKI* QvnHttpTool::FPKI;
NginxHttpFixture* QvnHttpTool::FNginx;

const std::vector<CurlCase>& CurlCases();

// One program run per case against one nginx: the table stays cheap however long it grows.
TEST_F(QvnHttpTool, CurlParityTable) {
  for (const CurlCase& c : CurlCases()) {
    SCOPED_TRACE(c.Name);
    CheckCase(c);
  }
}

void QvnHttpTool::CheckCase(const CurlCase& c) {
  std::string file = FDir->File("data.bin");
  WriteStringToFile(file, std::string("a\0b\r\nc\n", 7));
  std::string closed = "http://127.0.0.1:" + IntToStr(ReservedLoopbackPort()) + "/";
  std::vector<std::string> args;
  for (std::string a : c.Args) {
    if (a.starts_with("{URL}")) a = Url(a.substr(5));
    if (a.starts_with("{TLS}")) a = TlsUrl(a.substr(5));
    if (a == "{CA}") a = FPKI->CACert;
    if (a == "{OTHERCA}") a = FPKI->OtherCACert;
    if (a == "@{FILE}") a = "@" + file;
    if (a == "{CLOSED}") a = closed;
    if (a.find("{TLSPORT}") != std::string::npos) a.replace(a.find("{TLSPORT}"), 9, IntToStr(FNginx->TLSPort));
    args.push_back(a);
  }
  RunResult r = Tool(args);
  EXPECT_EQ(r.ExitCode, c.Exit) << r.Err;
  if (c.Out != "*") {
    EXPECT_EQ(r.Out, c.Out);
  }
  if (c.Err.empty()) {
    EXPECT_EQ(r.Err, "");
  } else {
    EXPECT_NE(r.Err.find(c.Err), std::string::npos) << r.Err;
  }
  EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), c.Err.empty() ? 0 : 1) << "one line: " << r.Err;
}

const std::vector<CurlCase>& CurlCases() {
  static const std::vector<CurlCase> cases = {
        CurlCase{"PlainGet", {"{URL}/hello"}, 0, "hello", ""},
        CurlCase{"MethodBodyAndHeaders", {"-X", "PUT", "-d", "data", "-H", "X-One: 1", "-H", "X-Two: 2", "{URL}/echo"}, 0, "PUT data 1 2", ""},
        CurlCase{"DataMakesAPost", {"-d", "x", "{URL}/echo"}, 0, "POST x  ", ""},
        CurlCase{"SeveralDataJoinedWithAmpersand", {"-d", "a=1", "--data", "b=2", "{URL}/echo"}, 0, "POST a=1&b=2  ", ""},
        CurlCase{"DataFromFileIsTheFilesBytes", {"-d", "@{FILE}", "{URL}/echo"}, 0, std::string("POST a\0b\r\nc\n  ", 14), ""},
        CurlCase{"DataBinaryFromFile", {"--data-binary", "@{FILE}", "{URL}/echo"}, 0, std::string("POST a\0b\r\nc\n  ", 14), ""},
        CurlCase{"DataFromMissingFile", {"-d", "@/nonexistent/file", "{URL}/echo"}, 26, "", "read error"},
        CurlCase{"AttachedShortValue", {"-XDELETE", "{URL}/echo"}, 0, "DELETE   ", ""},
        CurlCase{"BundledSwitches", {"-sSL", "{URL}/redirect"}, 0, "hello", ""},
        CurlCase{"UserAgent", {"-A", "probe/1.0", "{URL}/agent"}, 0, "probe/1.0", ""},
        CurlCase{"BasicCredentials", {"-u", "user:pass", "{URL}/auth"}, 0, "[Basic dXNlcjpwYXNz]", ""},
        CurlCase{"UserWithoutPassword", {"-u", "user", "{URL}/auth"}, 2, "", "USER:PASSWORD"},
        CurlCase{"RedirectNotFollowed", {"{URL}/redirect"}, 0, "*", ""},
        CurlCase{"RedirectFollowed", {"-L", "{URL}/redirect"}, 0, "hello", ""},
        CurlCase{"SeeOtherTurnsPostIntoGet", {"--location", "-d", "x", "{URL}/see-other"}, 0, "GET   ", ""},
        CurlCase{"RedirectLoopStops", {"-L", "--max-redirs", "3", "{URL}/loop"}, 47, "", "maximum (3)"},
        CurlCase{"CredentialsStayWithTheirHost",
                 {"-L", "-u", "user:pass", "--cacert", "{CA}", "{URL}/to?url=https://localhost:{TLSPORT}/auth"}, 0, "[]", ""},
        CurlCase{"HttpError", {"{URL}/missing"}, 22, "", "Not Found. missing"},
        CurlCase{"SilentHidesTheError", {"-s", "{URL}/missing"}, 22, "", ""},
        CurlCase{"ShowErrorBringsItBack", {"-sS", "{URL}/missing"}, 22, "", "Not Found"},
        CurlCase{"Version", {"--version"}, 0, "*", ""},
        CurlCase{"Help", {"-h"}, 0, "*", ""},
        CurlCase{"MalformedScheme", {"ht!tp:/x"}, 3, "", "malformed URL"},
        CurlCase{"PortTooLarge", {"http://127.0.0.1:99999/"}, 3, "", "malformed URL"},
        CurlCase{"PortNotANumber", {"http://127.0.0.1:abc/"}, 3, "", "malformed URL"},
        CurlCase{"UnsupportedScheme", {"ftp://127.0.0.1/"}, 1, "", "unsupported protocol"},
        CurlCase{"ConnectionRefusedNamesHostAndPort", {"{CLOSED}"}, 7, "", "failed to connect to 127.0.0.1 port "},
        CurlCase{"BadOption", {"--nope", "{URL}/hello"}, 2, "", "unknown option: --nope"},
        CurlCase{"BadTlsVersion", {"--tls-version", "2", "{TLS}/hello"}, 2, "", "unsupported TLS version"},
        CurlCase{"BadSeconds", {"-m", "soon", "{URL}/hello"}, 2, "", "not a positive number of seconds"},
        // TLS: checked by default as curl does; --cacert replaces the roots and keeps the check.
        CurlCase{"UntrustedByDefault", {"{TLS}/hello"}, 60, "", "not trusted"},
        CurlCase{"CacertWithTheWrongRoot", {"--cacert", "{OTHERCA}", "{TLS}/hello"}, 60, "", "not trusted"},
        CurlCase{"CacertWithTheRightRoot", {"--cacert", "{CA}", "{TLS}/hello"}, 0, "hello", ""},
        CurlCase{"VerifyStillAccepted", {"--verify", "--cacert", "{CA}", "{TLS}/hello"}, 0, "hello", ""},
        CurlCase{"InsecureSkipsTheCheck", {"-k", "{TLS}/hello"}, 0, "hello", ""},
        CurlCase{"TlsVersionRefused", {"-k", "--tls-version", "1.1", "{TLS}/hello"}, 35, "", "TLS failure"},
  };
  return cases;
}

TEST_F(QvnHttpTool, IncludeHeadAndVerbose) {
  RunResult i = Tool({"-i", Url("/hello")});
  EXPECT_TRUE(i.Out.starts_with("HTTP/1.1 200 OK\r\n")) << i.Out;
  EXPECT_TRUE(i.Out.ends_with("\r\n\r\nhello"));

  RunResult head = Tool({"-I", Url("/hello")});
  EXPECT_EQ(head.ExitCode, 0) << head.Err;
  EXPECT_TRUE(head.Out.starts_with("HTTP/1.1 200 OK\r\n")) << head.Out;
  EXPECT_TRUE(head.Out.ends_with("\r\n\r\n")) << head.Out;

  // With -L -i every hop's head is shown, and only the last body.
  RunResult hops = Tool({"-L", "-i", Url("/redirect")});
  EXPECT_TRUE(hops.Out.starts_with("HTTP/1.1 302 ")) << hops.Out;
  EXPECT_NE(hops.Out.find("\r\n\r\nHTTP/1.1 200 OK\r\n"), std::string::npos) << hops.Out;
  EXPECT_TRUE(hops.Out.ends_with("\r\n\r\nhello"));

  RunResult v = Tool({"-v", "-u", "user:secret", "-H", "X-One: 1", Url("/hello")});
  EXPECT_EQ(v.Out, "hello");
  EXPECT_NE(v.Err.find("> GET /hello HTTP/1.1\n"), std::string::npos) << v.Err;
  EXPECT_NE(v.Err.find("> X-One: 1\n"), std::string::npos) << v.Err;
  EXPECT_NE(v.Err.find("< HTTP/1.1 200 OK\n"), std::string::npos) << v.Err;
  EXPECT_NE(v.Err.find("> Authorization: Basic (hidden)\n"), std::string::npos) << v.Err;
  EXPECT_EQ(v.Err.find("dXNlcjpzZWNyZXQ"), std::string::npos) << "credentials in the trace: " << v.Err;
}

TEST_F(QvnHttpTool, OutputFile) {
  std::string out = FDir->File("out.txt");
  RunResult r = Tool({"-o", out, Url("/hello")});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(ReadFileToString(out), "hello");

  std::string none = FDir->File("not-made.txt");
  EXPECT_EQ(Tool({"-o", none, Url("/missing")}).ExitCode, 22);
  EXPECT_NE(::access(none.c_str(), F_OK), 0) << "an error answer leaves no file";

  RunResult unwritable = Tool({"-o", "/nonexistent/dir/file", Url("/hello")});
  EXPECT_EQ(unwritable.ExitCode, 23);
  EXPECT_NE(unwritable.Err.find("write error"), std::string::npos) << unwritable.Err;
}

TEST_F(QvnHttpTool, WrongHostNameIsRefused) {
  NginxTLSOptions wrongHost;
  wrongHost.CertFile = FPKI->WrongHostCert;
  wrongHost.KeyFile = FPKI->WrongHostKey;
  NginxFixture other(wrongHost);
  std::string url = "https://localhost:" + IntToStr(other.Port()) + "/";
  RunResult r = Tool({"--cacert", FPKI->CACert, url});
  EXPECT_EQ(r.ExitCode, 60) << r.Err;
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(Tool({"-k", url}).Out, "hello\n");
}

// The body reaches standard output while the server is still sending it.
TEST_F(QvnHttpTool, BodyIsStreamedAsItArrives) {
  std::atomic<bool> release{false};
  ScriptedServer server([&](int fd) {
    ScriptedServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nfirst-half");
    WaitUntil([&] { return release.load(); }, 10000);
    ScriptedServer::Send(fd, "secondhalf");
  });
  Process tool({Exe(), "http://127.0.0.1:" + IntToStr(server.Port()) + "/"});
  EXPECT_TRUE(WaitUntil([&] { return tool.Stdout() == "first-half"; }, 10000)) << tool.Stdout();
  release = true;
  EXPECT_EQ(tool.Wait(10000), 0) << tool.Stderr();
  EXPECT_EQ(tool.Stdout(), "first-halfsecondhalf");
}

TEST_F(QvnHttpTool, CutShortEmptyAndSilentServers) {
  ScriptedServer partial([](int fd) { ScriptedServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten.."); });
  RunResult r = Tool({"http://127.0.0.1:" + IntToStr(partial.Port()) + "/"});
  EXPECT_EQ(r.ExitCode, 18) << r.Err;
  EXPECT_EQ(r.Out, "only ten..");

  ScriptedServer empty([](int) {});
  RunResult e = Tool({"http://127.0.0.1:" + IntToStr(empty.Port()) + "/"});
  EXPECT_EQ(e.ExitCode, 52) << e.Err;
  EXPECT_NE(e.Err.find("empty reply"), std::string::npos);

  std::atomic<bool> done{false};
  ScriptedServer silent([&](int) { WaitUntil([&] { return done.load(); }, 10000); });
  RunResult t = Tool({"-m", "0.3", "http://127.0.0.1:" + IntToStr(silent.Port()) + "/"});
  done = true;
  EXPECT_EQ(t.ExitCode, 28) << t.Err;
  EXPECT_NE(t.Err.find("time-out"), std::string::npos) << t.Err;
}

TEST_F(QvnHttpTool, ProxiesReachTheTarget) {
  const ProxyCase cases[] = {{"ConnectHttp", "tinyproxy", "http", false},  {"ConnectHttps", "tinyproxy", "http", true},
                             {"Socks5Http", "dante", "socks5", false},     {"Socks5Https", "dante", "socks5", true},
                             {"Socks4Http", "dante", "socks4", false},     {"Socks4Https", "dante", "socks4", true},
                             {"Socks4aHttps", "socks4a", "socks4a", true}};
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.Name);
    CheckProxy(c);
  }
}

void QvnHttpTool::CheckProxy(const ProxyCase& c) {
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
  if (c.Https) args.insert(args.end(), {"--cacert", FPKI->CACert});
  args.push_back(c.Https ? TlsUrl("/hello") : Url("/hello"));
  RunResult r = Tool(args);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "hello");
  if (socks) {
    EXPECT_EQ(socks->LastTarget().rfind(c.Https ? "localhost" : "127.0.0.1", 0), 0u) << socks->LastTarget();
  }
}

TEST_F(QvnHttpTool, ProxyRefusalAndSocksCredentials) {
  TinyproxyFixture guarded("user", "secret");
  RunResult refused = Tool({"--proxy", "http://127.0.0.1:" + IntToStr(guarded.Port()), Url("/hello")});
  EXPECT_EQ(refused.ExitCode, 5) << refused.Err;
  EXPECT_NE(refused.Err.find("proxy failure"), std::string::npos);
  RunResult allowed = Tool({"-x", "http://user:secret@127.0.0.1:" + IntToStr(guarded.Port()), Url("/hello")});
  EXPECT_EQ(allowed.Out, "hello") << allowed.Err;

  SocksServer socks("alice", "pw");
  EXPECT_EQ(Tool({"--proxy", "socks5://alice:pw@127.0.0.1:" + IntToStr(socks.Port()), Url("/hello")}).Out, "hello");
  EXPECT_EQ(Tool({"--proxy", "socks5://alice:bad@127.0.0.1:" + IntToStr(socks.Port()), Url("/hello")}).ExitCode, 5);
}

TEST_F(QvnHttpTool, TlsVersionAndLogFile) {
  std::string log = FDir->File("tool.log");
  RunResult r = Tool({"--tls-version", "1.2", "--cacert", FPKI->CACert, "--log", log, TlsUrl("/hello")});
  EXPECT_EQ(r.Out, "hello") << r.Err;
  std::string text = ReadFileToString(log);
  EXPECT_NE(text.find("Sent "), std::string::npos);
  EXPECT_NE(text.find("Recv "), std::string::npos);
}

// A listener whose accept queue is full drops new handshakes, so a connect can only time out.
TEST_F(QvnHttpTool, ConnectTimeout) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  auto start = std::chrono::steady_clock::now();
  RunResult r = Tool({"--connect-timeout", "0.3", "http://127.0.0.1:" + IntToStr(ntohs(a.sin_port)) + "/"});
  auto took = std::chrono::steady_clock::now() - start;
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  EXPECT_EQ(r.ExitCode, 28) << r.Err;
  EXPECT_NE(r.Err.find("failed to connect to 127.0.0.1 port "), std::string::npos) << r.Err;
  EXPECT_LT(took, std::chrono::seconds(10)) << "the connect time-out did not apply";
}

}  // namespace
}  // namespace qvn::test
