// What the client puts on the wire and how it keeps a link: request lines (Origin, Host,
// Authorization), the authentication modes (path, session request, Basic, token, JWT
// component), the load-balancer lookup and its fallback list, heartbeat time-out with the
// watchdog reconnecting, watchdog attempts, queued sending, Start/Stop, raw TCP and the log.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "auth/qvnHTTP_JWT_Client.h"
#include "client/qvnWebSocket_Client.h"
#include "support/WsClientRecorder.h"
#include "support/WsHostileServer.h"

using namespace qvn;
using namespace qvn::test;

namespace {

// Accepts every connection, records each request head, echoes text until the client closes.
// Paths starting with "/qvn/req/auth/session/" and "/qvn@lb@client@get@binding" are answered
// as plain HTTP with Body.
struct RecordingServer {
  // Guards Requests and Body, which the connection handler and the test body both use. The handler
  // copies Body out under it, so the blocking Send and WaitForEOF run without the lock.
  std::mutex Lock;
  std::vector<std::string> Requests;
  std::string Body;
  // Declared last on purpose: the handler captures this, so Lock, Requests and Body must exist
  // before the server does, and must outlive it when the members are destroyed in reverse order.
  WsHostileServer Server{[this](WsHostilePeer& p) {
    if (!p.ReadRequest()) return;
    {
      std::lock_guard<std::mutex> g(Lock);
      // The head is stored before any answer goes out, so once Connect has returned true the test
      // finds that handshake in Last().
      Requests.push_back(p.Request());
    }
    // Both matches are anchored at position 0. The later upgrade request for
    // "/qvn/auth/session/..." has no "/req" in its path, so it falls through to Accept and is
    // served as a WebSocket.
    if (p.Request().find("GET /qvn/req/auth/session/") == 0 || p.Request().find("GET /qvn@lb@client@get@binding") == 0) {
      std::string body;
      {
        std::lock_guard<std::mutex> g(Lock);
        body = Body;
      }
      p.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      p.WaitForEOF();
      return;
    }
    p.Accept();
    uint8_t b0;
    std::string payload;
    while (p.ReadFrame(b0, payload)) {
      // The low four bits of the first frame byte are the opcode: 0x8 close, 0x9 ping, 0xA pong.
      // The 0x80 bit marks a final frame, so 0x88 below is a complete close frame.
      if ((b0 & 0x0F) == 0x8) {
        // Only the two-byte status code is returned, not the reason text. A close without payload
        // is fine too, as substr(0, 2) of an empty string is empty.
        p.SendFrame(0x88, payload.substr(0, 2));
        break;
      }
      if ((b0 & 0x0F) == 0x9) p.SendFrame(0x8A, payload);
      else p.SendFrame(b0, payload);
    }
  }};
  // Returns a copy of the newest request head, or an empty string when none came in;
  // TokenErrorReportsAndDoesNotConnect relies on the latter.
  std::string Last() {
    std::lock_guard<std::mutex> g(Lock);
    return Requests.empty() ? std::string() : Requests.back();
  }
  // Finds a header line of the newest request by its start and returns it whole, without its line
  // end, or an empty string when it is absent. Searching for the preceding CRLF keeps the prefix
  // from matching in the middle of a line. The match is case-sensitive, and the request line
  // itself can't be found this way.
  std::string Line(const std::string& prefix) {
    std::string r = Last();
    size_t p = r.find("\r\n" + prefix);
    if (p == std::string::npos) return {};
    size_t e = r.find("\r\n", p + 2);
    return r.substr(p + 2, e - p - 2);
  }
  int Port() const { return Server.Port(); }
};

TEST(ClientRequest, OriginHostAndPath) {
  RecordingServer s;
  TqvnWSClient client;
  WsClientRecorder rec(client);
  client.SetURL("ws://127.0.0.1:" + std::to_string(s.Port()) + "/room/chat?user=a");
  ASSERT_TRUE(client.Connect(5000)) << rec.Dump();
  EXPECT_EQ(s.Last().substr(0, s.Last().find("\r\n")), "GET /room/chat?user=a HTTP/1.1");
  EXPECT_EQ(s.Line("Host: "), "Host: 127.0.0.1:" + std::to_string(s.Port()));
  // With no origin set, the client sends the bare host, without scheme or port.
  EXPECT_EQ(s.Line("Origin: "), "Origin: 127.0.0.1");
  EXPECT_EQ(s.Line("Sec-WebSocket-Protocol"), "");
  // The origin travels in the handshake, so the link has to be closed and opened again before a
  // new value can show.
  client.Disconnect(5000);
  client.Options()->SetOrigin("https://app.example");
  ASSERT_TRUE(client.Connect(5000)) << rec.Dump();
  EXPECT_EQ(s.Line("Origin: "), "Origin: https://app.example");
}

TEST(ClientRequest, HandshakeLinesCanBeChangedByOnHandshake) {
  RecordingServer s;
  TqvnWSClient client;
  WsClientRecorder rec(client);
  // Index 0 holds the request line, so the earliest place for an extra header is index 1.
  client.OnHandshake = [](TqvnWSConnection*, TStringList& lines) { lines.Insert(1, "X-Trace: 42"); };
  client.SetURL("ws://127.0.0.1:" + std::to_string(s.Port()) + "/");
  ASSERT_TRUE(client.Connect(5000)) << rec.Dump();
  EXPECT_EQ(s.Line("X-Trace: "), "X-Trace: 42");
}

struct AuthCase {
  const char* Name;
  // Runs after the test has enabled authentication and set user and password, so a case states
  // only what differs from the defaults.
  std::function<void(TqvnWSAuthenticationClient_Options&)> Setup;
  std::string RequestLine;            // expected start of the request
  std::vector<std::string> Headers;   // expected Authorization lines, in order
};

class ClientAuthentication : public testing::TestWithParam<AuthCase> {};

TEST_P(ClientAuthentication, PutsTheCredentialsWhereTheModeSays) {
  const AuthCase& c = GetParam();
  RecordingServer s;
  // Three lines, the first being the session id that the "session" case expects in its path.
  // Last() is then the upgrade request, because the session request was recorded before it.
  s.Body = "0123456789abcdef0123456789abcdef\r\npermessage-deflate\r\nchat\r\n";
  TqvnWSClient client;
  WsClientRecorder rec(client);
  TqvnWSAuthenticationClient_Options& a = *client.Authentication();
  a.SetEnabled(true);
  a.SetUser("alice");
  a.SetPassword("pw");
  c.Setup(a);
  client.SetURL("ws://127.0.0.1:" + std::to_string(s.Port()) + "/app");
  ASSERT_TRUE(client.Connect(5000)) << rec.Dump();
  const std::string req = s.Last();
  EXPECT_EQ(req.substr(0, c.RequestLine.size()), c.RequestLine) << req;
  // Moves past each header found, so the next one must come later in the request. The step is p +
  // 1 and not the full length, because the CRLF that ends one line is also the CRLF the next
  // search starts with.
  size_t at = 0;
  for (const std::string& h : c.Headers) {
    size_t p = req.find("\r\n" + h + "\r\n", at);
    EXPECT_NE(p, std::string::npos) << h << "\n" << req;
    at = p == std::string::npos ? at : p + 1;
  }
  // An empty list is a check of its own: credentials that travel in the path must not be repeated
  // in a header.
  if (c.Headers.empty()) EXPECT_EQ(req.find("Authorization"), std::string::npos) << req;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ClientAuthentication,
    testing::Values(
        AuthCase{"url_by_default", [](TqvnWSAuthenticationClient_Options&) {}, "GET /qvn/auth/url/alice/pw HTTP/1.1", {}},
        AuthCase{"session",
                 [](TqvnWSAuthenticationClient_Options& a) { a.Session()->SetEnabled(true); },
                 "GET /qvn/auth/session/0123456789abcdef0123456789abcdef HTTP/1.1", {}},
        AuthCase{"basic_with_path",
                 [](TqvnWSAuthenticationClient_Options& a) {
                   // Basic doesn't switch the URL mode off by itself. With both on, the
                   // credentials go into the path as well as the header, as
                   // TrafficLogShowsDecodedFrames expects.
                   a.URL()->SetEnabled(false);
                   a.Basic()->SetEnabled(true);
                 },
                 "GET /app HTTP/1.1", {"Authorization: Basic YWxpY2U6cHc="}},
        AuthCase{"token",
                 [](TqvnWSAuthenticationClient_Options& a) {
                   // The URL mode is left on here, yet the path stays /app: an enabled token keeps
                   // the credentials out of the path.
                   a.Token()->SetEnabled(true);
                   a.Token()->SetAuthToken("tok123");
                 },
                 "GET /app HTTP/1.1", {"Authorization: Bearer tok123"}},
        AuthCase{"basic_then_token",
                 [](TqvnWSAuthenticationClient_Options& a) {
                   a.Basic()->SetEnabled(true);
                   a.Token()->SetEnabled(true);
                   // Replaces the default scheme word "Bearer" in the header. The case also fixes
                   // the order, Basic before the token.
                   a.Token()->SetAuthName("Token");
                   a.Token()->SetAuthToken("t");
                 },
                 "GET /app HTTP/1.1", {"Authorization: Basic YWxpY2U6cHc=", "Authorization: Token t"}}),
    [](const testing::TestParamInfo<AuthCase>& i) { return std::string(i.param.Name); });

TEST(ClientAuthenticationSession, ShortAnswerLeavesThePathAlone) {
  RecordingServer s;
  // Two lines where a complete answer has three. The client must neither fail nor build a session
  // path from it.
  s.Body = "only\r\ntwo\r\n";
  TqvnWSClient client;
  WsClientRecorder rec(client);
  client.Authentication()->SetEnabled(true);
  client.Authentication()->Session()->SetEnabled(true);
  client.SetURL("ws://127.0.0.1:" + std::to_string(s.Port()) + "/app");
  ASSERT_TRUE(client.Connect(5000)) << rec.Dump();
  // "GET /app HTTP/1.1" is 17 characters; the 18th, the carriage return, proves that the line ends
  // there.
  EXPECT_EQ(s.Last().substr(0, 18), "GET /app HTTP/1.1\r");
}

TEST(ClientAuthenticationToken, JWTComponentSuppliesTheBearerToken) {
  RecordingServer s;
  // Declared before the client, which is given a plain pointer to it, so it is destroyed after the
  // client.
  TqvnHTTPComponentClient_JWT jwt;
  jwt.JWTOptions().Header().Setalg(jwtHS256);
  jwt.JWTOptions().Algorithms().HS().SetSecret("0123456789abcdef0123456789abcdef");
  jwt.JWTOptions().Payload().Setsub("alice");
  TqvnWSClient client;
  WsClientRecorder rec(client);
  client.Authentication()->SetEnabled(true);
  client.Authentication()->Token()->SetEnabled(true);
  client.Authentication()->Token()->SetJWT(&jwt);
  client.SetURL("ws://127.0.0.1:" + std::to_string(s.Port()) + "/app");
  ASSERT_TRUE(client.Connect(5000)) << rec.Dump();
  const std::string auth = s.Line("Authorization: ");
  ASSERT_EQ(auth.rfind("Authorization: Bearer ", 0), 0u) << auth;
  // A signed JWT is header, payload and signature joined by two dots; the text before the token
  // contains none.
  EXPECT_EQ(std::count(auth.begin(), auth.end(), '.'), 2) << auth;
  // "Authorization: Bearer " is 22 characters, so the rest of the line is the token. The client
  // must also have kept the generated token in its own options.
  EXPECT_EQ(client.Authentication()->Token()->AuthToken(), auth.substr(22));
}

TEST(ClientAuthenticationToken, TokenErrorReportsAndDoesNotConnect) {
  RecordingServer s;
  TqvnHTTPComponentClient_JWT jwt;
  jwt.JWTOptions().Header().Setalg(jwtNone);  // gives no token
  TqvnWSClient client;
  WsClientRecorder rec(client);
  client.Authentication()->SetEnabled(true);
  client.Authentication()->Token()->SetEnabled(true);
  client.Authentication()->Token()->SetJWT(&jwt);
  client.SetURL("ws://127.0.0.1:" + std::to_string(s.Port()) + "/app");
  EXPECT_FALSE(client.Connect(500));
  ASSERT_TRUE(rec.WaitFor("exception ")) << rec.Dump();
  // The failure comes before the handshake: the server never read a request.
  EXPECT_TRUE(s.Last().empty());
}

TEST(ClientLoadBalancer, BindingFromTheServerThenTheFallbackList) {
  RecordingServer target;
  RecordingServer balancer;
  balancer.Body = R"({"method":"qvn@lb@server@binding","host":"127.0.0.1","port":)" + std::to_string(target.Port()) +
                  R"(,"ssl":false})";
  TqvnWSClient client;
  WsClientRecorder rec(client);
  std::vector<std::string> lbErrors;
  client.OnLoadBalancerError = [&](TObject*, const std::string& e) { lbErrors.push_back(e); };
  client.LoadBalancer()->SetEnabled(true);
  client.LoadBalancer()->SetHost("127.0.0.1");
  client.LoadBalancer()->SetPort(balancer.Port());
  // Port 1 is only a placeholder. The connection can succeed only if the client takes host and
  // port from the balancer's answer.
  client.SetURL("ws://127.0.0.1:1/");
  ASSERT_TRUE(client.Connect(5000)) << rec.Dump();
  EXPECT_EQ(balancer.Last().substr(0, 36), "GET /qvn@lb@client@get@binding HTTP/");
  EXPECT_EQ(client.Port(), target.Port());
  EXPECT_TRUE(lbErrors.empty());
  client.Disconnect(5000);

  // The balancer is gone: the list is used; an entry without a scheme never is.
  client.LoadBalancer()->SetPort(ReservedLoopbackPort());
  client.LoadBalancer()->Servers().Add("127.0.0.1:9");
  client.LoadBalancer()->Servers().Add("ws://127.0.0.1:" + std::to_string(target.Port()));
  // The first part left the target's port in the client; resetting it makes the check in the loop
  // prove that the list supplied it again.
  client.SetPort(1);
  // Repeated because a single success would not show that the entry without a scheme is skipped
  // each time.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(client.Connect(5000)) << rec.Dump();
    EXPECT_EQ(client.Port(), target.Port());
    client.Disconnect(5000);
  }
  // The failed lookup is reported even though the fallback list then gives a working link.
  EXPECT_FALSE(lbErrors.empty());

