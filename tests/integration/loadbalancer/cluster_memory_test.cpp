// Three servers and one relay in memory on loopback: broadcasts reach every client once, writes
// reach clients held by another server, the lookup sends a client to the least-loaded server,
// and a relay that dies and comes back is registered with again.
#include <gtest/gtest.h>

#include "loadbalancer/qvnWebSocket_LoadBalancer_Client.h"
#include "support/LbCluster.h"

using namespace qvn;
using namespace qvn::test;

namespace {

class ThreeServers : public ::testing::Test {
 protected:
  void SetUp() override {
    Relay = C.StartRelay();
    for (int i = 0; i < 3; ++i) C.AddServer(Relay, "S" + std::to_string(i));
    for (int i = 0; i < 3; ++i) {
      C.AddClient(i);
      C.AddClient(i);
    }
    ASSERT_TRUE(LbCluster::WaitRegistered(Relay, {{"S0", 2}, {"S1", 2}, {"S2", 2}}))
        << LbCluster::RelayGet(Relay, "/qvn@lb@servers");
  }

  // Every client has exactly these texts, in this order.
  void ExpectEveryClientHas(const std::vector<std::string>& texts) {
    for (size_t i = 0; i < C.Clients(); ++i) {
      ASSERT_TRUE(C.Recorder(i).WaitForCount("message ", static_cast<int>(texts.size()), 5000)) << C.Recorder(i).Dump();
      EXPECT_EQ(C.Recorder(i).Texts(), texts) << "client " << i;
    }
  }

  LbCluster C;
  int Relay = 0;
};

TEST_F(ThreeServers, BroadcastOnOneServerReachesEveryClientOnce) {
  C.Server(1).Broadcast("hello");
  ExpectEveryClientHas({"hello"});
  // A second broadcast from another server: an extra copy of the first would show before it.
  C.Server(2).Broadcast("again");
  ExpectEveryClientHas({"hello", "again"});

  TStringStream bytes(std::string("\x00\x01\xFE", 3));
  C.Server(0).Broadcast(bytes);
  for (size_t i = 0; i < C.Clients(); ++i) {
    ASSERT_TRUE(C.Recorder(i).WaitForCount("binary ", 1, 5000)) << C.Recorder(i).Dump();
    EXPECT_EQ(C.Recorder(i).Binaries(), (std::vector<std::string>{std::string("\x00\x01\xFE", 3)}));
  }
}

TEST_F(ThreeServers, WriteToAGuidHeldByAnotherServerArrivesAndUnknownGuidsAreDropped) {
  const size_t target = 5;  // the second client of server 2
  EXPECT_TRUE(C.Server(0).WriteData(C.ClientGuid(target), "direct"));
  ASSERT_TRUE(C.Recorder(target).WaitFor("message direct", 5000)) << C.Recorder(target).Dump();

  TStringStream bytes("raw");
  EXPECT_TRUE(C.Server(1).WriteData(C.ClientGuid(0), bytes));
  ASSERT_TRUE(C.Recorder(0).WaitFor("binary", 5000)) << C.Recorder(0).Dump();
  EXPECT_EQ(C.Recorder(0).Binaries(), (std::vector<std::string>{"raw"}));

  // Handed to the relay, which holds it for nobody; the broadcast after it shows nothing else came.
  EXPECT_TRUE(C.Server(0).WriteData("00000000000000000000000000000000", "lost"));
  C.Server(0).Broadcast("marker");
  for (size_t i = 0; i < C.Clients(); ++i) {
    ASSERT_TRUE(C.Recorder(i).WaitFor("message marker", 5000)) << C.Recorder(i).Dump();
    EXPECT_EQ(C.Recorder(i).Count("message lost"), 0);
  }
  EXPECT_EQ(C.Recorder(target).Texts(), (std::vector<std::string>{"direct", "marker"}));
}

TEST_F(ThreeServers, LookupSendsANewClientToTheLeastLoadedServer) {
  C.AddClient(0);
  C.AddClient(2);
  ASSERT_TRUE(LbCluster::WaitRegistered(Relay, {{"S0", 3}, {"S1", 2}, {"S2", 3}}));
  const std::string body = LbCluster::RelayGet(Relay, std::string("/") + qvnLBClientGetBinding);
  TqvnWSLoadBalancerServerBinding b;
  b.Read(body);
  EXPECT_EQ(b.Host(), "127.0.0.1");
  EXPECT_EQ(b.Port(), C.ServerPort(1));
  EXPECT_FALSE(b.SSL());

  // A client that asks the relay where to go ends up there.
  auto holder = std::make_unique<TqvnWSClient>();
  TqvnWSClient& client = *holder;
  client.SetNotifyEvents(neNoSync);
  WsClientRecorder rec(client);
  client.SetURL("ws://127.0.0.1:1/");
  client.LoadBalancer()->SetEnabled(true);
  client.LoadBalancer()->SetHost("127.0.0.1");
  client.LoadBalancer()->SetPort(Relay);
  ASSERT_TRUE(client.Connect(5000)) << rec.Dump();
  EXPECT_EQ(client.Port(), C.ServerPort(1));
  EXPECT_TRUE(LbCluster::WaitRegistered(Relay, {{"S0", 3}, {"S1", 3}, {"S2", 3}}));
  client.Disconnect(2000);
  EXPECT_TRUE(LbCluster::WaitRegistered(Relay, {{"S0", 3}, {"S1", 2}, {"S2", 3}}));
  holder.reset();  // before the recorder its threads report to
}

TEST_F(ThreeServers, AKilledRelayIsRegisteredWithAgainAndBroadcastsResume) {
  C.KillRelay(Relay);
  // While the link is down a broadcast reaches nobody, not even the sender's own clients.
  ASSERT_TRUE(WaitUntil([&] { return !C.Server(0).ClientLoadBalancer()->Connected(); }, 5000));
  C.Server(0).Broadcast("lost");

  C.StartRelay({}, Relay);
  ASSERT_TRUE(LbCluster::WaitRegistered(Relay, {{"S0", 2}, {"S1", 2}, {"S2", 2}}, 10000))
      << LbCluster::RelayGet(Relay, "/qvn@lb@servers");
  C.Server(0).Broadcast("back");
  ExpectEveryClientHas({"back"});
}

}  // namespace
