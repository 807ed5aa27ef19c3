// Synchronised events on the event loop: a handler that must run on the main thread parks its
// connection's fiber, so a burst of handshakes waits for a busy main thread without holding (and
// multiplying) the loop's worker threads.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/Thread.h"
#include "server/qvnWebSocket_Server.h"
#include "support/TestSupport.h"
#include "support/WsRawClient.h"

using namespace qvn;
using qvn::test::WsRawClient;
using qvn::test::ThreadsOfThisProcess;

namespace {

struct MainThreadScope {
  MainThreadScope() { InitMainThread(); }
  ~MainThreadScope() { DoneMainThread(); }
};

TEST(ServerSynchronizedEvents, ABurstOfHandshakesWaitsForTheMainThreadWithoutMoreWorkers) {
  constexpr int kConns = 300;
  MainThreadScope mainThread;
  TqvnWSHTTPServer server;
  server.SetNotifyEvents(neSynchronous);
  server.SetScheduler(net::skEventLoop);
  server.SetMaxConnections(0);
  server.Bindings().Add("127.0.0.1", 0);
  std::atomic<int> connects{0}, offMain{0};
  server.OnConnect = [&](TqvnWSConnection*) {
    if (!IsMainThread()) ++offMain;
    // A main thread with other work to do (a window to paint): each event costs it a moment,
    // so the burst queues up behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++connects;
  };
  server.OnMessage = [](TqvnWSConnection* c, const std::string& t) { c->WriteData(t); };
  server.SetActive(true);
  const int port = server.Bindings()[0].BoundPort();
  // The server's loops and workers exist from here on; what comes later is growth.
  const int before = ThreadsOfThisProcess();

  std::vector<std::unique_ptr<WsRawClient>> clients;
  std::atomic<int> upgraded{0};
  std::atomic<bool> clientsDone{false};
  std::thread burst([&] {
    for (int i = 0; i < kConns; ++i) clients.push_back(std::make_unique<WsRawClient>(port));
    for (auto& c : clients) c->Send(WsRawClient::UpgradeRequest("/burst"));
    for (auto& c : clients) upgraded += c->ReadHead(60000).find(" 101 ") != std::string::npos;
    clientsDone = true;
  });
  int peak = before;
  for (int i = 0; i < 60000 && !(clientsDone && connects == kConns); ++i) {
    CheckSynchronize(1);
    peak = std::max(peak, ThreadsOfThisProcess());
  }
  burst.join();
  EXPECT_EQ(upgraded.load(), kConns);
  EXPECT_EQ(connects.load(), kConns);
  EXPECT_EQ(offMain.load(), 0);
  // One thread is the test's own burst; the handshakes themselves add no worker (before parking
  // they took the pool from one worker per loop towards its bound: 135 more threads on 15 CPUs).
  // A sanitizer's own locks and shadow mappings can hold a worker asleep for milliseconds, which
  // the pool rightly answers with a worker now and then: two per loop at most.
  int bound = 4;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) bound += 2 * CPU_COUNT(&cpus);
#endif
  EXPECT_LE(peak - before, bound) << "the pool grew while handlers only waited for the main thread";

  // The connections still work once the burst is over.
  ASSERT_TRUE(clients[0]->Send(WsRawClient::Frame(0x1, "after")));
  WsRawClient::TFrame fr;
  std::atomic<bool> echoed{false};
  std::thread reader([&] { echoed = clients[0]->ReadFrame(fr, 10000) && fr.Payload == "after"; });
  for (int i = 0; i < 10000 && !echoed; ++i) CheckSynchronize(1);
  reader.join();
  EXPECT_TRUE(echoed);
  server.SetActive(false);
}

}  // namespace
