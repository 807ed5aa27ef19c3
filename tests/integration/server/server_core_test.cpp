// The server core against a hostile raw client: bad frames, oversized heads, a peer that stops
// reading during broadcasts, a peer that never answers pings, the connection limit, the
// authentication modes, origins, subprotocols and the first requests that are not upgrades.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include <fstream>
#include <thread>

#include "ServerFixture.h"
#include "base/qvnBase_Helpers.h"
#include "server/qvnWebSocket_HTTPResponse.h"
#include "platform/rtl/Thread.h"
#include "support/RawDeflate.h"
#include "support/WsRawClient.h"

namespace qvn::test {
namespace {

// The status line must stand at position 0. An empty head, left by a connection closed without an
// answer, gives npos and so counts as not upgraded.
bool Upgraded(const std::string& head) { return head.find("HTTP/1.1 101") == 0; }

// ---------------------------------------------------------------------------------------------
// Bad peers: each case costs its own connection, with the close code RFC 6455 asks for, and the
// server goes on serving a well-behaved client.

struct BadPeerCase {
  // Becomes part of the test's name, where googletest accepts letters, digits and underscores but
  // no spaces.
  const char* Name;
  std::string Bytes;
  int Code;  // the close code the server must send
};

// C3 opens a two-byte UTF-8 sequence, but 28 is an ordinary "(" and no continuation byte.
std::string Utf8Bad() { return std::string("ok\xC3\x28", 4); }

std::vector<BadPeerCase> BadPeerCases() {
  using C = WsRawClient;
  // The arguments after the payload are the final-fragment flag, the mask flag and the reserved
  // bits, where 0x40 is RSV1. A control frame may carry 125 bytes, so 126 is the first length
  // refused. The split UTF-8 case is valid up to the fragment border, so the check has to span
  // fragments. Bytes 03 E7 are close code 999, one below the lowest valid code. 1002 stands for a
  // protocol error and 1007 for payload data that does not fit its type.
  return {
      {"UnmaskedFrame", C::Frame(0x1, "hi", true, false), 1002},
      {"ReservedOpcode", C::Frame(0x3, "x"), 1002},
      {"ReservedControlOpcode", C::Frame(0xB, "x"), 1002},
      {"RsvBitWithoutExtension", C::Frame(0x1, "x", true, true, 0x40), 1002},
      {"FragmentedPing", C::Frame(0x9, "p", false), 1002},
      {"ControlFrameTooLong", C::Frame(0x9, std::string(126, 'p')), 1002},
      {"ContinuationWithoutStart", C::Frame(0x0, "x"), 1002},
      {"NewMessageInsideFragmented", C::Frame(0x1, "a", false) + C::Frame(0x1, "b"), 1002},
      {"InvalidUTF8", C::Frame(0x1, Utf8Bad()), 1007},
      {"InvalidUTF8AcrossFragments", C::Frame(0x1, "ok\xC3", false) + C::Frame(0x0, "\x28"), 1007},
      {"CloseCodeOutOfRange", C::Frame(0x8, std::string("\x03\xE7", 2)), 1002},
  };
}

class BadPeer : public ::testing::TestWithParam<BadPeerCase> {};

TEST_P(BadPeer, CostsOneConnectionWithTheRightCode) {
  EchoServerFixture f;
  f.Start();
  // Connected before the bad peer and used after it, so the test covers a connection that was open
  // during the fault, not just a new one.
  WsRawClient good(f.Port);
  ASSERT_TRUE(Upgraded(good.Handshake()));
  {
    WsRawClient bad(f.Port);
    ASSERT_TRUE(Upgraded(bad.Handshake()));
    ASSERT_TRUE(bad.Send(GetParam().Bytes));
    EXPECT_EQ(bad.ReadUntilClose(3000), GetParam().Code) << f.AllEvents();
    // The close frame is not enough; the server also has to end the TCP connection.
    EXPECT_TRUE(bad.WaitClosed(3000));
  }
  ASSERT_TRUE(good.Send(WsRawClient::Frame(0x1, "still here")));
  WsRawClient::TFrame fr;
  ASSERT_TRUE(good.ReadFrame(fr));
  EXPECT_EQ(fr.Payload, "still here");
}

INSTANTIATE_TEST_SUITE_P(Cases, BadPeer, ::testing::ValuesIn(BadPeerCases()),
                         [](const auto& i) { return std::string(i.param.Name); });

TEST(ServerFraming, FragmentsWithAnInterleavedPingComeBackWhole) {
  EchoServerFixture f;
  f.Start();
  WsRawClient c(f.Port);
  ASSERT_TRUE(Upgraded(c.Handshake()));
  // The ping sits between the two fragments, which the protocol allows for control frames. Its
  // pong comes back first, because the text message is complete only with the last fragment.
  c.Send(WsRawClient::Frame(0x1, "frag1 ", false) + WsRawClient::Frame(0x9, "p1") +
         WsRawClient::Frame(0x0, "frag2") );
  WsRawClient::TFrame a, b;
  ASSERT_TRUE(c.ReadFrame(a));
  EXPECT_EQ(a.Opcode, 0xA);
  EXPECT_EQ(a.Payload, "p1");
  ASSERT_TRUE(c.ReadFrame(b));
  EXPECT_EQ(b.Opcode, 0x1);
  EXPECT_EQ(b.Payload, "frag1 frag2");
}

TEST(ServerFraming, CloseFromThePeerIsAnsweredAndTheSocketEnds) {
  EchoServerFixture f;
  f.Start();
  WsRawClient c(f.Port);
  ASSERT_TRUE(Upgraded(c.Handshake()));
  // Bytes 03 E8 are 3 * 256 + 232 = 1000, the normal closure, and the server sends the same code
  // back.
  c.Send(WsRawClient::Frame(0x8, std::string("\x03\xE8", 2)));
  EXPECT_EQ(c.ReadUntilClose(), 1000);
  EXPECT_TRUE(c.WaitClosed());
  // The server counts the disconnect in its own time, possibly after the client has seen the
  // socket close, so the test waits for it.
  EXPECT_TRUE(WaitUntil([&] { return f.Disconnects == 1; }));
}

TEST(ServerFraming, PayloadLengthsUpToSixteenMebibytes) {
  EchoServerFixture f;
  f.Start();
  WsRawClient c(f.Port);
  ASSERT_TRUE(Upgraded(c.Handshake()));
  // The sizes sit on the borders of the length encoding: 125 is the last that fits in the first
  // length byte, 126 the first with a 16-bit field, 65535 the last of those and 65536 the first
  // with a 64-bit field. 16 << 20 is 16777216 bytes.
  for (size_t n : {size_t(125), size_t(126), size_t(65535), size_t(65536), size_t(16) << 20}) {
    std::string payload(n, 'x');
    c.Send(WsRawClient::Frame(0x2, payload));
    WsRawClient::TFrame fr;
    ASSERT_TRUE(c.ReadFrame(fr, 10000)) << n;
    EXPECT_EQ(fr.Payload.size(), n);
  }
}

TEST(ServerLimits, AHeadBeyondMaxReadBufferSizeCostsOneConnection) {
  EchoServerFixture f;
  f.Server.SetMaxReadBufferSize(4096);
  f.Start();
  WsRawClient c(f.Port);
  // The head is about twice the limit and lacks the closing blank line. The server has to give up
  // on the size, as it never sees a complete request.
  c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(8000, 'a'));
  EXPECT_TRUE(c.WaitClosed(3000));
  WsRawClient ok(f.Port);
  EXPECT_TRUE(Upgraded(ok.Handshake()));
}

TEST(ServerLimits, ASilentSocketIsClosedAfterReadEmptySourcePassesOnlyWhenSet) {
  // With 5 the silent connection must be closed within the wait. With 0 the limit is off, and the
  // connection must still be open after 300 ms.
  for (int passes : {5, 0}) {
    EchoServerFixture f;
    f.Server.SetReadEmptySource(passes);
    f.Start();
    WsRawClient c(f.Port);
    EXPECT_EQ(c.WaitClosed(passes ? 3000 : 300), passes > 0) << passes;
  }
}

TEST(ServerLimits, MaxConnectionsHolds) {
  EchoServerFixture f;
  f.Server.SetMaxConnections(2);
  f.Start();
  // Held by pointer so that this connection can be closed in the middle of the test to free its
  // place.
  auto a = std::make_unique<WsRawClient>(f.Port);
  WsRawClient b(f.Port);
  ASSERT_TRUE(Upgraded(a->Handshake()));
  ASSERT_TRUE(Upgraded(b.Handshake()));
  {
    WsRawClient third(f.Port);
    // A third connection is closed with nothing written to it, not even an HTTP error.
    third.Send("GET / HTTP/1.1\r\n");
    EXPECT_TRUE(third.WaitClosed(3000));
    EXPECT_TRUE(third.Buffered().empty());
  }
  a.reset();
  // The place becomes free only when the server has noticed the close, so connecting at once could
  // still meet the limit.
  ASSERT_TRUE(WaitUntil([&] { return f.Server.Count() < 2; }));
  WsRawClient fresh(f.Port);
  EXPECT_TRUE(Upgraded(fresh.Handshake()));
}

TEST(ServerLimits, BroadcastToAPeerThatDoesNotReadDropsOnlyThatPeer) {
  EchoServerFixture f;
  // 256 KiB is room for four of the 64 KiB messages sent below. Socket buffers take some as well,
  // so the silent peer is dropped after more than four broadcasts.
  f.Server.Options()->SetMaxPendingWrite(256 * 1024);
  f.Start();
  WsRawClient silent(f.Port);
  // A small receive buffer makes the server's writes back up sooner.
  silent.SetReceiveBuffer(4096);
  ASSERT_TRUE(Upgraded(silent.Handshake()));
  WsRawClient reader(f.Port);
  ASSERT_TRUE(Upgraded(reader.Handshake()));
  // Both connections must be registered first, or an early broadcast could miss the reader and its
  // ReadFrame would fail.
  ASSERT_TRUE(WaitUntil([&] { return f.Connects == 2; }));
  const std::string chunk(64 * 1024, 'b');
  int received = 0, sent = 0;
  // The cap stops the loop if the peer is never dropped: 2000 messages of 64 KiB make 125 MiB. In
  // that case the disconnect count stays 0 and the check after the loop fails.
  while (f.Disconnects == 0 && sent < 2000) {
    f.Server.Broadcast(chunk);
    ++sent;
    WsRawClient::TFrame fr;
    // Reading each message before the next is sent keeps the reader's own backlog small, so the
    // pending-write limit cannot hit it.
    ASSERT_TRUE(reader.ReadFrame(fr, 5000)) << "broadcast " << sent;
    ASSERT_EQ(fr.Payload.size(), chunk.size());
    ++received;
  }
  // Exactly one disconnect, and as many messages received as sent: the reader lost nothing while
  // the other peer was dropped.
  EXPECT_EQ(f.Disconnects, 1);
  EXPECT_EQ(received, sent);
  // The reader is still served.
  reader.Send(WsRawClient::Frame(0x1, "after"));
  WsRawClient::TFrame fr;
  ASSERT_TRUE(reader.ReadFrame(fr));
  EXPECT_EQ(fr.Payload, "after");
}

TEST(ServerHeartBeat, APeerThatNeverAnswersPingsIsDropped) {
  EchoServerFixture f;
  f.Server.HeartBeat()->SetEnabled(true);
  f.Server.HeartBeat()->SetInterval(1);
  f.Server.HeartBeat()->SetTimeout(1);
  f.Start();
  WsRawClient c(f.Port);
  ASSERT_TRUE(Upgraded(c.Handshake()));
  WsRawClient::TFrame ping;
  // The raw client reads the ping but sends no pong, which is the silence the timeout has to
  // notice.
  ASSERT_TRUE(c.ReadFrame(ping, 3000));
  EXPECT_EQ(ping.Opcode, 0x9);
  EXPECT_TRUE(c.WaitClosed(5000));
  EXPECT_TRUE(WaitUntil([&] { return f.HasEvent("exception HeartBeat Timeout exceeded."); })) << f.AllEvents();
}

// ---------------------------------------------------------------------------------------------
// Authentication

class ServerAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* a = f.Server.Authentication();
    a->SetEnabled(true);
    a->Basic()->SetEnabled(true);
    // One entry is a name and a password joined by "=".
    a->AuthUsers().Add("alice=s3cret");
    // Called for a scheme the server does not handle itself. "Authorization: Token letmein"
    // arrives as type "Token" and data "letmein", and the handler also supplies the user name for
    // the connection.
    f.Server.OnUnknownAuthentication = [](TqvnWSConnection*, const std::string& type, const std::string& data,
                                          std::string& user, std::string&, bool& ok) {
      ok = type == "Token" && data == "letmein";
      if (ok) user = "token-user";
    };
    f.Start();
  }
  // The connection ends when the function returns, so the tests see just the response head. An
  // empty string means the server closed without an answer.
  std::string Try(const std::string& path, const std::vector<std::string>& extra = {}) {
    WsRawClient c(f.Port);
    return c.Handshake(path, extra);
  }
  EchoServerFixture f;
};