  // A port that is no number ends the activation with an exception.
  client.LoadBalancer()->Servers().Clear();
  client.LoadBalancer()->Servers().Add("ws://127.0.0.1:http");
  // Drops the events recorded so far, so the wait below can only be met by this activation's
  // exception.
  rec.Clear();
  EXPECT_FALSE(client.Connect(1000));
  EXPECT_TRUE(rec.WaitFor("exception")) << rec.Dump();
}

TEST(ClientKeepAlive, HeartBeatTimeoutDropsAndTheWatchDogReconnects) {
  std::atomic<int> served{0};
  std::atomic<int> pings{0};
  WsHostileServer server([&](WsHostilePeer& p) {
    // The first connection gets 0 and the later ones 1 and up, which is how the handler tells the
    // hanging server from the one that answers.
    const int n = served++;
    if (!p.ReadRequest()) return;
    p.Accept();
    uint8_t b0;
    std::string payload;
    while (p.ReadFrame(b0, payload)) {
      if ((b0 & 0x0F) == 0x9) {
        ++pings;
        if (n > 0) p.SendFrame(0x8A, payload);  // the first server hangs: its pings go unanswered
      }
      if ((b0 & 0x0F) == 0x8) break;
    }
  }, 10000);
  TqvnWSClient client;
  WsClientRecorder rec(client);
  client.HeartBeat()->SetEnabled(true);
  client.HeartBeat()->SetInterval(1);
  client.HeartBeat()->SetTimeout(1);
  client.WatchDog()->SetEnabled(true);
  client.WatchDog()->SetInterval(1);
  client.SetURL(server.Url("/"));
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(rec.WaitFor("exception HeartBeat Timeout exceeded.", 8000)) << rec.Dump();
  ASSERT_TRUE(rec.WaitForCount("connect", 2, 8000)) << rec.Dump();
  EXPECT_TRUE(rec.Has("disconnect")) << rec.Dump();
  EXPECT_GE(served.load(), 2);
  // A successful reconnect must also end the watchdog, or it would go on ticking on a live link.
  EXPECT_FALSE(client.WatchDogActive());
  // The second server answers: no more time-outs while pongs arrive. (A slow machine may report
  // the first drop again before it is complete; only what follows the reconnect counts here.)
  const int timeouts = rec.Count("exception HeartBeat");
  // Two further pings mean that at least one whole interval passed on the new link, time enough
  // for a missed pong to be reported.
  const int before = pings.load();
  ASSERT_TRUE(PumpUntil([&] { return pings.load() >= before + 2; }, 6000));
  EXPECT_EQ(rec.Count("exception HeartBeat"), timeouts) << rec.Dump();
}

