// Loopback throughput of the framework's plain and TLS connections next to raw sockets (the limit
// on this machine), and what 5,000 idle accepted connections cost the server (CPU and memory).
//
// Run: build/<dir>/bench/bench_net_throughput --benchmark_counters_tabular=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/net/OpenSSL.h"
#include "platform/net/TCPServer.h"

using namespace qvn;
using namespace qvn::net;

namespace {

// Sends blocks of kBlock bytes over one loopback connection and waits for a one-byte
// acknowledgement after each, through bare sockets and through the framework with and without TLS,
// so the rates compare directly. SinkServer is the receiving end of the framework cases and
// fetches the certificate only for TLS. The idle test stands apart: it opens silent clients and
// takes the difference of process-wide memory and CPU readings. Both ends of each connection live
// in this process, so those readings include the client side too.
constexpr int kBlock = 1 << 20;  // 1 MiB writes

// A throw-away certificate for the TLS cases.
struct Certificate {
  std::string Dir, Cert, Key;
  Certificate() {
    Dir = std::filesystem::temp_directory_path() / ("qvn-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(Dir);
    Cert = Dir + "/cert.pem";
    Key = Dir + "/key.pem";
    // -nodes leaves the key unencrypted, so it loads without a passphrase. The output is
    // discarded, which leaves the exit status as the sign of failure.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost -keyout " +
                      Key + " -out " + Cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
  }
  ~Certificate() { std::filesystem::remove_all(Dir); }
};

// Built on the first call, so a run without the TLS case never starts openssl. The static lives
// until the process exits, and its destructor then removes the files.
const Certificate& Cert() {
  static Certificate c;
  return c;
}

// A server that reads and discards 1 MiB blocks and acknowledges each with one byte, so a
// measured iteration is a full transfer, not a filled socket buffer.
struct SinkServer {
  // Declared before Server and therefore destroyed after it, because Server is given a pointer to
  // this handler.
  TServerIOHandlerSSLOpenSSL TLS;
  TTCPServer Server;
  explicit SinkServer(bool tls) {
    // Port 0 lets the system pick a free port, which Port() can report once the server is active.
    Server.Bindings().Add("127.0.0.1", 0);
    if (tls) {
      TLS.SSLOptions().SetSSLVersions(SSLVersionBit(sslvTLSv1_3));
      TLS.SSLOptions().CertFile = Cert().Cert;
      TLS.SSLOptions().KeyFile = Cert().Key;
      Server.SetIOHandler(&TLS);
    }
    // Handles one block per call, so a run of many iterations relies on the server calling it
    // again for the same connection.
    Server.OnExecute = [](TContext* c) {
      TIOHandler* io = c->Connection()->IOHandler();
      TBytes block;
      io->ReadBytes(block, kBlock, false);
      io->Write("k", 1);
    };
    // Comes last, when the binding, the TLS handler and OnExecute are all in place for the first
    // connection.
    Server.SetActive(true);
  }
  ~SinkServer() { Server.SetActive(false); }
  int Port() { return Server.Bindings()[0].BoundPort(); }
};

void BM_RawSocket(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 1);
  // The bind asked for port 0. getsockname writes the port actually chosen back into a, which the
  // connect below then uses.
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread sink([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    std::vector<char> buf(kBlock);
    for (;;) {
      size_t got = 0;
      // recv may return less than asked for, so the pieces are added up until a whole block is in,
      // and only then is it acknowledged.
      while (got < static_cast<size_t>(kBlock)) {
        ssize_t n = ::recv(fd, buf.data() + got, kBlock - got, 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        got += static_cast<size_t>(n);
      }
      ::send(fd, "k", 1, MSG_NOSIGNAL);
    }
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<char> block(kBlock, 'x');
  for (auto _ : state) {
    size_t sent = 0;
    while (sent < block.size()) sent += static_cast<size_t>(::send(fd, block.data() + sent, block.size() - sent, 0));
    char k;
    ::recv(fd, &k, 1, MSG_WAITALL);
  }
  // Counts the payload in one direction; the acknowledgement bytes are left out.
  state.SetBytesProcessed(state.iterations() * kBlock);
  ::close(fd);
  // The close above makes the sink's recv return 0, which ends its loop. Joining before that close
  // would wait forever.
  sink.join();
  ::close(listener);
}

void Framework(benchmark::State& state, bool tls) {
  // Constructed first so that its port is known to Connect, and destroyed last, after the client
  // has disconnected.
  SinkServer server(tls);
  TTCPClient client;
  TSSLIOHandlerSocketOpenSSL handler;
  if (tls) {
    handler.SSLOptions().SetSSLVersions(SSLVersionBit(sslvTLSv1_3));
    handler.SetPassThrough(false);
    client.SetIOHandler(&handler);
  }
  client.Connect("127.0.0.1", server.Port());
  TBytes block(kBlock, 'x');
  for (auto _ : state) {
    client.IOHandler()->Write(block);
    client.IOHandler()->ReadByte();
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
  // Read while the connection is still up, so the label shows the protocol and cipher this run
  // really used.
  if (tls) state.SetLabel(handler.SSLProtocolVersionName() + " " + handler.CipherName());
  client.Disconnect();
}

void BM_FrameworkPlain(benchmark::State& state) { Framework(state, false); }
void BM_FrameworkTLS(benchmark::State& state) { Framework(state, true); }

// Resident memory of the whole process. The 6 skips the label "VmRSS:", and strtol passes over the
// padding and stops at the unit, so "VmRSS:   5120 kB" gives 5120. Without such a line the result
// is 0.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// User plus system time of all threads: 1 s 500000 us user and 0 s 250000 us system give 1.75.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// 5,000 accepted connections that send nothing. Every connection holds one thread (blocked in
// poll), so the memory figure is mostly thread stacks actually touched; CPU is measured over an
// idle window of two seconds.
void BM_IdleConnections(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  // Each connection takes two descriptors, one per end, plus 100 spare for everything else: 5,000
  // connections need 10,100.
  if (lim.rlim_cur < static_cast<rlim_t>(2 * count + 100)) {
    state.SkipWithError("RLIMIT_NOFILE too low for this many connections");
    return;
  }
  for (auto _ : state) {
    TTCPServer server;
    server.Bindings().Add("127.0.0.1", 0);
    server.Scheduler = skThreadPool;
    server.ListenQueue = 1024;
    std::atomic<int> connected{0};
    // Runs on server threads, hence the atomic. The counter is destroyed before the server object,
    // so the server must be stopped by the end of the iteration.
    server.OnConnect = [&](TContext*) { ++connected; };
    server.SetActive(true);
    long rssBefore = RssKiB();
    std::vector<TSocket> clients;
    clients.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      TSocket s;
      s.Connect("127.0.0.1", server.Bindings()[0].BoundPort(), 5000);
      clients.push_back(std::move(s));
    }
    while (connected < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Read only after OnConnect has run for every client; connections still waiting to be accepted
    // would make the growth look too small.
    long rssAfter = RssKiB();
    double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the idle window being measured
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = CpuSeconds() - cpu0;
    state.counters["connections"] = count;
    state.counters["server_threads"] = server.PoolThreadsCreated();
    state.counters["rss_MiB"] = (rssAfter - rssBefore) / 1024.0;
    state.counters["rss_KiB_per_conn"] = static_cast<double>(rssAfter - rssBefore) / count;
    // 100 means one core fully busy: 0.02 s of CPU in a 2 s window gives 1.0.
    state.counters["idle_cpu_pct"] = 100.0 * cpu / wall;
    // The clients vector is still alive here, so the time is that of stopping a server with all
    // its connections open.
    auto s0 = std::chrono::steady_clock::now();
    server.SetActive(false);
    state.counters["shutdown_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s0).count();
  }
}

}  // namespace

// Real time is used because much of the work happens in the receiving thread, which the CPU time
// of the benchmark thread would miss.
BENCHMARK(BM_RawSocket)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_FrameworkPlain)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_FrameworkTLS)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
// One iteration is enough, as the results are the counters. The reported time also contains
// connecting, the idle window and the shutdown.
BENCHMARK(BM_IdleConnections)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
