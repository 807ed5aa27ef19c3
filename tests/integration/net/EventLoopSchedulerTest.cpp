// The event-loop scheduler: idle connections hold no thread, a handler that blocks holds one
// worker (the pool grows and says so), a peer that stops reading never holds a worker, and many
// connections each get their own answers and close cleanly.
#include <gtest/gtest.h>

#include <condition_variable>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/TCPServer.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::net;
using qvn::test::WaitUntil;
using qvn::test::ThreadsOfThisProcess;

namespace {

// Line echo; "sleep" makes the handler block its worker until the test releases it (at most
// 20 s), "flood N" answers with N MiB the peer may never read.
struct EventEchoServer {
  TTCPServer Server;
  std::mutex LogLock;
  std::vector<std::string> Log;
  std::atomic<int> Disconnects{0};
  std::mutex SleepLock;
  std::condition_variable SleepEnds;
  bool Released = false;
  std::atomic<bool> Sleeping{false};

  void ReleaseSleepers() {
    {
      std::lock_guard<std::mutex> g(SleepLock);
      Released = true;
    }
    SleepEnds.notify_all();
  }

  EventEchoServer(int loops, int workers, int writeTimeout = 10000) {
    Server.Bindings().Add("127.0.0.1", 0);
    Server.Scheduler = skEventLoop;
    Server.EventLoops = loops;
    Server.EventWorkers = workers;
    Server.MaxConnections = 0;
    Server.ListenQueue = 4096;
    Server.WriteTimeout = writeTimeout;
    Server.OnSchedulerLog = [this](const std::string& s) {
      std::lock_guard<std::mutex> g(LogLock);
      Log.push_back(s);
    };
    Server.OnDisconnect = [this](TContext*) { ++Disconnects; };
    Server.OnExecute = [this](TContext* c) {
      TIOHandler* io = c->Connection()->IOHandler();
      std::string line = io->ReadLn("\n", -1);
      if (line == "sleep") {
        std::unique_lock<std::mutex> g(SleepLock);
        Sleeping = true;
        SleepEnds.wait_for(g, std::chrono::seconds(20), [this] { return Released; });
      }
      if (line.rfind("flood ", 0) == 0) {
        std::string block(1 << 20, 'f');
        for (int i = std::stoi(line.substr(6)); i > 0; --i) io->Write(block);
      }
      io->WriteLn("echo:" + line);
    };
    Server.SetActive(true);
  }
  ~EventEchoServer() { Server.SetActive(false); }
  int Port() { return Server.Bindings()[0].BoundPort(); }
  std::string Logged() {
    std::lock_guard<std::mutex> g(LogLock);
    std::string all;
    for (auto& s : Log) all += s + "\n";
    return all;
  }
};

// A blocking loopback client socket with a receive time-out.
int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

std::string ReadLine(int fd) {
  std::string line;
  char ch;
  while (::recv(fd, &ch, 1, 0) == 1) {
    if (ch == '\n') return line;
    if (ch != '\r') line += ch;
  }
  return line + "<no line>";
}

// Round trip of one line on a fresh connection, in ms.
double RoundTripMs(int port, const std::string& text, std::string& answer) {
  auto t0 = std::chrono::steady_clock::now();
  int fd = ConnectTo(port);
  if (fd < 0) return 1e9;
  SendAll(fd, text + "\n");
  answer = ReadLine(fd);
  ::close(fd);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

TEST(EventLoopScheduler, IdleConnectionsHoldNoThread) {
  EventEchoServer s(2, 0);
  int before = ThreadsOfThisProcess();
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) fds.push_back(ConnectTo(s.Port()));
  ASSERT_TRUE(WaitUntil([&] { return s.Server.Contexts().Count() == 300; }, 5000)) << s.Server.Contexts().Count();
  // Every connection parked in its loop: the threads are the loops' workers and nothing per connection.
  EXPECT_LT(ThreadsOfThisProcess() - before, 20);
  // Each still answers.
  for (int fd : fds) ASSERT_TRUE(SendAll(fd, "hi\n"));
  for (int fd : fds) EXPECT_EQ(ReadLine(fd), "echo:hi");
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return s.Disconnects == 300; }, 5000)) << s.Disconnects;
}