TEST(ClientKeepAlive, WatchDogStopsAfterItsAttempts) {
  const int port = ReservedLoopbackPort();  // nobody listens
  TqvnWSClient client;
  WsClientRecorder rec(client);
  std::atomic<int> ticks{0};
  client.OnBeforeWatchDog = [&](TObject*, bool&) { ++ticks; };
  client.WatchDog()->SetEnabled(true);
  client.WatchDog()->SetInterval(1);
  client.WatchDog()->SetAttempts(2);
  client.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
  client.SetActive(true);
  // Waiting for the ticks first matters: the watchdog is also inactive before it starts, so the
  // next wait alone could pass at once.
  ASSERT_TRUE(PumpUntil([&] { return ticks.load() >= 2; }, 8000)) << rec.Dump() << " ticks " << ticks.load() << " active " << client.WatchDogActive();
  ASSERT_TRUE(PumpUntil([&] { return !client.WatchDogActive(); }, 3000));
  EXPECT_EQ(ticks.load(), 2);
  // One failed activation plus two reconnects.
  EXPECT_TRUE(PumpUntil([&] { return rec.Count("exception") >= 3; }, 3000)) << rec.Dump();
}

TEST(ClientKeepAlive, HandledWatchDogTicksStillCountAsAttempts) {
  TqvnWSClient client;
  WsClientRecorder rec(client);
  std::atomic<int> ticks{0};
  client.OnBeforeWatchDog = [&](TObject*, bool& handled) {
    ++ticks;
    handled = true;
  };
  client.WatchDog()->SetEnabled(true);
  client.WatchDog()->SetInterval(1);
  client.WatchDog()->SetAttempts(1);
  client.SetURL("ws://127.0.0.1:" + std::to_string(ReservedLoopbackPort()) + "/");
  client.SetActive(true);
  // Both conditions are tested together, since an inactive watchdog is also the state before the
  // first tick.
  ASSERT_TRUE(PumpUntil([&] { return ticks.load() == 1 && !client.WatchDogActive(); }, 5000));
  EXPECT_EQ(rec.Count("exception"), 1) << rec.Dump();  // the first activation only
}

