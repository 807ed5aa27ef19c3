// The relay over its in-memory backend: registration, the least-loaded lookup, fan-out of
// broadcasts, targeted writes, and what it refuses.
#include <gtest/gtest.h>

#include "support/LbRelayFixture.h"

using namespace qvn;
using namespace qvn::lbrelay;
using namespace qvn::lbrelay::test;

namespace {

// Drives the relay by calling its link events directly and checking what the recording wrapper
// collected: frames sent to each link, errors and bound reports. A server link is opened, names
// its GUID, announces bindings and clients, and becomes visible to the lookup once it reports
// ready; closing the link removes it. Relayed messages then go to all links or to the holder of a
// GUID. The backend must be declared before the recorder, which is built on a reference to it. A
// separate test outside the fixture sets small limits and runs its steps in order on one relay.
class RelayTest : public ::testing::Test {
 protected:
  std::unique_ptr<TLbBackend> Backend = NewMemoryBackend();
  RecordingRelay R{*Backend};
};

TEST_F(RelayTest, RegistrationMakesTheServerFindable) {
  EXPECT_EQ(R.Relay.BindingLookup(), "");
  // The address given here is kept with the link, because the binding announced below names only
  // the wildcard.
  R.Relay.LinkOpened("L1", "10.0.0.7");
  TqvnWSLoadBalancerServerData d;
  d.SetGuid("S1");
  R.Relay.LinkText("L1", d.Write());
  TqvnWSLoadBalancerServerBinding b;
  b.SetHost("0.0.0.0");
  b.SetPort(8080);
  R.Relay.LinkText("L1", b.Write());
  R.Relay.LinkText("L1", b.Write());  // announced twice, kept once
  // Clients may be reported before the server is ready; this one already counts in the status
  // further down.
  R.Client("L1", "C1", true);
  EXPECT_EQ(R.Relay.BindingLookup(), "") << "not ready yet";

  R.Relay.LinkText("L1", qvnLBServerReady);
  // The wildcard address is replaced by the one the server connected from.
  EXPECT_EQ(R.Relay.BindingLookup(), R"({"method":"qvn@lb@server@binding","host":"10.0.0.7","port":8080,"ssl":false})");
  EXPECT_EQ(R.Relay.Status(),
            R"([{"key":"S1","guid":"S1","clients":1,"bindings":[{"method":"qvn@lb@server@binding","host":"10.0.0.7","port":8080,"ssl":false}]}])");

  R.Relay.LinkClosed("L1");
  EXPECT_EQ(R.Relay.BindingLookup(), "");
  EXPECT_EQ(R.Relay.Status(), "[]");
  EXPECT_TRUE(R.ErrorList().empty());
}

TEST_F(RelayTest, LookupPicksTheServerWithFewestClients) {
  R.Register("L1", "S1", "127.0.0.1", 1001, {"a", "b"});
  R.Register("L2", "S2", "127.0.0.1", 1002, {});
  R.Register("L3", "S3", "127.0.0.1", 1003, {"c"});
  // The counts are 2, 0 and 1, so S2 wins. Two more clients on S2 make it 2, 2, 1 and S3 wins;
  // removing both from S1 makes it 0, 2, 1 and S1 wins. With L1 closed, S3 has the fewest of those
  // left.
  EXPECT_EQ(R.LookupPort(), 1002);
  R.Client("L2", "d", true);
  R.Client("L2", "e", true);
  EXPECT_EQ(R.LookupPort(), 1003);
  R.Client("L1", "a", false);
  R.Client("L1", "b", false);
  EXPECT_EQ(R.LookupPort(), 1001);
  R.Relay.LinkClosed("L1");
  EXPECT_EQ(R.LookupPort(), 1003);
}

TEST_F(RelayTest, BroadcastReachesEveryLinkOnceUnchanged) {
  R.Register("L1", "S1", "h", 1);
  R.Register("L2", "S2", "h", 2);
  R.Register("L3", "S3", "h", 3);
  const std::string wire = Broadcast("hello", "news");
  R.Relay.LinkText("L2", wire);
  // L2 sent the broadcast and gets it back like the others. Comparing the whole list also proves
  // that each link got it once, as a text frame with its head intact.
  for (const char* link : {"L1", "L2", "L3"}) EXPECT_EQ(R.SentTo(link), (std::vector<Sent>{{false, wire}})) << link;

  const std::string binary = BinaryTo("", std::string("\x00\xFF", 2));
  R.Relay.LinkBinary("L1", binary);
  // Only the last frame is compared, since the text broadcast is still first in each list.
  for (const char* link : {"L1", "L2", "L3"}) EXPECT_EQ(R.SentTo(link).back(), (Sent{true, binary})) << link;
}

TEST_F(RelayTest, WriteGoesToTheHolderOnlyAndUnknownGuidsAreDropped) {
  R.Register("L1", "S1", "h", 1, {"A"});
  R.Register("L2", "S2", "h", 2, {"B"});
  R.Relay.LinkText("L1", WriteTo("B", "for b"));
  EXPECT_EQ(R.SentTo("L2"), (std::vector<Sent>{{false, WriteTo("B", "for b")}}));
  EXPECT_EQ(R.SentCount("L1"), 0u);

  R.Relay.LinkBinary("L2", BinaryTo("A", "bytes"));
  EXPECT_EQ(R.SentTo("L1"), (std::vector<Sent>{{true, BinaryTo("A", "bytes")}}));

  R.Relay.LinkText("L1", WriteTo("nobody", "lost"));
  // Once B is reported gone, its GUID is as unknown as one that never existed, and the next write
  // to it is dropped.
  R.Client("L2", "B", false);
  R.Relay.LinkText("L1", WriteTo("B", "gone"));
  // Both counts are still 1 from the two delivered writes. An undeliverable GUID is normal, as
  // clients come and go, so it is not reported as an error either.
  EXPECT_EQ(R.SentCount("L1"), 1u);
  EXPECT_EQ(R.SentCount("L2"), 1u);
  EXPECT_TRUE(R.ErrorList().empty());
}

TEST_F(RelayTest, MalformedMessagesAreReportedDroppedAndTheLinkGoesOn) {
  R.Register("L1", "S1", "h", 1);
  R.Register("L2", "S2", "h", 2);
  R.Relay.LinkText("L1", "999{}");
  // Text without a readable method is treated as a relayed message, which is why this fails on its
  // length digits and not as bad JSON.
  R.Relay.LinkText("L1", "not a message");
  R.Relay.LinkBinary("L1", "12345");
  R.Relay.LinkText("L1", R"({"method":"qvn@lb@server@binding","host":"h","port":"x"})");
  R.Relay.LinkText("L1", R"({"method":"qvn@lb@unknown"})");
  R.Relay.LinkText("L1", R"({"method":"qvn@lb@client@connection","active":true})");
  EXPECT_EQ(R.SentCount("L2"), 0u);
  // One error for each of the six messages, in the order sent and prefixed with the link they came
  // on.
  EXPECT_EQ(R.ErrorList(), (std::vector<std::string>{
                               "L1: Malformed load-balancer message: head shorter than its length.",
                               "L1: Malformed load-balancer message: head length is not three digits.",
                               "L1: Malformed load-balancer message: GUID length is not ten digits.",
                               "L1: Malformed load-balancer message: port is not a port number.",
                               "L1: Unknown load-balancer message method: qvn@lb@unknown",
                               "L1: Client connection report without a GUID.",
                           }));
  R.Relay.LinkText("L1", Broadcast("still here"));
  EXPECT_EQ(R.SentCount("L2"), 1u);
  // The refused binding has not disturbed the good one that L1 registered at the start.
  EXPECT_EQ(R.LookupPort(), 1);
}

TEST_F(RelayTest, ABindingPastTheLimitIsRefused) {
  R.Register("L1", "S1", "h", 1);
  // Register already used one of the 64 places with port 1. Ports 2 to 64 fill the rest and 65 to
  // 69 are refused, which gives the five errors below, one for each refusal.
  for (int port = 2; port <= static_cast<int>(TLbRelay::kMaxBindings) + 5; ++port) {
    TqvnWSLoadBalancerServerBinding b;
    b.SetHost("h");
    b.SetPort(port);
    R.Relay.LinkText("L1", b.Write());
  }
  EXPECT_EQ(Backend->Servers().at(0).Bindings.size(), TLbRelay::kMaxBindings);
  EXPECT_EQ(R.ErrorList().size(), 5u);
  EXPECT_EQ(R.ErrorList().at(0), "L1: Too many bindings for one server (64).");
  EXPECT_EQ(R.LookupPort(), 1);
}

TEST_F(RelayTest, ARegistrationAgainUnderTheSameGuidReplacesTheOld) {
  R.Register("L1", "S1", "h", 1, {"A", "B"});
  R.Register("L2", "S2", "h", 2, {"C"});
  EXPECT_EQ(R.LookupPort(), 2);
  // The server's link dropped and came back with fewer clients.
  R.Relay.LinkClosed("L1");
  // The same GUID arrives on a new link with no clients. S1 must now count 0 against 1 for S2; if
  // A and B had stayed with it, the lookup would still answer 2.
  R.Register("L1b", "S1", "h", 1, {});
  EXPECT_EQ(R.LookupPort(), 1);
  EXPECT_EQ(Backend->Servers().size(), 2u);
}

TEST_F(RelayTest, WithoutAServerGuidTheLinkIsTheKey) {
  R.Register("L1", "", "h", 1);
  R.Register("L2", "", "h", 2);
  EXPECT_EQ(Backend->Servers().size(), 2u);
  // With an empty GUID as the key, both servers would fall into one entry; the link name keeps
  // them apart.
  EXPECT_EQ(Backend->Servers()[0].Key, "L1");
}

}  // namespace

