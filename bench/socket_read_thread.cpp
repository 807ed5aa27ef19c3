// Echo round trips through the TCP client's read thread on loopback: the owner writes a block,
// the read thread delivers the echo through OnRead. Shows what the 10 ms data wait costs (it
// should not: the wait ends as soon as data arrives) and the bulk rate of the delivery path.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "socket/qvnTCP_Client.h"

using namespace qvn;

namespace {

// Accepts one connection and echoes everything until the peer closes.
class EchoServer {
 public:
  EchoServer() {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(FListen, 4);
    socklen_t len = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] {
      int c = ::accept(FListen, nullptr, nullptr);
      char buf[65536];
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        for (ssize_t done = 0; done < n;) {
          ssize_t m = ::send(c, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
          if (m <= 0) break;
          done += m;
        }
      }
      ::close(c);
    });
  }
  ~EchoServer() {
    FThread.join();
    ::close(FListen);
  }
  int Port() const { return FPort; }

 private:
  int FListen;
  int FPort = 0;
  std::thread FThread;
};

void BM_EchoThroughReadThread(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  EchoServer server;
  std::mutex lock;
  std::condition_variable arrived;
  size_t received = 0;
  {
    TqvnIdTCPClient client;
    client.Host = "127.0.0.1";
    client.Port = server.Port();
    client.UseNagle = false;
    client.OnRead = [&](TObject*) {
      size_t n = client.IOHandler()->InputBuffer().Size();
      client.IOHandler()->InputBuffer().Remove(n);
      std::lock_guard<std::mutex> g(lock);
      received += n;
      arrived.notify_all();
    };
    client.Connect();
    const std::string block(size, 'x');
    for (auto _ : state) {
      {
        std::lock_guard<std::mutex> g(lock);
        received = 0;
      }
      client.IOHandler()->Write(block);
      std::unique_lock<std::mutex> l(lock);
      arrived.wait(l, [&] { return received >= size; });
    }
    client.Disconnect();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_EchoThroughReadThread)->Arg(64)->Arg(16 * 1024)->Arg(1024 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