TEST(ClientState, SecondActivationWhileConnectedDoesNothing) {
  RecordingServer s;
  TqvnWSClient client;
  WsClientRecorder rec(client);
  client.SetURL("ws://127.0.0.1:" + std::to_string(s.Port()) + "/");
  ASSERT_TRUE(client.Connect(5000));
  TqvnWSConnectionClient* c = client.Connection();
  client.SetActive(true);
  EXPECT_EQ(client.Connection(), c);
  EXPECT_EQ(rec.Count("connect"), 1);
  // Counted at the server, so an extra socket shows even if the client raised no event for it.
  EXPECT_EQ(s.Server.Connections(), 1);
}

TEST(ClientSending, QueuedMessagesGoOutInOrderFromTheReadThread) {
  RecordingServer s;
  TqvnWSClient client;
  WsClientRecorder rec(client);
  // Each message type has its own queue level: the texts are queued at qmLevel1, while the binary
  // message uses qmLevel0.
  client.QueueOptions()->Text()->SetLevel(qmLevel1);
  client.QueueOptions()->Binary()->SetLevel(qmLevel0);
  client.SetURL("ws://127.0.0.1:" + std::to_string(s.Port()) + "/");
  ASSERT_TRUE(client.Connect(5000));
  for (int i = 0; i < 50; ++i) client.WriteData("q" + std::to_string(i));
  TMemoryStream b;
  b.WriteBuffer("bin", 3);
  client.WriteData(b);
  ASSERT_TRUE(rec.WaitForCount("message q", 50)) << rec.Dump();
  std::vector<std::string> t = rec.Texts();
  // The server echoes frames in the order they arrive, so the order of the echoes is the order of
  // sending.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(t[i], "q" + std::to_string(i));
  EXPECT_TRUE(rec.WaitFor("binary 3")) << rec.Dump();
}