TEST(EventLoopScheduler, ASleepingHandlerDoesNotHoldUpTheOthers) {
  // One loop with one worker to start with: the sleeper takes it.
  EventEchoServer s(1, 4);
  std::string sleeperAnswer;
  std::thread sleeper([&] { RoundTripMs(s.Port(), "sleep", sleeperAnswer); });
  ASSERT_TRUE(WaitUntil([&] { return s.Sleeping.load(); }, 5000));
  // The sleeper holds its worker until the quick connection has its answer: that answer can only
  // come from a worker the pool added.
  std::string answer;
  RoundTripMs(s.Port(), "quick", answer);
  EXPECT_EQ(answer, "echo:quick") << "the quick connection waited for the sleeping one";
  s.ReleaseSleepers();
  sleeper.join();
  EXPECT_EQ(sleeperAnswer, "echo:sleep");
  // The monitor says so right after it started the worker, which may already have answered.
  EXPECT_TRUE(WaitUntil([&] { return s.Logged().find("the pool grows to 2") != std::string::npos; }, 5000)) << s.Logged();
}

TEST(EventLoopScheduler, APeerThatDoesNotReadNeverHoldsAWorker) {
  // One worker in all, never more: if the flood's writes waited in it, nothing else would run.
  EventEchoServer s(1, 1);
  int slow = ConnectTo(s.Port());
  ASSERT_TRUE(SendAll(slow, "flood 4\n"));  // 4 MiB, never read
  ASSERT_TRUE(WaitUntil([&] { return s.Server.Contexts().Count() == 1; }, 5000));
  for (int i = 0; i < 5; ++i) {
    std::string answer;
    double ms = RoundTripMs(s.Port(), "n" + std::to_string(i), answer);
    EXPECT_EQ(answer, "echo:n" + std::to_string(i));
    // Were the flood's writes waiting in the one worker, this answer would wait for the write
    // time-out (10 s); a loaded machine is slow, never that slow.
    EXPECT_LT(ms, 5000);
  }
  // The queued bytes still reach the slow peer once it reads, then its answer.
  std::string got;
  char buf[65536];
  while (got.size() < (4u << 20) + 10) {
    ssize_t n = ::recv(slow, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.size(), (4u << 20) + std::string("echo:flood 4\r\n").size());
  ::close(slow);
}

TEST(EventLoopScheduler, QueuedBytesGoOutAfterTheHandlerClosesTheSocket) {
  TTCPServer server;
  server.Bindings().Add("127.0.0.1", 0);
  server.Scheduler = skEventLoop;
  server.EventLoops = 1;
  server.OnExecute = [](TContext* c) {
    c->Connection()->IOHandler()->Write(std::string(2 << 20, 'q'));
    c->Connection()->Disconnect();
  };
  server.SetActive(true);
  int fd = ConnectTo(server.Bindings()[0].BoundPort());
  ASSERT_TRUE(WaitUntil([&] { return server.Contexts().Count() == 0; }, 5000));
  size_t total = 0;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<size_t>(n);
  EXPECT_EQ(total, 2u << 20);
  ::close(fd);
  server.SetActive(false);
}

TEST(EventLoopScheduler, TwentyThousandConnectionsEachAnswerAndClose) {
  constexpr int kConns = 20000;
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  const rlim_t need = 2 * kConns + 256;  // both ends live in this process
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < need)
    GTEST_SKIP() << "the descriptor hard limit is " << rl.rlim_max << ", " << need << " are needed for " << kConns
                 << " loopback connections in one process";
  rlimit raised = rl;
  raised.rlim_cur = need;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  {
    EventEchoServer s(0, 0);
    std::vector<int> fds;
    fds.reserve(kConns);
    for (int i = 0; i < kConns; ++i) {
      int fd = ConnectTo(s.Port());
      ASSERT_GE(fd, 0) << "connection " << i;
      fds.push_back(fd);
    }
    for (int fd : fds) ASSERT_TRUE(SendAll(fd, "m\n"));
    int good = 0;
    for (int fd : fds) good += ReadLine(fd) == "echo:m";
    EXPECT_EQ(good, kConns);
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return s.Disconnects == kConns; }, 20000)) << s.Disconnects;
  }
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace
