// The server with real peers: the Node ws and Python websockets clients run their exchange (text,
// binary, fragments, a 200000-byte text, repeats, non-ASCII) against our echo server, with
// compression offers, subprotocols, origins and the authentication modes; and qvn-ws-server as a
// black box.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "integration/server/ServerFixture.h"
#include "support/ListeningTool.h"
#include "support/WsPeers.h"
#include "support/WsRawClient.h"

namespace qvn::test {
namespace {

// Runs the Node and Python clients against an echo server in this process, once for each row of a
// case table, and then against the qvn-ws-server program. A row says what the peer offers, what
// the server allows and what both should agree on. The server is set up from the row before
// f.Start(), and the peer's report of the negotiated values is compared with the row. The
// program's tests see only its output, exit code and sockets.
struct PeerCase {
  const char* Name;
  std::vector<std::string> PeerOptions;
  std::string Path;
  // Whether the server allows compression. The peer's offer is separate: "deflate_declined" offers
  // it to a server that has it off and expects no extension.
  bool Deflate;
  const char* Extensions;  // negotiated, as the peer reports it
  const char* Protocol;    // negotiated
};

// Called for the number of rows, for the test names and again in each test, which picks its row by
// index. It must therefore give the same rows in the same order every time.
std::vector<PeerCase> PeerCases() {
  return {
      {"plain", {}, "/", false, "", ""},
      {"deflate_declined", {"--deflate"}, "/", false, "", ""},
      {"deflate", {"--deflate"}, "/", true, "permessage-deflate;client_max_window_bits=15", ""},
      {"client_no_context_takeover", {"--deflate", "--client-no-context-takeover"}, "/", true,
       "permessage-deflate;client_max_window_bits=15;client_no_context_takeover", ""},
      {"server_window_bits_9", {"--deflate", "--server-max-window-bits", "9"}, "/", true,
       "permessage-deflate;client_max_window_bits=15;server_max_window_bits=9", ""},
      {"server_no_context_takeover_client_window_9",
       {"--deflate", "--server-no-context-takeover", "--client-max-window-bits", "9"}, "/", true,
       "permessage-deflate;client_max_window_bits=9;server_no_context_takeover", ""},
      {"subprotocol", {"--protocols", "other,chat"}, "/", false, "", "chat"},
      {"url_authentication", {}, "/qvn/auth/url/alice/s3cret", false, "", ""},
      {"basic_authentication", {}, "basic", false, "", ""},
  };
}

class ServerPeers : public ::testing::TestWithParam<std::tuple<WsPeerKind, int>> {};

TEST_P(ServerPeers, ExchangeWithOurEchoServer) {
  auto [kind, index] = GetParam();
  const PeerCase c = PeerCases()[index];
  EchoServerFixture f;
  f.Server.Extensions()->PerMessage_Deflate().SetEnabled(c.Deflate);
  // Registered in all cases but negotiated only when offered: "other,chat" gives "chat", and a
  // peer that offers nothing gets no protocol.
  f.Server.RegisterProtocol("chat");
  f.Server.SecurityOptions()->SetOriginsAllowed("https://only.example");
  // Only the two authentication rows have a path other than "/".
  const bool auth = c.Path != "/";
  if (auth) {
    f.Server.Authentication()->SetEnabled(true);
    f.Server.Authentication()->Basic()->SetEnabled(true);
    f.Server.Authentication()->AuthUsers().Add("alice=s3cret");
  }
  f.Start();
  // "basic" is a marker, not a path: the credentials go into the user part of the URL and the path
  // becomes "/". The URL row carries them in its path instead.
  const std::string url = c.Path == "basic" ? "ws://alice:s3cret@127.0.0.1:" + std::to_string(f.Port) + "/"
                                            : f.Url(c.Path);
  WsPeerResult r = RunWsPeerClient(kind, url, c.PeerOptions);
  EXPECT_TRUE(r.Ok()) << r.Output << f.AllEvents();
  EXPECT_EQ(r.Field("close"), "1000");
  // Both sides are sorted, so the order of the extension parameters does not matter.
  EXPECT_EQ(SortedHeaderParts(r.Field("extensions")), SortedHeaderParts(c.Extensions)) << r.Output;
  EXPECT_EQ(r.Field("protocol"), c.Protocol);
  EXPECT_FALSE(f.HasEvent("error")) << f.AllEvents();
  // The peer's process can end before the server has noted the disconnect, so this is polled.
  EXPECT_TRUE(WaitUntil([&] { return f.Disconnects == 1; }));
}

// Two peers times nine rows make 18 tests, each named after its peer and its row.
INSTANTIATE_TEST_SUITE_P(Peers, ServerPeers,
                         ::testing::Combine(::testing::Values(wsPeerNode, wsPeerPython),
                                            ::testing::Range(0, static_cast<int>(PeerCases().size()))),
                         [](const auto& info) {
                           return std::string(WsPeerName(std::get<0>(info.param))) + "_" +
                                  PeerCases()[std::get<1>(info.param)].Name;
                         });

TEST(ServerPeersAuth, PeersWithoutCredentialsAreRefused) {
  EchoServerFixture f;
  f.Server.Authentication()->SetEnabled(true);
  f.Server.Authentication()->AuthUsers().Add("alice=s3cret");
  f.Start();
  for (WsPeerKind k : {wsPeerNode, wsPeerPython}) {
    // The user exists but the password in the path is wrong.
    WsPeerResult r = RunWsPeerClient(k, f.Url("/qvn/auth/url/alice/wrong"));
    EXPECT_FALSE(r.Ok()) << WsPeerName(k);
  }
  // A refused handshake must not raise the connect event.
  EXPECT_EQ(f.Connects, 0);
}

// ---------------------------------------------------------------------------------------------
// qvn-ws-server

// qvn-ws-server started with the arguments.
class WsServerTool : public ListeningTool {
 public:
  explicit WsServerTool(std::vector<std::string> args) : ListeningTool("qvn-ws-server", std::move(args)) {}
};

TEST(WsServerToolTest, EchoesBothPeersWithAndWithoutCompression) {
  // Port 0 lets the system choose a free port; tool.Port() tells which one it was.
  WsServerTool tool({"--port", "0", "--deflate"});
  const std::string url = "ws://127.0.0.1:" + std::to_string(tool.Port()) + "/";
  for (WsPeerKind k : {wsPeerNode, wsPeerPython}) {
    for (const std::vector<std::string>& opts : {std::vector<std::string>{}, std::vector<std::string>{"--deflate"}}) {
      WsPeerResult r = RunWsPeerClient(k, url, opts);
      EXPECT_TRUE(r.Ok()) << WsPeerName(k) << r.Output;
    }
  }
  // Two peers with two option sets each make four connections, so four "disconnected " lines are
  // due. They come from another process and may lag behind the peers, hence the wait.
  EXPECT_TRUE(WaitUntil([&] {
    const std::string out = tool.P().Stdout();
    size_t n = 0;
    for (size_t p = out.find("disconnected "); p != std::string::npos; p = out.find("disconnected ", p + 1)) ++n;
    return n == 4;
  })) << tool.P().Stdout();
}

TEST(WsServerToolTest, StopsOnSignalClosingEveryConnectionWith1001AndLogsNoSecret) {
  WsServerTool tool({"--port", "0", "--auth-users", "alice=s3cret"});
  WsRawClient a(tool.Port()), b(tool.Port());
  // rfind with position 0 finds a match only at the very start, so this tests for the prefix.
  ASSERT_EQ(a.Handshake("/qvn/auth/url/alice/s3cret").rfind("HTTP/1.1 101", 0), 0u);
  ASSERT_EQ(b.Handshake("/", {"Authorization: Basic YWxpY2U6czNjcmV0"}).rfind("HTTP/1.1 101", 0), 0u);
  // First and last match differ once the text occurs twice. Both clients must be connected before
  // the signal, or one would have no close frame to wait for.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string out = tool.P().Stdout();
    return out.find("connected ") != out.rfind("connected ");
  }));
  ::kill(tool.P().Pid(), SIGTERM);
  EXPECT_EQ(a.ReadUntilClose(3000), 1001);
  EXPECT_EQ(b.ReadUntilClose(3000), 1001);
  // 0x8 is the close opcode and the payload is the code in network order: 0x03E9 is 1001. These
  // replies complete the close handshake from the client's side, after which the program should
  // end with 0.
  a.Send(WsRawClient::Frame(0x8, std::string("\x03\xE9", 2)));
  b.Send(WsRawClient::Frame(0x8, std::string("\x03\xE9", 2)));
  EXPECT_EQ(tool.P().Wait(10000), 0);
  EXPECT_EQ(tool.P().Stdout().find("s3cret"), std::string::npos) << tool.P().Stdout();
  // The header form of the credentials must stay out of the output just like the plain password.
  EXPECT_EQ(tool.P().Stdout().find("YWxpY2U6czNjcmV0"), std::string::npos);
}

