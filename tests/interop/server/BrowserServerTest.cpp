// Headless Chromium against qvn-ws-server: the browser loads the built-in test page from the
// server, the page's qvnWebSocket connects back and exchanges messages with the echo server;
// without the browser's WebSocket the page falls back to server-sent events for receiving and
// XHR posts for sending, and still talks both ways.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/rtl/Resources.h"
#include "support/QvnWsServerProcess.h"
#include "support/TestSupport.h"

namespace qvn {
namespace {

using test::QvnWsServerProcess;
using test::RunBrowserPeer;
using test::RunResult;

// One row of the test table. Name becomes part of the test's name, so it must be unique and made
// of letters, digits or underscores. The two option lists are added to the common arguments, while
// Transport and Protocol state what the page must end up with. TLS comes last with a default, so
// plain rows can leave it out.
struct BrowserCase {
  const char* Name;
  std::vector<std::string> ServerOptions;
  std::vector<std::string> BrowserOptions;
  std::string Transport, Protocol;
  bool TLS = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BrowserCase; without it a failure would print the struct as raw bytes.
void PrintTo(const BrowserCase& c, std::ostream* os) { *os << c.Name; }

class BrowserServer : public ::testing::TestWithParam<BrowserCase> {};

TEST_P(BrowserServer, PageTalksToTheServer) {
  const BrowserCase& c = GetParam();
  // The event-stream fallback is switched on for the WebSocket rows too, so the transport a page
  // uses is decided on the browser's side.
  std::vector<std::string> options = {"--echo", "--html-files", "--js-files", "--fallback-sse"};
  options.insert(options.end(), c.ServerOptions.begin(), c.ServerOptions.end());
  // TLS has to be set in three places that agree: the certificate options here, the flag to the
  // server process and the URL the browser opens.
  if (c.TLS) {
    const test::TestPKI& pki = test::SharedTestPKI();
    options.insert(options.end(), {"--tls", "--cert", pki.ServerCert, "--key", pki.ServerKey});
  }
  QvnWsServerProcess server(options, c.TLS);
  ASSERT_TRUE(server.Started()) << server.Output();
  std::vector<std::string> args = {"--url", server.Url("/qvnWebSockets.html", c.TLS), "--transport", c.Transport,
                                   "--expect-protocol", c.Protocol, "--timeout", "15000"};
  // Chromium does not know the test CA and would otherwise refuse to load the page.
  if (c.TLS) args.push_back("--ignore-cert-errors");
  args.insert(args.end(), c.BrowserOptions.begin(), c.BrowserOptions.end());
  RunResult r = RunBrowserPeer(args);
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err << "\nserver:\n" << server.Output();
  // The transport is checked by name because a page that quietly fell back to events would still
  // exchange its messages.
  EXPECT_NE(r.Out.find("RESULT ok transport=" + c.Transport), std::string::npos) << r.Out;
}

// In the second row the server offers "chat,echo" and the page asks for "echo", so "echo" is what
// must be agreed. Rows for "sse" pass --no-websocket to take the browser's WebSocket away.
INSTANTIATE_TEST_SUITE_P(
    Chromium, BrowserServer,
    ::testing::Values(
        BrowserCase{"WebSocket", {}, {"--messages", "4", "--binary", "3"}, "websocket", ""},
        BrowserCase{"WebSocketDeflateSubprotocol", {"--deflate", "--protocols", "chat,echo"},
                    {"--protocols", "echo", "--binary", "2"}, "websocket", "echo"},
        BrowserCase{"WebSocketOverTLS", {}, {"--binary", "1"}, "websocket", "", true},
        BrowserCase{"EventSourceAndXHR", {}, {"--no-websocket", "--messages", "4"}, "sse", ""},
        BrowserCase{"EventSourceAndXHROverTLS", {}, {"--no-websocket"}, "sse", "", true},
        BrowserCase{"NativeEventSourceAndXHR", {}, {"--no-websocket", "--no-fetch"}, "sse", ""},
        BrowserCase{"EventSourceAndXHRSubprotocol", {"--protocols", "chat"}, {"--no-websocket", "--protocols", "chat"},
                    "sse", "chat"}),
    [](const ::testing::TestParamInfo<BrowserCase>& i) { return std::string(i.param.Name); });

// A server that goes away (closing its connections with 1001) and comes back on the same port:
// the page reconnects on its own and talks again, over either transport.
class BrowserReconnect : public ::testing::TestWithParam<bool> {};

// The browser is started as a background process, unlike in the test above, because the server has
// to be replaced while the page is open. The parameter chooses the transport: true for server-sent
// events, false for WebSocket.
TEST_P(BrowserReconnect, PageReconnectsAfterTheServerRestarts) {
  const bool sse = GetParam();
  std::vector<std::string> options = {"--echo", "--html-files", "--js-files", "--fallback-sse"};
  auto first = std::make_unique<QvnWsServerProcess>(options);
  ASSERT_TRUE(first->Started()) << first->Output();
  // Read while the first server still exists: the page goes on calling this address, so the second
  // server must take the same port.
  const int port = first->Port();
  std::vector<std::string> argv = {test::FindProgram("node"), test::SourcePath("tests/interop/node/browser_peer.js"),
                                   "--url", first->Url("/qvnWebSockets.html"), "--await-reconnect",
                                   "--transport", sse ? "sse" : "websocket", "--timeout", "15000"};
  if (sse) argv.push_back("--no-websocket");
  test::Process browser(argv);
  // Also ends when the browser exits early, so a crash does not use up the 30 seconds; the check
  // after it tells the two outcomes apart.
  ASSERT_TRUE(test::WaitUntil([&] { return browser.Stdout().find("WAITING reconnect") != std::string::npos ||
                                           !browser.Running(); }, 30000))
      << browser.Stdout();
  ASSERT_TRUE(browser.Running()) << browser.Stdout() << browser.Stderr();
  // The first server must be down before the second starts, since both use one port.
  first->Stop();
  QvnWsServerProcess second(options, false, port);
  ASSERT_TRUE(second.Started()) << second.Output();
  EXPECT_EQ(browser.Wait(45000), 0) << browser.Stdout() << browser.Stderr() << "\nserver:\n" << second.Output();
  EXPECT_NE(browser.Stdout().find("RESULT ok"), std::string::npos) << browser.Stdout();
}

// Bool() supplies false and then true, which this function turns into the readable names WebSocket
// and EventSource.
INSTANTIATE_TEST_SUITE_P(Chromium, BrowserReconnect, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return std::string(i.param ? "EventSource" : "WebSocket"); });

// The page and the scripts as the server hands them out: placeholders filled with the serving
// address (and "s" on the TLS port), the fallback scripts in front of the main one, the Flash
// object whole.
TEST(BrowserServerFiles, PageScriptsAndFlashObjectAsServed) {
  const test::TestPKI& pki = test::SharedTestPKI();
  // With TLS on, this server listens on a plain and a TLS port at once, which lets the loop below
  // fetch the page from both.
  QvnWsServerProcess server({"--echo", "--html-files", "--js-files", "--fallback-sse", "--fallback-flash", "--tls",
                             "--cert", pki.ServerCert, "--key", pki.ServerKey},
                            true);
  ASSERT_TRUE(server.Started()) << server.Output();
  // curl appends a newline and the content type to the body, so one string serves the checks of
  // both. --noproxy keeps a proxy set in the environment away from the loopback requests.
  auto get = [&](const std::string& url) {
    return test::Run({test::FindProgram("curl"), "-s", "--noproxy", "*", "--max-time", "10", "--cacert", pki.CACert,
                      "-w", "\n%{content_type}", url});
  };
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    // The path is in upper case to show that the file name is matched without regard to case.
    RunResult page = get(server.Url("/QVNWEBSOCKETS.HTML", tls));
    std::string host = "127.0.0.1:" + std::to_string(tls ? server.TLSPort() : server.Port());
    std::string s = tls ? "s" : "";
    EXPECT_NE(page.Out.find("src=\"http" + s + "://" + host + "/qvnWebSockets.js\""), std::string::npos) << page.Out;
    EXPECT_NE(page.Out.find("value=\"ws" + s + "://" + host + "/\""), std::string::npos);
    // A "{%" left in the page would be a placeholder the server did not fill.
    EXPECT_EQ(page.Out.find("{%"), std::string::npos);
  }
  RunResult js = get(server.Url("/any/path/qvnWebSockets.js"));
  // Each phrase marks the place of one script in the joined output, so rewording it in a script
  // means changing it here.
  size_t es = js.Out.find("emulation over server-sent events");
  size_t flash = js.Out.find("emulation through a Flash movie");
  size_t main = js.Out.find("browser client for a qvnWebSockets server");
  // These must stop the test: npos is the largest size_t, so a missing main script would otherwise
  // pass the "flash before main" comparison.
  ASSERT_NE(es, std::string::npos) << js.Out.substr(0, 300);
  ASSERT_NE(flash, std::string::npos);
  ASSERT_NE(main, std::string::npos);
  EXPECT_LT(es, flash);
  EXPECT_LT(flash, main);
  EXPECT_NE(js.Out.find("\ntext/javascript; charset=utf-8"), std::string::npos);
  RunResult swf = get(server.Url("/flash/WebSocketMain.swf"));
  // Compared as a plain condition, so a mismatch does not print the binary movie. The content type
  // curl added is part of the expected string.
  EXPECT_TRUE(swf.Out == LoadEmbeddedResource("QVN_WEBSOCKETMAIN_SWF") + "\napplication/x-shockwave-flash");
}

}  // namespace
}  // namespace qvn
