// Two relays sharing one redis-server: one picture of the servers, fan-out through pub/sub with
// each relay delivering to its own links only, and the picture of a relay that died expiring.
#include <gtest/gtest.h>

#include "support/LbRelayFixture.h"
#include "support/RedisPeer.h"

using namespace qvn;
using namespace qvn::lbrelay;
using namespace qvn::lbrelay::test;
using qvn::test::RedisPeer;
using qvn::test::WaitUntil;

namespace {

class TwoRelays : public ::testing::Test {
 protected:
  RedisPeer Redis;
  std::unique_ptr<TLbBackend> BackendA = NewRedisBackend(Redis.URL(3), 1);
  std::unique_ptr<TLbBackend> BackendB = NewRedisBackend(Redis.URL(3), 1);
  std::unique_ptr<RecordingRelay> A = std::make_unique<RecordingRelay>(*BackendA);
  std::unique_ptr<RecordingRelay> B = std::make_unique<RecordingRelay>(*BackendB);

  // A backend delivers from its own thread: it goes before the relay it delivers to.
  void TearDown() override {
    BackendA.reset();
    BackendB.reset();
  }
};

TEST_F(TwoRelays, ServersOnEitherRelayReachEachOtherOnce) {
  A->Register("LA1", "SA1", "127.0.0.1", 1001, {"a1"});
  A->Register("LA2", "SA2", "127.0.0.1", 1002, {"a2", "a3"});
  B->Register("LB1", "SB1", "127.0.0.1", 2001, {"b1", "b2"});

  // Either relay sees all three servers and sends clients to the least loaded one.
  EXPECT_EQ(A->Relay.Status(), B->Relay.Status());
  EXPECT_EQ(B->LookupPort(), 1001);
  A->Client("LA1", "a4", true);
  A->Client("LA1", "a5", true);
  EXPECT_EQ(B->LookupPort(), 1002);

  const std::string wire = Broadcast("to all");
  A->Relay.LinkText("LA1", wire);
  ASSERT_TRUE(WaitUntil([&] { return A->SentCount("LA1") == 1 && A->SentCount("LA2") == 1 && B->SentCount("LB1") == 1; }, 3000));

  B->Relay.LinkText("LB1", WriteTo("a3", "to a3"));
  A->Relay.LinkBinary("LA2", BinaryTo("b2", std::string("\x00\x01\x02", 3)));
  ASSERT_TRUE(WaitUntil([&] { return A->SentCount("LA2") == 2 && B->SentCount("LB1") == 2; }, 3000));
  EXPECT_EQ(A->SentTo("LA2")[1], (Sent{false, WriteTo("a3", "to a3")}));
  EXPECT_EQ(B->SentTo("LB1")[1], (Sent{true, BinaryTo("b2", std::string("\x00\x01\x02", 3))}));

  // A write for a GUID nobody holds; then one more broadcast to be sure nothing else was queued.
  A->Relay.LinkText("LA1", WriteTo("ghost", "x"));
  B->Relay.LinkText("LB1", Broadcast("last"));
  ASSERT_TRUE(WaitUntil([&] { return B->SentCount("LB1") == 3 && A->SentCount("LA1") == 2; }, 3000));
  EXPECT_EQ(A->SentCount("LA1"), 2u);
  EXPECT_EQ(A->SentCount("LA2"), 3u);
  EXPECT_TRUE(A->ErrorList().empty());
  EXPECT_TRUE(B->ErrorList().empty());
}

TEST_F(TwoRelays, TheServersOfADeadRelayExpireAndComeBackOnce) {
  A->Register("LA1", "SA1", "127.0.0.1", 1001, {"a1", "a2"});
  B->Register("LB1", "SB1", "127.0.0.1", 2001, {"b1"});
  EXPECT_EQ(A->LookupPort(), 2001);

  // Relay B dies without cleaning up: its server stays listed until the TTL runs out, while
  // relay A keeps its own alive.
  BackendB.reset();
  B.reset();
  ASSERT_TRUE(WaitUntil([&] { return A->LookupPort() == 1001; }, 4000)) << A->Relay.Status();

  // The server registers again on a new relay under its GUID; broadcasts reach it once.
  BackendB = NewRedisBackend(Redis.URL(3), 1);
  B = std::make_unique<RecordingRelay>(*BackendB);
  B->Register("LB1-again", "SB1", "127.0.0.1", 2001, {"b1"});
  EXPECT_EQ(A->LookupPort(), 2001);
  A->Relay.LinkText("LA1", Broadcast("after restart"));
  ASSERT_TRUE(WaitUntil([&] { return B->SentCount("LB1-again") == 1 && A->SentCount("LA1") == 1; }, 3000));
  EXPECT_EQ(Redis.Cli({"-n", "3", "SCARD", "qvnlb:3:servers"}), "2");
}

TEST_F(TwoRelays, ARelayPutsItsServersBackWhenRedisLostThem) {
  A->Register("LA1", "SA1", "127.0.0.1", 1001, {"a1"});
  B->Register("LB1", "SB1", "127.0.0.1", 2001, {"b1", "b2"});
  A->Client("LA1", "a2", true);
  EXPECT_EQ(Redis.Cli({"FLUSHALL"}), "OK");
  // Within a refresh (a third of the TTL) each relay has put its own servers back, as they are now.
  ASSERT_TRUE(WaitUntil([&] { return A->Relay.Status().find("SB1") != std::string::npos &&
                                     A->Relay.Status().find("SA1") != std::string::npos; }, 3000));
  EXPECT_EQ(A->Relay.Status(),
            R"([{"key":"SA1","guid":"SA1","clients":2,"bindings":[{"method":"qvn@lb@server@binding","host":"127.0.0.1","port":1001,"ssl":false}]},)"
            R"({"key":"SB1","guid":"SB1","clients":2,"bindings":[{"method":"qvn@lb@server@binding","host":"127.0.0.1","port":2001,"ssl":false}]}])");
}

TEST(RedisURL, Forms) {
  EXPECT_EQ(ParseRedisURL("redis://127.0.0.1").Port, 6379);
  auto a = ParseRedisURL("redis://cache.local:7000/5");
  EXPECT_EQ(a.Host, "cache.local");
  EXPECT_EQ(a.Port, 7000);
  EXPECT_EQ(a.DB, 5);
  EXPECT_EQ(ParseRedisURL("redis://[::1]:6380").Host, "::1");
  for (const char* bad : {"http://h:1", "redis://", "redis://h:0", "redis://h:99999", "redis://h:1/x", "redis://a b"})
    EXPECT_THROW(ParseRedisURL(bad), std::invalid_argument) << bad;
  EXPECT_THROW(NewRedisBackend("redis://127.0.0.1:1"), std::runtime_error);
}

}  // namespace
