// The client's life against the real server on loopback while several threads act on it at
// once: activations repeated on a live link, Start/Stop threads, writers and pings from other
// threads while the link goes, a heartbeat time-out, and all of them together. Each racy
// scenario runs a bounded number of rounds in one test; every wait has a deadline.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "client/qvnWebSocket_Client.h"
#include "integration/server/ServerFixture.h"
#include "platform/rtl/Thread.h"
#include "support/WsClientRecorder.h"
#include "support/WsHostileServer.h"

using namespace qvn;
using namespace qvn::test;

namespace {

// Runs fn in a thread of its own; false when it has not returned within timeoutMs. A call that
// never returns would hold the test (and every destructor after it) for ever, so the process
// ends there with the failure printed.
bool ReturnsWithin(const std::function<void()>& fn, int timeoutMs, const char* what) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn, done] {
    fn();
    *done = true;
  });
  if (PumpUntil([&] { return done->load(); }, timeoutMs)) {
    t.join();
    return true;
  }
  std::fprintf(stderr, "%s did not return within %d ms\n", what, timeoutMs);
  std::fflush(stderr);
  std::_Exit(1);
}

// Each scenario runs over plain TCP and over TLS (where a reader's wait sees TLS records that
// carry no data).
// Start and Stop threads hold the client lock while they work: they are done once it is free.
bool StartStopThreadsDone(TqvnWSClient& client) {
  return ReturnsWithin([&] { client.EnterCS(); client.LeaveCS(); }, 5000, "the Start/Stop threads");
}

// Keeps the calling thread, and every thread it starts meanwhile, on one core: a thread that
// lets go of a lock and takes it again at once then always wins against a waiter, as it often
// does on a loaded machine.
class OneCore {
 public:
  OneCore() {
    sched_getaffinity(0, sizeof(FSaved), &FSaved);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &FSaved)) {
        CPU_SET(i, &one);
        break;
      }
    sched_setaffinity(0, sizeof(one), &one);
  }
  ~OneCore() { sched_setaffinity(0, sizeof(FSaved), &FSaved); }

 private:
  cpu_set_t FSaved;
};

class ClientLifecycle : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (TLS()) {
      Server.Server.SSLOptions()->SetCertFile(SharedTestPKI().ServerCert);
      Server.Server.SSLOptions()->SetKeyFile(SharedTestPKI().ServerKey);
      Server.Server.SetSSL(true);
    }
    Server.Start();
  }
  bool TLS() const { return GetParam(); }
  // A client for the fixture's server (its events recorded by the caller).
  void Aim(TqvnWSClient& c) {
    if (!TLS()) {
      c.SetURL(Server.Url());
      return;
    }
    c.SetURL("wss://127.0.0.1:" + std::to_string(Server.Port) + "/");
    c.TLSOptions()->SetRootCertFile(SharedTestPKI().CACert);
  }
  // Aims c, calls Start the given number of times and waits for the connect.
  bool StartAndConnect(TqvnWSClient& c, WsClientRecorder& rec, int starts) {
    Aim(c);
    for (int i = 0; i < starts; ++i) c.Start();
    return rec.WaitFor("connect", 5000);
  }
  EchoServerFixture Server;
};

TEST_P(ClientLifecycle, SecondActivationOnALiveLinkDoesNothing) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TqvnWSClient client;
    WsClientRecorder rec(client);
    Aim(client);
    ASSERT_TRUE(client.Connect(5000)) << rec.Dump();
    TqvnWSConnectionClient* c = client.Connection();
    {
      OneCore pinned;
      for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ReturnsWithin([&] { client.SetActive(true); }, 5000, "SetActive(true) on a live link"));
    }
    client.WriteData("still here");
    ASSERT_TRUE(rec.WaitFor("message still here", 5000)) << rec.Dump();
    EXPECT_EQ(client.Connection(), c);
    EXPECT_EQ(rec.Count("connect"), 1) << rec.Dump();
    EXPECT_EQ(rec.Count("disconnect"), 0) << rec.Dump();
    EXPECT_EQ(rec.Count("exception"), 0) << rec.Dump();
    ASSERT_TRUE(client.Disconnect(5000)) << rec.Dump();
  }
}

TEST_P(ClientLifecycle, ActivationAfterTwoStartsDoesNotWaitForTheReader) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TqvnWSClient client;
    WsClientRecorder rec(client);
    ASSERT_TRUE(StartAndConnect(client, rec, 2)) << rec.Dump();
    ASSERT_TRUE(StartStopThreadsDone(client));
    {
      OneCore pinned;
      ASSERT_TRUE(ReturnsWithin([&] { client.SetActive(true); }, 5000, "SetActive(true) after two Starts"));
    }
    EXPECT_TRUE(client.Active());
    client.WriteData("after both");
    EXPECT_TRUE(rec.WaitFor("message after both", 5000)) << rec.Dump();
    EXPECT_EQ(rec.Count("disconnect"), 0) << rec.Dump();
  }
}

TEST_P(ClientLifecycle, StopAfterAConnectedStartLeavesTheClientInactive) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TqvnWSClient client;
    WsClientRecorder rec(client);
    ASSERT_TRUE(StartAndConnect(client, rec, 1)) << rec.Dump();
    client.Stop();
    ASSERT_TRUE(PumpUntil([&] { return !client.Active(); }, 5000)) << rec.Dump();
    ASSERT_TRUE(rec.WaitFor("disconnect", 5000)) << rec.Dump();
    // And it stays so: nothing reconnects behind the application's back.
    ASSERT_TRUE(StartStopThreadsDone(client));
    EXPECT_FALSE(client.Active());
    EXPECT_EQ(rec.Count("connect"), 1) << rec.Dump();
  }
}

