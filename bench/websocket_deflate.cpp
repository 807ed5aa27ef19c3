// permessage-deflate compression and inflating of a 1 MiB text, next to raw zlib at the same
// settings (level 1, 15-bit window, memory level 9: the limit). Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>

#include "websocket/qvnWebSocket_Extensions.h"

using namespace qvn;

namespace {

// Log-like text: numbers, words and repeated lines, roughly as compressible as JSON traffic.
const TBytes& Text() {
  // Built once, on first use, from a fixed seed, so every benchmark and every run works on the
  // same bytes.
  static const TBytes text = [] {
    std::mt19937 rng(7);
    const char* words[] = {"id", "name", "value", "status", "ok", "error", "timestamp", "user", "channel", "message"};
    std::string s;
    while (s.size() < (1u << 20)) {
      s += "{\"" + std::string(words[rng() % 10]) + "\":" + std::to_string(rng() % 100000) + ",\"" +
           words[rng() % 10] + "\":\"" + words[rng() % 10] + "-" + std::to_string(rng() % 1000) + "\"}\n";
    }
    // The loop stops after the line that crosses 1 MiB, so the end is cut to exactly 1,048,576
    // bytes.
    s.resize(1u << 20);
    return TBytes(s.begin(), s.end());
  }();
  return text;
}

// Hands the extension header value straight to the object, so no connection or handshake is
// needed. The mode is set first, because the same text is an offer to a server and an answer to a
// client.
void Negotiate(TqvnWSExtensions& e, TwsApplicationMode mode, const char* offer) {
  e.SetMode(mode);
  e.PerMessage_Deflate().SetEnabled(true);
  e.DecodeExtensions(offer);
}

void BM_PerMessageDeflate_Compress(benchmark::State& state) {
  TqvnWSExtensions server;
  Negotiate(server, appServer, "permessage-deflate");
  size_t out = 0;
  for (auto _ : state) {
    // WriteBytes replaces the payload with its compressed form, so each iteration needs a fresh
    // copy, and the size read afterwards is the compressed one.
    TBytes payload = Text();
    server.WriteBytes(payload);
    out = payload.size();
    benchmark::DoNotOptimize(payload.data());
  }
  // Compressed size over original size: 0.25 would mean the text shrank to a quarter.
  state.counters["ratio"] = double(out) / double(Text().size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Text().size()));
}

void BM_RawZlib_Compress(benchmark::State& state) {
  z_stream s{};
  // Negative window bits select raw deflate without the zlib header and checksum, the format
  // permessage-deflate carries.
  deflateInit2(&s, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  TBytes out(deflateBound(&s, Text().size()) + 64);
  // The stream is not reset between iterations. Its window reaches back 32 KiB while the previous
  // copy of the same text lies 1 MiB back, so later passes cannot simply refer to the earlier one.
  for (auto _ : state) {
    TBytes payload = Text();  // the same copy the extension's in-place interface costs
    s.next_in = payload.data();
    s.avail_in = static_cast<uInt>(payload.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    // A sync flush puts out everything pending up to a byte boundary and keeps the stream open.
    // Z_FINISH would end it, and the next iteration could not go on without a reset.
    deflate(&s, Z_SYNC_FLUSH);
    benchmark::DoNotOptimize(out.data());
  }
  deflateEnd(&s);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Text().size()));
}

// Each message stands alone (server_no_context_takeover), so one payload can be inflated again
// and again.
TBytes CompressedAlone() {
  TqvnWSExtensions server;
  Negotiate(server, appServer, "permessage-deflate; server_no_context_takeover");
  TBytes payload = Text();
  server.WriteBytes(payload);
  return payload;
}

void BM_PerMessageDeflate_Inflate(benchmark::State& state) {
  const TBytes compressed = CompressedAlone();
  TqvnWSExtensions client;
  Negotiate(client, appClient, "permessage-deflate; server_no_context_takeover");
  for (auto _ : state) {
    TBytes payload = compressed;
    // 0xC1 is the first byte of a frame: 0x80 final, 0x40 the RSV1 bit that marks a compressed
    // message, 0x01 text. It has to come before ReadBytes, which sees only the payload.
    client.DecodeHeader(0xC1);
    client.ReadBytes(payload, 64 << 20);
    if (payload.size() != Text().size()) state.SkipWithError("inflated size differs");
    benchmark::DoNotOptimize(payload.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Text().size()));
}

void BM_RawZlib_Inflate(benchmark::State& state) {
  TBytes compressed = CompressedAlone();
  // permessage-deflate drops these four bytes, the end of every sync flush, from the message. Raw
  // zlib gets them back here, once and outside the timed loop.
  compressed.insert(compressed.end(), {0x00, 0x00, 0xFF, 0xFF});
  z_stream s{};
  inflateInit2(&s, -15);
  TBytes out(Text().size() + 1024);
  for (auto _ : state) {
    // Returns the stream to its start without allocating it again. That works because the payload
    // refers to no earlier message.
    inflateReset(&s);
    TBytes payload = compressed;  // as above: the in-place interface copies the payload
    s.next_in = payload.data();
    s.avail_in = static_cast<uInt>(payload.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    inflate(&s, Z_SYNC_FLUSH);
    // Size minus the room left is the number of bytes produced: 1,049,600 - 1,024 = 1,048,576 for
    // a full text.
    if (out.size() - s.avail_out != Text().size()) state.SkipWithError("inflated size differs");
    benchmark::DoNotOptimize(out.data());
  }
  inflateEnd(&s);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Text().size()));
}

BENCHMARK(BM_PerMessageDeflate_Compress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawZlib_Compress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerMessageDeflate_Inflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawZlib_Inflate)->Unit(benchmark::kMillisecond);

// Keeps the time per iteration of each benchmark to print the ratios: the median when the run
// has repetitions (--benchmark_repetitions=N), else the single run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // function_name carries no argument or option suffixes, so the keys match the plain names
      // that main looks up.
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times[name] = r.GetAdjustedRealTime();
        medians.insert(name);
      } else if (r.run_type == Run::RT_Iteration && !medians.count(name)) {
        times[name] = r.GetAdjustedRealTime();
      }
    }
  }

 private:
  // Names whose median is already stored, so that a single run reported later does not overwrite
  // it.
  std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Gives 0 when either benchmark did not run, for example under a filter: times[zlib] then
  // creates a zero entry and the check avoids dividing by it. With 6 ms against 5 ms the result is
  // 1.2.
  auto ratio = [&](const char* ours, const char* zlib) {
    return rep.times.count(ours) && rep.times[zlib] > 0 ? rep.times[ours] / rep.times[zlib] : 0.0;
  };
  std::cout << "\ntime ratios, permessage-deflate / raw zlib (1 MiB text; 1.0 = the limit):\n"
            << "  compress : " << ratio("BM_PerMessageDeflate_Compress", "BM_RawZlib_Compress") << "\n"
            << "  inflate  : " << ratio("BM_PerMessageDeflate_Inflate", "BM_RawZlib_Inflate") << "\n";
  benchmark::Shutdown();
  return 0;
}
