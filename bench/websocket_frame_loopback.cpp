// Messages from a client connection to a server connection over TCP on 127.0.0.1: the framing
// together with the network framework's buffers and the kernel's loopback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "platform/net/TCPClient.h"
#include "websocket/qvnWebSocket_Classes_Indy.h"

using namespace qvn;

namespace {
void BM_LoopbackMessages(benchmark::State& state) {
  const size_t n = state.range(0);
  net::TSocket listener;
  listener.Bind("127.0.0.1", 0);
  listener.Listen();
  net::TTCPClient tcp;
  tcp.Host = "127.0.0.1";
  tcp.Port = listener.LocalPort();
  tcp.Connect();
  net::TTCPConnection serverTcp;
  auto* handler = new net::TIOHandlerSocket();
  handler->AttachSocket(listener.Accept(5000));
  serverTcp.SetIOHandler(handler, true);

  TqvnWSConnection_Indy client, server;
  client.SetTCPConnection(&tcp);
  server.SetTCPConnection(&serverTcp);
  for (auto* c : {&client, &server}) {
    c->SetTransport(trpRFC6455);
    c->SetEnabled(true);
  }
  client.SetMasked(true);
  std::atomic<int64_t> received{0};
  server.OnBinary = [&](TqvnWSConnection*, TMemoryStream&) { received++; };
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) server.ReadData(true);
  });
  TBytes payload(n, 0x5A);
  TBytesStream s(payload);
  int64_t sent = 0;
  for (auto _ : state) {
    client.WriteData(s);
    ++sent;
    // At most a few messages in flight, so the figure is throughput, not buffering.
    while (sent - received.load() > 4) std::this_thread::yield();
  }
  while (received.load() < sent) std::this_thread::yield();
  stop = true;
  reader.join();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackMessages)->Arg(64)->Arg(1 << 20)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