TEST_F(ServerAuth, EachModeAdmitsGoodCredentialsAndRefusesOthers) {
  struct Case {
    const char* Name;
    std::string Path;
    std::vector<std::string> Extra;
    bool Admitted;
  };
  // The case with the colon makes sure that "s3:cret" is compared whole and not taken for
  // "s3cret". The last two rows go through the handler set in SetUp.
  const std::vector<Case> cases = {
      {"url", "/qvn/auth/url/alice/s3cret", {}, true},
      {"url wrong password", "/qvn/auth/url/alice/wrong", {}, false},
      {"url unknown user", "/qvn/auth/url/bob/s3cret", {}, false},
      {"no credentials", "/", {}, false},
      {"basic", "/", {"Authorization: Basic " + qvnEncodeBase64("alice:s3cret")}, true},
      {"basic wrong", "/", {"Authorization: Basic " + qvnEncodeBase64("alice:nope")}, false},
      {"basic password with colon", "/", {"Authorization: Basic " + qvnEncodeBase64("alice:s3:cret")}, false},
      {"unknown scheme accepted", "/", {"Authorization: Token letmein"}, true},
      {"unknown scheme refused", "/", {"Authorization: Token nope"}, false},
  };
  for (const Case& c : cases) {
    std::string head = Try(c.Path, c.Extra);
    EXPECT_EQ(Upgraded(head), c.Admitted) << c.Name << "\n" << head;
    if (!c.Admitted) {
      // A refused handshake gets no HTTP status, just a closed connection.
      EXPECT_TRUE(head.empty()) << c.Name << ": a refusal writes nothing";
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return f.HasEvent("error Authentication Denied"); }));
}

