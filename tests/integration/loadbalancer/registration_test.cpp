// One server and a relay played by a recording server of our own: what the server announces when
// its load-balancer link comes up, what it reports and sends later, and what it does with what
// the relay sends it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "loadbalancer/qvnWebSocket_LoadBalancer_Client.h"
#include "server/qvnWebSocket_Server.h"
#include "support/TestSupport.h"
#include "support/WsClientRecorder.h"

using namespace qvn;
using namespace qvn::test;

namespace {

// Accepts the load-balancer link and keeps every text and binary it receives.
class RecordingRelay {
 public:
  explicit RecordingRelay(int aPort) {
    S.SetNotifyEvents(neNoSync);
    S.Bindings().Add("127.0.0.1", aPort);
    S.OnConnect = [this](TqvnWSConnection* c) {
      std::lock_guard<std::mutex> g(Lock);
      Link = c->Guid();
      Path = c->URL();
    };
    S.OnMessage = [this](TqvnWSConnection*, const std::string& t) {
      std::lock_guard<std::mutex> g(Lock);
      Received.push_back(t);
    };
    S.OnBinary = [this](TqvnWSConnection*, TMemoryStream& d) {
      std::lock_guard<std::mutex> g(Lock);
      Received.push_back("binary " + std::string(reinterpret_cast<const char*>(d.Memory()), d.Size()));
    };
    S.SetActive(true);
  }
  ~RecordingRelay() { S.SetActive(false); }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> g(Lock);
    return Received;
  }
  bool WaitCount(size_t n) {
    return WaitUntil([&] { return Texts().size() >= n; }, 5000);
  }
  void Send(const std::string& text) { S.WriteData(LinkGuid(), text); }
  void Send(TStream& bytes) { S.WriteData(LinkGuid(), bytes); }
  std::string LinkGuid() {
    std::lock_guard<std::mutex> g(Lock);
    return Link;
  }
  std::string LinkPath() {
    std::lock_guard<std::mutex> g(Lock);
    return Path;
  }

  TqvnWSHTTPServer S;

 private:
  std::mutex Lock;
  std::vector<std::string> Received;
  std::string Link, Path;
};

std::string Binding(const std::string& host, int port, bool ssl) {
  TqvnWSLoadBalancerServerBinding b;
  b.SetHost(host);
  b.SetPort(port);
  b.SetSSL(ssl);
  return b.Write();
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    Server.SetNotifyEvents(neNoSync);
    PlainPort = ReservedLoopbackPort();
    TLSPort = ReservedLoopbackPort();
    RelayPort = ReservedLoopbackPort();
    Server.Bindings().Add("127.0.0.1", PlainPort);
    Server.Bindings().Add("127.0.0.1", TLSPort);
    Server.SSLOptions()->SetCertFile(SharedTestPKI().ServerCert);
    Server.SSLOptions()->SetKeyFile(SharedTestPKI().ServerKey);
    Server.SSLOptions()->SetPort(TLSPort);
    Server.SetSSL(true);
    TqvnWSLoadBalancerServer_Options* lb = Server.LoadBalancer();
    lb->SetEnabled(true);
    lb->SetHost("127.0.0.1");
    lb->SetPort(RelayPort);
    lb->SetGuid("G1");
    lb->SetAutoRestart(1);
    lb->SetAutoRegisterBindings(true);
    lb->Bindings().Add("ws://pub.example:80");
    lb->Bindings().Add("pub.example:81");  // no scheme: not announced
    lb->Bindings().Add("wss://sec.example/:443");
    Server.OnConnect = [this](TqvnWSConnection* c) {
      c->DoSubscribe("news,sport");
      std::lock_guard<std::mutex> g(Lock);
      ClientGuid = c->Guid();
    };
    Server.OnLoadBalancerConnect = [this](TqvnWSConnection*) { ++LBConnects; };
    Server.OnLoadBalancerError = [this](TObject* sender, const std::string& e) {
      std::lock_guard<std::mutex> g(Lock);
      EXPECT_EQ(sender, &Server);
      Errors.push_back(e);
    };
    // The relay is not up yet: the client below is announced with the registration.
    Server.SetActive(true);
    Client.SetNotifyEvents(neNoSync);
    Client.SetURL("ws://127.0.0.1:" + std::to_string(PlainPort) + "/");
    ASSERT_TRUE(Client.Connect(5000)) << Rec.Dump();
    ASSERT_TRUE(WaitUntil([&] { return !Guid().empty(); }));
    Relay = std::make_unique<RecordingRelay>(RelayPort);
    ASSERT_TRUE(Relay->WaitCount(7)) << ::testing::PrintToString(Relay->Texts());
    // Attempts made while the relay was down were reported ("Connection refused"); start afresh.
    std::lock_guard<std::mutex> g(Lock);
    Errors.clear();
  }
  void TearDown() override {
    Client.Disconnect(2000);
    Server.SetActive(false);
    Relay.reset();
  }
  std::string Guid() {
    std::lock_guard<std::mutex> g(Lock);
    return ClientGuid;
  }
  std::vector<std::string> ErrorList() {
    std::lock_guard<std::mutex> g(Lock);
    return Errors;
  }

  // Declared so that whatever reports goes before what it reports to: the server (whose events
  // use the fields above it) last declared, the client before its recorder.
  std::mutex Lock;
  std::string ClientGuid;
  std::vector<std::string> Errors;
  std::atomic<int> LBConnects{0};
  int PlainPort = 0, TLSPort = 0, RelayPort = 0;
  std::unique_ptr<WsClientRecorder> RecHolder;
  TqvnWSClient Client;
  WsClientRecorder& Rec = *(RecHolder = std::make_unique<WsClientRecorder>(Client));
  std::unique_ptr<RecordingRelay> Relay;
  TqvnWSHTTPServer Server;
};

