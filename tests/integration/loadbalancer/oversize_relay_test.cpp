// A message too large to relay, against a real relay (qvn-lb-server) and two servers: the
// sending server refuses that message alone and says so; its link stays up and the broadcasts
// before and after it reach every client of both servers.
#include <gtest/gtest.h>

#include <atomic>

#include "loadbalancer/qvnWebSocket_LoadBalancer_Client.h"
#include "support/LbCluster.h"

using namespace qvn;
using namespace qvn::test;

namespace {

TEST(OversizeRelay, AMessageTooLargeForTheRelayCostsThatMessageAloneNeverTheLink) {
  struct Case {
    const char* Name;
    bool Binary;
    int64_t Size;
    bool Relayed;
  } cases[] = {
      {"text of 64 MiB - 16 (past the limit with its head)", false, (64LL << 20) - 16, false},
      {"binary of 64 MiB - 4 (past the limit with its head)", true, (64LL << 20) - 4, false},
      // The exact bound is pinned by the encoder's own test; whole 64 MiB writes to clients meet
      // the server's write bound per connection instead.
      {"text of 1 MiB", false, 1LL << 20, true},
  };
  LbCluster c;
  const int relay = c.StartRelay();
  TqvnWSHTTPServer& s0 = c.AddServer(relay, "S0");
  c.AddServer(relay, "S1");
  // Server 0 relays what its clients send, as a broadcasting server does.
  s0.OnMessage = [&s0](TqvnWSConnection*, const std::string& t) { s0.Broadcast(t); };
  s0.OnBinary = [&s0](TqvnWSConnection*, TMemoryStream& d) {
    d.SetPosition(0);
    s0.Broadcast(d);
  };
  std::atomic<int> linkDrops{0};
  s0.OnLoadBalancerDisconnect = [&](TqvnWSConnection*, int) { ++linkDrops; };
  const size_t sender = c.AddClient(0);
  c.AddClient(0);
  c.AddClient(1);
  ASSERT_TRUE(LbCluster::WaitRegistered(relay, {{"S0", 2}, {"S1", 1}}));

  int markers = 0;
  for (const auto& k : cases) {
    const size_t errorsBefore = c.LoadBalancerErrors(0).size();
    const std::string before = "before " + std::string(k.Name), after = "after " + std::string(k.Name);
    c.Client(sender).WriteData(before);
    if (k.Binary) {
      TStringStream big(std::string(static_cast<size_t>(k.Size), 'b'));
      c.Client(sender).WriteData(big);
    } else {
      c.Client(sender).WriteData(std::string(static_cast<size_t>(k.Size), 't'));
    }
    c.Client(sender).WriteData(after);
    markers += 2;
    for (size_t i = 0; i < c.Clients(); ++i) {
      ASSERT_TRUE(c.Recorder(i).WaitFor("message " + after, 30000)) << k.Name << " client " << i;
      const std::vector<std::string> texts = c.Recorder(i).Texts();
      const size_t big = std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
        return static_cast<int64_t>(t.size()) == k.Size;
      });
      EXPECT_EQ(big, k.Relayed && !k.Binary ? 1u : 0u) << k.Name << " client " << i;
      EXPECT_EQ(c.Recorder(i).Binaries().size(), 0u) << k.Name << " client " << i;
      EXPECT_EQ(static_cast<int>(texts.size()) - c.Recorder(i).Count("message t"), markers)
          << k.Name << " client " << i;
    }
    const std::vector<std::string> errors = c.LoadBalancerErrors(0);
    if (k.Relayed) {
      EXPECT_EQ(errors.size(), errorsBefore) << k.Name;
    } else {
      ASSERT_EQ(errors.size(), errorsBefore + 1) << k.Name;
      EXPECT_EQ(errors.back().rfind("Load-balancer message too large: ", 0), 0u) << errors.back();
    }
    EXPECT_EQ(linkDrops.load(), 0) << k.Name;
    EXPECT_TRUE(s0.ClientLoadBalancer()->Connected()) << k.Name;
  }
  s0.OnLoadBalancerDisconnect = nullptr;
}

}  // namespace

namespace {

// A link that does not hold itself to the limit (a server of another make): the relay refuses
// that message alone, and the link's next broadcast still reaches every server.
TEST(OversizeRelay, TheRelayRefusesAnOversizeMessageOfAForeignLinkWithoutClosingIt) {
  LbCluster c;
  const int relay = c.StartRelay();
  c.AddServer(relay, "S0");
  c.AddClient(0);
  ASSERT_TRUE(LbCluster::WaitRegistered(relay, {{"S0", 1}}));
  auto holder = std::make_unique<TqvnWSClient>();
  TqvnWSClient& foreign = *holder;
  foreign.SetNotifyEvents(neNoSync);
  WsClientRecorder rec(foreign);
  foreign.SetURL("ws://127.0.0.1:" + std::to_string(relay) + qvnLBConnectionPath);
  ASSERT_TRUE(foreign.Connect(5000)) << rec.Dump();
  const std::string head = TqvnWSLoadBalancerMessage().Write();
  struct Case {
    const char* Name;
    size_t Text;
    bool Arrives;
  } cases[] = {
      {"64 MiB - 16 with its head", (64u << 20) - 16, false},
      {"small", 100, true},
  };
  for (const auto& k : cases) {
    foreign.WriteData(head + std::string(k.Text, 'f'));
    foreign.WriteData(head + "after " + k.Name);
    ASSERT_TRUE(c.Recorder(0).WaitFor("message after " + std::string(k.Name), 20000)) << k.Name;
    const std::vector<std::string> texts = c.Recorder(0).Texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.size() == k.Text; }),
              k.Arrives ? 1 : 0)
        << k.Name;
    EXPECT_TRUE(foreign.Connected()) << k.Name << rec.Dump();
  }
  EXPECT_NE(c.RelayLog(relay).find("Load-balancer message too large: "), std::string::npos) << c.RelayLog(relay);
  EXPECT_EQ(rec.Count("disconnect"), 0) << rec.Dump();
  foreign.Disconnect(2000);
  holder.reset();
}

}  // namespace
