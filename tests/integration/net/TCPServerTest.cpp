/*
 * Runs a TCP server against real loopback clients to check traffic under three schedulers,
 * connection bounds, abrupt and half closes, per-connection state, logging, binding and shutdown.
 * Many tests share a line echo server whose handler answers one line per call, so the server must
 * call it again for each further line on a connection. Handler activity reaches the test body
 * through atomic counters and a mutex-guarded error text. Those counters move on server threads,
 * so tests wait for a value with a deadline before relying on it. Ports are chosen at run time and
 * read back from the server before a client connects.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/net/Intercept.h"
#include "platform/net/TCPServer.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::net;
using qvn::test::WaitUntil;

namespace {

// A line echo server on an ephemeral loopback port.
struct EchoServerFixture {
  TTCPServer Server;
  std::atomic<int> Connects{0}, Disconnects{0}, Exceptions{0};
  std::string LastError;
  std::mutex ErrorLock;

  // The server is already listening when this returns. A test that changes a setting afterwards
  // does so on a live server, or stops it first.
  explicit EchoServerFixture(TSchedulerKind kind = skThreadPerConnection, int poolSize = 4) {
    // Port 0 lets the system pick a free port, so tests don't collide; Port() reads back the one
    // that was bound.
    Server.Bindings().Add("127.0.0.1", 0);
    Server.Scheduler = kind;
    Server.PoolSize = poolSize;
    Server.OnConnect = [this](TContext*) { ++Connects; };
    Server.OnDisconnect = [this](TContext*) { ++Disconnects; };
    Server.OnException = [this](TContext*, const std::exception& e) {
      std::lock_guard<std::mutex> g(ErrorLock);
      // The text is stored before the counter rises, so a test that has seen Exceptions reach 1
      // finds a message in place.
      LastError = e.what();
      ++Exceptions;
    };
    Server.OnExecute = [](TContext* c) {
      TIOHandler* io = c->Connection()->IOHandler();
      io->ReadTimeout = 10000;
      std::string line = io->ReadLn();
      // A timed-out read yields no line to echo. Returning normally also keeps the time-out out of
      // OnException, where it would spoil tests that expect zero exceptions.
      if (io->ReadLnTimedOut()) return;
      io->WriteLn("echo:" + line);
    };
    Server.SetActive(true);
  }
  // Connection threads use the members below Server: end them first.
  ~EchoServerFixture() { Server.SetActive(false); }
  int Port() { return Server.Bindings()[0].BoundPort(); }

  // Gives the caller a client that is already connected. The time-outs turn a missing answer into
  // a failure after 10 s instead of a hung test.
  std::unique_ptr<TTCPClient> Client() {
    auto c = std::make_unique<TTCPClient>();
    c->Host = "127.0.0.1";
    c->Port = Port();
    c->ReadTimeout = 10000;
    c->ConnectTimeout = 5000;
    c->Connect();
    return c;
  }
};

class SchedulerTest : public ::testing::TestWithParam<TSchedulerKind> {};

// Every message names its client and round, so an answer delivered to the wrong connection is
// noticed: client 7 sends "7-2" in its third round and accepts nothing but "echo:7-2".
TEST_P(SchedulerTest, ManyConcurrentConnectionsEachGetTheirOwnAnswers) {
  EchoServerFixture f(GetParam());
  constexpr int kClients = 40;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      auto c = f.Client();
      for (int j = 0; j < 20; ++j) {
        std::string msg = std::to_string(i) + "-" + std::to_string(j);
        c->IOHandler()->WriteLn(msg);
        // Leaving early skips the increment of good, so one wrong answer is enough to bring the
        // total below 40.
        if (c->IOHandler()->ReadLn() != "echo:" + msg) return;
      }
      ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kClients);
  // The clients close as their threads end, but the server notices on its own threads, hence the
  // wait before the exact checks that follow.
  EXPECT_TRUE(WaitUntil([&] { return f.Disconnects == kClients; }, 10000));
  EXPECT_EQ(f.Connects, kClients);
  EXPECT_EQ(f.Exceptions, 0) << f.LastError;
  EXPECT_EQ(f.Server.Contexts().Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Schedulers, SchedulerTest, ::testing::Values(skThreadPerConnection, skThreadPool, skEventLoop),
                         [](const auto& i) {
                           return i.param == skThreadPool ? "Pool" : i.param == skEventLoop ? "EventLoop" : "ThreadPerConnection";
                         });

// One connection at a time passes through a pool of 4. A scheduler that started a thread per
// connection would have created 20 by the end.
TEST(TCPServer, PoolSchedulerReusesItsThreads) {
  EchoServerFixture f(skThreadPool, 4);
  for (int i = 0; i < 20; ++i) {
    auto c = f.Client();
    c->IOHandler()->WriteLn("x");
    ASSERT_EQ(c->IOHandler()->ReadLn(), "echo:x");
    c->Disconnect();
    // The next client must not start until this connection has ended, or connections would overlap
    // and the test would no longer be about reuse.
    ASSERT_TRUE(WaitUntil([&] { return f.Disconnects == i + 1; }));
  }
  EXPECT_LE(f.Server.PoolThreadsCreated(), 4);
}

TEST(TCPServer, MaxConnectionsRefusesExtraSocketsBeforeAnyEvent) {
  EchoServerFixture f;
  // The bound is lowered on a running server, before any client has connected.
  f.Server.MaxConnections = 2;
  auto a = f.Client(), b = f.Client();
  // Both places must be taken before the third client arrives; otherwise the bound might not yet
  // be reached.
  ASSERT_TRUE(WaitUntil([&] { return f.Connects == 2; }));
  auto extra = f.Client();  // the TCP connect itself succeeds
  TBytes got;
  // The kernel completes the handshake from the listen queue, so the refusal shows up only at the
  // first read, as an orderly close without data.
  EXPECT_THROW(extra->IOHandler()->ReadBytes(got, 1), EConnClosedGracefully);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(f.Connects, 2);
  a->IOHandler()->WriteLn("still");
  EXPECT_EQ(a->IOHandler()->ReadLn(), "echo:still");
  a->Disconnect();
  // The place has to be free before the next client connects, or that one could be refused as
  // well.
  ASSERT_TRUE(WaitUntil([&] { return f.Server.Contexts().Count() == 1; }));
  auto c = f.Client();
  c->IOHandler()->WriteLn("room again");
  EXPECT_EQ(c->IOHandler()->ReadLn(), "echo:room again");
}

// The initial bound: the descriptor limit less its reserve on the event loop, a fixed one where
// every connection holds a thread; a value set by hand wins on every scheduler.
TEST(TCPServer, DefaultMaxConnectionsFollowsTheScheduler) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // Only the soft limit is lowered, so it can be raised again at the end. With 2000 descriptors
  // the event loop's automatic bound is 2000 - 200 = 1800; a limit already below 2000 is kept and
  // the expectation follows it.
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 2000);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const int limit = static_cast<int>(lowered.rlim_cur);
  // In the rows with a value set by hand, 5000 lies above the descriptor limit in force and still
  // comes back unreduced, and 0 comes back as 0 instead of turning into the automatic bound.
  struct Case {
    const char* Name;
    TSchedulerKind Kind;
    int Set;
    int Expected;
  } cases[] = {
      {"event loop, automatic", skEventLoop, TTCPServer::AutoMaxConnections, limit - TTCPServer::DescriptorReserve(limit)},
      {"thread, automatic", skThreadPerConnection, TTCPServer::AutoMaxConnections, TTCPServer::ThreadMaxConnections},
      {"pool, automatic", skThreadPool, TTCPServer::AutoMaxConnections, TTCPServer::ThreadMaxConnections},
      {"event loop, set", skEventLoop, 5000, 5000},
      {"event loop, unlimited", skEventLoop, 0, 0},
  };
  for (const Case& c : cases) {
    TTCPServer server;
    server.Scheduler = c.Kind;
    server.MaxConnections = c.Set;
    EXPECT_EQ(server.EffectiveMaxConnections(), c.Expected) << c.Name;
  }
  // The reserve is not a plain share of the limit: it is a tenth at 2000, but 64 rather than 10 at
  // 100.
  EXPECT_EQ(TTCPServer::DescriptorReserve(2000), 200);
  EXPECT_EQ(TTCPServer::DescriptorReserve(100), 64);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(TCPServer, TheEventLoopIsTheDefaultScheduler) {
  TTCPServer server;
  // The expectation goes through DefaultScheduler instead of naming skEventLoop, so the test
  // follows whatever that function returns.
  EXPECT_EQ(server.Scheduler, DefaultScheduler(skEventLoop));
  EXPECT_EQ(server.MaxConnections, TTCPServer::AutoMaxConnections);
}

TEST(TCPServer, AbruptCloseEndsOnlyThatConnection) {
  EchoServerFixture f;
  auto steady = f.Client();
  for (int i = 0; i < 5; ++i) {
    auto c = f.Client();
    c->IOHandler()->Write("half a line");
    // Lingering switched on with a time of zero makes the close discard unsent data and send a
    // reset, while the server still waits for the rest of the line.
    struct linger reset {1, 0};  // close with a reset instead of an orderly end
    ::setsockopt(c->Socket()->Binding().Handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    c->Disconnect();
  }
  // Exactly 5, not 6: the steady connection must not be among those that ended.
  EXPECT_TRUE(WaitUntil([&] { return f.Disconnects == 5; }));
  steady->IOHandler()->WriteLn("alive");
  EXPECT_EQ(steady->IOHandler()->ReadLn(), "echo:alive");
}

TEST(TCPServer, HalfClosedClientStillGetsItsAnswer) {
  TTCPServer server;
  server.Bindings().Add("127.0.0.1", 0);
  server.OnExecute = [](TContext* c) {
    TIOHandler* io = c->Connection()->IOHandler();
    TStringStream all;
    io->ReadStream(all, -1);  // until the peer's end of stream
    io->Write("got " + std::to_string(all.Size()));
    // The client also reads until the end of the stream, so this close is what completes its
    // answer.
    c->Connection()->Disconnect();
  };
  server.SetActive(true);
  TTCPClient c;
  c.Connect("127.0.0.1", server.Bindings()[0].BoundPort());
  c.ReadTimeout = 10000;
  c.IOHandler()->Write(std::string(100000, 'z'));
  // Shutting down only the sending side gives the server its end of stream, while the client can
  // still receive.
  c.Socket()->Binding().Shutdown(SHUT_WR);
  TStringStream answer;
  c.IOHandler()->ReadStream(answer, -1);
  EXPECT_EQ(answer.DataString(), "got 100000");
}

TEST(TCPServer, ContextDataAndBindingAreThePerSocketState) {
  struct Counter : TObject {
    int Lines = 0;
  };
  TTCPServer server;
  server.Bindings().Add("127.0.0.1", 0);
  server.OnConnect = [](TContext* c) {
    c->SetData(new Counter);
    // Nothing in the test deletes the Counter; this flag leaves it to the context.
    c->OwnsData = true;
  };
  server.OnExecute = [](TContext* c) {
    auto* n = static_cast<Counter*>(c->Data());
    c->Connection()->IOHandler()->ReadLn();
    c->Connection()->IOHandler()->WriteLn(std::to_string(++n->Lines) + "@" + std::to_string(c->Binding()->Port) + "@" +
                                          c->Binding()->PeerIP + ":" + std::to_string(c->Binding()->PeerPort) + "@" +
                                          std::to_string(c->ListenBinding()->BoundPort()));
  };
  server.SetActive(true);
  int port = server.Bindings()[0].BoundPort();
  TTCPClient a, b;
  a.Connect("127.0.0.1", port);
  b.Connect("127.0.0.1", port);
  // Builds the same text from the client's side: its local port has to equal the peer port the
  // server reports.
  auto suffix = [&](TTCPClient& c) {
    return "@" + std::to_string(port) + "@127.0.0.1:" + std::to_string(c.Socket()->Binding().LocalPort()) + "@" +
           std::to_string(port);
  };
  for (int i = 1; i <= 3; ++i) {
    a.IOHandler()->WriteLn("x");
    EXPECT_EQ(a.IOHandler()->ReadLn(), std::to_string(i) + suffix(a));
  }
  // The other connection has counted to 3 by now, so a 1 here shows that the counter isn't shared.
  b.IOHandler()->WriteLn("x");
  EXPECT_EQ(b.IOHandler()->ReadLn(), "1" + suffix(b));
  // The reference may be used only until UnlockList. The check in between is an EXPECT because an
  // ASSERT would return with the list still locked.
  std::list<TContext*>& list = server.Contexts().LockList();
  EXPECT_EQ(list.size(), 2u);
  server.Contexts().UnlockList();
}

TEST(TCPServer, ServerLogFileRecordsEveryConnectionInOneFile) {
  qvn::test::TempDir dir;
  TServerLogFile log;
  log.FileName = dir.File("server.log");
  {
    EchoServerFixture f;
    // The fixture starts its server at once, so it is stopped to attach the log and started again.
    // Clients ask for the port afterwards, since the binding may get another one.
    f.Server.SetActive(false);
    f.Server.SetIntercept(&log);
    f.Server.SetActive(true);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        auto c = f.Client();
        for (int j = 0; j < 25; ++j) {
          c->IOHandler()->WriteLn("c" + std::to_string(i));
          c->IOHandler()->ReadLn();
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(WaitUntil([&] { return f.Disconnects == 4; }));
  }
  // The inner block has destroyed the server by now, so no connection is still writing to the
  // file.
  std::string all = ReadFileToString(log.FileName);
  TStringList lines;
  lines.SetText(all);
  int recv = 0, sent = 0;
  for (const auto& item : lines) {
    const std::string& l = item.Text;
    if (StartsStr("Recv ", l)) ++recv;
    else if (StartsStr("Sent ", l)) ++sent;
    else ADD_FAILURE() << "unexpected line: " << l;
  }
  // Four clients with 25 rounds each make 100 answers.
  EXPECT_EQ(sent, 100);  // one block per answer
  EXPECT_GE(recv, 4);    // requests may arrive coalesced
  EXPECT_NE(all.find(": echo:c3<EOL>"), std::string::npos);
}

TEST(TCPServer, BindFailureRaisesAndLeavesTheServerInactive) {
  EchoServerFixture first;
  TTCPServer second;
  second.ReuseSocket = false;
  second.Bindings().Add("127.0.0.1", first.Port());
  EXPECT_THROW(second.SetActive(true), EBindError);
  // A failed start must not leave the server reporting itself as active.
  EXPECT_FALSE(second.Active());
}

TEST(TCPServer, IPv4AndIPv6BindingsAndDefaultPort) {
  TTCPServer server;
  server.Bindings().Add("127.0.0.1", 0);
  server.Bindings().Add("::1", 0, Id_IPv6);
  server.OnExecute = [](TContext* c) {
    c->Connection()->IOHandler()->ReadLn();
    // Answering with the peer's address shows which address family the connection came in on; the
    // empty lines sent below only trigger the handler.
    c->Connection()->IOHandler()->WriteLn(c->Connection()->Socket()->Binding().PeerIP());
  };
  server.SetActive(true);
  TTCPClient v4, v6;
  v4.Connect("127.0.0.1", server.Bindings()[0].BoundPort());
  v6.IPVersion = Id_IPv6;
  v6.Connect("::1", server.Bindings()[1].BoundPort());
  v4.IOHandler()->WriteLn("");
  v6.IOHandler()->WriteLn("");
  EXPECT_EQ(v4.IOHandler()->ReadLn(), "127.0.0.1");
  EXPECT_EQ(v6.IOHandler()->ReadLn(), "::1");

  // Without any binding of its own, the server has to listen on DefaultPort.
  TTCPServer byDefault;
  byDefault.DefaultPort = qvn::test::ReservedLoopbackPort();
  byDefault.SetActive(true);
  EXPECT_TRUE(qvn::test::WaitForPort(byDefault.DefaultPort, 5000));
}

TEST(TCPServer, ShutdownEndsConnectionsBlockedInReads) {
  auto f = std::make_unique<EchoServerFixture>();
  std::vector<std::unique_ptr<TTCPClient>> idle;
  for (int i = 0; i < 10; ++i) idle.push_back(f->Client());
  ASSERT_TRUE(WaitUntil([&] { return f->Connects == 10; }));
  auto start = std::chrono::steady_clock::now();
  // All ten handlers sit in a read that would last 10 s, so finishing within 3 s means that the
  // shutdown interrupts those reads.
  f->Server.SetActive(false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // No wait is needed here: SetActive(false) is expected to return only after every connection has
  // ended.
  EXPECT_EQ(f->Disconnects, 10);
  EXPECT_EQ(f->Server.Contexts().Count(), 0);
  TBytes got;
  EXPECT_THROW(idle[0]->IOHandler()->ReadBytes(got, 1), EConnClosedGracefully);
  // And it starts again on the same binding.
  f->Server.SetActive(true);
  auto c = f->Client();
  c->IOHandler()->WriteLn("again");
  EXPECT_EQ(c->IOHandler()->ReadLn(), "echo:again");
}

TEST(TCPServer, ShutdownIsBoundedWhenAHandlerIgnoresIt) {
  std::atomic<bool> release{false};
  auto server = std::make_unique<TTCPServer>();
  server->Bindings().Add("127.0.0.1", 0);
  server->TerminateWaitTime = 300;
  std::atomic<bool> inside{false};
  server->OnExecute = [&](TContext*) {
    inside = true;
    WaitUntil([&] { return release.load(); }, 20000);  // a handler that does not look at its socket
  };
  server->SetActive(true);
  TTCPClient c;
  c.Connect("127.0.0.1", server->Bindings()[0].BoundPort());
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  auto start = std::chrono::steady_clock::now();
  // The handler stays blocked beyond the 300 ms allowed, so the stop reports this by throwing
  // instead of waiting on.
  EXPECT_THROW(server->SetActive(false), ETerminateThreadTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The handler must be released before the server is destroyed, or the destruction would wait for
  // the handler's own 20 s limit. The flags it uses are still alive at that point.
  release = true;
  server.reset();  // waits for the straggler
}

TEST(TCPServer, BadPeersCostAThreadAtMost) {
  EchoServerFixture f;
  // Replaced before the first client connects, so every connection in this test gets the stricter
  // limits.
  f.Server.OnExecute = [](TContext* c) {
    TIOHandler* io = c->Connection()->IOHandler();
    io->MaxLineLength = 4096;
    io->ReadTimeout = 3000;
    std::string line = io->ReadLn();
    if (io->ReadLnTimedOut()) throw EReadTimeout();
    io->WriteLn("echo:" + line);
  };
  auto silent = f.Client();                      // connects and sends nothing
  auto slow = f.Client();                        // one byte now and then
  std::thread slowWriter([&] {
    for (int i = 0; i < 5; ++i) {
      try {
        slow->IOHandler()->Write("s", 1);
      } catch (const ENetError&) {
        return;
      }
      // The condition is never true, so this is just a pause of 200 ms; the five bytes are spread
      // over about a second.
      WaitUntil([] { return false; }, 200);
    }
  });
  auto flood = f.Client();  // a line without end
  std::thread flooder([&] {
    std::string junk(65536, 'f');
    try {
      // Up to 200 blocks of 64 KiB, 12.5 MiB without a line end against a limit of 4096. Once the
      // server drops the connection the writes fail, which is the expected way out.
      for (int i = 0; i < 200; ++i) flood->IOHandler()->Write(junk);
    } catch (const ENetError&) {
    }
  });
  auto good = f.Client();
  for (int i = 0; i < 10; ++i) {
    good->IOHandler()->WriteLn("ok" + std::to_string(i));
    EXPECT_EQ(good->IOHandler()->ReadLn(), "echo:ok" + std::to_string(i));
  }
  flooder.join();
  slowWriter.join();
  EXPECT_TRUE(WaitUntil([&] { return f.Exceptions >= 1; }, 10000));  // the flood hit the line limit
  {
    std::lock_guard<std::mutex> g(f.ErrorLock);
    EXPECT_NE(f.LastError.find("Max line length exceeded."), std::string::npos) << f.LastError;
  }
  good->IOHandler()->WriteLn("still fine");
  EXPECT_EQ(good->IOHandler()->ReadLn(), "echo:still fine");
}

}  // namespace
