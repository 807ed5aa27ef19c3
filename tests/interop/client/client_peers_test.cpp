// The WebSocket client against real servers: Node ws and Python websockets echo servers on
// loopback, plain and compressed (context takeover on and off, window bits), subprotocols, the
// three NotifyEvents modes, and the close handshake in both directions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/qvnWebSocket_Client.h"
#include "platform/rtl/Thread.h"
#include "support/WsClientRecorder.h"
#include "support/WsPeers.h"

using namespace qvn;
using namespace qvn::test;

namespace {

// One compression setup for both ends. Empty ServerOptions stand for an uncompressed run, and the
// two client fields are then not applied.
struct DeflateCase {
  const char* Name;
  std::vector<std::string> ServerOptions;
  bool ClientNoContextTakeOver = false;
  // 15 is the largest window that permessage-deflate allows, 32 KiB.
  int ClientMaxWindowBits = 15;
};

struct PeerCase {
  WsPeerKind Kind;
  DeflateCase Deflate;
};

// Joined with underscores because GoogleTest accepts only letters, digits and underscores in
// parameter names, which also have to be unique.
std::string CaseName(const testing::TestParamInfo<PeerCase>& i) {
  return std::string(WsPeerName(i.param.Kind)) + "_" + i.param.Deflate.Name;
}

// Crosses both servers with the five setups, giving ten cases.
std::vector<PeerCase> PeerCases() {
  const std::vector<DeflateCase> deflate{
      {"plain", {}},
      {"deflate", {"--deflate"}},
      {"server_no_takeover", {"--deflate", "--server-no-context-takeover"}},
      {"client_no_takeover", {"--deflate"}, true},
      {"window_bits_10", {"--deflate", "--server-max-window-bits", "10"}, false, 10},
  };
  std::vector<PeerCase> out;
  for (WsPeerKind k : {wsPeerNode, wsPeerPython})
    for (const DeflateCase& d : deflate) out.push_back({k, d});
  return out;
}

class ClientWithPeer : public testing::TestWithParam<PeerCase> {};

TEST_P(ClientWithPeer, ExchangesEveryKindOfMessage) {
  const PeerCase& p = GetParam();
  WsPeerServer server(p.Kind, p.Deflate.ServerOptions);
  ASSERT_TRUE(server.Started()) << server.Output();
  TqvnWSClient client;
  // Attached before Connect so that events from the handshake onwards are recorded.
  WsClientRecorder rec(client);
  const bool deflate = !p.Deflate.ServerOptions.empty();
  if (deflate) {
    // The extension is negotiated in the opening handshake, so these settings have to be in place
    // before Connect.
    TqvnWSExtension_PerMessage_Deflate& d = client.Extensions()->PerMessage_Deflate();
    d.SetEnabled(true);
    d.SetClientNoContextTakeOver(p.Deflate.ClientNoContextTakeOver);
    d.SetClientMaxWindowBits(p.Deflate.ClientMaxWindowBits);
  }
  client.SetURL(server.Url("/echo?x=1"));
  ASSERT_TRUE(client.Connect(10000)) << rec.Dump() << server.Output();
  // Reads the outcome of the negotiation, not the setting: a server that declined the offer would
  // fail the compressed cases here.
  EXPECT_EQ(client.Connection()->Extensions()->Compression(), deflate);

  client.WriteData("hello");
  ASSERT_TRUE(rec.WaitFor("message hello")) << rec.Dump();
  std::string bin(1024, '\0');
  // Runs through all 256 byte values four times, zero included.
  for (size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<char>(i & 255);
  TMemoryStream s;
  s.WriteBuffer(bin.data(), bin.size());
  // Writing has left the stream's position at its end, yet all 1024 bytes are expected back, so
  // the whole stream has to be sent.
  client.WriteData(s);
  ASSERT_TRUE(rec.WaitFor("binary 1024")) << rec.Dump();
  EXPECT_EQ(rec.Binaries().back(), bin);
  // A text sent in pieces of 7 bytes comes back whole.
  client.WriteData("fragmented text in pieces", 7);
  ASSERT_TRUE(rec.WaitFor("message fragmented text in pieces")) << rec.Dump();
  // The server's own three-frame message is delivered whole.
  client.WriteData("fragments");
  ASSERT_TRUE(rec.WaitFor("message frag1frag2frag3")) << rec.Dump();
  // A command to the server, like "fragments" above: it replies with a text of 300000 characters
  // instead of an echo.
  client.WriteData("big 300000");
  // Waits for the first 200 characters only; the line below compares the full text.
  ASSERT_TRUE(rec.WaitFor("message " + WsPeerBigText(300000).substr(0, 200))) << rec.Dump();
  EXPECT_EQ(rec.Texts().back(), WsPeerBigText(300000));
  const std::string unicode = "h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93";
  client.WriteData(unicode);
  ASSERT_TRUE(rec.WaitFor("message " + unicode)) << rec.Dump();
  // The same compressible text twice, so that a shared window is used when it is kept.
  for (int i = 0; i < 2; ++i) client.WriteData(std::string(2000, 'r'));
  // Counts to two because the texts are equal and a plain wait would be satisfied by the first.
  ASSERT_TRUE(rec.WaitForCount("message rrrr", 2)) << rec.Dump();

  ASSERT_TRUE(client.Disconnect(5000));
  ASSERT_TRUE(rec.WaitFor("disconnect")) << rec.Dump();
  EXPECT_TRUE(server.WaitForOutput("CLOSED 1000")) << server.Output();
  // Looks back over the whole session, so it comes after the disconnect has been recorded.
  EXPECT_FALSE(rec.Has("exception")) << rec.Dump();
  EXPECT_FALSE(rec.Has("error")) << rec.Dump();
}

INSTANTIATE_TEST_SUITE_P(Peers, ClientWithPeer, testing::ValuesIn(PeerCases()), CaseName);

class ClientPeerKind : public testing::TestWithParam<WsPeerKind> {};

std::string KindName(const testing::TestParamInfo<WsPeerKind>& i) { return WsPeerName(i.param); }

TEST_P(ClientPeerKind, ServerCloseIsAnsweredAndReported) {
  WsPeerServer server(GetParam());
  ASSERT_TRUE(server.Started()) << server.Output();
  TqvnWSClient client;
  WsClientRecorder rec(client);
  client.SetURL(server.Url("/"));
  ASSERT_TRUE(client.Connect(10000)) << rec.Dump();
  // A command that makes the server start the close with code 4001.
  client.WriteData("close 4001");
  ASSERT_TRUE(rec.WaitFor("disconnect")) << rec.Dump();
  EXPECT_TRUE(rec.Has("disconnect 4001")) << rec.Dump();
  // Our answer completes the closing handshake: the server sees a clean close.
  EXPECT_TRUE(server.WaitForOutput("CLOSED 1000")) << server.Output();
  EXPECT_FALSE(client.Active());
  // The component is ready for the next connect.
  ASSERT_TRUE(client.Connect(10000)) << rec.Dump();
  client.WriteData("again");
  EXPECT_TRUE(rec.WaitFor("message again")) << rec.Dump();
}

TEST_P(ClientPeerKind, SubprotocolOfferedAndSelected) {
  // The server accepts only the second of the two names offered, so the client must take over the
  // server's choice and not its own first offer.
  WsPeerServer server(GetParam(), {"--protocols", "second"});
  ASSERT_TRUE(server.Started()) << server.Output();
  TqvnWSClient client;
  WsClientRecorder rec(client);
  client.RegisterProtocol("first");
  client.RegisterProtocol("second");
  client.SetURL(server.Url("/"));
  ASSERT_TRUE(client.Connect(10000)) << rec.Dump();
  EXPECT_EQ(client.Connection()->Protocol(), "second");
  // The server answers with a JSON text that includes the offered names, which shows that both
  // were sent, in the order of registration.
  client.WriteData("info");
  ASSERT_TRUE(rec.WaitFor("message {")) << rec.Dump();
  EXPECT_NE(rec.Texts().back().find("first,second"), std::string::npos) << rec.Texts().back();
}

INSTANTIATE_TEST_SUITE_P(Peers, ClientPeerKind, testing::Values(wsPeerNode, wsPeerPython), KindName);

// Events in each NotifyEvents mode: the socket thread, queued to the main thread, or run there
// while the socket thread waits.
class ClientNotifyModes : public testing::TestWithParam<TwsNotifyEvent> {
 protected:
  void SetUp() override { InitMainThread(); }
  void TearDown() override { DoneMainThread(); }
};

TEST_P(ClientNotifyModes, EventsRunWhereTheModeSays) {
  WsPeerServer server(wsPeerNode);
  ASSERT_TRUE(server.Started()) << server.Output();
  TqvnWSClient client;
  client.SetNotifyEvents(GetParam());
  WsClientRecorder rec(client);
  std::mutex lock;
  std::vector<bool> onMain;
  // Assigned after the recorder was attached, so it takes the place of the recorder's own handler.
  // It adds the line itself, in the same form, to keep the waits below working.
  client.OnMessage = [&](TqvnWSConnection*, const std::string& t) {
    {
      // The handler may run on the socket thread, and vector<bool> packs its elements into shared
      // words, so even separate elements need the lock. The inner block releases it before the
      // recorder is called.
      std::lock_guard<std::mutex> g(lock);
      onMain.push_back(IsMainThread());
    }
    rec.Add("message " + t);
  };
  client.SetURL(server.Url("/"));
  ASSERT_TRUE(client.Connect(10000)) << rec.Dump();
  for (int i = 0; i < 20; ++i) client.WriteData("m" + std::to_string(i));
  ASSERT_TRUE(rec.WaitForCount("message m", 20)) << rec.Dump();
  // Order is kept in every mode.
  std::vector<std::string> lines;
  // Leaves out the other events, such as the connect, so that line i is message i. The wait above
  // makes sure that there are at least 20.
  for (const std::string& l : rec.Lines())
    if (l.rfind("message m", 0) == 0) lines.push_back(l);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(lines[i], "message m" + std::to_string(i));
  {
    std::lock_guard<std::mutex> g(lock);
    // Only neNoSync runs the handler off the main thread; both other modes have to bring it there.
    for (bool m : onMain) EXPECT_EQ(m, GetParam() != neNoSync);
  }
  // The handler refers to onMain and lock, which are destroyed before client, so the connection is
  // ended first.
  ASSERT_TRUE(client.Disconnect(5000));
  EXPECT_TRUE(rec.WaitFor("disconnect")) << rec.Dump();
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientNotifyModes, testing::Values(neNoSync, neAsynchronous, neSynchronous),
                         [](const testing::TestParamInfo<TwsNotifyEvent>& i) {
                           return std::string(i.param == neNoSync ? "NoSync" : i.param == neAsynchronous ? "Asynchronous" : "Synchronous");
                         });

}  // namespace
