// The load-balancer link of a server while everything happens at once: the relay drops the link
// again and again (the client's watchdog reconnects and frees the old link) while the server's
// connection threads report clients over it, and the server goes while its link is dropping.
// Each scenario runs a bounded number of rounds; nothing may meet a freed link (ThreadSanitizer
// and AddressSanitizer see it; a plain build crashes).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "loadbalancer/qvnWebSocket_LoadBalancer_Client.h"
#include "server/qvnWebSocket_Server.h"
#include "support/TestSupport.h"
#include "support/WsClientRecorder.h"

using namespace qvn;
using namespace qvn::test;

namespace {

// A relay that counts what its links send and ends a link after every few messages (or at
// once after the registration's last message, when asked).
class DroppingRelay {
 public:
  explicit DroppingRelay(int aDropEvery) : FDropEvery(aDropEvery) {
    S.SetNotifyEvents(neNoSync);
    S.Bindings().Add("127.0.0.1", 0);
    S.OnConnect = [this](TqvnWSConnection*) { ++Links; };
    S.OnMessage = [this](TqvnWSConnection* c, const std::string& t) {
      if (t == qvnLBServerReady) ++Registrations;
      if (t.find("after the churn") != std::string::npos) ++Broadcasts;
      if (++FMessages % FDropEvery == 0 || (DropAfterReady && t == qvnLBServerReady)) c->Disconnect(1000);
    };
    S.SetActive(true);
  }
  ~DroppingRelay() { S.SetActive(false); }
  int Port() { return S.Bindings()[0].BoundPort(); }

  std::atomic<int> Links{0}, Registrations{0}, Broadcasts{0};
  std::atomic<bool> DropAfterReady{false};
  TqvnWSHTTPServer S;

 private:
  const int FDropEvery;
  std::atomic<int> FMessages{0};
};

// A server that takes part in load balancing through the relay, reconnecting every second.
std::unique_ptr<TqvnWSHTTPServer> BalancedServer(int aRelayPort) {
  auto s = std::make_unique<TqvnWSHTTPServer>();
  s->SetNotifyEvents(neNoSync);
  s->Bindings().Add("127.0.0.1", 0);
  TqvnWSLoadBalancerServer_Options* lb = s->LoadBalancer();
  lb->SetEnabled(true);
  lb->SetHost("127.0.0.1");
  lb->SetPort(aRelayPort);
  lb->SetGuid("G1");
  lb->SetAutoRestart(1);
  s->SetActive(true);
  return s;
}

TEST(LoadBalancerLink, ReconnectsWhileServerThreadsReportTheirClients) {
  DroppingRelay relay(7);
  std::unique_ptr<TqvnWSHTTPServer> server = BalancedServer(relay.Port());
  const std::string url = "ws://127.0.0.1:" + std::to_string(server->Bindings()[0].BoundPort()) + "/";
  ASSERT_TRUE(WaitUntil([&] { return relay.Registrations.load() >= 1; }, 10000));

  // Each client connect and disconnect is reported over the link from a server thread, while
  // the relay keeps dropping the link and the watchdog keeps replacing it.
  std::atomic<bool> stop{false};
  std::atomic<int> connects{0};
  std::vector<std::thread> churn;
  for (int i = 0; i < 3; ++i)
    churn.emplace_back([&] {
      while (!stop) {
        TqvnWSClient c;
        c.SetNotifyEvents(neNoSync);
        c.SetURL(url);
        if (c.Connect(3000)) ++connects;
        c.Disconnect(3000);
      }
    });
  const int linksBefore = relay.Links.load();
  const bool reconnected = WaitUntil([&] { return relay.Links.load() >= linksBefore + 3; }, 15000);
  stop = true;
  for (std::thread& t : churn) t.join();
  EXPECT_TRUE(reconnected) << relay.Links.load() << " links";
  EXPECT_GT(connects.load(), 0);
  // The link still carries what the server hands it (it may be between two links: the
  // broadcast is repeated until one arrives).
  bool relayed = false;
  for (int i = 0; i < 50 && !relayed; ++i) {
    relay.Broadcasts = 0;
    server->Broadcast("after the churn");
    relayed = WaitUntil([&] { return relay.Broadcasts.load() > 0; }, 200);
  }
  EXPECT_TRUE(relayed);
}

TEST(LoadBalancerLink, ServerGoesWhileItsLinkDrops) {
  DroppingRelay relay(1000000);
  relay.DropAfterReady = true;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int registrations = relay.Registrations.load();
    std::unique_ptr<TqvnWSHTTPServer> server = BalancedServer(relay.Port());
    ASSERT_TRUE(WaitUntil([&] { return relay.Registrations.load() > registrations; }, 10000));
    // The relay drops the link as it registers; the server goes meanwhile (its link's
    // disconnect is being delivered while the link client is freed).
    server->SetActive(false);
    server.reset();
  }
}

}  // namespace
