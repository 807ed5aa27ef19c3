// Timer control of the components (heartbeat, heartbeat time-out, watchdog, connections release)
// and the server's bookkeeping (connection cache, channel index, deferred release).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/rtl/Thread.h"
#include "support/TestSupport.h"
#include "websocket/qvnWebSocket_Components.h"
#include "websocket/qvnWebSocket_FrameMemory.h"

using namespace qvn;

namespace {

class Server : public TqvnWSComponent_Server {
 public:
  // Atomic because the ticks can come from timer threads while the test thread polls the counters.
  std::atomic<int> HeartBeats{0}, Timeouts{0}, WatchDogs{0};
  std::atomic<bool> OnMainThread{false};
  Server() { SetNotifyEvents(neNoSync); }
  ~Server() override {
    // Reports and timers have to end before the counters and the Do overrides of this class are
    // gone; a tick after that would reach a partly destroyed object.
    StopReporting();
    FreeTimers();
  }
  void Broadcast(const std::string&, const std::string&, const std::string&, const std::string&,
                 const std::string&) override {}
  void Broadcast(TStream&, const std::string&, const std::string&, const std::string&, const std::string&, int,
                 TwsStreaming) override {}
  bool WriteData(const std::string&, const std::string&) override { return false; }
  bool WriteData(const std::string&, TStream&, int, TwsStreaming) override { return false; }
  void LockList() override {}
  void UnLockList() override {}

 protected:
  void DoHeartBeat() override {
    // Stored before the counter rises, so a test that sees a heartbeat also sees the thread it ran
    // on.
    OnMainThread = IsMainThread();
    ++HeartBeats;
  }
  void DoHeartBeatTimeout() override { ++Timeouts; }
  void DoWatchDog() override {
    // Counted before WatchDogTick, which may end the timer: whoever finds the watchdog inactive
    // then already sees the final count.
    ++WatchDogs;
    WatchDogTick();
  }
};

class Client : public TqvnWSComponent_WSClient {
 public:
  Client() { SetNotifyEvents(neNoSync); }
  ~Client() override {
    StopReporting();
    FreeTimers();
  }
  void SetURL(const std::string&) override {}
  void WriteData(const std::string&, int, TwsStreaming) override {}
  void WriteData(TStream&, int, TwsStreaming) override {}
  std::string WriteAndWaitData(const std::string&, int) override { return {}; }
  bool Active() override { return false; }
  void SetActive(bool) override {}
};

// No subprotocol is set, so the component itself handles the reports. As long as no disconnect is
// signalled, the caller has to free the connection.
TqvnWSConnection_Memory* NewConnection() {
  auto* c = new TqvnWSConnection_Memory();
  c->SetTransport(trpRFC6455);
  c->SetEnabled(true);
  return c;
}

}  // namespace

