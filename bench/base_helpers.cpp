// Throughput of the foundation's hot helpers: Base64, hexadecimal, SHA-256 (OpenSSL and the
// runtime fallback) and the JSON string escape. Figures in bytes/s of input.
#include <benchmark/benchmark.h>

#include "base/qvnBase_Helpers.h"
#include "platform/net/Hashes.h"
#include "platform/rtl/SysUtils.h"

using namespace qvn;

namespace {

// Times encoding, decoding, hashing and escaping helpers on inputs of 64 bytes, 4 KB and 1 MB, the
// three sizes that Sizes attaches to every benchmark here. Each function builds its input before
// the loop, from random bytes or a repeated text, so only the helper call is measured. The byte
// total is set after the loop, when the iteration count is known. Where the input is derived text,
// its actual length is counted instead of the size argument.
TBytes Payload(size_t n) { return RandomBytes(n); }

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(4096)->Arg(1 << 20); }

void BM_Base64Encode(benchmark::State& state) {
  TBytes data = Payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(net::TEncoderMIME::EncodeBytes(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Apply(Sizes);

void BM_Base64Decode(benchmark::State& state) {
  std::string text = net::TEncoderMIME::EncodeBytes(Payload(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(net::TDecoderMIME::DecodeBytes(text));
  // Decoders are charged for the text they read, not the bytes they yield. Base64 turns 3 bytes
  // into 4 characters, so a 64-byte payload is read as 88 characters with padding.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode)->Apply(Sizes);

// The helper form: text through the code page, decoded back to character codes.
void BM_qvnEncodeBase64_UTF8(benchmark::State& state) {
  // The text is plain ASCII, one byte per character in UTF-8, so the size argument is also the
  // byte count.
  std::string text(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(qvnEncodeBase64(text, true));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_qvnEncodeBase64_UTF8)->Apply(Sizes);

void BM_qvnDecodeBase64(benchmark::State& state) {
  std::string text = net::TEncoderMIME::EncodeBytes(Payload(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(qvnDecodeBase64(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_qvnDecodeBase64)->Apply(Sizes);

void BM_HexToBytes(benchmark::State& state) {
  std::string hex = net::BytesToHex(Payload(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(qvnHexToBytes(hex));
  // Hexadecimal takes two digits per byte, so the 64-byte case counts 128 characters of input.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(hex.size()));
}
BENCHMARK(BM_HexToBytes)->Apply(Sizes);

void BM_BytesToHex(benchmark::State& state) {
  TBytes data = Payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(net::BytesToHex(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BytesToHex)->Apply(Sizes);

void BM_SHA256_OpenSSL(benchmark::State& state) {
  TBytes data = Payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qvnGetSHA256(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SHA256_OpenSSL)->Apply(Sizes);

void BM_SHA256_RuntimeFallback(benchmark::State& state) {
  TBytes data = Payload(static_cast<size_t>(state.range(0)));
  // The switch outlives this function, and the function timed is the same one as in the OpenSSL
  // benchmark. It must be turned off again after the loop, or later hashing in the process would
  // stay on the fallback.
  detail::qvnForceDigestFallback(true);
  for (auto _ : state) benchmark::DoNotOptimize(qvnGetSHA256(data));
  detail::qvnForceDigestFallback(false);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SHA256_RuntimeFallback)->Apply(Sizes);

// Typical JSON text: mostly ASCII with quotes, slashes and a few non-ASCII characters.
void BM_JSONEscape_Mixed(benchmark::State& state) {
  // One unit is 44 bytes. Whole units are appended until the size is reached, so no multi-byte
  // character is cut and the text may overshoot: the 64-byte case holds two units, 88 bytes. That
  // is why the byte total uses text.size().
  std::string unit = "{\"path\":\"/api/v1/items\",\"name\":\"Caf\xC3\xA9 \xE2\x82\xAC\"}\n";
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += unit;
  for (auto _ : state) benchmark::DoNotOptimize(qvnEncodeJSONString(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JSONEscape_Mixed)->Apply(Sizes);

void BM_JSONEscape_PlainASCII(benchmark::State& state) {
  // Nothing in this text needs escaping, so the figure shows the cost of scanning and copying
  // alone, as a contrast to the mixed text.
  std::string text(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(qvnEncodeJSONString(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_JSONEscape_PlainASCII)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
