// The opening handshake and compression against real peers (Node ws, Python websockets) over
// loopback: our client side against their servers, our server side against their clients.
//
// The handshake steps here are the ones a client or server component runs (write the request,
// check the response; parse the request, answer it), put on the connection classes' transport
// and framing; messages are texts, binaries, fragmented and compressed ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "platform/net/TCPClient.h"
#include "platform/net/TCPServer.h"
#include "support/TestSupport.h"
#include "support/WsPeers.h"
#include "websocket/qvnWebSocket_Classes_Indy.h"
#include "websocket/qvnWebSocket_Extensions.h"
#include "websocket/qvnWebSocket_HandShake.h"

namespace qvn {
namespace {

using test::WsPeerKind;
using test::wsPeerNode;
using test::wsPeerPython;
using test::SortedHeaderParts;

// Milliseconds; bounds a single line read, a wait for one message and the wait for the server's
// record of an answer.
constexpr int kTimeout = 10000;

// Reads a handshake head (lines up to the empty line) from the connection's socket.
TStringList ReadHead(TqvnWSConnection_Indy& c) {
  net::TIOHandler* io = c.TCPConnection()->IOHandler();
  TStringList lines;
  for (;;) {
    // The timeout applies to each line, not to the head as a whole.
    std::string line = io->ReadLn("\n", kTimeout);
    // Must come before the empty-line test: a timed-out read could otherwise pass for the end of
    // the head, and a partial head would be parsed.
    if (io->ReadLnTimedOut()) throw TqvnWSException("handshake head timed out");
    if (line.empty()) return lines;
    lines.Add(line);
  }
}

// Collects the lines, the closing empty line and the optional raw bytes in the write buffer and
// sends them with one flush. The bytes in after follow the empty line directly, with no line
// ending of their own, as the Hixie-76 challenge answer needs.
void WriteHead(TqvnWSConnection_Indy& c, const TStringList& lines, const TBytes& after = {}) {
  c.WriteBufferOpen();
  for (const auto& l : lines) c.WriteLine(l.Text);
  c.WriteLine("");
  if (!after.empty()) c.WriteBytes(after.data(), after.size());
  c.WriteBufferFlush();
  c.WriteBufferClose();
}

// ---------------------------------------------------------------------------------------------
// Our client side.

class ClientConnection : public TqvnWSConnection_Indy {
 public:
  // To be filled in before SendRequest; DoHandshake later reads the offered protocols from it
  // again to check the peer's choice.
  TqvnWSHandShakeRequest Request;
  std::string Key, Protocol;

  // The key is stored because DoHandshake must check the response against the very key that was
  // sent. Extensions() is linked in here so that the offer and the later check use the same
  // object.
  void SendRequest() {
    Key = ClientKey();
    TStringList lines;
    Request.Extensions = Extensions();
    WriteHandShakeRequest(lines, Request, Key);
    WriteHead(*this, lines);
  }

