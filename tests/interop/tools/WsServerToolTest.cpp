// qvn-ws-server as its users meet it: the test page opened in headless Chromium from the address
// the tool prints, the document root answered by curl, and the lines the log gets for each HTTP
// request and each failure (one line each, control characters escaped, the peer named).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "support/ListeningTool.h"
#include "support/QvnWsServerProcess.h"
#include "support/TestSupport.h"
#include "support/WsRawClient.h"

namespace qvn::test {
namespace {

// Cuts out the text from the first occurrence of start up to the line break. An empty result means
// not found, and WaitForLine relies on that. With no line break after it, the text runs to the
// end.
std::string Line(const std::string& out, const std::string& start) {
  const size_t at = out.find(start);
  if (at == std::string::npos) return {};
  return out.substr(at, out.find('\n', at) - at);
}

// Waits until the tool's standard output holds a line that starts with start; gives the line.
std::string WaitForLine(ListeningTool& tool, const std::string& start, int timeoutMs = 5000) {
  std::string line;
  // The condition stores what it finds, so a timeout leaves line empty and the callers'
  // comparisons report it.
  WaitUntil([&] { return !(line = Line(tool.P().Stdout(), start)).empty(); }, timeoutMs);
  return line;
}

// Proxy settings of the environment are bypassed, since the requests go to the loopback address.
// Redirects are not followed, which the 301 rows need, and an HTTP error status is not a failure
// for curl, so 404 can be read from its output.
RunResult Curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{FindProgram("curl"), "-s", "--noproxy", "*", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  return qvn::test::Run(argv, 20000);
}

TEST(WsServerTestPage, TheAddressItPrintsOpensInChromiumAndTalks) {
  // Port 0 lets the system choose a free port; tool.Port() gives the one in use.
  ListeningTool tool("qvn-ws-server", {"--port", "0", "--bind", "127.0.0.1", "--test-page"});
  const std::string line = WaitForLine(tool, "test page ");
  EXPECT_EQ(line, "test page http://127.0.0.1:" + std::to_string(tool.Port()) + "/qvnWebSockets.html");
  // "test page " is ten characters, so substr(10) leaves the address exactly as the tool printed
  // it, and that is what the browser opens.
  RunResult r = RunBrowserPeer({"--url", line.substr(10), "--transport", "websocket", "--messages", "2", "--timeout",
                                "15000"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err << tool.P().Stdout();
  EXPECT_NE(r.Out.find("RESULT ok transport=websocket"), std::string::npos) << r.Out;
}

TEST(WsServerTestPage, WithoutTheSwitchThePageIsNotServed) {
  ListeningTool tool("qvn-ws-server", {"--port", "0", "--bind", "127.0.0.1"});
  RunResult r = Curl({"-o", "/dev/null", "-w", "%{http_code}",
                      "http://127.0.0.1:" + std::to_string(tool.Port()) + "/qvnWebSockets.html"});
  // The body goes to /dev/null and -w prints just the status, so the whole output is the three
  // digits.
  EXPECT_EQ(r.Out, "404");
  EXPECT_EQ(tool.P().Stdout().find("test page"), std::string::npos);
}

TEST(WsServerTestPage, HelpNamesTheSwitchAndThePage) {
  // The name is qualified because inside a test body a plain Run would find the member of
  // ::testing::Test.
  RunResult r = qvn::test::Run({BuiltProgram("qvn-ws-server"), "--help"}, 10000);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_NE(r.Out.find("--test-page"), std::string::npos);
  EXPECT_NE(r.Out.find("/qvnWebSockets.html"), std::string::npos);
}

// The document root, request by request: status, body or location, and the access line.
struct DocumentCase {
  // Rows may stop after the status; Body and Location are then empty and the test does not look at
  // them.
  const char* Name;
  std::string Path;
  int Status;
  std::string Body;      // for 200
  std::string Location;  // for 301
};

void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.Name; }

class WsServerDocumentRoot : public ::testing::TestWithParam<DocumentCase> {};

// Builds a small document root, sends one request and checks both sides of it: what curl received
// and the access line the tool wrote.
TEST_P(WsServerDocumentRoot, AnswersAndLogsOneLine) {
  const DocumentCase& c = GetParam();
  TempDir root;
  ASSERT_EQ(::mkdir(root.File("docs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.File("empty").c_str(), 0755), 0);
  std::ofstream(root.File("index.html")) << "top page\n";
  std::ofstream(root.File("docs/index.html")) << "docs page\n";
  std::ofstream(root.File("docs/a.txt")) << "a file\n";
  ListeningTool tool("qvn-ws-server", {"--port", "0", "--bind", "127.0.0.1", "--document-root", root.Path()});
  RunResult r = Curl({"-w", "\n%{http_code} %{redirect_url}", "http://127.0.0.1:" + std::to_string(tool.Port()) + c.Path});
  const std::string tail = r.Out.substr(r.Out.rfind('\n') + 1);
  EXPECT_EQ(tail.substr(0, 3), std::to_string(c.Status)) << r.Out;
  // Everything before the last line break is the body, which still has the newline written to the
  // file: "top page\n" for the root.
  if (c.Status == 200) EXPECT_EQ(r.Out.substr(0, r.Out.rfind('\n')), c.Body + "\n");
  if (c.Status == 301)
    EXPECT_EQ(tail.substr(4), "http://127.0.0.1:" + std::to_string(tool.Port()) + c.Location) << r.Out;
  // The log shows the path without its query: /docs?x=1 is looked up as /docs. Without a "?" find
  // gives npos and the path stays whole.
  const std::string target = c.Path.substr(0, c.Path.find('?'));
  // The space at the end keeps "/docs" from matching a line about a longer path.
  const std::string line = WaitForLine(tool, "http GET " + target + " ");
  // In the replacement $& stands for the matched character, so "." becomes "\." and a dot in a
  // file name matches only a dot.
  const std::regex shape("http GET " + std::regex_replace(target, std::regex(R"([.?])"), R"(\$&)") + " status=" +
                         std::to_string(c.Status) + R"( bytes=\d+ time=\d+\.\d{3}ms peer=127\.0\.0\.1:\d+)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  // The extra one is the file's newline: "top page" has 8 characters, so the line must say
  // bytes=9. The spaces around it rule out 19 or 90.
  if (c.Status == 200) EXPECT_NE(line.find(" bytes=" + std::to_string(c.Body.size() + 1) + " "), std::string::npos);
}

// A folder without its slash is redirected, with the slash put before the query. In the last row
// the dots are percent-encoded because curl folds plain "../" parts itself before sending; the log
// is expected to show the path still encoded.
INSTANTIATE_TEST_SUITE_P(
    Curl, WsServerDocumentRoot,
    ::testing::Values(DocumentCase{"RootServesItsIndex", "/", 200, "top page"},
                      DocumentCase{"FolderWithSlashServesItsIndex", "/docs/", 200, "docs page"},
                      DocumentCase{"FolderWithoutSlashRedirects", "/docs", 301, "", "/docs/"},
                      DocumentCase{"RedirectKeepsTheQuery", "/docs?x=1", 301, "", "/docs/?x=1"},
                      DocumentCase{"FileInAFolder", "/docs/a.txt", 200, "a file"},
                      DocumentCase{"FolderWithoutIndex", "/empty/", 404},
                      DocumentCase{"Missing", "/nothing.html", 404},
                      DocumentCase{"OutsideTheRoot", "/docs/%2e%2e/%2e%2e/etc/passwd", 404}),
    [](const ::testing::TestParamInfo<DocumentCase>& i) { return std::string(i.param.Name); });

TEST(WsServerLog, BuiltInFilesAndRefusalsHaveAnAccessLineWithoutCredentials) {
  ListeningTool tool("qvn-ws-server", {"--port", "0", "--bind", "127.0.0.1", "--test-page"});
  const std::string base = "http://127.0.0.1:" + std::to_string(tool.Port());
  Curl({"-o", "/dev/null", base + "/qvnWebSockets.js"});
  // The path carries a user and a password, the query a token. The access line must end the path
  // at /qvn/auth/... and show none of them.
  Curl({"-o", "/dev/null", base + "/qvn/auth/url/alice/s3cret?token=abc"});
  // Waiting for both lines first gives the checks below something to examine; on an empty log they
  // would pass without proof.
  EXPECT_NE(WaitForLine(tool, "http GET /qvnWebSockets.js status=200 bytes="), "");
  EXPECT_NE(WaitForLine(tool, "http GET /qvn/auth/... status=404 "), "") << tool.P().Stdout();
  EXPECT_EQ(tool.P().Stdout().find("s3cret"), std::string::npos);
  EXPECT_EQ(tool.P().Stdout().find("abc"), std::string::npos);
}

// One failure, one line: the step, the peer and the reason, with control characters escaped.
TEST(WsServerLog, ARefusedSubprotocolIsOneEscapedLine) {
  ListeningTool tool("qvn-ws-server", {"--port", "0", "--bind", "127.0.0.1", "--protocols", "echo"});
  WsRawClient c(tool.Port());
  // The spaces around 101 match the status code of the response line and not digits elsewhere.
  EXPECT_EQ(c.Handshake("/", {"Sec-WebSocket-Protocol: chat, superchat"}).find(" 101 "), std::string::npos);
  const std::string line = WaitForLine(tool, "error ");
  // The doubled backslashes match the visible characters \r\n in the log. The offered names are
  // joined by line breaks, and unescaped these would spread the message over several lines.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(error handshake 127\.0\.0\.1:\d+: Error Protocol: chat\\r\\nsuperchat\\r\\n not supported\.)")))
      << line;
}

TEST(WsServerLog, AnAuthenticationRefusalNamesTheHandshakeAndThePeer) {
  ListeningTool tool("qvn-ws-server", {"--port", "0", "--bind", "127.0.0.1", "--auth-users", "alice=s3cret"});
  WsRawClient c(tool.Port());
  // Sends no credentials. The response is ignored here, as the log line is what counts.
  c.Handshake("/");
  const std::string line = WaitForLine(tool, "error ");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(error handshake 127\.0\.0\.1:\d+: Authentication Denied)"))) << line;
}

TEST(WsServerLog, ARelayThatIsNotThereIsOneLineWithItsAddress) {
  const std::string relay = "127.0.0.1:" + std::to_string(ReservedLoopbackPort());  // refused: nothing listens
  // No client connects in this test: the tool contacts the relay by itself, and the failure must
  // be logged without a request. The port is known, so the whole line can be compared.
  ListeningTool tool("qvn-ws-server", {"--port", "0", "--bind", "127.0.0.1", "--lb", relay});
  EXPECT_EQ(WaitForLine(tool, "error "), "error load-balancer " + relay + ": Connection refused (socket error 111)");
}

TEST(WsServerLog, ATLSAcceptErrorNamesThePeer) {
  const TestPKI& pki = SharedTestPKI();
  ListeningTool tool("qvn-ws-server", {"--port", "0", "--bind", "127.0.0.1", "--tls", "--cert", pki.ServerCert, "--key",
                                       pki.ServerKey});
  // A plain HTTP request to the TLS port makes the accept fail. What curl returns does not matter,
  // and the pattern leaves the end of the reason open.
  Curl({"http://127.0.0.1:" + std::to_string(tool.Port()) + "/"});
  const std::string line = WaitForLine(tool, "error ");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(error TLS 127\.0\.0\.1:\d+: Error accepting connection with SSL\..*)")))
      << line;
}

// The users from a file: its entries admit, a file others can read is refused, the argument
// form warns.
TEST(WsServerSecrets, AuthUsersFromAFileAdmitTheirUsers) {
  TempDir dir;
  const std::string file = dir.File("users");
  // One user=password entry on each line, with a comment and a blank line between them that must
  // be skipped. The handshake below uses bob, who comes after both.
  std::ofstream(file) << "# who may connect\nalice=s3cret\n\nbob=other\n";
  ::chmod(file.c_str(), 0600);
  ListeningTool tool("qvn-ws-server", {"--port", "0", "--bind", "127.0.0.1", "--auth-users-file", file});
  // Users from a file give no warning, unlike the argument form checked in the next test.
  EXPECT_EQ(tool.P().Stderr(), "");
  WsRawClient ok(tool.Port()), refused(tool.Port());
  // The credentials travel in the path as /user/password. A second connection tries a wrong
  // password for a user who does exist.
  EXPECT_NE(ok.Handshake("/qvn/auth/url/bob/other").find(" 101 "), std::string::npos);
  EXPECT_EQ(refused.Handshake("/qvn/auth/url/alice/wrong").find(" 101 "), std::string::npos);
}

// Starts that must fail with exit code 2 and a reason, and at the end one that warns but still
// runs.
TEST(WsServerSecrets, ACommandLineTableRow) {
  TempDir dir;
  const std::string open = dir.File("open"), empty = dir.File("empty");
  std::ofstream(open) << "alice=s3cret\n";
  std::ofstream(empty) << "# nobody\n";
  ::chmod(open.c_str(), 0644);
  ::chmod(empty.c_str(), 0600);
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    int Exit;
    // Compared as a prefix, because the tool may print more after it.
    std::string Err;  // the start of standard error
  };
  const std::vector<Case> cases = {
      {"WorldReadableFile", {"--auth-users-file", open}, 2,
       "qvn-ws-server: " + open + " can be read or written by others (mode 644); make it 600 (chmod 600 " + open + ")\n"},
      {"FileWithoutUsers", {"--auth-users-file", empty}, 2, "qvn-ws-server: " + empty + " names no user\n"},
      {"MissingFile", {"--auth-users-file", dir.File("none")}, 2,
       "qvn-ws-server: cannot read " + dir.File("none") + ": No such file or directory\n"},
      {"NoUserForAllowNonAuth", {"--allow-non-auth"}, 2,
       "qvn-ws-server: --allow-non-auth needs --auth-users or --auth-users-file\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{BuiltProgram("qvn-ws-server"), "--port", "0"};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    RunResult r = qvn::test::Run(argv, 10000);
    EXPECT_EQ(r.ExitCode, c.Exit) << c.Name;
    EXPECT_EQ(r.Err.substr(0, c.Err.size()), c.Err) << c.Name;
    // The refused file holds this password, so the message may name the file but not quote its
    // content.
    EXPECT_EQ(r.Err.find("s3cret"), std::string::npos) << c.Name;
  }
  // The same kind of entry given as an argument is accepted: the server starts, and the warning is
  // all it writes to standard error.
  ListeningTool warned("qvn-ws-server", {"--port", "0", "--bind", "127.0.0.1", "--auth-users", "alice=s3cret"});
  EXPECT_EQ(warned.P().Stderr(),
            "qvn-ws-server: warning: --auth-users shows the passwords to every user of this machine (ps); prefer "
            "--auth-users-file\n");
}

}  // namespace
}  // namespace qvn::test