TEST_F(ServerAuth, ASessionAdmitsOneConnection) {
  WsRawClient http(f.Port);
  // A plain HTTP request trades the name and password for a session id, which then takes their
  // place in the upgrade URL.
  http.Send("GET /qvn/req/auth/session/alice/s3cret HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = http.ReadAll(3000);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  // The id is the first line of the body. The + 4 above skips the blank line that ends the head.
  const std::string id = body.substr(0, body.find("\r\n"));
  ASSERT_EQ(id.size(), 32u) << body;
  EXPECT_EQ(f.Server.SessionCount(), 1);
  // The first upgrade uses the session up, so the same id is refused right after it.
  EXPECT_TRUE(Upgraded(Try("/qvn/auth/session/" + id)));
  EXPECT_FALSE(Upgraded(Try("/qvn/auth/session/" + id)));
  WsRawClient refused(f.Port);
  refused.Send("GET /qvn/req/auth/session/alice/wrong HTTP/1.1\r\nHost: x\r\n\r\n");
  // Wrong credentials on this path are answered with a 404, unlike a refused upgrade, which gets
  // no answer.
  EXPECT_EQ(refused.ReadAll(3000).rfind("HTTP/1.1 404 Not Found", 0), 0u);
}

TEST(ServerAuthCloseCode, ARefusedUserCanBeUpgradedAndClosedWithACode) {
  EchoServerFixture f;
  f.Server.Authentication()->SetEnabled(true);
  f.Server.OnAuthentication = [](TqvnWSConnection* c, const std::string&, const std::string&, bool& ok) {
    ok = false;
    // The event hands over the base type, but the close code belongs to the server's connection
    // class. Setting it turns the silent refusal into a completed upgrade followed by a close
    // frame. 4001 lies in the 4000 to 4999 range that RFC 6455 leaves to applications.
    if (auto* s = dynamic_cast<TqvnWSConnectionServer*>(c)) s->SetAuthenticationCloseCode(4001);
  };
  f.Start();
  WsRawClient c(f.Port);
  ASSERT_TRUE(Upgraded(c.Handshake("/qvn/auth/url/mallory/x")));
  EXPECT_EQ(c.ReadUntilClose(), 4001);
}

// ---------------------------------------------------------------------------------------------
// Origins and subprotocols

TEST(ServerOrigins, OnlyListedOriginsAreAdmitted) {
  EchoServerFixture f;
  // The entries are separated by commas, and the asterisk stands for a subdomain, so
  // "a.trusted.example" matches the second one.
  f.Server.SecurityOptions()->SetOriginsAllowed("http://good.example,https://*.trusted.example");
  f.Start();
  struct Case {
    std::vector<std::string> Extra;
    bool Admitted;
  };
  // The last row sends no Origin header at all and is admitted, so the list restricts only clients
  // that name an origin.
  for (const Case& c : std::vector<Case>{{{"Origin: http://good.example"}, true},
                                         {{"Origin: https://a.trusted.example"}, true},
                                         {{"Origin: http://evil.example"}, false},
                                         {{}, true}}) {
    WsRawClient w(f.Port);
    EXPECT_EQ(Upgraded(w.Handshake("/", c.Extra)), c.Admitted) << (c.Extra.empty() ? "none" : c.Extra[0]);
  }
  EXPECT_TRUE(WaitUntil([&] { return f.HasEvent("error Origin http://evil.example not allowed"); })) << f.AllEvents();
}

TEST(ServerProtocols, TheClientsFirstKnownChoiceWins) {
  EchoServerFixture f;
  f.Server.RegisterProtocol("chat");
  f.Server.RegisterProtocol("superchat");
  f.Start();
  WsRawClient a(f.Port);
  // The client names superchat first while the server registered chat first. The expected answer
  // is superchat, so the client's order decides.
  std::string head = a.Handshake("/", {"Sec-WebSocket-Protocol: superchat, chat"});
  ASSERT_TRUE(Upgraded(head));
  EXPECT_NE(head.find("Sec-WebSocket-Protocol: superchat"), std::string::npos) << head;
  WsRawClient b(f.Port);
  // A client that offers only unregistered names is refused, not connected without a subprotocol.
  EXPECT_FALSE(Upgraded(b.Handshake("/", {"Sec-WebSocket-Protocol: other"})));
  EXPECT_TRUE(WaitUntil([&] { return f.HasEvent("error Error Protocol:"); }, 1000)) << f.AllEvents();
}

TEST(ServerBroadcast, ProtocolChannelAndListsSelectTheReceivers) {
  EchoServerFixture f;
  f.Server.RegisterProtocol("chat");
  std::mutex m;
  std::map<std::string, TqvnWSConnection*> byPath;
  // Keeps the server's connection objects by request path, so the test can subscribe one of them
  // and take its identifier. It can run in a server thread, hence the lock.
  f.Server.OnConnect = [&](TqvnWSConnection* c) {
    std::lock_guard<std::mutex> g(m);
    byPath[c->URL()] = c;
  };
  f.Start();
  WsRawClient plain(f.Port), chat(f.Port), sub(f.Port);
  ASSERT_TRUE(Upgraded(plain.Handshake("/plain")));
  ASSERT_TRUE(Upgraded(chat.Handshake("/chat", {"Sec-WebSocket-Protocol: chat"})));
  ASSERT_TRUE(Upgraded(sub.Handshake("/sub")));
  // Waits until all three connections are in the map. No further client connects afterwards, so
  // the map no longer changes.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(m);
    return byPath.size() == 3;
  }));
  byPath["/sub"]->DoSubscribe("news");
  const std::string subGuid = byPath["/sub"]->Guid();
  auto next = [](WsRawClient& c) {
    WsRawClient::TFrame fr;
    return c.ReadFrame(fr, 300) ? fr.Payload : std::string("<none>");
  };
  // Without a protocol argument the message goes to the connections that negotiated none, so the
  // chat client gets nothing.
  f.Server.Broadcast("all-plain");
  EXPECT_EQ(next(plain), "all-plain");
  EXPECT_EQ(next(sub), "all-plain");
  EXPECT_EQ(next(chat), "<none>");
  // The arguments after the message are the channel, the protocol, the identifiers to leave out
  // and the identifiers to restrict it to. Empty ones do not filter.
  f.Server.Broadcast("chat-only", "", "chat");
  EXPECT_EQ(next(chat), "chat-only");
  EXPECT_EQ(next(plain), "<none>");
  f.Server.Broadcast("news", "news");
  EXPECT_EQ(next(sub), "news");
  EXPECT_EQ(next(plain), "<none>");
  // The same identifier is first excluded and then, in the next broadcast, made the only receiver.
  f.Server.Broadcast("not-sub", "", "", subGuid);
  EXPECT_EQ(next(plain), "not-sub");
  EXPECT_EQ(next(sub), "<none>");
  f.Server.Broadcast("only-sub", "", "", "", subGuid);
  EXPECT_EQ(next(sub), "only-sub");
  EXPECT_EQ(next(plain), "<none>");
  EXPECT_TRUE(f.Server.WriteData(subGuid, "direct"));
  EXPECT_EQ(next(sub), "direct");
  // An identifier of the usual 32 characters that belongs to no connection gives false, not an
  // exception.
  EXPECT_FALSE(f.Server.WriteData("0123456789ABCDEF0123456789ABCDEF", "nobody"));
}

