// Redis killed under load: two relays on one redis-server, two servers on one relay and one on
// the other, six clients each sending ten messages a second that their server broadcasts.
// Servers of one relay keep reaching each other while Redis is away; what must cross relays
// waits in the relay within its bound and arrives when Redis is back; what the bound drops is
// counted and logged; nothing arrives twice.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <thread>

#include "loadbalancer/qvnWebSocket_LoadBalancer_Client.h"
#include "support/LbCluster.h"
#include "support/RedisPeer.h"

using namespace qvn;
using namespace qvn::test;

namespace {

struct Outage {
  int Rounds, KillAt, RestartAt;  // rounds of 100 ms; every client sends once a round
  std::vector<std::string> RelayOptions;
};

struct Figures {
  size_t Sent = 0, Within = 0, Across = 0, LostWithin = 0, LostAcross = 0, Duplicates = 0;
  int FirstRoundAllArrived = -1;  // from this round on, every message reached every client
  std::string Logs;
};

Figures Drill(const Outage& o) {
  Figures f;
  RedisPeer redis;
  LbCluster c;
  const int relayA = c.StartRelay(redis.URL(2), 0, o.RelayOptions);
  const int relayB = c.StartRelay(redis.URL(2), 0, o.RelayOptions);
  const int relayOf[] = {relayA, relayA, relayB};  // of servers 0, 1, 2
  for (int s = 0; s < 3; ++s) {
    TqvnWSHTTPServer& server = c.AddServer(relayOf[s], "S" + std::to_string(s));
    server.OnMessage = [&server](TqvnWSConnection*, const std::string& t) { server.Broadcast(t); };
  }
  for (int s = 0; s < 3; ++s)
    for (int k = 0; k < 2; ++k) c.AddClient(s);
  const size_t clients = c.Clients();
  auto serverOf = [](size_t client) { return static_cast<int>(client / 2); };
  for (int relay : {relayA, relayB})
    EXPECT_TRUE(LbCluster::WaitRegistered(relay, {{"S0", 2}, {"S1", 2}, {"S2", 2}}, 10000))
        << LbCluster::RelayGet(relay, "/qvn@lb@servers");

  auto next = std::chrono::steady_clock::now();
  for (int round = 0; round < o.Rounds; ++round) {
    if (round == o.KillAt) redis.Kill();
    if (round == o.RestartAt) redis.Restart();
    for (size_t i = 0; i < clients; ++i) c.Client(i).WriteData("m " + std::to_string(i) + " " + std::to_string(round));
    next += std::chrono::milliseconds(100);
    std::this_thread::sleep_until(next);
  }
  f.Sent = static_cast<size_t>(o.Rounds) * clients;
  // Until the last round has arrived everywhere (what was dropped never will); each path keeps
  // its order, so what arrives at all has arrived by then.
  WaitUntil(
      [&] {
        for (size_t r = 0; r < clients; ++r)
          for (size_t i = 0; i < clients; ++i)
            if (c.Recorder(r).Count("message m " + std::to_string(i) + " " + std::to_string(o.Rounds - 1)) == 0)
              return false;
        return true;
      },
      30000);

  std::vector<bool> roundWhole(static_cast<size_t>(o.Rounds), true);
  for (size_t r = 0; r < clients; ++r) {
    std::map<std::string, int> seen;
    for (const std::string& t : c.Recorder(r).Texts()) ++seen[t];
    for (size_t i = 0; i < clients; ++i)
      for (int round = 0; round < o.Rounds; ++round) {
        const std::string text = "m " + std::to_string(i) + " " + std::to_string(round);
        const bool crosses = relayOf[serverOf(i)] != relayOf[serverOf(r)];
        ++(crosses ? f.Across : f.Within);
        const auto it = seen.find(text);
        const int n = it == seen.end() ? 0 : it->second;
        if (n == 0) {
          ++(crosses ? f.LostAcross : f.LostWithin);
          roundWhole[static_cast<size_t>(round)] = false;
        }
        if (n > 1) f.Duplicates += static_cast<size_t>(n - 1);
      }
  }
  for (int round = o.Rounds - 1; round >= 0 && roundWhole[static_cast<size_t>(round)]; --round)
    f.FirstRoundAllArrived = round;
  f.Logs = c.RelayLog(relayA) + c.RelayLog(relayB);
  return f;
}

void Print(const char* aWhat, const Figures& f) {
  std::cout << aWhat << " (" << f.Sent << " messages, " << f.Within + f.Across
            << " deliveries due): lost between servers of one relay " << f.LostWithin << " of " << f.Within
            << ", lost across relays " << f.LostAcross << " of " << f.Across << ", duplicates " << f.Duplicates
            << "\n";
}

TEST(RedisOutage, TenSecondsWithinTheQueueBoundLoseNothing) {
  const Figures f = Drill({150, 20, 120, {}});
  Print("Redis killed for 10 s under 6 clients at 10 messages/s", f);
  EXPECT_EQ(f.LostWithin, 0u);
  EXPECT_EQ(f.LostAcross, 0u);
  EXPECT_EQ(f.Duplicates, 0u);
  EXPECT_NE(f.Logs.find("is unreachable"), std::string::npos) << f.Logs;
  EXPECT_NE(f.Logs.find("is reachable again"), std::string::npos) << f.Logs;
  EXPECT_EQ(f.Logs.find("dropped while Redis is unreachable"), std::string::npos) << f.Logs;
}

TEST(RedisOutage, PastTheQueueBoundOnlyWhatCrossesRelaysIsDroppedAndThatIsCountedAndLogged) {
  const Figures f = Drill({90, 10, 60, {"--redis-queue-seconds", "2"}});
  Print("Redis killed for 5 s with a 2 s queue", f);
  EXPECT_EQ(f.LostWithin, 0u);
  EXPECT_GT(f.LostAcross, 0u);
  EXPECT_EQ(f.Duplicates, 0u);
  // Soon after Redis is back everything arrives again.
  EXPECT_GE(f.FirstRoundAllArrived, 0);
  EXPECT_LE(f.FirstRoundAllArrived, 70);
  EXPECT_NE(f.Logs.find("relayed messages dropped while Redis is unreachable: the queue's time bound"), std::string::npos)
      << f.Logs;
  EXPECT_NE(f.Logs.find(" dropped by the queue's bounds"), std::string::npos) << f.Logs;
}

}  // namespace
