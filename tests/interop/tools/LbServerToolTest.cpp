// qvn-lb-server's log as an operator reads it: a link is named by the GUID the server list shows,
// failures are one line with their step and peer, and a token file others can read is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "support/ListeningTool.h"
#include "support/TestSupport.h"
#include "support/WsRawClient.h"

namespace qvn::test {
namespace {

std::string WaitForErrLine(ListeningTool& tool, const std::string& start, int timeoutMs = 8000) {
  std::string line;
  WaitUntil(
      [&] {
        const std::string err = tool.P().Stderr();
        const size_t at = err.find(start);
        if (at == std::string::npos) return false;
        line = err.substr(at, err.find('\n', at) - at);
        return true;
      },
      timeoutMs);
  return line;
}

// The relay's server list, as an operator fetches it.
std::string Servers(int port) {
  return qvn::test::Run({FindProgram("curl"), "-s", "--noproxy", "*", "--max-time", "5",
                         "http://127.0.0.1:" + std::to_string(port) + "/qvn@lb@servers"},
                        10000)
      .Out;
}

TEST(LbServerLog, ALinkIsNamedByTheGUIDTheServerListShows) {
  ListeningTool relay("qvn-lb-server", {"--port", "0", "--verbose"});
  {
    ListeningTool server("qvn-ws-server", {"--port", "0", "--bind", "127.0.0.1", "--lb",
                                           "127.0.0.1:" + std::to_string(relay.Port()), "--lb-guid", "GUID-A"});
    ASSERT_TRUE(WaitUntil([&] { return Servers(relay.Port()).find("\"guid\":\"GUID-A\"") != std::string::npos; }, 10000))
        << relay.P().Stderr();
    const std::string linked = WaitForErrLine(relay, "server linked ");
    EXPECT_TRUE(std::regex_match(linked, std::regex(R"(server linked 127\.0\.0\.1:\d+ link=GUID-A)"))) << linked;
  }
  const std::string unlinked = WaitForErrLine(relay, "server unlinked ");
  EXPECT_TRUE(std::regex_match(unlinked, std::regex(R"(server unlinked link=GUID-A code=\d+)"))) << unlinked;
}

TEST(LbServerLog, AHandshakeFailureIsOneEscapedLineWithThePeer) {
  ListeningTool relay("qvn-lb-server", {"--port", "0", "--verbose"});
  WsRawClient c(relay.Port());
  c.Handshake("/qvn@load_balancer_client", {"Sec-WebSocket-Protocol: chat, superchat"});
  const std::string line = WaitForErrLine(relay, "error ");
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(error handshake 127\.0\.0\.1:\d+: Error Protocol: chat\\r\\nsuperchat\\r\\n not supported\.)")))
      << line;
}

TEST(LbServerLog, ARefusedMessageNamesItsLink) {
  ListeningTool relay("qvn-lb-server", {"--port", "0", "--verbose"});
  WsRawClient c(relay.Port());
  ASSERT_NE(c.Handshake("/qvn@load_balancer_client").find(" 101 "), std::string::npos);
  c.Send(WsRawClient::Frame(0x1, "999{not a message"));
  const std::string line = WaitForErrLine(relay, "refused from link=");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(refused from link=[0-9A-F]{32}: .+)"))) << line;
}

TEST(LbServerSecrets, ATokenFileOthersCanReadIsRefused) {
  TempDir dir;
  const std::string file = dir.File("relay.token");
  std::ofstream(file) << "s3cret-token\n";
  ::chmod(file.c_str(), 0644);
  RunResult r = qvn::test::Run({BuiltProgram("qvn-lb-server"), "--port", "0", "--token-file", file}, 10000);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Err, "qvn-lb-server: " + file + " can be read or written by others (mode 644); make it 600 (chmod 600 " +
                       file + ")\nTry 'qvn-lb-server --help'.\n");
  EXPECT_EQ(r.Err.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace qvn::test
