// Broadcast fan-out through the load balancer: 64-byte text messages broadcast on one server and
// delivered to 3 x 100 WebSocket clients, on a single server (300 clients), through three servers
// and one relay in memory, and through three servers on two relays sharing a redis-server.
// Prints delivered messages per second, the ratios to the single server, and the latency of one
// broadcast until all 300 clients have it (the difference to the single server is the cost of
// the hops through the relay), and the latency of one broadcast to one client directly, through
// one relay and between two relays on Redis: the cost of the hop itself. Figures only; it never
// fails a build.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loadbalancer/qvnWebSocket_LoadBalancer_Client.h"
#include "server/qvnWebSocket_Server.h"

using namespace qvn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClientsPerServer = 100;
constexpr int kServers = 3;
constexpr int kMessageSize = 64;

bool WaitFor(const std::function<bool()>& pred, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

int ConnectTo(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

bool PortOpen(int port) {
  int s = ConnectTo(port);
  if (s < 0) return false;
  ::close(s);
  return true;
}

// A child process, stopped with SIGTERM (then SIGKILL) when the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::fflush(nullptr);  // or the child would print our buffered lines again
    FPid = ::fork();
    if (FPid == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::freopen("/dev/null", "w", stdout);
      ::freopen("/dev/null", "w", stderr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(FPid, nullptr, WNOHANG) == FPid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
  }

 private:
  pid_t FPid = -1;
};

// Plain WebSocket clients on raw sockets, read by one poll loop that only counts the data
// frames, so that the clients cost little beside the servers measured.
class Clients {
 public:
  bool Connect(int port, int count) {
    for (int i = 0; i < count; ++i) {
      int s = ConnectTo(port);
      if (s < 0) return false;
      const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
      if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(s, &c, 1, 0) == 1) head += c;
      if (head.find(" 101 ") == std::string::npos) return false;
      FSockets.push_back({s, {}});
    }
    return true;
  }
  void Start() {
    FReader = std::thread([this] { Read(); });
  }
  int64_t Received() const { return FReceived.load(); }
  ~Clients() {
    FStop = true;
    if (FReader.joinable()) FReader.join();
    for (auto& s : FSockets) ::close(s.Fd);
  }

 private:
  struct Sock {
    int Fd;
    std::string Buffer;
  };
  void Read() {
    std::vector<pollfd> fds;
    for (auto& s : FSockets) fds.push_back({s.Fd, POLLIN, 0});
    char buf[65536];
    while (!FStop.load()) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::string& b = FSockets[i].Buffer;
        b.append(buf, static_cast<size_t>(n));
        size_t at = 0;
        for (;;) {
          if (b.size() - at < 2) break;
          const auto op = static_cast<uint8_t>(b[at]) & 0x0F;
          size_t len = static_cast<uint8_t>(b[at + 1]) & 0x7F, hdr = 2;
          if (len == 126) {
            if (b.size() - at < 4) break;
            len = (static_cast<uint8_t>(b[at + 2]) << 8) | static_cast<uint8_t>(b[at + 3]);
            hdr = 4;
          } else if (len == 127) {
            if (b.size() - at < 10) break;
            len = 0;
            for (int k = 0; k < 8; ++k) len = (len << 8) | static_cast<uint8_t>(b[at + 2 + k]);
            hdr = 10;
          }
          if (b.size() - at < hdr + len) break;
          if (op == 1 || op == 2) FReceived++;
          at += hdr + len;
        }
        b.erase(0, at);
      }
    }
  }
  std::vector<Sock> FSockets;
  std::atomic<int64_t> FReceived{0};
  std::atomic<bool> FStop{false};
  std::thread FReader;
};

std::unique_ptr<TqvnWSHTTPServer> NewServer(int port, int lbPort, const std::string& guid) {
  auto s = std::make_unique<TqvnWSHTTPServer>();
  s->SetNotifyEvents(neNoSync);
  s->Bindings().Add("127.0.0.1", port);
  if (lbPort) {
    s->LoadBalancer()->SetEnabled(true);
    s->LoadBalancer()->SetHost("127.0.0.1");
    s->LoadBalancer()->SetPort(lbPort);
    s->LoadBalancer()->SetGuid(guid);
  }
  s->SetActive(true);
  return s;
}

struct Figures {
  double PerSecond = 0;
  double LatencyUs = 0;
};

// Broadcasts from one server: first one message at a time until every client has it (latency),
// then a stream with at most a window of messages in flight (throughput, not buffering).
Figures Measure(TqvnWSHTTPServer& sender, const std::function<int64_t()>& received, int total) {
  Figures f;
  const std::string text(kMessageSize, 'x');
  constexpr int kRounds = 100;
  int64_t base = received();
  const auto l0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    sender.Broadcast(text);
    const int64_t want = base + static_cast<int64_t>(total) * (i + 1);
    if (!WaitFor([&] { return received() >= want; }, 10000)) return f;
  }
  f.LatencyUs = std::chrono::duration<double, std::micro>(Clock::now() - l0).count() / kRounds;
  constexpr int kMessages = 2000, kWindow = 32;
  base = received();
  const auto t0 = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    sender.Broadcast(text);
    const int64_t want = base + static_cast<int64_t>(total) * (i + 1 - kWindow);
    if (i >= kWindow && !WaitFor([&] { return received() >= want; }, 10000)) return f;
  }
  if (!WaitFor([&] { return received() >= base + static_cast<int64_t>(total) * kMessages; }, 20000)) return f;
  f.PerSecond = static_cast<double>(total) * kMessages / std::chrono::duration<double>(Clock::now() - t0).count();
  return f;
}

