// Cost of turning connection reports into events: a reporting thread signals text messages and
// the event runs in that thread (neNoSync), is queued to the main thread (neAsynchronous), or
// runs in the main thread while the reporter waits (neSynchronous).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "platform/rtl/Thread.h"
#include "websocket/qvnWebSocket_Components.h"
#include "websocket/qvnWebSocket_FrameMemory.h"

using namespace qvn;

namespace {

class Sink : public TqvnWSComponent {
 public:
  std::atomic<int64_t> Received{0};
  Sink() {
    OnMessage = [this](TqvnWSConnection*, const std::string&) { ++Received; };
  }
  ~Sink() override { StopReporting(); }
};

void Notify(benchmark::State& state) {
  const auto mode = static_cast<TwsNotifyEvent>(state.range(0));
  const int batch = 1000;
  InitMainThread();
  {
    Sink sink;
    sink.SetNotifyEvents(mode);
    TqvnWSConnection_Memory conn;
    const std::string text(64, 'x');
    for (auto _ : state) {
      int64_t target = sink.Received.load() + batch;
      std::thread reporter([&] {
        for (int i = 0; i < batch; ++i) sink.SignalMessage(&conn, text);
      });
      while (sink.Received.load() < target) CheckSynchronize(1);
      reporter.join();
    }
    state.SetItemsProcessed(state.iterations() * batch);
  }
  DoneMainThread();
}

}  // namespace

BENCHMARK(Notify)->Arg(neNoSync)->Arg(neAsynchronous)->Arg(neSynchronous)->ArgName("mode")->UseRealTime();
BENCHMARK_MAIN();
