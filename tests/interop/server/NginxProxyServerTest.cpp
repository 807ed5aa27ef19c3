// nginx terminating TLS in front of qvn-ws-server: clients speak wss to nginx, nginx speaks ws
// (and plain HTTP) to the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/Streams.h"
#include "support/HttpFixtures.h"
#include "support/QvnWsServerProcess.h"
#include "support/TestSupport.h"
#include "support/WsPeers.h"

namespace qvn {
namespace {

using test::QvnWsServerProcess;

// Runs qvn-ws-server as a process of its own with nginx in front, and sends clients to the TLS
// port of nginx only. The server has to start first, because its port is written into the nginx
// configuration built here. One suite runs a WebSocket exchange from each peer runtime through the
// proxy; the last test fetches a file from the document root the same way.
std::string ProxyLocations(int upstream) {
  // nginx does not pass Upgrade and Connection on by itself, and the WebSocket handshake needs
  // both as well as HTTP/1.1, so all three are set. With buffering off, data from the server is
  // passed on as it comes.
  return "    location / {\n      proxy_pass http://127.0.0.1:" + std::to_string(upstream) +
         ";\n      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
         "      proxy_set_header Connection \"upgrade\";\n      proxy_set_header Host $host;\n"
         "      proxy_read_timeout 30s;\n      proxy_buffering off;\n    }\n";
}

class NginxProxy : public ::testing::TestWithParam<test::WsPeerKind> {};

TEST_P(NginxProxy, WssThroughNginxReachesTheServer) {
  QvnWsServerProcess server({"--echo", "--deflate"});
  ASSERT_TRUE(server.Started()) << server.Output();
  test::TempDir www;
  const test::TestPKI& pki = test::SharedTestPKI();
  test::NginxHttpFixture nginx(www.Path(), pki, ProxyLocations(server.Port()));
  ASSERT_TRUE(nginx.Started());
  std::string url = "wss://127.0.0.1:" + std::to_string(nginx.TLSPort) + "/through/nginx";
  // The peers trust the test CA the way their runtimes are told to.
  std::vector<std::string> argv = test::WsPeerCommand(GetParam(), "client", {"--url", url, "--deflate"});
  // Node reads the first variable and OpenSSL the second, so one environment serves both peers.
  test::Process peer(argv, {{"NODE_EXTRA_CA_CERTS", pki.CACert}, {"SSL_CERT_FILE", pki.CACert}});
  int code = peer.Wait(30000);
  std::string out = peer.Stdout() + peer.Stderr();
  EXPECT_EQ(code, 0) << out << "\nserver:\n" << server.Output() << nginx.ErrorLog();
  EXPECT_NE(out.find("RESULT ok"), std::string::npos) << out;
  EXPECT_NE(out.find("permessage-deflate"), std::string::npos) << out;
  // 1000 is the normal closure code: the close handshake also went through the proxy.
  EXPECT_NE(out.find("close=1000"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Peers, NginxProxy, ::testing::Values(test::wsPeerNode, test::wsPeerPython),
                         [](const ::testing::TestParamInfo<test::WsPeerKind>& i) {
                           return std::string(test::WsPeerName(i.param));
                         });

TEST(NginxProxyHTTP, DocumentRootThroughNginx) {
  test::TempDir root, www;
  WriteStringToFile(root.File("hello.json"), "{\"through\":\"nginx\"}");
  QvnWsServerProcess server({"--echo", "--document-root", root.Path()});
  ASSERT_TRUE(server.Started()) << server.Output();
  const test::TestPKI& pki = test::SharedTestPKI();
  test::NginxHttpFixture nginx(www.Path(), pki, ProxyLocations(server.Port()));
  ASSERT_TRUE(nginx.Started());
  // -w appends a newline, the status and the content type to the body, so one string comparison
  // checks all three.
  test::RunResult r = test::Run({test::FindProgram("curl"), "-s", "--noproxy", "*", "--max-time", "10", "--cacert",
                                 pki.CACert, "-w", "\n%{http_code} %{content_type}",
                                 "https://127.0.0.1:" + std::to_string(nginx.TLSPort) + "/hello.json"});
  EXPECT_EQ(r.Out, "{\"through\":\"nginx\"}\n200 application/json") << r.Err << nginx.ErrorLog();
}

}  // namespace
}  // namespace qvn
