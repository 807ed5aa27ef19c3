// The HTTP server's hot paths (request-head parsing, chunk decoding), and with --serve PORT a
// keep-alive server answering every request with a 13-byte body, for load tools (wrk).
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/net/HttpParser.h"
#include "platform/net/HttpServer.h"
#include "platform/rtl/SyncObjs.h"

using namespace qvn;

namespace {

// Times the parsing of one fixed request head and the decoding of one chunked body, both from
// memory without sockets. With --serve, main instead runs a loopback server until SIGINT or
// SIGTERM arrives. Serve() waits on a local event that the signal handler reaches through gStop,
// then shuts the server down.
const std::string kHead =
    "GET /bench?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: wrk\r\nAccept: */*\r\n"
    "Accept-Encoding: gzip, deflate\r\nConnection: keep-alive\r\nCookie: a=1; b=2\r\n\r\n";

void BM_ParseRequestHead(benchmark::State& state) {
  for (auto _ : state) {
    size_t pos = kHead.find("\r\n");
    net::THttpRequestLine line = net::ParseRequestLine(std::string_view(kHead).substr(0, pos));
    net::THttpHeaderCollector c;
    // p starts behind the request line's CRLF and moves past one line per turn. AddLine returns
    // true at the empty line that ends the head, which leaves the loop; kHead must therefore keep
    // its final blank line, or the search would run off the end.
    for (size_t p = pos + 2;;) {
      size_t e = kHead.find("\r\n", p);
      if (c.AddLine(std::string_view(kHead).substr(p, e - p))) break;
      p = e + 2;
    }
    benchmark::DoNotOptimize(net::RequestBodyFraming(c.Headers()));
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHead.size()));
}
BENCHMARK(BM_ParseRequestHead);

void BM_ChunkedDecode(benchmark::State& state) {
  std::string coded;
  for (int i = 0; i < 64; ++i) coded += net::ChunkEncode(std::string(1024, 'x'));
  // The chunk of length zero marks the end of the body after 64 chunks of 1024 bytes.
  coded += net::ChunkEncode("");
  for (auto _ : state) {
    // A new decoder and output string per pass make each pass decode the whole body from its
    // start.
    net::TChunkedDecoder d;
    std::string out;
    d.Feed(reinterpret_cast<const uint8_t*>(coded.data()), coded.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * coded.size()));
}
BENCHMARK(BM_ChunkedDecode);

TEvent* gStop = nullptr;
void OnSignal(int) {
  if (gStop) gStop->SetEvent();
}

int Serve(int port) {
  net::THTTPServer server;
  server.Bindings().Add("127.0.0.1", port);
  server.KeepAlive = true;
  server.KeepAliveTimeout = 60000;
  server.OnCommandGet = [](net::TContext*, net::THTTPRequestInfo&, net::THTTPResponseInfo& rs) {
    rs.ContentType = "text/plain";
    rs.ContentText = "Hello, World!";
  };
  TEvent stop;
  // Set before the handlers are installed, because a signal that finds gStop null is ignored.
  gStop = &stop;
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  server.SetActive(true);
  // Printed after activation, so with port 0 it shows the port the system chose; std::endl flushes
  // it at once for a script that waits for the line.
  std::cout << "serving on " << server.Bindings()[0].BoundPort() << std::endl;
  stop.WaitFor();
  server.SetActive(false);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return Serve(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
