// qvn-ws-client as a black box: lines in, messages out, against both peers with and without
// compression; --echo against a server that drives the conversation; exit codes and errors.
#include <gtest/gtest.h>

#include <atomic>

#include "support/WsHostileServer.h"
#include "support/WsPeers.h"

using namespace qvn::test;

namespace {

struct ToolCase {
  WsPeerKind Kind;
  bool Deflate;
};

class ToolWithPeer : public testing::TestWithParam<ToolCase> {};

TEST_P(ToolWithPeer, SendsLinesAndPrintsAnswers) {
  const ToolCase& c = GetParam();
  WsPeerServer server(c.Kind, c.Deflate ? std::vector<std::string>{"--deflate"} : std::vector<std::string>{});
  ASSERT_TRUE(server.Started()) << server.Output();
  // The flag goes to server and tool separately, so each case has compression on at both ends or
  // at neither.
  std::vector<std::string> argv{BuiltProgram("qvn-ws-client"), server.Url("/tool")};
  if (c.Deflate) argv.push_back("--deflate");
  // The three lines are the tool's standard input. When it ends, the tool is expected to close
  // with 1000 and exit with 0, which the last check finds in the server's output.
  RunResult r = qvn::test::Run(argv, 20000, "hello\nsecond line\ninfo\n");
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  // Searched as one string, so both answers must be there in the order in which the lines were
  // sent.
  EXPECT_NE(r.Out.find("hello\nsecond line\n"), std::string::npos) << r.Out;
  // The server saw the offer it was given.
  EXPECT_EQ(r.Out.find("permessage-deflate") != std::string::npos, c.Deflate) << r.Out;
  EXPECT_TRUE(server.WaitForOutput("CLOSED 1000")) << server.Output();
}

INSTANTIATE_TEST_SUITE_P(Peers, ToolWithPeer,
                         testing::Values(ToolCase{wsPeerNode, false}, ToolCase{wsPeerNode, true},
                                         ToolCase{wsPeerPython, false}, ToolCase{wsPeerPython, true}),
                         [](const testing::TestParamInfo<ToolCase>& i) {
                           return std::string(WsPeerName(i.param.Kind)) + (i.param.Deflate ? "_deflate" : "_plain");
                         });

TEST(Tool, EchoSendsEveryMessageBackUntilTheServerCloses) {
  // Set only after both answers matched; each early return leaves it false, and the last check
  // then fails whatever the exit code was.
  std::atomic<bool> ok{false};
  WsHostileServer server([&](WsHostilePeer& p) {
    if (!p.ReadRequest()) return;
    p.Accept();
    uint8_t b0;
    std::string got;
    p.SendFrame(0x81, "ping me");
    // The first byte is compared as well: text (0x81) must come back as text and binary (0x82) as
    // binary.
    if (!p.ReadFrame(b0, got) || b0 != 0x81 || got != "ping me") return;
    // The length is given explicitly because the data starts with a zero byte, at which a plain C
    // string would end and leave nothing.
    p.SendFrame(0x82, std::string("\x00\x01\x02", 3));
    if (!p.ReadFrame(b0, got) || b0 != 0x82 || got != std::string("\x00\x01\x02", 3)) return;
    ok = true;
    // A close frame whose payload is 0x03E8, which is 1000.
    p.SendFrame(0x88, std::string("\x03\xe8", 2));
    p.ReadCloseCode();
  });
  RunResult r = qvn::test::Run({BuiltProgram("qvn-ws-client"), "--echo", server.Url("/")}, 20000);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_TRUE(ok.load());
}

TEST(Tool, BinaryIsShownAsCountOrHex) {
  for (bool hex : {false, true}) {
    WsHostileServer server([&](WsHostilePeer& p) {
      if (!p.ReadRequest()) return;
      p.Accept();
      p.SendFrame(0x82, std::string("\xde\xad\xbe\xef", 4));
      p.SendFrame(0x88, std::string("\x03\xe8", 2));
      p.ReadCloseCode();
    });
    std::vector<std::string> argv{BuiltProgram("qvn-ws-client"), server.Url("/")};
    if (hex) argv.push_back("--hex");
    RunResult r = qvn::test::Run(argv, 20000, "");
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_NE(r.Out.find(hex ? "deadbeef" : "[binary 4 bytes]"), std::string::npos) << r.Out;
  }
}

TEST(Tool, FailedConnectsAndHandshakesExitNonZeroWithTheReason) {
  WsHostileServer wrongKey([](WsHostilePeer& p) {
    if (!p.ReadRequest()) return;
    // RFC 6455 derives the accept value from the key in the request, so a fixed "x" cannot match
    // and the client must refuse in spite of the 101.
    p.Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n");
    // Holds the connection open until the tool leaves, so the failure comes from the tool's own
    // check and not from a dropped connection.
    p.WaitForEOF();
  });
  RunResult r = qvn::test::Run({BuiltProgram("qvn-ws-client"), wrongKey.Url("/")}, 20000, "");
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_NE(r.Err.find("Handshake Error: Invalid Accept Key"), std::string::npos) << r.Err;

  const int closedPort = ReservedLoopbackPort();
  r = qvn::test::Run({BuiltProgram("qvn-ws-client"), "ws://127.0.0.1:" + std::to_string(closedPort) + "/"}, 20000, "");
  EXPECT_NE(r.ExitCode, 0);
  // Only some message is required here, not a particular wording.
  EXPECT_FALSE(r.Err.empty());

  r = qvn::test::Run({BuiltProgram("qvn-ws-client"), "--bogus", "ws://x/"}, 20000, "");
  // A bad command line has an exit code of its own, 2, while the failures above only need to be
  // non-zero.
  EXPECT_EQ(r.ExitCode, 2);
  r = qvn::test::Run({BuiltProgram("qvn-ws-client"), "--help"}, 20000, "");
  EXPECT_EQ(r.ExitCode, 0);
  for (const char* flag : {"--deflate", "--protocol", "--origin", "--header", "--tls-engine", "--tls-version", "--cacert",
                           "--insecure", "--proxy", "--auth", "--user", "--password", "--token", "--heartbeat",
                           "--heartbeat-timeout", "--reconnect", "--attempts", "--echo", "--hex"})
    EXPECT_NE(r.Out.find(flag), std::string::npos) << flag;
}

TEST(Tool, BasicAuthenticationHeaderIsSent) {
  std::atomic<bool> seen{false};
  WsHostileServer server([&](WsHostilePeer& p) {
    if (!p.ReadRequest()) return;
    // The Base64 form of "user:s3cr3t".
    seen = p.Header("Authorization") == "Basic dXNlcjpzM2NyM3Q=";
    p.Accept();
    // The empty input makes the tool close first, so the server reads the close frame and then
    // answers it, the reverse of the order in the echo test.
    p.ReadCloseCode();
    p.SendFrame(0x88, std::string("\x03\xe8", 2));
  });
  RunResult r = qvn::test::Run({BuiltProgram("qvn-ws-client"), "--auth", "basic", "--user", "user", "--password", "s3cr3t",
                     server.Url("/")}, 20000, "");
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_TRUE(seen.load());
}

}  // namespace