TEST(ClientThreads, StartAndStopRunInTheirOwnThreads) {
  RecordingServer s;
  TqvnWSClient client;
  WsClientRecorder rec(client);
  client.SetURL("ws://127.0.0.1:" + std::to_string(s.Port()) + "/");
  client.Start();
  EXPECT_TRUE(client.ThreadStart());
  // Start and Stop work in threads of their own, so Stop is called only after the link is known to
  // be up; otherwise the two could overtake each other.
  ASSERT_TRUE(rec.WaitFor("connect")) << rec.Dump();
  client.Stop();
  ASSERT_TRUE(rec.WaitFor("disconnect")) << rec.Dump();
  EXPECT_TRUE(PumpUntil([&] { return !client.Active(); }));
}

TEST(ClientRawTCP, TcpSchemeConnectsWithoutHandshake) {
  EchoServer echo;
  TqvnWSClient client;
  WsClientRecorder rec(client);
  client.SetURL("tcp://127.0.0.1:" + std::to_string(echo.Port()));
  // The scheme alone switches the WebSocket protocol off, already in SetURL and before any
  // connection.
  EXPECT_FALSE(client.Specifications()->RFC6455());
  ASSERT_TRUE(client.Connect(5000)) << rec.Dump();
  EXPECT_TRUE(rec.Has("connect"));
  client.WriteData("raw bytes");
  // Raw TCP has no text frames, so what was written as text comes back as binary; 9 is the length
  // of "raw bytes".
  ASSERT_TRUE(rec.WaitFor("binary 9")) << rec.Dump();
  EXPECT_EQ(rec.Binaries().back(), "raw bytes");
}

