// The connection's framing against real peers (Node ws, Python websockets), plain and with
// permessage-deflate: as a client against their echo servers, and as an echo server for their
// clients. The opening handshake uses the handshake unit; everything after it is the connection.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/net/TCPClient.h"
#include "support/WsPeers.h"
#include "websocket/qvnWebSocket_Classes_Indy.h"
#include "websocket/qvnWebSocket_Extensions.h"
#include "websocket/qvnWebSocket_HandShake.h"

using namespace qvn;

namespace {

// The test thread and the reader thread share texts, binaries and error, which the handlers and
// getters touch under lock. Set up the connection and its handlers before calling Run, because
// messages can arrive as soon as the thread starts.
struct Endpoint {
  TqvnWSConnection_Indy ws;
  std::mutex lock;
  std::vector<std::string> texts;
  std::vector<TBytes> binaries;
  std::string error;
  std::atomic<bool> stop{false};
  std::thread reader;

  // Reads on a thread of its own, so the test can write and wait meanwhile. An exception leaving a
  // std::thread would end the whole process, so its text is kept in error for the test to compare.
  void Run(bool server) {
    reader = std::thread([this, server] {
      try {
        while (!stop && !ws.Disconnected() && ws.HasTCPConnection()) {
          ws.ReadData(server);
          auto* io = ws.TCPConnection()->IOHandler();
          // Both conditions are needed: after the peer has closed its side, bytes received earlier
          // may still lie in the input buffer and hold whole frames, such as the close frame.
          if (io->ClosedGracefully() && io->InputBufferIsEmpty()) break;
        }
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g(lock);
        error = e.what();
      }
    });
  }
  void Collect() {
    ws.OnMessage = [this](TqvnWSConnection*, const std::string& t) {
      std::lock_guard<std::mutex> g(lock);
      texts.push_back(t);
    };
    ws.OnBinary = [this](TqvnWSConnection*, TMemoryStream& s) {
      // ReadRemaining starts at the current position, so the stream is rewound first to get the
      // whole message.
      s.SetPosition(0);
      TBytes b = s.ReadRemaining();
      std::lock_guard<std::mutex> g(lock);
      binaries.push_back(std::move(b));
    };
  }
  // The flag is looked at between two ReadData calls, so the join can last as long as the read in
  // progress. Destroying a thread that is still joinable would terminate the process.
  ~Endpoint() {
    stop = true;
    if (reader.joinable()) reader.join();
  }
  // Returns a copy made under the lock. An index past the end gives "<missing>", so a lost message
  // shows up as a failed comparison instead of an out-of-range access.
  std::string Text(size_t i) {
    std::lock_guard<std::mutex> g(lock);
    return i < texts.size() ? texts[i] : std::string("<missing>");
  }
  size_t Texts() {
    std::lock_guard<std::mutex> g(lock);
    return texts.size();
  }
  size_t Binaries() {
    std::lock_guard<std::mutex> g(lock);
    return binaries.size();
  }
  std::string Error() {
    std::lock_guard<std::mutex> g(lock);
    return error;
  }
};

struct PeerCase {
  test::WsPeerKind kind;
  bool deflate;
};
std::string CaseName(const ::testing::TestParamInfo<PeerCase>& p) {
  return std::string(test::WsPeerName(p.param.kind)) + (p.param.deflate ? "_deflate" : "_plain");
}
const PeerCase kCases[] = {{test::wsPeerNode, false}, {test::wsPeerNode, true}, {test::wsPeerPython, false},
                           {test::wsPeerPython, true}};

class FramesWithPeer : public ::testing::TestWithParam<PeerCase> {};

}  // namespace