 protected:
  // Reached through the first ReadData, after SendRequest. The connection is enabled as the last
  // step, so a timeout, a redirect or a refused response throws and leaves it disabled.
  void DoHandshake() override {
    TqvnWSHandShakeClient response(ReadHead(*this));
    if (response.Redirect) throw TqvnWSException("Redirect to: " + response.Location);
    Protocol = CheckHandShakeResponse(response, Key, Request.Protocols, Extensions());
    SetEnabled(true);
  }
};

// Messages wait here in order of arrival until a test takes them. Texts and binaries have separate
// queues, so their order relative to each other is not kept.
struct Inbox {
  std::deque<std::string> Texts;
  std::deque<TBytes> Binaries;
};

// One client connection to a peer server, read on the test's own thread.
class Client {
 public:
  // Connects, configures, sends the request and completes the handshake before returning, so a
  // constructed Client is ready for messages. A failed handshake leaves the constructor as an
  // exception.
  Client(int port, const TqvnWSExtensions& settings, const std::string& protocols = {}) {
    FTcp.Connect("127.0.0.1", port);
    FConn.SetTransport(trpRFC6455);
    FConn.SetMasked(true);
    FConn.SetExtensions(&settings);
    FConn.Extensions()->SetMode(appClient);
    FConn.SetTCPConnection(&FTcp);
    // The handlers run inside ReadData, which is called on the test's thread, so the inbox needs
    // no lock.
    FConn.OnMessage = [this](TqvnWSConnection*, const std::string& t) { FIn.Texts.push_back(t); };
    FConn.OnBinary = [this](TqvnWSConnection*, TMemoryStream& s) {
      s.SetPosition(0);
      FIn.Binaries.push_back(s.ReadRemaining());
    };
    FConn.Request.Target = "/interop?x=1";
    FConn.Request.Host = "127.0.0.1";
    FConn.Request.Port = port;
    FConn.Request.Protocols = protocols;
    FConn.SendRequest();
    FConn.ReadData(false);  // the handshake step
  }
  ~Client() { Disconnect(); }
  // The owner's part of a close: the socket ends here once the close frame went out.
  void Disconnect() {
    // The connection lets go of the socket before the socket is closed. Tests may call Disconnect
    // themselves although the destructor calls it again: the second time the pointer is already
    // null and the Connected check skips the close.
    FConn.SetTCPConnection(nullptr);
    if (FTcp.Connected()) FTcp.Disconnect();
  }
  ClientConnection& Conn() { return FConn; }

  // Reads until a text arrives; gives it (or "<none>").
  std::string NextText() {
    // A text already queued is returned without reading. Binaries that arrive during the wait stay
    // in their own queue for NextBinary.
    Pump([&] { return !FIn.Texts.empty(); });
    if (FIn.Texts.empty()) return "<none>";
    std::string t = std::move(FIn.Texts.front());
    FIn.Texts.pop_front();
    return t;
  }
  // An empty result stands for a timeout, a closed connection or an empty message alike, so
  // compare it with non-empty data.
  TBytes NextBinary() {
    Pump([&] { return !FIn.Binaries.empty(); });
    if (FIn.Binaries.empty()) return {};
    TBytes b = std::move(FIn.Binaries.front());
    FIn.Binaries.pop_front();
    return b;
  }

