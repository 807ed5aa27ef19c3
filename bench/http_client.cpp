// The HTTP client: sequential keep-alive GETs against our own server in-process, and with
// --client URL COUNT the same against any server, printing requests per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <iostream>

#include "http/qvnHTTP_Client.h"
#include "platform/net/HttpServer.h"

using namespace qvn;

namespace {

// Times one GET after another through a single client object, so that a kept-alive connection can
// serve them all. The benchmark starts its own loopback server on port 0, reads the port really
// bound once the server is active, and stops the server after the loop. Client() does the same
// against a given URL with its own clock, and main chooses between the two by the arguments.
void BM_SequentialKeepAliveGet(benchmark::State& state) {
  net::THTTPServer server;
  server.Bindings().Add("127.0.0.1", 0);
  server.KeepAlive = true;
  server.OnCommandGet = [](net::TContext*, net::THTTPRequestInfo&, net::THTTPResponseInfo& rs) {
    rs.ContentText = "Hello, World!";
  };
  server.SetActive(true);
  std::string url = "http://127.0.0.1:" + IntToStr(server.Bindings()[0].BoundPort()) + "/";
  TqvnIdHTTP http;
  for (auto _ : state) benchmark::DoNotOptimize(http.Get(url));
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  server.SetActive(false);
}
// The thread mostly waits for the server, so CPU time would make the request rate look far too
// high; wall time is used instead.
BENCHMARK(BM_SequentialKeepAliveGet)->UseRealTime();

int Client(const std::string& url, int count) {
  TqvnIdHTTP http;
  http.Get(url);  // connect outside the measurement
  auto start = std::chrono::steady_clock::now();
  size_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += http.Get(url).size();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << static_cast<long long>(count / s) << " requests/s (" << count << " requests, " << bytes << " bytes)"
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--client") == 0) return Client(argv[2], std::atoi(argv[3]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