TEST(ComponentOptions, InitialValues) {
  Server s;
  EXPECT_FALSE(s.HeartBeat()->Enabled());
  // Heartbeat and watchdog options are in seconds, while the running timers report milliseconds:
  // an option of 2 becomes 2000.
  EXPECT_EQ(s.HeartBeat()->Interval(), 300);
  EXPECT_EQ(s.HeartBeat()->Timeout(), 0);
  EXPECT_FALSE(s.TCPKeepAlive()->Enabled());
  EXPECT_EQ(s.TCPKeepAlive()->Time(), 7200000);
  EXPECT_EQ(s.TCPKeepAlive()->Interval(), 1000);
  EXPECT_TRUE(s.Specifications()->RFC6455());
  EXPECT_FALSE(s.Specifications()->RFC8441());
  EXPECT_TRUE(s.Specifications()->Drafts()->Hixie76());
  EXPECT_TRUE(s.LogFile()->UnMaskFrames());
  EXPECT_EQ(s.Extensions()->Mode(), appServer);
  EXPECT_FALSE(s.WatchDog()->Enabled());
  EXPECT_TRUE(s.Optimizations()->Connections()->Enabled());
  EXPECT_EQ(s.Optimizations()->Connections()->CacheSize(), 100);
  EXPECT_EQ(s.Optimizations()->Connections()->GroupLevel(), 1);
  EXPECT_TRUE(s.Optimizations()->Channels()->Enabled());
  EXPECT_TRUE(s.Optimizations()->ConnectionsFree()->Enabled());
  EXPECT_EQ(s.Optimizations()->ConnectionsFree()->Interval(), 60);
  EXPECT_FALSE(s.QueueMessages());
  EXPECT_EQ(s.Version(), "2022.4.0");

  Client c;
  EXPECT_FALSE(c.WatchDog()->Enabled());
  EXPECT_EQ(c.WatchDog()->Interval(), 10);
  EXPECT_EQ(c.WatchDog()->Attempts(), 0);
  EXPECT_EQ(c.Port(), 80);
  EXPECT_FALSE(c.TLS());
  EXPECT_EQ(c.Extensions()->Mode(), appClient);
  EXPECT_TRUE(c.FreeConnectionOnDestroy());
  c.SetNotifyEvents(neAsynchronous);
  // The answer follows the notify mode: true with neNoSync from the constructor, false as soon as
  // events are queued.
  EXPECT_FALSE(c.FreeConnectionOnDestroy());

  // Setters copy into the component's own record.
  TqvnWSHeartBeat_Options hb;
  hb.SetEnabled(true);
  hb.SetInterval(5);
  s.SetHeartBeat(&hb);
  // Changed after the hand-over: the component must still show 5, not 7.
  hb.SetInterval(7);
  EXPECT_TRUE(s.HeartBeat()->Enabled());
  EXPECT_EQ(s.HeartBeat()->Interval(), 5);
}

// The heartbeat needs both its switch and an interval above zero, while the time-out looks only at
// its own value. So an enabled heartbeat with interval 0 and time-out 3 runs just the time-out
// timer, at 3000 ms.
TEST(ComponentTimers, StartAndStopFollowTheOptions) {
  struct Case {
    const char* name;
    bool hbEnabled;
    int interval, timeout;
    bool wdEnabled;
    int wdInterval;
    int expectHeartBeat, expectTimeout, expectWatchDog;  // ms, 0 = not running
  };
  const Case cases[] = {
      {"everything off", false, 300, 0, false, 60, 0, 0, 0},
      {"heartbeat on", true, 2, 0, false, 60, 2000, 0, 0},
      {"heartbeat with zero interval stays off", true, 0, 3, false, 60, 0, 3000, 0},
      {"timeout needs no heartbeat switch", false, 2, 3, false, 60, 0, 3000, 0},
      {"watchdog on", false, 2, 0, true, 4, 0, 0, 4000},
  };
  for (const Case& k : cases) {
    Server s;
    // The options are set before the Start calls, which derive the timer intervals from them.
    s.HeartBeat()->SetEnabled(k.hbEnabled);
    s.HeartBeat()->SetInterval(k.interval);
    s.HeartBeat()->SetTimeout(k.timeout);
    s.WatchDog()->SetEnabled(k.wdEnabled);
    s.WatchDog()->SetInterval(k.wdInterval);
    s.StartHeartBeat();
    s.StartHeartBeatTimeout();
    s.StartWatchDog();
    // These getters give 0 when the timer is not running, so one comparison covers both whether it
    // started and how fast it runs.
    EXPECT_EQ(s.HeartBeatInterval(), k.expectHeartBeat) << k.name;
    EXPECT_EQ(s.HeartBeatTimeoutInterval(), k.expectTimeout) << k.name;
    EXPECT_EQ(s.WatchDogInterval(), k.expectWatchDog) << k.name;
    s.StopHeartBeat();
    s.StopHeartBeatTimeout();
    s.FreeWatchDog();
    EXPECT_FALSE(s.HeartBeatActive()) << k.name;
    EXPECT_FALSE(s.HeartBeatTimeoutActive()) << k.name;
    EXPECT_FALSE(s.WatchDogActive()) << k.name;
    // A stopped timer starts again.
    s.StartHeartBeat();
    EXPECT_EQ(s.HeartBeatInterval(), k.expectHeartBeat) << k.name;
  }
}