// ---------------------------------------------------------------------------------------------
// First requests that are not upgrades

TEST(ServerRequests, FlashPolicyWithInitialSettings) {
  EchoServerFixture f;
  f.Server.FallBack()->Flash()->SetEnabled(true);
  f.Start();
  WsRawClient c(f.Port);
  // The request has 22 characters and a closing zero byte. The length 23 is given because the
  // string would otherwise end before that zero.
  c.Send(std::string("<policy-file-request/>\0", 23));
  ASSERT_TRUE(c.ReadUntil("\r\n"));
  // The policy is followed by a zero byte and then a line break; both belong to the expected
  // answer.
  EXPECT_EQ(c.Buffered(), std::string("<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"*\" />"
                                      "</cross-domain-policy>") +
                             '\0' + "\r\n");
}

TEST(ServerRequests, TheMainScriptCarriesTheEmulationsFirst) {
  EchoServerFixture f;
  f.Server.FallBack()->Flash()->SetEnabled(true);
  f.Server.FallBack()->ServerSentEvents()->SetEnabled(true);
  f.Start();
  WsRawClient c(f.Port);
  // The directory in the path plays no part; the file name at its end selects the script.
  c.Send("GET /any/where/qvnWebSockets.js HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = c.ReadAll(3000);
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("Content-Type: text/javascript; charset=utf-8"), std::string::npos);
  // With both fallbacks enabled the answer has to be these three scripts in this order. The
  // expected text comes from the same resource lookup the library offers, so editing a script does
  // not break the test.
  const std::string expected = TqvnWSHTTPResponse::GetResponseMessage(
      "qvnWebSocketsEventSource.js,qvnWebSocketsFlash.js,qvnWebSockets.js");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), expected);
}