TEST_P(FramesWithPeer, ClientAgainstPeerEchoServer) {
  const PeerCase pc = GetParam();
  std::vector<std::string> opts;
  if (pc.deflate) opts.push_back("--deflate");
  test::WsPeerServer peer(pc.kind, opts);
  ASSERT_TRUE(peer.Started()) << peer.Output();

  net::TTCPClient tcp;
  tcp.Host = "127.0.0.1";
  tcp.Port = peer.Port();
  tcp.ConnectTimeout = 5000;
  tcp.ReadTimeout = 10000;
  tcp.Connect();

  // Declared after tcp and therefore destroyed before it: the reader thread is joined while the
  // socket it reads from still exists, also when an ASSERT leaves the test early.
  Endpoint c;
  c.ws.Extensions()->SetMode(appClient);
  c.ws.Extensions()->PerMessage_Deflate().SetEnabled(pc.deflate);
  TqvnWSHandShakeRequest req;
  req.Host = "127.0.0.1";
  req.Port = peer.Port();
  req.Target = "/frames";
  // The offer is written from the connection's own extensions object, and the response is checked
  // against the same one, so the negotiated result is in place when framing starts.
  req.Extensions = c.ws.Extensions();
  const std::string key = ClientKey();
  TStringList lines;
  WriteHandShakeRequest(lines, req, key);
  for (int i = 0; i < lines.Count(); ++i) tcp.IOHandler()->WriteLn(lines[i]);
  tcp.IOHandler()->WriteLn();
  TStringList response;
  tcp.IOHandler()->Capture(response);
  TqvnWSHandShakeClient answer(response);
  CheckHandShakeResponse(answer, key, "", c.ws.Extensions());
  EXPECT_EQ(c.ws.Extensions()->Compression(), pc.deflate);

  c.ws.SetTCPConnection(&tcp);
  c.ws.SetTransport(trpRFC6455);
  // RFC 6455 requires a client to mask its frames; a server must fail the connection on an
  // unmasked one.
  c.ws.SetMasked(true);
  c.ws.SetValidateUTF8(true);
  c.ws.SetEnabled(true);
  c.Collect();
  c.Run(false);

  const std::string big = test::WsPeerBigText(200000);
  TBytes bin(1 << 20);
  // Spreads the index over the byte values so that neighbours differ widely: i = 0 gives 0, while
  // i = 1 gives 2654435761 >> 13 = 324027, whose low byte is 187.
  for (size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  TBytesStream bs(bin);
  c.ws.WriteData("hello");
  c.ws.WriteData(big, 16384);           // cut into frames
  // These three calls form one message and come back as the single text "streamed". No other data
  // message may be written between them, since the protocol forbids interleaving fragments.
  c.ws.WriteData("str", 0, stmFirst);   // streamed in pieces
  c.ws.WriteData("eam", 0, stmContinue);
  c.ws.WriteData("ed", 0, stmLast);
  c.ws.WriteData(bs, 100000);           // binary, cut into frames
  c.ws.WriteData("h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93");
  c.ws.WriteData("fragments");          // the peer answers in three frames
  c.ws.WriteData(big);
  c.ws.WriteData(big);                  // twice: context takeover on the second
  // The ten writes above make eight messages, because the streamed one takes three calls: seven
  // texts and one binary. Texts are numbered without the binary, so the accented text after it has
  // index 3.
  ASSERT_TRUE(test::WaitUntil([&] { return c.Texts() == 7 && c.Binaries() == 1; }, 20000))
      << c.Error() << peer.Output();
  EXPECT_EQ(c.Text(0), "hello");
  EXPECT_EQ(c.Text(1), big);
  EXPECT_EQ(c.Text(2), "streamed");
  EXPECT_EQ(c.Text(3), "h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93");
  EXPECT_EQ(c.Text(4), "frag1frag2frag3");
  EXPECT_EQ(c.Text(5), big);
  EXPECT_EQ(c.Text(6), big);
  EXPECT_EQ(c.binaries[0], bin);
  EXPECT_TRUE(c.ws.Ping("heartbeat", 5000));

  c.ws.WriteData("close 4001");
  ASSERT_TRUE(test::WaitUntil([&] { return c.ws.Disconnected(); }, 10000)) << c.Error();
  EXPECT_EQ(c.ws.CloseCode(), 4001);
  // Every accepted close is answered with 1000, which is what the peer reports.
  EXPECT_TRUE(peer.WaitForOutput("CLOSED 1000")) << peer.Output();
  EXPECT_EQ(c.Error(), "");
}

TEST_P(FramesWithPeer, EchoServerForPeerClient) {
  const PeerCase pc = GetParam();
  net::TSocket listener;
  listener.Bind("127.0.0.1", 0);
  listener.Listen();
  // Port 0 let the system choose, so the real port is read back here. The socket already listens,
  // so a client that connects before Accept runs simply waits in the queue.
  const int port = listener.LocalPort();

  Endpoint s;
  net::TTCPConnection tcp;
  std::string handshakeError;
  // Accepting and answering run on a thread because RunWsPeerClient below occupies the test thread
  // until the peer is done.
  std::thread server([&] {
    try {
      net::TSocket sock = listener.Accept(20000);
      if (!sock.Allocated()) throw Exception("no client came");
      auto* handler = new net::TIOHandlerSocket();
      handler->AttachSocket(std::move(sock));
      handler->ReadTimeout = 10000;
      tcp.SetIOHandler(handler, true);
      TStringList request;
      handler->Capture(request);
      TqvnWSHandShakeServer parsed(request);
      s.ws.Extensions()->SetMode(appServer);
      s.ws.Extensions()->PerMessage_Deflate().SetEnabled(pc.deflate);
      TStringList response;
      AnswerHandShake(parsed, "", "", *s.ws.Extensions(), response);
      for (int i = 0; i < response.Count(); ++i) handler->WriteLn(response[i]);
      handler->WriteLn();
      s.ws.SetTCPConnection(&tcp);
      s.ws.SetTransport(trpRFC6455);
      s.ws.SetValidateUTF8(true);
      s.ws.SetEnabled(true);
      // The echo is written from inside the read handler, on the reader thread. Nothing is
      // collected on this side; the peer judges the echoed messages and reports through its
      // result.
      s.ws.OnMessage = [&](TqvnWSConnection* c, const std::string& t) { c->WriteData(t); };
      s.ws.OnBinary = [&](TqvnWSConnection* c, TMemoryStream& m) { c->WriteData(m); };
      s.Run(true);
    } catch (const std::exception& e) {
      handshakeError = e.what();
    }
  });
  std::vector<std::string> opts;
  if (pc.deflate) opts.push_back("--deflate");
  test::WsPeerResult r = test::RunWsPeerClient(pc.kind, "ws://127.0.0.1:" + IntToStr(port) + "/echo", opts);
  // After the join handshakeError can be read without a lock. The reader started by s.Run is a
  // separate thread and may still be running, hence the wait for Disconnected further down.
  server.join();
  EXPECT_EQ(handshakeError, "");
  EXPECT_TRUE(r.Ok()) << r.Output;
  EXPECT_EQ(r.Field("close"), "1000") << r.Output;
  // Compares two booleans, so a plain run also fails if the peer reports permessage-deflate as
  // negotiated.
  EXPECT_EQ(r.Field("extensions").find("permessage-deflate") != std::string::npos, pc.deflate) << r.Output;
  ASSERT_TRUE(test::WaitUntil([&] { return s.ws.Disconnected(); }, 10000));
  EXPECT_EQ(s.ws.CloseCode(), 1000);
  EXPECT_EQ(s.Error(), "");
}

INSTANTIATE_TEST_SUITE_P(Peers, FramesWithPeer, ::testing::ValuesIn(kCases), CaseName);