TEST(ComponentTimers, TicksReachTheConcreteComponent) {
  Server s;
  s.HeartBeat()->SetEnabled(true);
  s.HeartBeat()->SetInterval(1);
  s.HeartBeat()->SetTimeout(1);
  s.StartHeartBeat();
  s.StartHeartBeatTimeout();
  // Both timers are set to one second; the wait allows five before the test fails.
  ASSERT_TRUE(test::WaitUntil([&] { return s.HeartBeats.load() >= 1 && s.Timeouts.load() >= 1; }, 5000));
  s.StopHeartBeat();
  s.StopHeartBeatTimeout();
  EXPECT_FALSE(s.HeartBeatActive());
  EXPECT_FALSE(s.HeartBeatTimeoutActive());
  // With neNoSync the tick is not moved to the main thread.
  EXPECT_FALSE(s.OnMainThread.load());
}

TEST(ComponentTimers, TicksRunInTheMainThreadWithItsModes) {
  InitMainThread();
  {
    Server s;
    // Queued mode: the tick gets its turn only when this thread calls CheckSynchronize in the loop
    // below.
    s.SetNotifyEvents(neAsynchronous);
    s.HeartBeat()->SetEnabled(true);
    s.HeartBeat()->SetInterval(1);
    s.StartHeartBeat();
    // Bounds the loop, so a heartbeat that never arrives fails the check below instead of hanging.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (s.HeartBeats.load() == 0 && std::chrono::steady_clock::now() < end) CheckSynchronize(20);
    EXPECT_GE(s.HeartBeats.load(), 1);
    EXPECT_TRUE(s.OnMainThread.load());
  }
  // Comes after the inner block, so the server and its timers are gone before the main thread is
  // given up.
  DoneMainThread();
}

TEST(ComponentTimers, TheWatchDogEndsItselfAfterItsAttempts) {
  Server s;
  s.WatchDog()->SetEnabled(true);
  s.WatchDog()->SetInterval(1);
  s.WatchDog()->SetAttempts(2);
  s.StartWatchDog();
  // With one second and two attempts, the first tick raises the count to 1 and the second to 2,
  // which ends the timer from within its own tick. That takes about two seconds of the eight
  // allowed.
  ASSERT_TRUE(test::WaitUntil([&] { return !s.WatchDogActive(); }, 8000));
  EXPECT_EQ(s.WatchDogs.load(), 2);
  // The count stays at its limit after the watchdog has ended; it goes back to 0 only through a
  // reset or, on a client, a connect.
  EXPECT_EQ(s.WatchDogAttempts(), 2);
  // A restart after the attempts were used up runs again (the concrete side resets the count).
  s.ResetWatchDogAttempts();
  s.StartWatchDog();
  EXPECT_TRUE(s.WatchDogActive());
}

TEST(ComponentTimers, AClientConnectEndsTheWatchDogAndResetsItsAttempts) {
  Client c;
  c.WatchDog()->SetEnabled(true);
  // Long enough that the timer does not fire during the test; the single attempt comes from the
  // direct WatchDogTick call.
  c.WatchDog()->SetInterval(60);
  c.WatchDog()->SetAttempts(3);
  c.StartWatchDog();
  c.WatchDogTick();
  EXPECT_EQ(c.WatchDogAttempts(), 1);
  bool connected = false;
  // Checked inside the handler, because the watchdog has to be off before the application learns
  // of the connect. If the handler never ran, connected would stay false and the test would fail
  // too.
  c.OnConnect = [&](TqvnWSConnection*) { connected = !c.WatchDogActive(); };
  auto* conn = NewConnection();
  c.SignalConnect(conn);
  EXPECT_TRUE(connected);
  EXPECT_EQ(c.WatchDogAttempts(), 0);
  conn->Free();
}

