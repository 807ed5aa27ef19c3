// Masking, frame building and frame reading, against a byte-wise XOR loop and memcpy (the limit).
// Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>

#include "websocket/qvnWebSocket_Frame.h"
#include "websocket/qvnWebSocket_FrameMemory.h"

using namespace qvn;

namespace {
constexpr size_t kMiB = 1 << 20;

// Fills n bytes with i * 13 cut to eight bits, so i = 20 gives 260, stored as 4. As 13 is odd, 256
// different values pass before the pattern repeats.
TBytes Payload(size_t n) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13);
  return b;
}

void BM_Memcpy(benchmark::State& state) {
  const size_t n = state.range(0);
  TBytes src = Payload(n), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    // This and ClobberMemory make the compiler assume the destination is read. Without them it
    // could drop a copy whose result nobody uses, and the loop would time nothing.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // The library turns this total into the bytes_per_second counter, which RatioReporter collects
  // below. A benchmark that didn't set it would show up as 0 in the ratios.
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

void BM_MaskBytewise(benchmark::State& state) {
  const size_t n = state.range(0);
  TBytes src = Payload(n), dst(n);
  const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  for (auto _ : state) {
    const uint8_t* s = src.data();
    uint8_t* d = dst.data();
    for (size_t i = 0; i < n; ++i) {
      // i & 3 walks the key in a cycle of four: byte 5 is XORed with key[1], 0x34.
      d[i] = s[i] ^ key[i & 3];
      benchmark::ClobberMemory();  // keeps the compiler from turning it into a word loop
    }
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

void BM_MaskWords(benchmark::State& state) {
  const size_t n = state.range(0);
  TBytes src = Payload(n), dst(n);
  const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  for (auto _ : state) {
    // The last argument is the key position, the value ReadUnmaskedBytes below passes on as
    // aKeyPos. It is 1 here, so the bytes written differ from those of BM_MaskBytewise, but both
    // process n bytes per iteration and their rates compare directly.
    MaskCopy(dst.data(), src.data(), n, key, 1);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

// A client connection writing one masked message (key from the cryptographic source, frame
// built, written to the memory transport).
void BM_BuildFrame(benchmark::State& state) {
  const size_t n = state.range(0);
  TqvnWSConnection_Memory c;
  c.SetTransport(trpRFC6455);
  c.SetEnabled(true);
  c.SetMasked(true);
  TBytes p = Payload(n);
  TBytesStream s(p);
  for (auto _ : state) {
    c.WriteData(s);
    // Drops the frame just built, so the output doesn't pile up over the iterations. The call is
    // inside the timed loop and counts towards the result.
    c.ClearOutput();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

// Serves one frame from memory again and again, as bytes already waiting in a socket's buffer.
class ReplayConnection : public TqvnWSConnection_Memory {
 public:
  explicit ReplayConnection(TBytes frame) : FFrame(std::move(frame)) {}
  // Needed before each ReadData: once the frame has been consumed, InputBufferSize is 0 and there
  // is nothing left to deliver.
  void Rewind() { FPos = 0; }
  int64_t InputBufferSize() override { return static_cast<int64_t>(FFrame.size() - FPos); }
  int ReadBytes(TBytes& aBuffer, int aCount) override {
    // Gives at most what is left, and 0 at the end of the frame. FPos grows only by such an n, so
    // it never passes the size and the subtraction can't wrap.
    const size_t n = std::min(static_cast<size_t>(aCount), FFrame.size() - FPos);
    aBuffer.insert(aBuffer.end(), FFrame.begin() + FPos, FFrame.begin() + FPos + n);
    FPos += n;
    return static_cast<int>(n);
  }
  // As a transport holding its input in one block does: unmasks while copying.
  int ReadUnmaskedBytes(TBytes& aBuffer, int aCount, const uint8_t aKey[4], int& aKeyPos) override {
    const size_t n = std::min(static_cast<size_t>(aCount), FFrame.size() - FPos);
    const size_t before = aBuffer.size();
    // The buffer grows first and its data pointer is taken afterwards, because resize may move the
    // storage. Bytes already in aBuffer stay in front of the new ones.
    aBuffer.resize(before + n);
    // The key position goes in and comes back advanced, so a payload read in several pieces goes
    // on with the right key byte at each piece.
    aKeyPos = static_cast<int>(MaskCopy(aBuffer.data() + before, FFrame.data() + FPos, n, aKey, aKeyPos));
    FPos += n;
    return static_cast<int>(n);
  }

 private:
  TBytes FFrame;
  size_t FPos = 0;
};

// A server connection reading one masked message and delivering it.
void BM_ReadFrame(benchmark::State& state) {
  const size_t n = state.range(0);
  TqvnWSConnection_Memory client;
  client.SetTransport(trpRFC6455);
  client.SetEnabled(true);
  client.SetMasked(true);
  TBytes p = Payload(n);
  TBytesStream s(p);
  client.WriteData(s);

  // The client writes its frame once, outside the timed loop. Every iteration then reads the same
  // bytes with the same mask key, and only the server side is measured.
  ReplayConnection server(client.TakeOutput());
  server.SetTransport(trpRFC6455);
  server.SetEnabled(true);
  int64_t got = 0;
  server.OnBinary = [&](TqvnWSConnection*, TMemoryStream& m) { got += m.Size(); };
  for (auto _ : state) {
    server.Rewind();
    server.ReadData(true);
  }
  // Compares delivered bytes with expected ones: 1000 iterations of 64 bytes must add up to 64000.
  // A lost or shortened message marks the run as failed instead of letting it look fast.
  if (got != int64_t(state.iterations()) * int64_t(n)) state.SkipWithError("messages lost");
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

// A server connection reading one masked text message (ASCII, checked as UTF-8) and delivering it.
void BM_ReadTextFrame(benchmark::State& state) {
  const size_t n = state.range(0);
  TqvnWSConnection_Memory client;
  client.SetTransport(trpRFC6455);
  client.SetEnabled(true);
  client.SetMasked(true);
  std::string text(n, 'x');
  // Letters a to z take one byte each in UTF-8, so t.size() in the handler equals n and the total
  // can be checked as in BM_ReadFrame.
  for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
  client.WriteData(text);

  ReplayConnection server(client.TakeOutput());
  server.SetTransport(trpRFC6455);
  server.SetEnabled(true);
  server.SetValidateUTF8(true);
  int64_t got = 0;
  server.OnMessage = [&](TqvnWSConnection*, const std::string& t) { got += static_cast<int64_t>(t.size()); };
  for (auto _ : state) {
    server.Rewind();
    server.ReadData(true);
  }
  if (got != int64_t(state.iterations()) * int64_t(n)) state.SkipWithError("messages lost");
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

// The UTF-8 check alone over ASCII text.
void BM_ValidateUTF8(benchmark::State& state) {
  const size_t n = state.range(0);
  TBytes text(n);
  for (size_t i = 0; i < n; ++i) text[i] = static_cast<uint8_t>('a' + i % 26);
  for (auto _ : state) benchmark::DoNotOptimize(IsWellFormedUTF8(text.data(), text.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

// The argument becomes part of the run name, here BM_Memcpy/1048576. main looks the rates up by
// these literal names, so a change of kMiB or of a function name must be made there too, or the
// ratio prints as 0.
BENCHMARK(BM_Memcpy)->Arg(kMiB);
BENCHMARK(BM_MaskBytewise)->Arg(kMiB);
BENCHMARK(BM_MaskWords)->Arg(kMiB);
BENCHMARK(BM_BuildFrame)->Arg(64)->Arg(kMiB);
BENCHMARK(BM_ReadFrame)->Arg(64)->Arg(kMiB);
BENCHMARK(BM_ReadTextFrame)->Arg(64)->Arg(kMiB);
BENCHMARK(BM_ValidateUTF8)->Arg(kMiB);

// Keeps the throughput of each run to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  // The base class prints its usual table first, then the rates are picked up. A later run with
  // the same name overwrites the earlier one, which lets the median replace the single
  // repetitions.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions, the median stands for the benchmark.
    for (const auto& r : runs) {
      // Single runs have an empty aggregate name and pass. Of the aggregates only the median does,
      // so a mean or a standard deviation never lands in rates.
      if (!r.aggregate_name.empty() && r.aggregate_name != "median") continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.run_name.str()] = it->second;
    }
  }
};
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // A benchmark left out by a command-line filter has no entry and counts as 0. Together with the
  // check in ratio it prints 0 rather than dividing by zero.
  auto rate = [&](const std::string& n) { return rep.rates.count(n) ? rep.rates[n] : 0.0; };
  const double memcpyRate = rate("BM_Memcpy/1048576");
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::cout << "\nratios (1 MiB):\n"
            << "  word masking / byte-wise XOR : " << ratio(rate("BM_MaskWords/1048576"), rate("BM_MaskBytewise/1048576")) << "x\n"
            << "  word masking / memcpy        : " << ratio(rate("BM_MaskWords/1048576"), memcpyRate) << "\n"
            << "  frame reading / memcpy       : " << ratio(rate("BM_ReadFrame/1048576"), memcpyRate)
            << "  (memcpy is " << ratio(memcpyRate, rate("BM_ReadFrame/1048576")) << "x faster)\n"
            << "  text reading / memcpy        : " << ratio(rate("BM_ReadTextFrame/1048576"), memcpyRate)
            << "  (memcpy is " << ratio(memcpyRate, rate("BM_ReadTextFrame/1048576")) << "x faster)\n"
            << "  UTF-8 check / memcpy         : " << ratio(rate("BM_ValidateUTF8/1048576"), memcpyRate) << "\n"
            << "  frame building / memcpy      : " << ratio(rate("BM_BuildFrame/1048576"), memcpyRate)
            << "  (memcpy is " << ratio(memcpyRate, rate("BM_BuildFrame/1048576")) << "x faster)\n";
  benchmark::Shutdown();
  return 0;
}