// Another thread pings and writes as fast as it can while the link goes, by our side or by the
// server's; nothing it touches may be freed or cleared under it.
TEST_P(ClientLifecycle, PingsAndWritesFromAnotherThreadWhileTheLinkGoes) {
  Server.Server.OnMessage = [](TqvnWSConnection* c, const std::string& t) {
    if (t == "close now") c->Disconnect(1000);
    else c->WriteData(t);
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TqvnWSClient client;
    WsClientRecorder rec(client);
    Aim(client);
    ASSERT_TRUE(client.Connect(5000)) << rec.Dump();
    std::atomic<bool> stop{false};
    std::thread pinger([&] {
      while (!stop) {
        client.Ping("p");
        client.WriteData("w");
        (void)client.Ping(1, "q");
      }
    });
    if (round % 2 == 0) {
      ASSERT_TRUE(ReturnsWithin([&] { client.Disconnect(5000); }, 10000, "Disconnect"));
    } else {
      // The server ends the link while we end it too.
      client.WriteData("close now");
      client.SetActive(false);
    }
    EXPECT_TRUE(PumpUntil([&] { return !client.Active(); }, 5000)) << rec.Dump();
    stop = true;
    pinger.join();
    EXPECT_TRUE(rec.WaitFor("disconnect", 5000)) << rec.Dump();
  }
}

// The link is dropped (no close frame, the socket goes) and its end is reported promptly, even
// by a server that would keep the socket open for ever; with events in the socket threads and
// with events queued to an application thread.
class ClientHeartBeat : public ::testing::TestWithParam<TwsNotifyEvent> {
 protected:
  void SetUp() override {
    if (GetParam() != neNoSync) InitMainThread();
  }
  void TearDown() override {
    if (GetParam() != neNoSync) DoneMainThread();
  }
};

TEST_P(ClientHeartBeat, TimeOutDropsTheLinkAndTheDisconnectFollows) {
  std::atomic<int> closedByClient{0};
  WsHostileServer server([&](WsHostilePeer& p) {
    if (!p.ReadRequest()) return;
    p.Accept();
    uint8_t b0;
    std::string payload;
    // Pings are read and never answered; the loop ends when the client's socket goes.
    while (p.ReadFrame(b0, payload))
      if ((b0 & 0x0F) == 0x8) return;  // a close frame: not what a drop sends
    ++closedByClient;
  }, 60000);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TqvnWSClient client;
    client.SetNotifyEvents(GetParam());
    WsClientRecorder rec(client);
    client.HeartBeat()->SetEnabled(true);
    client.HeartBeat()->SetInterval(1);
    client.HeartBeat()->SetTimeout(1);
    client.SetURL(server.Url("/"));
    ASSERT_TRUE(client.Connect(5000)) << rec.Dump();
    ASSERT_TRUE(rec.WaitFor("exception HeartBeat Timeout exceeded.", 10000)) << rec.Dump();
    // Generous for a loaded machine, far below the server's patience.
    ASSERT_TRUE(rec.WaitFor("disconnect", 3000)) << rec.Dump();
    EXPECT_FALSE(client.Active());
    EXPECT_TRUE(PumpUntil([&] { return closedByClient.load() == round + 1; }, 3000));
  }
}

INSTANTIATE_TEST_SUITE_P(Events, ClientHeartBeat, ::testing::Values(neNoSync, neAsynchronous, neSynchronous),
                         [](const ::testing::TestParamInfo<TwsNotifyEvent>& i) {
                           return std::string(i.param == neNoSync ? "nosync" : i.param == neAsynchronous ? "async" : "sync");
                         });

// Every thread at once: the caller toggles the link, a writer and a pinger run, heartbeat and
// watchdog timers tick, and the server drops links now and then. Nothing may reach a freed
// connection or IO handler (ASan / TSan see it; a plain build crashes).
TEST_P(ClientLifecycle, EveryThreadAtOnceNeverMeetsAFreedConnection) {
  std::atomic<int> messages{0};
  Server.Server.OnMessage = [&](TqvnWSConnection* c, const std::string& t) {
    if (++messages % 7 == 0) c->Disconnect(1000);
    else c->WriteData(t);
  };
  TqvnWSClient client;
  WsClientRecorder rec(client);
  client.HeartBeat()->SetEnabled(true);
  client.HeartBeat()->SetInterval(1);
  client.HeartBeat()->SetTimeout(2);
  client.WatchDog()->SetEnabled(true);
  client.WatchDog()->SetInterval(1);
  Aim(client);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      client.WriteData("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread pinger([&] {
    while (!stop) {
      client.Ping();
      if (TqvnWSConnectionClient* c = client.Connection()) (void)c;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < end && rounds < 60) {
    ++rounds;
    client.Connect(2000);
    client.SetActive(true);
    if (rounds % 3 == 0) client.Start();
    PumpUntil([&] { return false; }, 20);
    if (rounds % 2 == 0) client.Disconnect(2000);
    else if (rounds % 5 == 0) client.Stop();
  }
  stop = true;
  writer.join();
  pinger.join();
  ASSERT_TRUE(ReturnsWithin([&] { client.Disconnect(5000); }, 10000, "the last Disconnect"));
  EXPECT_GT(rec.Count("connect"), 1) << rec.Dump();
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientLifecycle, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return std::string(i.param ? "tls" : "plain"); });

}  // namespace