TEST(ClientLog, TrafficLogShowsDecodedFrames) {
  for (bool unmask : {true, false}) {
  RecordingServer s;
  TempDir dir;
  {
    // The client lives in an inner scope, so it is gone before the log is read, while the
    // directory outlives both.
    TqvnWSClient client;
    WsClientRecorder rec(client);
    client.LogFile()->SetEnabled(true);
    client.LogFile()->SetFileName(dir.File("client.log"));
    client.LogFile()->SetUnMaskFrames(unmask);
    client.Authentication()->SetEnabled(true);
    client.Authentication()->SetUser("alice");
    client.Authentication()->SetPassword("pw-in-path");
    // The URL mode stays on, so the password leaves the client both in the path and in the header,
    // and the log has to mask both.
    client.Authentication()->Basic()->SetEnabled(true);
    client.SetURL("ws://127.0.0.1:" + std::to_string(s.Port()) + "/");
    ASSERT_TRUE(client.Connect(5000));
    client.WriteData("logged text");
    ASSERT_TRUE(rec.WaitFor("message logged text"));
    client.Disconnect(5000);
  }
  std::ifstream in(dir.File("client.log"));
  std::string log((std::istreambuf_iterator<char>(in)), {});
  // Only the unmasked run promises readable text; the handshake and masking checks below hold for
  // both settings.
  if (unmask) EXPECT_NE(log.find("logged text"), std::string::npos) << log;
  EXPECT_NE(log.find("Sec-WebSocket-Key"), std::string::npos) << log;
  // Secrets never reach the log.
  EXPECT_NE(log.find("/qvn/auth/url/alice/***"), std::string::npos) << log;
  EXPECT_NE(log.find("Authorization: Basic ***"), std::string::npos) << log;
  EXPECT_EQ(log.find("pw-in-path"), std::string::npos) << log;
  // The encoded credentials start like those in the authentication cases above because the user
  // name is the same, so this start is enough to detect a leak.
  EXPECT_EQ(log.find("YWxpY2U6"), std::string::npos) << log;
  }
}

}  // namespace