 private:
  // Tests done first, so nothing is read when the wanted message is already there. The deadline is
  // checked between reads and does not interrupt one in progress.
  void Pump(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeout);
    while (!done() && std::chrono::steady_clock::now() < deadline && !FConn.Disconnected()) FConn.ReadData(false);
  }
  net::TTCPClient FTcp;
  ClientConnection FConn;
  Inbox FIn;
};

// Setup has two distinct "nothing to do" forms: null leaves permessage-deflate disabled, while a
// lambda with no body still enables it and offers it with default parameters. The offer_declined
// row depends on that difference.
struct ClientCase {
  const char* Name;
  std::vector<std::string> PeerOptions;
  std::function<void(TqvnWSExtension_PerMessage_Deflate&)> Setup;  // null: no compression offered
  bool Compressed;
  const char* NegotiatedContains;  // in the peer's own account of the negotiated extension
};

// A row's position is the test parameter, and both the test body and CaseName look it up by
// calling this again. A new row is picked up by itself, since the instantiation takes its range
// from the size.
std::vector<ClientCase> ClientCases() {
  return {
      {"plain", {}, nullptr, false, ""},
      {"offer_declined", {}, [](auto&) {}, false, ""},
      {"permessage_deflate", {"--deflate"}, [](auto&) {}, true, "permessage-deflate"},
      {"client_no_context_takeover", {"--deflate"}, [](auto& p) { p.SetClientNoContextTakeOver(true); }, true,
       "client_no_context_takeover"},
      {"server_max_window_bits_10", {"--deflate"}, [](auto& p) { p.SetServerMaxWindowBits(10); }, true,
       "server_max_window_bits=10"},
      {"server_no_context_takeover", {"--deflate"}, [](auto& p) { p.SetServerNoContextTakeOver(true); }, true,
       "server_no_context_takeover"},
      {"client_max_window_bits_9", {"--deflate"}, [](auto& p) { p.SetClientMaxWindowBits(9); }, true,
       "permessage-deflate"},
  };
}

// The pair is the peer kind and an index into ClientCases(): two peers and seven rows give 14
// tests.
class InteropClientSide : public ::testing::TestWithParam<std::tuple<WsPeerKind, int>> {};

TEST_P(InteropClientSide, HandshakeAndMessages) {
  auto [kind, index] = GetParam();
  // Copied, because ClientCases() returns a temporary vector and a reference to its element would
  // dangle after this statement.
  const ClientCase c = ClientCases()[index];
  test::WsPeerServer server(kind, c.PeerOptions);
  ASSERT_TRUE(server.Started()) << server.Output();
  TqvnWSExtensions settings;
  if (c.Setup) {
    settings.PerMessage_Deflate().SetEnabled(true);
    c.Setup(settings.PerMessage_Deflate());
  }
  Client client(server.Port(), settings);
  ClientConnection& conn = client.Conn();
  ASSERT_TRUE(conn.Enabled());
  EXPECT_EQ(conn.Extensions()->Compression(), c.Compressed);

  // The peer answers "info" with a description of the connection, which must name the negotiated
  // extension and the request target with its query.
  conn.WriteData("info");
  std::string info = client.NextText();
  EXPECT_NE(info.find(c.NegotiatedContains), std::string::npos) << info;
  EXPECT_NE(info.find("/interop?x=1"), std::string::npos) << info;

  conn.WriteData("hello");
  EXPECT_EQ(client.NextText(), "hello");
  TBytes bin(1024);
  // The cast keeps the low byte: i = 37 gives 259, stored as 3. As 7 is odd, every run of 256
  // bytes holds each byte value once, zero included.
  for (size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<uint8_t>(i * 7);
  TBytesStream binStream(bin);
  conn.WriteData(binStream);
  EXPECT_EQ(client.NextBinary(), bin);
  // A text we send in frames of 7 bytes, and one the peer sends in three frames.
  conn.WriteData("fragmented message text", 7);
  // Uncompressed, the 23 bytes divide into 7, 7, 7 and 2. The peer must join them, as the echo is
  // compared with the whole text.
  EXPECT_EQ(client.NextText(), "fragmented message text");
  conn.WriteData("fragments");
  EXPECT_EQ(client.NextText(), "frag1frag2frag3");
  // Large and repeated texts both ways: under context takeover the peer keeps referring back.
  std::string big = test::WsPeerBigText(200000);
  conn.WriteData(big);
  EXPECT_EQ(client.NextText(), big);
  for (int i = 0; i < 3; ++i) {
    // A short command that makes the peer generate the large text itself, so the load is on the
    // receiving side. Repeating it lets later answers refer to data from earlier ones when the
    // context is kept.
    conn.WriteData("big 100000");
    EXPECT_EQ(client.NextText(), test::WsPeerBigText(100000)) << i;
  }
  // Holds two-byte and three-byte UTF-8 sequences: 13 characters in 17 bytes, so a length counted
  // in characters would cut the text.
  conn.WriteData("h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93");
  EXPECT_EQ(client.NextText(), "h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93");

  // The close frame goes out first, then the socket is dropped without reading the peer's reply.
  // The peer's output shows that it received the code.
  conn.Close(1000);
  client.Disconnect();
  EXPECT_TRUE(server.WaitForOutput("CLOSED 1000")) << server.Output();
}

// The name becomes part of a test name, so case names keep to letters, digits and underscores. The
// pointer outlives the temporary vector because it refers to a string literal.
std::string CaseName(const ::testing::TestParamInfo<std::tuple<WsPeerKind, int>>& info) {
  return std::string(test::WsPeerName(std::get<0>(info.param))) + "_" + ClientCases()[std::get<1>(info.param)].Name;
}

INSTANTIATE_TEST_SUITE_P(Peers, InteropClientSide,
                         ::testing::Combine(::testing::Values(wsPeerNode, wsPeerPython),
                                            ::testing::Range(0, static_cast<int>(ClientCases().size()))),
                         CaseName);

// ---------------------------------------------------------------------------------------------
// Our server side.

class ServerConnection : public TqvnWSConnection_Indy {
 public:
  std::string ServerProtocols;

 protected:
  // The server's half, run by the first ReadData: read the head, work out the answer, adopt the
  // chosen specification and protocol, send, and only then enable message traffic.
  void DoHandshake() override {
    TStringList head = ReadHead(*this);
    // Lets the parser fetch bytes that follow the head, which Hixie-76 uses for its 8-byte
    // challenge part. If fewer than n are buffered, it gives an empty result rather than a
    // shortened one.
    TqvnWSHandShakeServer request(head, [this](size_t n) {
      TBytes b;
      if (InputBufferSize() >= static_cast<int64_t>(n)) ReadBytes(b, static_cast<int>(n));
      return b;
    });
    TqvnWSHandShakeAnswer answer = AnswerHandShake(request, ServerProtocols, "", *Extensions(), HeadersResponse());
    // Set before the connection is enabled, because the framing differs by specification: Hixie-76
    // wraps a text in 0x00 and 0xFF, RFC 6455 uses a length header.
    SetSpecification(answer.Specification);
    SetProtocol(answer.Protocol);
    WriteHead(*this, HeadersResponse(), answer.Hixie76Answer);
    SetEnabled(true);
  }
};

// An echo server on our side: one connection per accepted socket, read on the server's thread.
class EchoServer {
 public:
  // All handlers are assigned before SetActive(true), since a client may connect the moment the
  // server listens. The settings go into a member because connections accepted later are given its
  // address.
  explicit EchoServer(const TqvnWSExtensions& settings, std::string protocols = {})
      : FProtocols(std::move(protocols)) {
    FSettings.Assign(settings);
    // Port 0 lets the system pick a free port, so tests can run side by side; Port() reads the
    // chosen one from the binding.
    FServer.Bindings().Add("127.0.0.1", 0);
    FServer.OnConnect = [this](net::TContext* ctx) {
      auto* conn = new ServerConnection;
      conn->SetTransport(trpRFC6455);
      conn->SetExtensions(&FSettings);
      conn->Extensions()->SetMode(appServer);
      conn->ServerProtocols = FProtocols;
      conn->SetTCPConnection(ctx->Connection());
      conn->OnMessage = [](TqvnWSConnection* c, const std::string& t) { c->WriteData(t); };
      conn->OnBinary = [](TqvnWSConnection* c, TMemoryStream& s) { c->WriteData(s); };
      ctx->SetData(conn);
      // Hands the connection object to the context, which is why OnDisconnect detaches it but does
      // not delete it.
      ctx->OwnsData = true;
    };
    // Runs repeatedly for a connected client. The first pass performs the handshake, later ones
    // read frames and trigger the echo; once the close has been handled, the socket is
    // disconnected, which ends the repetition.
    FServer.OnExecute = [](net::TContext* ctx) {
      auto* conn = static_cast<ServerConnection*>(ctx->Data());
      conn->ReadData(true);
      if (conn->Disconnected()) ctx->Connection()->Disconnect(false);
    };
    FServer.OnDisconnect = [this](net::TContext* ctx) {
      auto* conn = static_cast<ServerConnection*>(ctx->Data());
      std::lock_guard<std::mutex> g(FLock);
      // The answer is copied out here because the connection object goes away with its context.
      FAnswers.push_back(conn->HeadersResponse().Text());
      conn->SetTCPConnection(nullptr);
    };
    FServer.OnException = [this](net::TContext*, const std::exception& e) {
      std::lock_guard<std::mutex> g(FLock);
      // Keeps WebSocket errors only. Other exceptions, such as a socket dropped by the client, do
      // not count as a failure of the exchange.
      if (dynamic_cast<const TqvnWSException*>(&e)) FErrors.push_back(e.what());
    };
    FServer.SetActive(true);
  }
  // Stops the server before any member is destroyed. The lock and the lists are declared after
  // FServer and would otherwise go first, while handlers could still be using them.
  ~EchoServer() { FServer.SetActive(false); }
  int Port() { return FServer.Bindings()[0].BoundPort(); }
  std::string Url() { return "ws://127.0.0.1:" + std::to_string(Port()) + "/echo"; }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> g(FLock);
    return FErrors;
  }
  // The handshake answers of the connections that have ended.
  std::vector<std::string> Answers() {
    std::lock_guard<std::mutex> g(FLock);
    return FAnswers;
  }

 private:
  TqvnWSExtensions FSettings;
  std::string FProtocols;
  net::TTCPServer FServer;
  std::mutex FLock;
  std::vector<std::string> FErrors, FAnswers;
};

struct ServerCase {
  const char* Name;
  std::vector<std::string> PeerOptions;
  bool Deflate;           // permessage-deflate enabled on our server
  const char* Extensions; // what the peer reports as negotiated
};

// The expected strings are compared with their parts sorted, so the order within a row does not
// matter. Where deflate is accepted, client_max_window_bits is 15 unless the peer was told to ask
// for 9. Six rows and two peers give 12 tests.
std::vector<ServerCase> ServerCases() {
  return {
      {"plain", {}, false, ""},
      {"offer_declined", {"--deflate"}, false, ""},
      {"permessage_deflate", {"--deflate"}, true, "permessage-deflate;client_max_window_bits=15"},
      {"client_no_context_takeover", {"--deflate", "--client-no-context-takeover"}, true,
       "permessage-deflate;client_max_window_bits=15;client_no_context_takeover"},
      {"server_max_window_bits_10", {"--deflate", "--server-max-window-bits", "10"}, true,
       "permessage-deflate;client_max_window_bits=15;server_max_window_bits=10"},
      {"server_no_context_takeover_client_window_9",
       {"--deflate", "--server-no-context-takeover", "--client-max-window-bits", "9"}, true,
       "permessage-deflate;client_max_window_bits=9;server_no_context_takeover"},
  };
}

class InteropServerSide : public ::testing::TestWithParam<std::tuple<WsPeerKind, int>> {};

TEST_P(InteropServerSide, PeerClientExchange) {
  auto [kind, index] = GetParam();
  const ServerCase c = ServerCases()[index];
  TqvnWSExtensions settings;
  settings.PerMessage_Deflate().SetEnabled(c.Deflate);
  EchoServer server(settings);
  // Returns when the peer program has finished; meanwhile the echo server works on its own
  // threads.
  test::WsPeerResult r = test::RunWsPeerClient(kind, server.Url(), c.PeerOptions);
  EXPECT_TRUE(r.Ok()) << r.Output;
  EXPECT_EQ(r.Field("close"), "1000") << r.Output;
  // The answer repeats the offer's parameters in the offer's order, which differs per peer.
  EXPECT_EQ(SortedHeaderParts(r.Field("extensions")), SortedHeaderParts(c.Extensions)) << r.Output;
  // The text after << is evaluated only if the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(server.Errors().empty()) << server.Errors().front();
}

std::string ServerCaseName(const ::testing::TestParamInfo<std::tuple<WsPeerKind, int>>& info) {
  return std::string(test::WsPeerName(std::get<0>(info.param))) + "_" + ServerCases()[std::get<1>(info.param)].Name;
}

INSTANTIATE_TEST_SUITE_P(Peers, InteropServerSide,
                         ::testing::Combine(::testing::Values(wsPeerNode, wsPeerPython),
                                            ::testing::Range(0, static_cast<int>(ServerCases().size()))),
                         ServerCaseName);

// ---------------------------------------------------------------------------------------------
// Hixie-76: no maintained peer speaks the draft any more, so a client written after the draft's
// own example talks to our server over a real socket.

TEST(InteropHixie76, DraftClientGetsTheChallengeAnswerAndAnEcho) {
  TqvnWSExtensions none;
  EchoServer server(none, "sample");
  net::TTCPClient tcp;
  tcp.Connect("127.0.0.1", server.Port());
  net::TIOHandler& io = *tcp.IOHandler();
  // The last eight bytes, after the empty line, are the challenge body. Each key yields its digits
  // divided by its number of spaces: Key1 gives 4146546015 / 5 = 829309203 and Key2 gives
  // 1299853100 / 5 = 259970620.
  io.Write(std::string("GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nSec-WebSocket-Protocol: sample\r\n"
                       "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                       "Origin: http://example.com\r\n\r\n^n:ds[4U"));
  TStringList head;
  // A timed-out read can also end this loop with an empty line, so the assertion below tells the
  // two endings apart before head is used.
  for (std::string line = io.ReadLn("\n", kTimeout); !line.empty(); line = io.ReadLn("\n", kTimeout)) head.Add(line);
  ASSERT_FALSE(io.ReadLnTimedOut());
  EXPECT_EQ(head[0], "HTTP/1.1 101 WebSocket Protocol Handshake");
  EXPECT_GE(head.IndexOf("Sec-WebSocket-Location: ws://example.com/demo"), 0) << head.Text();
  EXPECT_GE(head.IndexOf("Sec-WebSocket-Origin: http://example.com"), 0) << head.Text();
  EXPECT_GE(head.IndexOf("Sec-WebSocket-Protocol: sample"), 0) << head.Text();
  // The MD5 digest of both key numbers, as big-endian 32-bit values, followed by the challenge
  // body. It is 16 raw bytes without a line ending, so it is read by count.
  EXPECT_EQ(io.ReadString(16), "8jKS'y:G*Co,Wxa-");
  // The explicit length is needed because the frame starts with a zero byte, at which a plain C
  // string would end: one start byte, five letters and the 0xFF end byte make 7.
  io.Write(std::string("\x00hello\xFF", 7));
  EXPECT_EQ(io.ReadString(7), std::string("\x00hello\xFF", 7));
  tcp.Disconnect();
}

// ---------------------------------------------------------------------------------------------
// Our client against our server, for what no peer offers any more: x-webkit-deflate-frame, and
// permessage-deflate at the 8-bit window that zlib cannot write compressed.

struct SelfCase {
  const char* Name;
  std::function<void(TqvnWSExtensions&)> Client, Server;
  const char* Answer;  // the server's extension line
};

TEST(InteropSelf, CompressionBetweenOurClientAndServer) {
  std::vector<SelfCase> cases = {
      {"x-webkit-deflate-frame", [](auto& e) { e.DeflateFrame().SetEnabled(true); },
       [](auto& e) {
         // The server accepts both extensions while the client offers just one, so the answer must
         // follow the offer and not the server's other setting.
         e.DeflateFrame().SetEnabled(true);
         e.PerMessage_Deflate().SetEnabled(true);
       },
       "Sec-WebSocket-Extensions: x-webkit-deflate-frame"},
      {"8-bit windows",
       [](auto& e) {
         // The client asks for 8 bits, a 256-byte window, in both directions. The server sets no
         // limits itself, so the values in its answer come from the offer.
         e.PerMessage_Deflate().SetEnabled(true);
         e.PerMessage_Deflate().SetClientMaxWindowBits(8);
         e.PerMessage_Deflate().SetServerMaxWindowBits(8);
       },
       [](auto& e) { e.PerMessage_Deflate().SetEnabled(true); },
       "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=8;server_max_window_bits=8"},
      {"no context takeover either way",
       [](auto& e) {
         e.PerMessage_Deflate().SetEnabled(true);
         e.PerMessage_Deflate().SetClientNoContextTakeOver(true);
         e.PerMessage_Deflate().SetServerNoContextTakeOver(true);
       },
       [](auto& e) { e.PerMessage_Deflate().SetEnabled(true); },
       "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15;client_no_context_takeover;"
       "server_no_context_takeover"},
  };
  for (auto& c : cases) {
    TqvnWSExtensions clientSettings, serverSettings;
    c.Client(clientSettings);
    c.Server(serverSettings);
    EchoServer server(serverSettings);
    {
      // The inner scope matters: its end destroys the client and closes the socket, and only a
      // closed connection has its answer recorded by the server.
      Client client(server.Port(), clientSettings);
      ASSERT_TRUE(client.Conn().Enabled()) << c.Name;
      EXPECT_TRUE(client.Conn().Extensions()->Compression()) << c.Name;
      std::string big = test::WsPeerBigText(150000);
      // Repeating the same large and small texts exercises what is kept between messages: with
      // context takeover later rounds can refer back, without it each message has to decompress by
      // itself.
      for (int i = 0; i < 3; ++i) {
        client.Conn().WriteData(big);
        EXPECT_EQ(client.NextText(), big) << c.Name << " " << i;
        client.Conn().WriteData("hello");
        EXPECT_EQ(client.NextText(), "hello") << c.Name << " " << i;
      }
      client.Conn().Close(1000);
    }
    // The record is made on a server thread after the disconnect, so it may arrive a little later
    // than the end of the scope above.
    EXPECT_TRUE(test::WaitUntil([&] { return !server.Answers().empty(); }, kTimeout)) << c.Name;
    if (!server.Answers().empty()) {
      EXPECT_NE(server.Answers()[0].find(c.Answer), std::string::npos) << server.Answers()[0];
    }
    EXPECT_TRUE(server.Errors().empty()) << c.Name << ": " << server.Errors().front();
  }
}

// ---------------------------------------------------------------------------------------------
// Subprotocols, once per peer.

class InteropSubprotocol : public ::testing::TestWithParam<WsPeerKind> {};

// The client offers two protocols and the peer supports only the second, so the result must come
// from the peer's answer and not from the first entry of the offer.
TEST_P(InteropSubprotocol, ClientTakesThePeersChoice) {
  test::WsPeerServer server(GetParam(), {"--protocols", "superchat"});
  ASSERT_TRUE(server.Started()) << server.Output();
  TqvnWSExtensions none;
  Client client(server.Port(), none, "chat,superchat");
  ASSERT_TRUE(client.Conn().Enabled());
  EXPECT_EQ(client.Conn().Protocol, "superchat");
  client.Conn().WriteData("hello");
  EXPECT_EQ(client.NextText(), "hello");
}

// The two lists hold the same names in opposite order. The server's own list starts with json, so
// getting chat shows that the client's order decides.
TEST_P(InteropSubprotocol, ServerPicksInTheClientsOrder) {
  TqvnWSExtensions none;
  EchoServer server(none, "json,chat");
  test::WsPeerResult r = test::RunWsPeerClient(GetParam(), server.Url(), {"--protocols", "chat,json"});
  EXPECT_TRUE(r.Ok()) << r.Output;
  EXPECT_EQ(r.Field("protocol"), "chat") << r.Output;
}

INSTANTIATE_TEST_SUITE_P(Peers, InteropSubprotocol, ::testing::Values(wsPeerNode, wsPeerPython),
                         [](const auto& info) { return std::string(test::WsPeerName(info.param)); });

}  // namespace
}  // namespace qvn