TEST_F(Registration, DataBindingsConnectionsThenReady) {
  EXPECT_EQ(Relay->LinkPath(), "/qvn@load_balancer_client");
  EXPECT_EQ(LBConnects.load(), 1);
  TqvnWSLoadBalancerClientConnection c;
  c.SetActive(true);
  c.SetGuid(Guid());
  c.SetIP("127.0.0.1");
  c.SetChannel("news\r\nsport\r\n");
  EXPECT_EQ(Relay->Texts(), (std::vector<std::string>{
                                R"({"method":"qvn@lb@server@data","guid":"G1"})",
                                Binding("127.0.0.1", PlainPort, false),
                                Binding("127.0.0.1", TLSPort, true),
                                Binding("pub.example", 80, false),
                                Binding("sec.example", 443, true),
                                c.Write(),
                                "qvn@lb@server@ready",
                            }));
  EXPECT_TRUE(ErrorList().empty());
}

TEST_F(Registration, ReportsBroadcastsAndWritesGoToTheRelayOnly) {
  // A broadcast is not delivered here: the relay sends it back.
  Server.Broadcast("to all", "news");
  TqvnWSLoadBalancerMessage m;
  m.SetText("to all");
  m.SetChannel("news");
  ASSERT_TRUE(Relay->WaitCount(8));
  EXPECT_EQ(Relay->Texts()[7], m.Write());

  // A GUID this server does not hold is handed on, and counts as sent.
  EXPECT_TRUE(Server.WriteData("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "elsewhere"));
  TStringStream bytes("bytes");
  EXPECT_TRUE(Server.WriteData("EEEE", bytes));
  ASSERT_TRUE(Relay->WaitCount(10));
  EXPECT_EQ(Relay->Texts()[9], "binary 0000000004EEEEbytes");

  // A head that cannot be written is refused before anything is sent.
  Server.Broadcast("too wide", "", "", "", std::string(1000, 'A'));
  ASSERT_TRUE(WaitUntil([&] { return !ErrorList().empty(); }));
  EXPECT_EQ(ErrorList()[0], "Load-balancer message head too long: 1064 characters (at most 999).");

  // The client leaves: reported with Active false.
  ASSERT_TRUE(Client.Disconnect(2000));
  ASSERT_TRUE(Relay->WaitCount(11)) << ::testing::PrintToString(Relay->Texts());
  TqvnWSLoadBalancerClientConnection gone;
  gone.Read(Relay->Texts()[10]);
  EXPECT_FALSE(gone.Active());
  EXPECT_EQ(gone.Guid(), Guid());
  EXPECT_EQ(Rec.Count("message "), 0);
}

TEST_F(Registration, WhatTheRelaySendsIsDeliveredHereOnlyAndBadInputCostsOneMessage) {
  TqvnWSLoadBalancerMessage write;
  write.SetGuid(Guid());
  write.SetText("for you");
  Relay->Send(write.Write());
  ASSERT_TRUE(Rec.WaitFor("message for you", 5000)) << Rec.Dump();

  write.SetGuid("00000000000000000000000000000000");
  write.SetText("for nobody");
  Relay->Send(write.Write());
  Relay->Send("not a relayed message");
  ASSERT_TRUE(WaitUntil([&] { return !ErrorList().empty(); }));
  EXPECT_EQ(ErrorList()[0], "Malformed load-balancer message: head length is not three digits.");

  // The link is still up: a broadcast on a channel the client is in, then binary bytes.
  TqvnWSLoadBalancerMessage all;
  all.SetChannel("sport");
  all.SetText("still here");
  Relay->Send(all.Write());
  TStringStream bytes("0000000000payload");
  Relay->Send(bytes);
  ASSERT_TRUE(Rec.WaitFor("binary", 5000)) << Rec.Dump();
  EXPECT_EQ(Rec.Texts(), (std::vector<std::string>{"for you", "still here"}));
  EXPECT_EQ(Rec.Binaries(), (std::vector<std::string>{"payload"}));
  // Nothing was relayed back.
  EXPECT_EQ(Relay->Texts().size(), 7u);
}

}  // namespace