TEST(ComponentTimers, AClientAPIRestartsTheWatchDogOnDisconnect) {
  class API : public TqvnWSAPI_client {
   public:
    using TqvnWSAPI_client::TqvnWSAPI_client;
  };
  Client c;
  API api;
  // With an API attached the reports take the API's path, and the client's timers must be handled
  // there as well.
  api.SetClient(&c);
  c.WatchDog()->SetEnabled(true);
  // All the intervals are long, so each change of state below comes from a signal and not from a
  // tick.
  c.WatchDog()->SetInterval(60);
  c.HeartBeat()->SetEnabled(true);
  c.HeartBeat()->SetInterval(60);
  c.HeartBeat()->SetTimeout(30);
  c.StartHeartBeat();
  c.StartHeartBeatTimeout();
  c.StartWatchDog();
  auto* conn = NewConnection();
  c.SignalConnect(conn);
  EXPECT_FALSE(c.WatchDogActive());
  // The disconnect stops both heartbeat timers and starts the watchdog that the connect had ended.
  // It also gives conn to the client for release.
  c.SignalDisconnect(conn);
  EXPECT_FALSE(c.HeartBeatActive());
  EXPECT_FALSE(c.HeartBeatTimeoutActive());
  EXPECT_TRUE(c.WatchDogActive());
}

TEST(ServerBookkeeping, ConnectionsAndChannels) {
  Server s;
  auto* a = NewConnection();
  auto* b = NewConnection();
  s.SignalConnect(a);
  s.SignalConnect(b);
  EXPECT_EQ(s.GetConnection(a->Guid()), a);
  EXPECT_EQ(s.GetConnection(b->Guid()), b);
  // An unknown identifier gives null, not an error.
  EXPECT_EQ(s.GetConnection("0123456789ABCDEF0123456789ABCDEF"), nullptr);
  EXPECT_EQ(s.Connections().Count(), 2);

  s.DoSubscriptionAdded(a, "news");
  s.DoSubscriptionAdded(b, "news");
  s.DoSubscriptionAdded(a, "sport");
  s.DoSubscriptionAdded(a, "sport");  // once per channel
  std::vector<TqvnWSConnection*> members;
  // The result replaces what the vector held, so members is reused without clearing: it goes from
  // a and b to a alone, and to empty for an unknown channel.
  s.GetConnections("news", members);
  EXPECT_EQ(members, (std::vector<TqvnWSConnection*>{a, b}));
  s.GetConnections("sport", members);
  EXPECT_EQ(members, (std::vector<TqvnWSConnection*>{a}));
  s.GetConnections("weather", members);
  EXPECT_TRUE(members.empty());
  std::vector<std::string> channels;
  s.GetChannels(a->Guid(), channels);
  // Sorted because the order in which the channels are returned is not part of the check.
  std::sort(channels.begin(), channels.end());
  EXPECT_EQ(channels, (std::vector<std::string>{"news", "sport"}));
  s.DoSubscriptionRemoved(a, "news");
  s.GetConnections("news", members);
  EXPECT_EQ(members, (std::vector<TqvnWSConnection*>{b}));

  // A disconnect drops the connection from every channel and from the cache, then waits to be freed.
  std::string guid = a->Guid();
  s.SignalDisconnect(a);
  EXPECT_EQ(s.GetConnection(guid), nullptr);
  s.GetChannels(guid, channels);
  EXPECT_TRUE(channels.empty());
  EXPECT_EQ(s.ConnectionsFreeCount(), 1);
  EXPECT_EQ(s.GetConnection(b->Guid()), b);
  // Stopping also empties the waiting list, so the count falls from 1 to 0 without a timer tick.
  s.StopConnectionsFree();
  EXPECT_EQ(s.ConnectionsFreeCount(), 0);
  // Hands b over as well, so the test itself frees neither connection.
  s.SignalDisconnect(b);
}