TEST(ServerRequests, ThePageHasItsPlaceholdersFilledOnlyWithHTMLFiles) {
  EchoServerFixture f;
  f.Server.Options()->SetHTMLFiles(true);
  f.Start();
  WsRawClient c(f.Port);
  c.Send("GET /qvnwebsockets.html HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string page = c.ReadAll(3000);
  ASSERT_EQ(page.rfind("HTTP/1.1 200 OK", 0), 0u);
  // Neither placeholder may remain, and the port the fixture got must stand somewhere in the page.
  EXPECT_EQ(page.find("{%host%}"), std::string::npos);
  EXPECT_EQ(page.find("{%port%}"), std::string::npos);
  EXPECT_NE(page.find(std::to_string(f.Port)), std::string::npos);
}

TEST(ServerRequests, ServerSentEventsAndXHRCarryMessagesBothWays) {
  EchoServerFixture f;
  f.Server.FallBack()->ServerSentEvents()->SetEnabled(true);
  f.Start();
  WsRawClient sse(f.Port);
  // A plain GET with this Accept header opens an event stream instead of a WebSocket.
  sse.Send("GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
  ASSERT_TRUE(sse.ReadUntil("retry: 3000\r\n\r\n"));
  // Waits for two data events with their closing blank lines, so the text cut up below is
  // complete.
  ASSERT_TRUE(sse.ReadUntil("data: ") && sse.ReadUntil("\r\n\r\ndata: ") && sse.ReadUntil("\r\n\r\n", 3000));
  const std::string text = sse.Buffered();
  const size_t d = text.find("data: ") + 6;
  // The first event carries the connection's identifier: 32 characters right after "data: ", which
  // is 6 long.
  const std::string guid = text.substr(d, 32);
  ASSERT_TRUE(WaitUntil([&] { return f.Connects == 1; }));
  WsRawClient post(f.Port);
  // The stream runs only from server to client, so messages the other way are posted to a URL
  // holding that identifier. The echo then comes out of the stream, not in the answer to the POST.
  post.Send("POST /qvn/xhr/" + guid + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(post.ReadAll(3000).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_TRUE(sse.ReadUntil("data: hello\r\n\r\n")) << sse.Buffered();
}

TEST(ServerRequests, TheDocumentRootNeverLetsARequestOut) {
  TempDir dir;
  // The root is a directory inside the temporary one and secret.txt lies beside it, so a single
  // step up from the root would reach the file.
  const std::string root = dir.File("root");
  ::mkdir(root.c_str(), 0700);
  std::ofstream(root + "/index.html") << "inside";
  std::ofstream(dir.File("secret.txt")) << "outside";
  // The link's own path is inside the root and only its target is outside, so a check of the path
  // text alone would not catch it.
  ASSERT_EQ(::symlink(dir.File("secret.txt").c_str(), (root + "/link.txt").c_str()), 0);
  EchoServerFixture f;
  f.Server.SetDocumentRoot(root + "/");
  // The closing slash is dropped from the stored root.
  EXPECT_EQ(f.Server.DocumentRoot(), root);
  f.Start();
  struct Case {
    const char* Path;
    bool Served;
  };
  // The rows spell the step upwards in different ways: plain, with %2e for the dot, with %2F for
  // the slash and with %5c for a backslash. The row with two slashes tries an absolute path.
  for (const Case& c : std::vector<Case>{{"/index.html", true},
                                         {"/../secret.txt", false},
                                         {"/%2e%2e/secret.txt", false},
                                         {"/%2E%2E%2Fsecret.txt", false},
                                         {"/..%5csecret.txt", false},
                                         {"//etc/passwd", false},
                                         {"/link.txt", false}}) {
    WsRawClient w(f.Port);
    w.Send(std::string("GET ") + c.Path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = w.ReadAll(3000);
    EXPECT_EQ(answer.find("outside"), std::string::npos) << c.Path;
    EXPECT_EQ(answer.find("inside") != std::string::npos, c.Served) << c.Path << "\n" << answer;
    // A refused path looks like a file that does not exist: the status is 404 in every such row.
    EXPECT_EQ(answer.rfind(c.Served ? "HTTP/1.1 200" : "HTTP/1.1 404", 0), 0u) << c.Path << "\n" << answer;
  }
}

TEST(ServerRequests, UnknownRawProtocolIsClosedUnlessAccepted) {
  EchoServerFixture f;
  // Atomic because the test changes it while the handler may read it in a server thread.
  std::atomic<bool> accept{false};
  f.Server.OnUnknownProtocol = [&](TqvnWSConnection*, bool& a) { a = accept.load(); };
  f.Start();
  {
    WsRawClient c(f.Port);
    // These bytes begin like no HTTP request, so the decision goes to OnUnknownProtocol, which
    // leaves the connection refused for now.
    c.Send("\x01\x02\x03\x04\x05\x06\x07\x08 raw");
    EXPECT_TRUE(c.WaitClosed(3000));
  }
  accept = true;
  WsRawClient c(f.Port);
  c.Send("hello raw peer");
  // Once accepted, the raw bytes are handled as a message and echoed without WebSocket framing.
  EXPECT_TRUE(c.ReadUntil("hello raw peer", 3000));
}

}  // namespace
}  // namespace qvn::test

// ---------------------------------------------------------------------------------------------
// Floods and bombs cost one connection.

namespace qvn::test {
namespace {

TEST(ServerBounds, ACompressionBombIsRefusedWith1009) {
  EchoServerFixture f;
  f.Server.Extensions()->PerMessage_Deflate().SetEnabled(true);
  // One MiB is the limit for a message. The bomb unpacks to 16 MiB.
  f.Server.Options()->SetMaxMessageSize(1 << 20);
  f.Start();
  WsRawClient bomb(f.Port);
  const std::string head = bomb.Handshake("/", {"Sec-WebSocket-Extensions: permessage-deflate"});
  ASSERT_NE(head.find("permessage-deflate"), std::string::npos) << head;
  const std::string packed = RawDeflate(std::string(16 << 20, '\0'), 8);
  // The packed frame is far below the limit, so it is the unpacked size that has to trigger the
  // refusal.
  ASSERT_LT(packed.size(), 64u * 1024);
  // 0x40 sets RSV1, which marks the message as compressed. It is allowed here because the
  // handshake agreed on the extension. 1009 stands for a message that is too big.
  bomb.Send(WsRawClient::Frame(0x1, packed, true, true, 0x40));
  EXPECT_EQ(bomb.ReadUntilClose(5000), 1009);
  WsRawClient ok(f.Port);
  EXPECT_TRUE(Upgraded(ok.Handshake()));
}

TEST(ServerBounds, APingStormFromAPeerThatDoesNotReadCostsOnlyThatPeer) {
  EchoServerFixture f;
  // A write that stays blocked for this long has to end the connection.
  f.Server.Options()->SetWriteTimeOut(300);
  f.Start();
  WsRawClient storm(f.Port);
  storm.SetReceiveBuffer(4096);
  ASSERT_TRUE(Upgraded(storm.Handshake()));
  // 125 bytes is the longest payload a ping may carry, and each pong has to repeat it. That fills
  // the way back as fast as possible.
  const std::string ping = WsRawClient::Frame(0x9, std::string(125, 'p'));
  std::string burst;
  // A masked ping takes 2 + 4 + 125 = 131 bytes, so one burst is 262000 bytes and the 200 rounds
  // below send at most about 52 MB.
  for (int i = 0; i < 2000; ++i) burst += ping;
  bool sending = true;
  // Ends early when Send fails, which happens once the server has closed the connection.
  for (int i = 0; i < 200 && sending; ++i) sending = storm.Send(burst);
  EXPECT_TRUE(WaitUntil([&] { return f.Disconnects == 1; }, 5000));
  WsRawClient ok(f.Port);
  ASSERT_TRUE(Upgraded(ok.Handshake()));
  ok.Send(WsRawClient::Frame(0x1, "calm"));
  WsRawClient::TFrame fr;
  ASSERT_TRUE(ok.ReadFrame(fr));
  EXPECT_EQ(fr.Payload, "calm");
}

// An open connection keeps its handshake lighter, but what it received and wrote, and the
// parsed request, read the same once it is open, in whichever order they are asked for.
struct HandshakeStateCase {
  const char* Name;
  bool RequestLinesFirst;  // the request lines before the parsed request
  bool ChangeTheLines;     // a line added to the request list before the parsed request is read
};

class ServerHandshakeState : public ::testing::TestWithParam<HandshakeStateCase> {};

TEST_P(ServerHandshakeState, TheLinesAndTheParsedRequestStayReadableOnceOpen) {
  const HandshakeStateCase k = GetParam();
  EchoServerFixture f;
  // The handler reports from inside the open connection, since the state in question is what the
  // connection still offers after the handshake.
  f.Server.OnMessage = [k](TqvnWSConnection* c, const std::string&) {
    auto* s = dynamic_cast<TqvnWSConnectionServer*>(c);
    std::string request, parsed;
    auto readRequest = [&] {
      // A reference to the connection's own list, not a copy. The text is taken before the line is
      // added, so the report shows the original request.
      TStringList& lines = s->HeadersRequest();
      request = lines.Text();
      // A second Origin line, added before the parsed request is read in that case. The parsed
      // origin must still be the one from the real handshake.
      if (k.ChangeTheLines) lines.Add("Origin: http://changed.example");
    };
    auto readParsed = [&] {
      const TqvnWSHandShakeServer* h = s->HandShake();
      parsed = h ? h->Get + "|" + h->Host + "|" + h->Origin + "|" + h->Key + "|" + h->Protocols : "none";
    };
    if (k.RequestLinesFirst) {
      readRequest();
      readParsed();
    } else {
      readParsed();
      readRequest();
    }
    // Three parts with "\n--\n" between them: the request lines, the parsed fields and the
    // response lines. The checks below cut the middle part out by these marks.
    c->WriteData(request + "\n--\n" + parsed + "\n--\n" + s->HeadersResponse().Text());
  };
  f.Server.RegisterProtocol("chat");
  f.Start();
  WsRawClient c(f.Port);
  const std::string head = c.Handshake("/room?x=1", {"Origin: http://origin.example", "Sec-WebSocket-Protocol: chat"});
  ASSERT_TRUE(Upgraded(head)) << head;
  ASSERT_TRUE(c.Send(WsRawClient::Frame(0x1, "tell")));
  WsRawClient::TFrame reply;
  ASSERT_TRUE(c.ReadFrame(reply));
  const std::string& r = reply.Payload;
  EXPECT_NE(r.find("GET /room?x=1 HTTP/1.1\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("Origin: http://origin.example\r\n"), std::string::npos) << r;
  // The added line must show in none of the three parts.
  EXPECT_EQ(r.find("changed.example"), std::string::npos) << r;
  const std::string host = "127.0.0.1";
  const size_t keyAt = head.find("Sec-WebSocket-Accept: ");
  ASSERT_NE(keyAt, std::string::npos) << head;
  // The complete accept line as the client received it, up to its line break. It is looked for
  // again in the response lines the server kept.
  const std::string accept = head.substr(keyAt, head.find("\r\n", keyAt) - keyAt);
  const size_t parsedAt = r.find("\n--\n") + 4;
  const std::string parsed = r.substr(parsedAt, r.find("\n--\n", parsedAt) - parsedAt);
  // The five fields in the order the handler joined them. The host comes without a port, and the
  // key is the one the raw client sent.
  EXPECT_EQ(parsed, "/room?x=1|" + host + "|http://origin.example|dGhlIHNhbXBsZSBub25jZQ==|chat");
  // The response lines as they were written: the same accept key the client received.
  EXPECT_NE(r.find("HTTP/1.1 101 Switching Protocols\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find(accept + "\r\n"), std::string::npos) << r;
}

INSTANTIATE_TEST_SUITE_P(Orders, ServerHandshakeState,
                         ::testing::Values(HandshakeStateCase{"ParsedRequestFirst", false, false},
                                           HandshakeStateCase{"RequestLinesFirst", true, false},
                                           HandshakeStateCase{"RequestLinesChangedFirst", true, true}),
                         [](const auto& i) { return std::string(i.param.Name); });

TEST(ServerHixie76, TheDraftHandshakeAndFramesAreServed) {
  EchoServerFixture f;
  f.Start();
  WsRawClient c(f.Port);
  // This draft sends two keys as headers and eight more bytes after the blank line. The digits of
  // Key1 read 4146546015 and it has 5 spaces, which gives 829309203; Key2 gives 1299853100 / 5 =
  // 259970620. Those two numbers and the eight bytes go through MD5 to make the 16 bytes expected
  // below.
  c.Send("GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
         "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n^n:ds[4U");
  ASSERT_TRUE(c.ReadUntil("8jKS'y:G*Co,Wxa-")) << c.Buffered();
  // A text frame of the draft starts with a zero byte and ends with FF, with no length or mask.
  // The count of 10 is needed to carry the leading zero into the string.
  c.Send(std::string("\0hi there\xff", 10));
  EXPECT_TRUE(c.ReadUntil(std::string("\0hi there\xff", 10))) << c.Buffered();
}

}  // namespace
}  // namespace qvn::test

// ---------------------------------------------------------------------------------------------
// Events in the application's thread (the default NotifyEvents of a program with a dispatcher).

namespace qvn::test {
namespace {

TEST(ServerMainThread, AsynchronousEventsRunInTheMainThreadAndConnectionsOutliveThem) {
  // Makes the test's thread the main one before the server exists. The inner block destroys the
  // server before DoneMainThread undoes this.
  InitMainThread();
  {
    TqvnWSHTTPServer server;
    server.SetNotifyEvents(neAsynchronous);
    server.Bindings().Add("127.0.0.1", 0);
    std::atomic<int> disconnects{0};
    std::atomic<bool> offMain{false};
    server.OnMessage = [&](TqvnWSConnection* c, const std::string& t) {
      // Noted in a flag and checked at the end, so a handler running in the wrong thread is
      // reported from the test's own thread.
      if (!IsMainThread()) offMain = true;
      c->WriteData("echo " + t);
    };
    server.OnDisconnect = [&](TqvnWSConnection* c, int) {
      if (!IsMainThread()) offMain = true;
      (void)c->Guid();  // still valid while its event runs
      ++disconnects;
    };
    server.SetActive(true);
    const int port = server.Bindings()[0].BoundPort();
    // Queued events run only while the main thread calls CheckSynchronize, so every wait in this
    // test has to go through here. It gives up after 500 passes.
    auto pumpUntil = [](const std::function<bool()>& p) {
      for (int i = 0; i < 500; ++i) {
        if (p()) return true;
        CheckSynchronize(10);
      }
      return false;
    };
    for (int round = 0; round < 3; ++round) {
      WsRawClient c(port);
      // The handshake lines are final only once the main thread has shown them to OnHandshake.
      std::string head;
      std::atomic<bool> answered{false};
      // Handshake blocks until the answer arrives, and the answer needs the main thread to run
      // events. Calling it here directly would leave both sides waiting, so a helper thread does
      // it while this one pumps.
      std::thread t([&] {
        head = c.Handshake();
        answered = true;
      });
      pumpUntil([&] { return answered.load(); });
      // After the join, head can be read without a lock.
      t.join();
      ASSERT_TRUE(Upgraded(head));
      c.Send(WsRawClient::Frame(0x1, "r" + std::to_string(round)));
      WsRawClient::TFrame fr;
      // The short wait inside ReadFrame returns to the pump quickly; the echo is written by an
      // event that has to run in this thread first.
      ASSERT_TRUE(pumpUntil([&] { return c.ReadFrame(fr, 5); }));
      EXPECT_EQ(fr.Payload, "echo r" + std::to_string(round));
    }
    // Each round's client closes at the end of its loop body, so three disconnect events are due.
    // They are queued as well and need pumping.
    EXPECT_TRUE(pumpUntil([&] { return disconnects == 3; }));
    EXPECT_FALSE(offMain);
    // Stopped while the atomics the handlers capture still exist; they are declared after the
    // server and so destroyed before it.
    server.SetActive(false);
  }
  DoneMainThread();
}

}  // namespace
}  // namespace qvn::test