namespace qvn::lbrelay::test {
namespace {

TEST(RelayBounds, EachBoundRefusesWhatIsPastItAndSaysSoOnce) {
  TLbRelayLimits limits;
  limits.MaxLinks = 2;
  limits.MaxClientsPerLink = 3;
  auto backend = NewMemoryBackend();
  RecordingRelay r(*backend, limits);
  // The cases share one relay and build on each other, so their order matters, and Bounds is a
  // running total. The client steps return a fixed value because a report gives no answer; their
  // effect shows in Bounds and in the client set at the end.
  struct Case {
    const char* Name;
    std::function<bool()> Act;  // true when taken
    bool Taken;
    size_t Bounds;  // OnBound reports so far
  } cases[] = {
      {"first link", [&] { return r.Relay.LinkOpened("L1", "10.0.0.1"); }, true, 0},
      {"second link", [&] { return r.Relay.LinkOpened("L2", "10.0.0.2"); }, true, 0},
      {"third link refused", [&] { return r.Relay.LinkOpened("L3", "10.0.0.3"); }, false, 1},
      {"an open link opened again is kept", [&] { return r.Relay.LinkOpened("L1", "10.0.0.1"); }, true, 1},
      {"three clients fit", [&] {
         for (const char* g : {"a", "b", "c"}) r.Client("L1", g, true);
         return true;
       }, true, 1},
      {"a fourth client is refused and told", [&] {
         r.Client("L1", "d", true);
         return false;
       }, false, 2},
      {"a fifth is refused without another report", [&] {
         r.Client("L1", "e", true);
         return false;
       }, false, 2},
      {"a client of another link still fits", [&] {
         r.Client("L2", "x", true);
         return true;
       }, true, 2},
      {"a client gone makes room, and that is told", [&] {
         r.Client("L1", "a", false);
         r.Client("L1", "f", true);
         return true;
       }, true, 3},
      {"a link gone makes room", [&] {
         r.Relay.LinkClosed("L2");
         return r.Relay.LinkOpened("L3", "10.0.0.3");
       }, true, 3},
  };
  // The total stays at 2 for the fifth client, since a link's refusals are told once until room
  // returns. It rises to 3 when a leaves and f is taken. Reopening a place for a link is not
  // reported.
  for (auto& c : cases) {
    EXPECT_EQ(c.Act(), c.Taken) << c.Name;
    EXPECT_EQ(r.BoundList().size(), c.Bounds) << c.Name;
  }
  const std::vector<std::string> bounds = r.BoundList();
  EXPECT_EQ(bounds[0], "L3: link from 10.0.0.3 refused: 2 links are open (--max-links)");
  EXPECT_EQ(bounds[1],
            "L1: client reports refused: the server reported 3 clients (--max-clients-per-link); later ones are "
            "refused and counted");
  // The two refused are d and e; the second was counted silently and appears only in this closing
  // report.
  EXPECT_EQ(bounds[2], "L1: client reports taken again after 2 were refused");
  r.Relay.LinkText("L1", qvnLBServerReady);
  ASSERT_EQ(backend->Servers().size(), 1u);
  // a left, d and e were refused, and f took the free place. L3 is open too but never reported
  // ready, so L1 is the only server listed.
  EXPECT_EQ(backend->Servers()[0].Clients, (std::set<std::string>{"b", "c", "f"}));
}

}  // namespace
}  // namespace qvn::lbrelay::test
