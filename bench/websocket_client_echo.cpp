// Our WebSocket client against an echo server: messages per second for 64-byte messages
// pipelined 16 deep, 64-byte messages strictly one at a time (with the round-trip time), and
// 64 KiB messages pipelined 16 deep. scripts/bench-wsclient.sh starts a Node ws echo server,
// runs this program and Node ws's own client (bench/ws_client_bench.js) against it and prints
// the ratios. Prints figures only; never fails a build.
//
//   bench_websocket_client_echo --url ws://127.0.0.1:PORT/ [--count N]
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "client/qvnWebSocket_Client.h"

using namespace qvn;
using Clock = std::chrono::steady_clock;

namespace {

struct Row {
  const char* Name;
  size_t Size;
  int Depth;  // messages in flight
  int Count;
};

// Sends Count messages of Size bytes keeping Depth in flight; gives messages/s and the mean
// round-trip time in microseconds.
bool RunRow(const std::string& url, const Row& row, double& perSecond, double& rttUs) {
  TqvnWSClient client;
  client.SetNotifyEvents(neNoSync);
  std::atomic<int> received{0}, sent{0};
  std::mutex lock;
  std::condition_variable done;
  const std::string payload(row.Size, 'x');
  client.OnMessage = [&](TqvnWSConnection* c, const std::string&) {
    const int r = ++received;
    if (sent.load() < row.Count) {
      ++sent;
      c->WriteData(payload);
    }
    if (r == row.Count) {
      std::lock_guard<std::mutex> g(lock);
      done.notify_all();
    }
  };
  client.SetURL(url);
  if (!client.Connect(10000)) return false;
  const auto t0 = Clock::now();
  for (int i = 0; i < row.Depth && i < row.Count; ++i) {
    ++sent;
    client.WriteData(payload);
  }
  {
    std::unique_lock<std::mutex> l(lock);
    if (!done.wait_for(l, std::chrono::seconds(120), [&] { return received.load() >= row.Count; })) return false;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  perSecond = row.Count / s;
  rttUs = s * 1e6 / row.Count * row.Depth;
  client.Disconnect(5000);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  int scale = 1;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--url") && i + 1 < argc) url = argv[++i];
    else if (!std::strcmp(argv[i], "--scale") && i + 1 < argc) scale = std::max(1, std::atoi(argv[++i]));
  }
  if (url.empty()) {
    std::printf("bench_websocket_client_echo: needs --url (scripts/bench-wsclient.sh runs it against a Node ws echo server)\n");
    return 0;
  }
  const Row rows[] = {
      {"64B_pipelined_16", 64, 16, 100000 * scale},
      {"64B_one_at_a_time", 64, 1, 10000 * scale},
      {"64KiB_pipelined_16", 65536, 16, 3000 * scale},
  };
  for (const Row& r : rows) {
    double perSecond = 0, rtt = 0;
    if (!RunRow(url, r, perSecond, rtt)) {
      std::printf("%s failed\n", r.Name);
      continue;
    }
    std::printf("%s %.0f msg/s rtt %.1f us\n", r.Name, perSecond, rtt);
    std::fflush(stdout);
  }
  return 0;
}
