// The server's other sides: TLS on one port of two, the thread pool, the watchdog self-check,
// validators consulted for upgrades and plain HTTP, Basic on plain HTTP, forwarding and uploads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ServerFixture.h"
#include "base/qvnBase_Helpers.h"
#include "client/qvnWebSocket_Client.h"
#include "support/WsRawClient.h"

namespace qvn::test {
namespace {

bool Upgraded(const std::string& head) { return head.find("HTTP/1.1 101") == 0; }

// Sends the request byte for byte over a plain socket and returns what came back, at most 3000 ms
// later. Callers write the headers and the closing empty line themselves. Most also ask for
// "Connection: close", so that the answer ends with the socket instead of the time limit.
std::string Http(int port, const std::string& request) {
  WsRawClient c(port);
  c.Send(request);
  return c.ReadAll(3000);
}

TEST(ServerTLS, OnlyTheTLSPortSpeaksTLS) {
  const TestPKI& pki = SharedTestPKI();
  EchoServerFixture f;
  // Port 0 is only a placeholder for the second binding; the reserved port replaces it below,
  // before the start.
  f.Server.Bindings().Add("127.0.0.1", 0);
  f.Server.SSLOptions()->SetCertFile(pki.ServerCert);
  f.Server.SSLOptions()->SetKeyFile(pki.ServerKey);
  // The TLS port must be known before the start: take a free one.
  const int tlsPort = ReservedLoopbackPort();
  f.Server.Bindings()[1].Port = tlsPort;
  // This must be the same port as in the second binding. The match is what makes that binding
  // speak TLS while the first stays in clear.
  f.Server.SSLOptions()->SetPort(tlsPort);
  f.Server.SetSSL(true);
  f.Start();
  WsRawClient plain(f.Port);
  EXPECT_TRUE(Upgraded(plain.Handshake()));
  TqvnWSClient client;
  client.SetNotifyEvents(neNoSync);
  std::string got;
  // The handler may run on the client's thread while this one polls, so got is only touched under
  // m.
  std::mutex m;
  client.OnMessage = [&](TqvnWSConnection*, const std::string& t) {
    std::lock_guard<std::mutex> g(m);
    got = t;
  };
  client.SetURL("wss://localhost:" + std::to_string(tlsPort) + "/");
  client.TLSOptions()->SetRootCertFile(pki.CACert);
  // Verification is on and the test CA is the root, so connecting also proves that the server
  // presents the configured certificate.
  client.TLSOptions()->SetVerifyCertificate(true);
  ASSERT_TRUE(client.Connect(5000)) << f.AllEvents();
  client.WriteData("over tls");
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(m);
    return got == "over tls";
  }));
  // A write from another thread reaches the TLS peer without waiting for its reader.
  f.Server.Broadcast("to all");
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(m);
    return got == "to all";
  }));
  client.Disconnect(2000);
  WsRawClient clearOnTls(tlsPort);
  // A clear-text handshake is not a TLS greeting, so no 101 may come back. The short 1000 ms limit
  // covers a server that simply stays silent.
  EXPECT_FALSE(Upgraded(clearOnTls.Handshake("/", {}, 1000)));
}

TEST(ServerThreads, APoolServesConnectionsOneAfterAnother) {
  EchoServerFixture f;
  f.Server.SetThreadPool(true);
  f.Server.ThreadPoolOptions()->SetPoolSize(2);
  f.Start();
  // The client is destroyed at the end of each turn. Six connections through a pool of two only
  // work if a finished connection gives its place back.
  for (int i = 0; i < 6; ++i) {
    WsRawClient c(f.Port);
    ASSERT_TRUE(Upgraded(c.Handshake()));
    c.Send(WsRawClient::Frame(0x1, "n" + std::to_string(i)));
    WsRawClient::TFrame fr;
    ASSERT_TRUE(c.ReadFrame(fr));
    EXPECT_EQ(fr.Payload, "n" + std::to_string(i));
  }
  // The bound is one thread per connection served, six, and not the pool size of two.
  EXPECT_LE(f.Server.Listener()->PoolThreadsCreated(), 6);
}

// The parameter says whether the server accepts the check's socket: true stands for a healthy
// server, false for one that does not answer.
class ServerWatchDog : public ::testing::TestWithParam<bool> {};