// Each case turns off one optimization and leaves the other two on, so a failing check points to a
// single switch.
TEST(ServerBookkeeping, OptimizationsOff) {
  struct Case {
    const char* name;
    bool connections, channels, connectionsFree;
  };
  const Case cases[] = {
      {"no cache", false, true, true},
      {"no channel index", true, false, true},
      {"released at once", true, true, false},
  };
  for (const Case& k : cases) {
    Server s;
    // The switches are set before the first connect, so the connection goes through its whole life
    // under one setting.
    s.Optimizations()->Connections()->SetEnabled(k.connections);
    s.Optimizations()->Channels()->SetEnabled(k.channels);
    s.Optimizations()->ConnectionsFree()->SetEnabled(k.connectionsFree);
    auto* c = NewConnection();
    s.SignalConnect(c);
    s.DoSubscriptionAdded(c, "news");
    // Lookup by identifier depends on the cache: with it off, even a connected client is not
    // found.
    EXPECT_EQ(s.GetConnection(c->Guid()) != nullptr, k.connections) << k.name;
    std::vector<TqvnWSConnection*> members;
    s.GetConnections("news", members);
    EXPECT_EQ(members.size(), k.channels ? 1u : 0u) << k.name;
    s.SignalDisconnect(c);
    // When deferred release is off the connection does not enter the waiting list, so the count
    // stays 0.
    EXPECT_EQ(s.ConnectionsFreeCount(), k.connectionsFree ? 1 : 0) << k.name;
  }
}

TEST(ServerBookkeeping, TheReleaseTimerFreesWaitingConnections) {
  Server s;
  s.Optimizations()->ConnectionsFree()->SetInterval(1);
  s.StartConnectionsFree();
  EXPECT_TRUE(s.ConnectionsFreeActive());
  for (int i = 0; i < 3; ++i) {
    auto* c = NewConnection();
    s.SignalConnect(c);
    s.SignalDisconnect(c);
  }
  // Relies on the loop finishing within the first one-second interval, before the timer frees the
  // first of the three.
  EXPECT_EQ(s.ConnectionsFreeCount(), 3);
  ASSERT_TRUE(test::WaitUntil([&] { return s.ConnectionsFreeCount() == 0; }, 5000));
  s.StopConnectionsFree();
  EXPECT_FALSE(s.ConnectionsFreeActive());
}

// Four threads with 100 connections each share one server, so cache, channel index and waiting
// list are all changed at the same time.
TEST(ServerBookkeeping, ManyThreadsConnectAndDisconnect) {
  Server s;
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto* c = NewConnection();
        s.SignalConnect(c);
        s.DoSubscriptionAdded(c, "all");
        // The lookup has to come before the disconnect, which takes the connection out of the
        // cache. Each thread must find its own, 400 in all.
        if (s.GetConnection(c->Guid()) == c) ++found;
        s.SignalDisconnect(c);
      }
    });
  // The totals are read only after all threads have ended, since a running one would still change
  // them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 400);
  EXPECT_EQ(s.Connections().Count(), 0);
  std::vector<TqvnWSConnection*> members;
  s.GetConnections("all", members);
  EXPECT_TRUE(members.empty());
  // All 4 x 100 connections are still waiting: the default interval is 60 seconds, far longer than
  // the test.
  EXPECT_EQ(s.ConnectionsFreeCount(), 400);
}

// With neNoSync the application may still hold the last connection: it is freed only by the next
// release or with the component.
TEST(ClientRelease, TheLastReleasedConnectionIsKeptUntilTheNextOne) {
  struct Case {
    const char* name;
    TwsNotifyEvent mode;
    bool delayed;
  };
  const Case cases[] = {{"no sync keeps it", neNoSync, true}, {"asynchronous frees at once", neAsynchronous, false}};
  for (const Case& k : cases) {
    Client c;
    c.SetNotifyEvents(k.mode);  // no main thread: the queued forms run at once
    auto* first = NewConnection();
    auto* second = NewConnection();
    c.SignalDisconnect(first);
    // In the delayed case the component still holds the connection; otherwise the pointer is only
    // an address here and must not be followed.
    EXPECT_EQ(c.DelayedConnection(), k.delayed ? first : nullptr) << k.name;
    c.SignalDisconnect(second);
    // The second release takes the place of the first, so at most one connection is held back.
    EXPECT_EQ(c.DelayedConnection(), k.delayed ? second : nullptr) << k.name;
  }
}
