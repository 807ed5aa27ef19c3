// Three servers on two relays that share a redis-server: servers registered on different relays
// reach each other's clients, and when one relay dies and comes back its servers register again
// and nothing is delivered twice.
#include <gtest/gtest.h>

#include "loadbalancer/qvnWebSocket_LoadBalancer_Client.h"
#include "support/LbCluster.h"
#include "support/RedisPeer.h"

using namespace qvn;
using namespace qvn::test;

namespace {

class TwoRelaysOnRedis : public ::testing::Test {
 protected:
  void SetUp() override {
    A = C.StartRelay(Redis.URL(1));
    B = C.StartRelay(Redis.URL(1));
    C.AddServer(A, "S0");
    C.AddServer(A, "S1");
    C.AddServer(B, "S2");
    for (int i = 0; i < 3; ++i) C.AddClient(i);
    // Either relay sees the whole picture.
    for (int relay : {A, B})
      ASSERT_TRUE(LbCluster::WaitRegistered(relay, {{"S0", 1}, {"S1", 1}, {"S2", 1}}))
          << LbCluster::RelayGet(relay, "/qvn@lb@servers");
  }

  void ExpectEveryClientHas(const std::vector<std::string>& texts) {
    for (size_t i = 0; i < C.Clients(); ++i) {
      ASSERT_TRUE(C.Recorder(i).WaitForCount("message ", static_cast<int>(texts.size()), 5000)) << C.Recorder(i).Dump();
      EXPECT_EQ(C.Recorder(i).Texts(), texts) << "client " << i;
    }
  }

  RedisPeer Redis;
  LbCluster C;
  int A = 0, B = 0;
};

TEST_F(TwoRelaysOnRedis, ServersOnDifferentRelaysReachEachOthersClients) {
  C.Server(0).Broadcast("from A");
  ExpectEveryClientHas({"from A"});
  C.Server(2).Broadcast("from B");
  ExpectEveryClientHas({"from A", "from B"});

  EXPECT_TRUE(C.Server(2).WriteData(C.ClientGuid(0), "B to a client of A"));
  EXPECT_TRUE(C.Server(1).WriteData(C.ClientGuid(2), "A to a client of B"));
  ASSERT_TRUE(C.Recorder(0).WaitFor("message B to a client of A", 5000)) << C.Recorder(0).Dump();
  ASSERT_TRUE(C.Recorder(2).WaitFor("message A to a client of B", 5000)) << C.Recorder(2).Dump();
  EXPECT_EQ(C.Recorder(1).Texts().size(), 2u);

  // Relay B sends new clients to the least-loaded server, wherever it is registered.
  C.AddClient(2);
  C.AddClient(1);
  ASSERT_TRUE(LbCluster::WaitRegistered(B, {{"S0", 1}, {"S1", 2}, {"S2", 2}}));
  TqvnWSLoadBalancerServerBinding b;
  b.Read(LbCluster::RelayGet(B, std::string("/") + qvnLBClientGetBinding));
  EXPECT_EQ(b.Port(), C.ServerPort(0));
}

TEST_F(TwoRelaysOnRedis, AKilledRelaysServersRegisterAgainAndNothingArrivesTwice) {
  C.KillRelay(B);
  ASSERT_TRUE(WaitUntil([&] { return !C.Server(2).ClientLoadBalancer()->Connected(); }, 5000));
  // A client that arrives meanwhile is told to the relay with the new registration only; the
  // dead relay's entry for server 2 still says one client until it expires.
  C.AddClient(2);
  C.StartRelay(Redis.URL(1), B);
  // Server 2 comes back under its GUID: one entry, not two.
  ASSERT_TRUE(LbCluster::WaitRegistered(A, {{"S0", 1}, {"S1", 1}, {"S2", 2}}, 10000))
      << LbCluster::RelayGet(A, "/qvn@lb@servers");
  C.Server(0).Broadcast("one");
  ExpectEveryClientHas({"one"});
  C.Server(2).Broadcast("two");
  ExpectEveryClientHas({"one", "two"});
}

}  // namespace