TEST(WsServerToolTest, HelpAndBadFlags) {
  const std::string exe = BuiltProgram("qvn-ws-server");
  RunResult help = qvn::test::Run({exe, "--help"}, 10000);
  EXPECT_EQ(help.ExitCode, 0);
  for (const char* flag : {"--port", "--tls-port", "--fallback-sse", "--auth-users", "--heartbeat-timeout", "--threads"})
    EXPECT_NE(help.Out.find(flag), std::string::npos) << flag;
  struct Case {
    std::vector<std::string> Args;
    const char* Error;
  };
  // Each row has one thing wrong. The last three give a usable port, so that the run gets as far
  // as the error they are after.
  for (const Case& c : std::vector<Case>{{{}, "missing --port"},
                                         {{"--port", "x"}, "not a number"},
                                         {{"--port", "0", "--tls"}, "--tls needs --cert and --key"},
                                         {{"--port", "0", "--allow-non-auth"}, "--allow-non-auth needs --auth-users"},
                                         {{"--port", "0", "--bogus"}, "unknown option"}}) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    RunResult r = qvn::test::Run(argv, 10000);
    // Usage errors end with 2 and are explained on standard error.
    EXPECT_EQ(r.ExitCode, 2) << c.Error;
    EXPECT_NE(r.Err.find(c.Error), std::string::npos) << r.Err;
  }
}

}  // namespace
}  // namespace qvn::test