// Broadcasts sent before every connection (and every server's link) is ready may miss some:
// wait for one that reaches every client.
bool WarmUp(TqvnWSHTTPServer& sender, const std::function<int64_t()>& received, int total) {
  const std::string text(kMessageSize, 'x');
  return WaitFor(
      [&] {
        const int64_t before = received();
        sender.Broadcast(text);
        WaitFor([&] { return received() - before >= total; }, 200);
        return received() - before == total;
      },
      10000);
}

bool ServersLinked(std::vector<std::unique_ptr<TqvnWSHTTPServer>>& servers) {
  return WaitFor(
      [&] {
        for (auto& s : servers)
          if (!s->ClientLoadBalancer()->Connected()) return false;
        return true;
      },
      10000);
}

// One server per entry of relayOf (0: no relay), each with perServer clients; the first server
// broadcasts.
Figures Servers(const std::vector<int>& relayOf, int perServer) {
  std::vector<std::unique_ptr<TqvnWSHTTPServer>> servers;
  std::vector<std::unique_ptr<Clients>> clients;
  for (size_t i = 0; i < relayOf.size(); ++i) {
    const int port = FreePort();
    servers.push_back(NewServer(port, relayOf[i], "S" + std::to_string(i)));
    clients.push_back(std::make_unique<Clients>());
    if (!clients.back()->Connect(port, perServer)) return {};
  }
  if (relayOf[0] && !ServersLinked(servers)) return {};
  auto received = [&] {
    int64_t n = 0;
    for (auto& c : clients) n += c->Received();
    return n;
  };
  for (auto& c : clients) c->Start();
  const int total = static_cast<int>(relayOf.size()) * perServer;
  if (!WarmUp(*servers[0], received, total)) return {};
  Figures f = Measure(*servers[0], received, total);
  clients.clear();
  for (auto& s : servers) s->SetActive(false);
  return f;
}

void Print(const char* name, const Figures& f, const Figures& single) {
  if (f.PerSecond <= 0) {
    std::printf("%-34s  (did not complete)\n", name);
    return;
  }
  std::printf("%-34s %12.0f msg/s  ratio %5.2f   latency %8.1f us  (%+.1f us)\n", name, f.PerSecond,
              f.PerSecond / single.PerSecond, f.LatencyUs, f.LatencyUs - single.LatencyUs);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("broadcast of %d-byte texts to %d x %d clients\n", kMessageSize, kServers, kClientsPerServer);

  Figures single;
  {
    const int port = FreePort();
    auto server = NewServer(port, 0, "");
    Clients clients;
    if (clients.Connect(port, kServers * kClientsPerServer)) {
      clients.Start();
      auto received = [&] { return clients.Received(); };
      if (WarmUp(*server, received, kServers * kClientsPerServer))
        single = Measure(*server, received, kServers * kClientsPerServer);
    }
    server->SetActive(false);
  }
  std::printf("%-34s %12.0f msg/s  ratio %5.2f   latency %8.1f us\n", "single server", single.PerSecond, 1.0,
              single.LatencyUs);

  // The hop alone: one client, its broadcast directly, through one relay, and from a server on
  // one relay to a client on the other (the second server's clients count as well).
  Figures hopDirect = Servers({0}, 1), hopMemory, hopRedis;
  const std::string relay = QVN_LB_SERVER;
  {
    const int lb = FreePort();
    Child r({relay, "--port", std::to_string(lb)});
    if (WaitFor([&] { return PortOpen(lb); }, 5000)) {
      Print("3 servers, 1 relay in memory", Servers({lb, lb, lb}, kClientsPerServer), single);
      hopMemory = Servers({lb}, 1);
    }
  }
  {
    const int redisPort = FreePort(), a = FreePort(), b = FreePort();
    Child redis({"/usr/bin/redis-server", "--port", std::to_string(redisPort), "--bind", "127.0.0.1", "--save", "",
                 "--appendonly", "no"});
    if (WaitFor([&] { return PortOpen(redisPort); }, 5000)) {
      const std::string url = "redis://127.0.0.1:" + std::to_string(redisPort);
      Child ra({relay, "--port", std::to_string(a), "--redis", url});
      Child rb({relay, "--port", std::to_string(b), "--redis", url});
      if (WaitFor([&] { return PortOpen(a) && PortOpen(b); }, 5000))
      {
        Print("3 servers, 2 relays on Redis", Servers({a, a, b}, kClientsPerServer), single);
        hopRedis = Servers({a, b}, 1);
      }
    }
  }
  std::printf("one broadcast to one client: direct %.1f us, through a relay %.1f us, between two relays on "
              "Redis %.1f us (to two clients)\n",
              hopDirect.LatencyUs, hopMemory.LatencyUs, hopRedis.LatencyUs);
  return 0;
}