// The check connects once; a server that answers keeps running, one whose check fails restarts.
TEST_P(ServerWatchDog, TheSelfCheckIsInternalAndRestartsAServerThatDoesNotAnswer) {
  const bool answers = GetParam();
  EchoServerFixture f;
  // The handlers run on the server's side while this thread polls, so the counters are atomic.
  std::atomic<int> startups{0}, sockets{0};
  f.Server.OnStartup = [&](TObject*) { ++startups; };
  // This runs for a raw socket, before any handshake. It therefore counts the check's connection
  // in both cases, and refusing here makes the check fail.
  f.Server.OnTCPConnect = [&](TqvnWSConnection*, bool& accept) {
    ++sockets;
    accept = answers;
  };
  f.Server.WatchDog()->SetEnabled(true);
  f.Server.WatchDog()->SetInterval(1);
  // With one attempt, a single failed check is enough for a restart, which keeps the waits below
  // to a few seconds.
  f.Server.WatchDog()->SetAttempts(1);
  f.Server.WatchDog()->Monitor()->SetEnabled(true);
  f.Server.WatchDog()->Monitor()->SetTimeout(2);
  f.Server.Authentication()->SetEnabled(true);  // the check passes without credentials
  // A fixed port: a restart rebinds it while this thread would otherwise read it back.
  f.Server.Bindings()[0].Port = ReservedLoopbackPort();
  // Activated directly and not through f.Start(), because the port is already fixed and need not
  // be read back.
  f.Server.SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return sockets >= 1; }, 4000));
  if (answers) {
    // The check is over once the watchdog is idle and its connection has left the server's list.
    // Only then do the expectations below mean anything.
    ASSERT_TRUE(WaitUntil([&] { return !f.Server.WatchDogActive() && f.Server.Count() == 0; }, 4000));
    EXPECT_EQ(startups, 1);
    // The check opened a socket, as the counter showed, yet the application must not see it as a
    // connected client.
    EXPECT_EQ(f.Connects, 0) << f.AllEvents();
    EXPECT_FALSE(f.HasEvent("error")) << f.AllEvents();
  } else {
    // Two startups are the first start plus one restart, and the server must be active again
    // afterwards.
    EXPECT_TRUE(WaitUntil([&] { return startups == 2 && f.Server.Active(); }, 5000));
  }
}

// Bool() runs the test with false and true; the lambda turns these into the readable suffixes
// Refused and Answered.
INSTANTIATE_TEST_SUITE_P(Check, ServerWatchDog, ::testing::Bool(),
                         [](const auto& i) { return std::string(i.param ? "Answered" : "Refused"); });

// A validator that takes the token "good".
class TestValidator : public TqvnWSServerValidator_Base {
 public:
  // Both overloads accept the same token. This one gets the headers and has to extract the bearer
  // token first, the other is handed the token itself.
  bool IsJWTTokenValid(TqvnWSConnection*, const TStringList& aHeaders) override {
    return GetBearerToken(aHeaders) == "good";
  }
  bool IsJWTTokenValid(TqvnWSConnection*, const std::string& Token) override { return Token == "good"; }
};

TEST(ServerValidators, AJWTValidatorDecidesUpgradesAndHTTPRequests) {
  // Declared before the fixture, so it is destroyed after the server that holds its address.
  TestValidator jwt;
  EchoServerFixture f;
  f.Server.Authentication()->SetEnabled(true);
  f.Server.Authentication()->JWT()->SetJWT(&jwt);
  f.Server.OnCommandGet = [](net::TContext*, net::THTTPRequestInfo&, net::THTTPResponseInfo& r) {
    r.ContentText = "granted";
  };
  f.Start();
  WsRawClient good(f.Port), bad(f.Port);
  EXPECT_TRUE(Upgraded(good.Handshake("/", {"Authorization: Bearer good"})));
  EXPECT_FALSE(Upgraded(bad.Handshake("/", {"Authorization: Bearer bad"})));
  const std::string ok = Http(f.Port, "GET /x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ok.find("granted"), std::string::npos) << ok;
  // The empty entry sends no Authorization header at all. A missing token must be refused just
  // like a wrong one.
  for (const char* auth : {"Authorization: Bearer bad\r\n", ""}) {
    const std::string no = Http(f.Port, std::string("GET /x HTTP/1.1\r\nHost: x\r\n") + auth + "Connection: close\r\n\r\n");
    EXPECT_EQ(no.rfind("HTTP/1.1 401", 0), 0u) << no;
    // The handler's text must not slip out along with the 401.
    EXPECT_EQ(no.find("granted"), std::string::npos);
  }
}

TEST(ServerHTTPAuth, BasicOnPlainHTTPAsksWithTheRealm) {
  EchoServerFixture f;
  f.Server.Authentication()->SetEnabled(true);
  f.Server.Authentication()->Basic()->SetEnabled(true);
  // The user list takes name=password entries, whereas the Basic header further down joins the two
  // with a colon before Base64 encoding.
  f.Server.Authentication()->AuthUsers().Add("alice=s3cret");
  f.Server.OnCommandGet = [](net::TContext*, net::THTTPRequestInfo&, net::THTTPResponseInfo& r) {
    r.ContentText = "welcome";
  };
  f.Start();
  const std::string asked = Http(f.Port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(asked.rfind("HTTP/1.1 401", 0), 0u) << asked;
  // No realm is set in this test, so the quoted text is the server's default.
  EXPECT_NE(asked.find("WWW-Authenticate: Basic realm=\"qvnWebSockets 2022.4.0\""), std::string::npos) << asked;
  const std::string in = Http(f.Port, "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
                                          qvnEncodeBase64("alice:s3cret") + "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(in.find("welcome"), std::string::npos) << in;
}

TEST(ServerForward, ARequestIsForwardedWithItsOriginAndTheAnswerComesBack) {
  // Two servers take part: the client only talks to front, and front passes the request on to
  // backend over loopback.
  EchoServerFixture backend;
  std::mutex m;
  std::string forwardedFor, forwardedHost, seenPath;
  backend.Server.OnCommandGet = [&](net::TContext*, net::THTTPRequestInfo& q, net::THTTPResponseInfo& r) {
    std::lock_guard<std::mutex> g(m);
    // The values are copied out under the lock and compared on the test thread after the answer
    // has arrived.
    forwardedFor = q.RawHeaders.Values("X-Forwarded-For");
    forwardedHost = q.RawHeaders.Values("X-Forwarded-Host");
    seenPath = q.Document;
    // 202 and the extra header differ from what a plain success would carry, so the client can
    // tell that status, body and headers all came from the backend.
    r.ResponseNo = 202;
    r.ContentText = "from backend";
    r.CustomHeaders.Add("X-Backend: yes");
  };
  backend.Start();
  EchoServerFixture front;
  front.Server.OnBeforeForwardHTTP = [&](TqvnWSConnection*, net::THTTPRequestInfo&, TqvnWSServerForwardHTTP& fw) {
    // Setting URL is what turns forwarding on for a request, and other paths leave it untouched.
    // Only scheme, host and port are given; the path is carried over, as the backend seeing
    // /api/items confirms.
    if (fw.Document.rfind("/api/", 0) == 0) fw.URL = "http://127.0.0.1:" + std::to_string(backend.Port);
  };
  front.Start();
  const std::string answer =
      Http(front.Port, "GET /api/items HTTP/1.1\r\nHost: front.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 202", 0), 0u) << answer;
  EXPECT_NE(answer.find("from backend"), std::string::npos);
  EXPECT_NE(answer.find("X-Backend: yes"), std::string::npos);
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(forwardedFor, "127.0.0.1");
  // This is the Host the client sent, not the loopback address and port that front used to reach
  // the backend.
  EXPECT_EQ(forwardedHost, "front.example");
  EXPECT_EQ(seenPath, "/api/items");
}

TEST(ServerUploads, APartLandsInTheUploadDirectoryAndTheTemporaryFileGoes) {
  TempDir dir;
  EchoServerFixture f;
  // With a file stream the upload passes through a temporary file with the extension .qvn_ps,
  // which is why the directory is searched for leftovers at the end.
  f.Server.HTTPUploadFiles()->SetStreamType(pstFileStream);
  f.Server.HTTPUploadFiles()->SetSaveDirectory(dir.Path() + "/");
  std::mutex m;
  std::vector<std::string> fields;
  f.Server.OnHTTPUploadReadInput = [&](TObject*, const std::string& n, const std::string& v) {
    std::lock_guard<std::mutex> g(m);
    // Ordinary form fields arrive here as name and value, so part "a" is recorded as "a=1".
    fields.push_back(n + "=" + v);
  };
  f.Start();
  // Two parts are separated by the boundary with two leading dashes, and the last delimiter has
  // two more at its end. The second part's file name tries to climb out of the upload directory.
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"../../evil.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile body\r\n--XyZ--\r\n";
  const std::string answer = Http(f.Port, "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                          "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  // Only the last component of "../../evil.txt" may be used, so the file is looked for directly
  // inside the directory.
  std::ifstream saved(dir.File("evil.txt"));
  std::string content((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  // The CRLF before the closing delimiter belongs to the delimiter, so it must not end up in the
  // file.
  EXPECT_EQ(content, "file body");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.Path()).parent_path() / "evil.txt"));
  for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
    EXPECT_NE(e.path().extension(), ".qvn_ps") << e.path();
  std::lock_guard<std::mutex> g(m);
  // The file part must not be reported as a field as well, so there is exactly one entry.
  EXPECT_EQ(fields, std::vector<std::string>{"a=1"});
}

}  // namespace
}  // namespace qvn::test

namespace qvn::test {
namespace {

// Answers with the request's own parts, so that a test can read from the body what the server
// passed to the API.
class EchoAPI : public TqvnWSAPI {
 public:
  bool DoHTTPRequest(const TqvnHTTPRequest& r, TqvnHTTPResponse& a) override {
    // "/api/" may stand anywhere in the path, but "/qvn/protocol/" only at its start. Returning
    // false says the request was not handled here.
    if (r.Document.find("/api/") == std::string::npos && r.Document.find("/qvn/protocol/") != 0) return false;
    a.Code = 200;
    a.ContentType = "text/plain";
    // The separators stay even when a part is empty. A GET without a body ends in a blank, and a
    // POST without a query has two blanks before its content.
    a.Content = r.Method + " " + r.Document + " " + r.QueryParams + " " + r.Content;
    return true;
  }
};

TEST(ServerAPI, PlainHTTPAndProtocolPostsReachTheRegisteredAPI) {
  EchoServerFixture f;
  EchoAPI api;
  // Only "chat" is registered, which is what sets the two protocol posts below apart.
  f.Server.RegisterProtocol("chat");
  f.Server.RegisterAPI(&api);
  f.Start();
  const std::string get = Http(f.Port, "GET /api/items?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(get.find("GET /api/items x=1 "), std::string::npos) << get;
  const std::string post =
      Http(f.Port, "POST /qvn/protocol/chat/room/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_EQ(post.rfind("HTTP/1.1 200 OK", 0), 0u) << post;
  EXPECT_NE(post.find("POST /qvn/protocol/chat/room/1  body"), std::string::npos) << post;
  const std::string unknown =
      Http(f.Port, "POST /qvn/protocol/other/x HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody");
  // EchoAPI would accept this path by its prefix, so the empty result shows that the server drops
  // an unregistered protocol before asking the API.
  EXPECT_TRUE(unknown.empty()) << unknown;
  // api is declared after f and therefore destroyed first, so the server has to let go of it here.
  f.Server.UnRegisterAPI(&api);
}

}  // namespace
}  // namespace qvn::test

namespace qvn::test {
namespace {

// Each option changes the echo path in its own way; the exchange must hold in every case.
struct EchoVariant {
  // Also used as the test's name suffix, where GoogleTest allows only letters, digits and
  // underscores.
  const char* Name;
  // Called before the server starts; dir is a temporary directory for variants that write files.
  std::function<void(TqvnWSHTTPServer&, const std::string& dir)> Setup;
};

class ServerEchoVariants : public ::testing::TestWithParam<EchoVariant> {};

TEST_P(ServerEchoVariants, TextAndBinaryComeBack) {
  TempDir dir;
  EchoServerFixture f;
  // The options have to be in place before the start so that the connection is set up with them.
  GetParam().Setup(f.Server, dir.Path());
  f.Start();
  WsRawClient c(f.Port);
  const std::string head = c.Handshake();
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  // The sizes cover two frame length forms: 8 bytes fit the 7-bit length, while 70000 exceeds
  // 65535 and needs the 64-bit one.
  for (auto [op, text] : std::vector<std::pair<uint8_t, std::string>>{{0x1, "text one"}, {0x2, std::string(70000, 'b')}}) {
    c.Send(WsRawClient::Frame(op, text));
    WsRawClient::TFrame fr;
    ASSERT_TRUE(c.ReadFrame(fr, 5000)) << GetParam().Name;
    // Text must return as text and binary as binary, in a single frame, whatever the variant does
    // inside the server.
    EXPECT_EQ(fr.Opcode, op);
    EXPECT_EQ(fr.Payload, text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, ServerEchoVariants,
    ::testing::Values(
        EchoVariant{"throttle",
                    [](TqvnWSHTTPServer& s, const std::string&) {
                      s.Throttle()->SetEnabled(true);
                      // At 100 million bits per second, 70000 bytes or 560000 bits take about 6
                      // ms. The throttle code is exercised without getting near the 5 second read
                      // limit.
                      s.Throttle()->SetBitsPerSec(100000000);
                    }},
        EchoVariant{"log_file",
                    [](TqvnWSHTTPServer& s, const std::string& dir) {
                      s.LogFile()->SetEnabled(true);
                      s.LogFile()->SetFileName(dir + "/ws.log");
                    }},
        EchoVariant{"queued_writes",
                    [](TqvnWSHTTPServer& s, const std::string&) {
                      // Text and binary get different levels, so the two frames of the exchange
                      // cover both.
                      s.QueueOptions()->Text()->SetLevel(qmLevel1);
                      s.QueueOptions()->Binary()->SetLevel(qmLevel2);
                    }},
        EchoVariant{"no_connection_cache_no_channels",
                    [](TqvnWSHTTPServer& s, const std::string&) {
                      s.Optimizations()->Connections()->SetEnabled(false);
                      s.Optimizations()->Channels()->SetEnabled(false);
                      s.Optimizations()->ConnectionsFree()->SetEnabled(false);
                    }},
        EchoVariant{"fragmented_messages_all",
                    [](TqvnWSHTTPServer& s, const std::string&) { s.Options()->SetFragmentedMessages(frgAll); }}),
    [](const auto& i) { return std::string(i.param.Name); });

TEST(ServerEvents, HandshakeLinesCanBeChangedAndPingsHandledByTheApplication) {
  EchoServerFixture f;
  // Switched by the test thread while the heartbeat handler may read it from another one.
  std::atomic<bool> handle{false};
  f.Server.OnHandshake = [](TqvnWSConnection*, TStringList& lines) { lines.Add("X-Served-By: test"); };
  f.Server.OnBeforeHeartBeat = [&](TObject*, TqvnWSConnection*, bool& handled) { handled = handle.load(); };
  f.Start();
  WsRawClient c(f.Port);
  const std::string head = c.Handshake();
  ASSERT_TRUE(Upgraded(head));
  EXPECT_NE(head.find("X-Served-By: test\r\n"), std::string::npos) << head;
  // The client can have its 101 before the server has finished registering it, and a ping sent in
  // that gap could miss the connection.
  ASSERT_TRUE(WaitUntil([&] { return f.Connects == 1; }));
  f.Server.Ping("are you there");
  WsRawClient::TFrame fr;
  ASSERT_TRUE(c.ReadFrame(fr));
  // 0x9 is the ping opcode, and its payload must arrive unchanged.
  EXPECT_EQ(fr.Opcode, 0x9);
  EXPECT_EQ(fr.Payload, "are you there");
  // From here on the handler reports the ping as handled, so the server must not send its own.
  handle = true;
  f.Server.Ping("not sent");
  // Success is the absence of a frame, so the read has to run into its 200 ms limit.
  EXPECT_FALSE(c.ReadFrame(fr, 200));
  // The connection remembers that the application took over its heartbeat. Index 0 is the test's
  // only client.
  EXPECT_TRUE(f.Server.Connections(0)->CustomHeartBeat());
}

}  // namespace
}  // namespace qvn::test
