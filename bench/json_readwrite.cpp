// Reading and writing a 1 MB document of mixed members: our JSON document next to RapidJSON and
// nlohmann/json on the same text. Figures only; ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <nlohmann/json.hpp>
#include <string>

#include "json/qvnJSON.h"
#include "json_ratio_reporter.h"

using namespace qvn;

namespace {

// Objects with strings (some with escapes), integers, fractions, booleans, nulls, nested arrays
// and objects, until the text passes 1 MB.
const std::string& Document() {
  static const std::string text = [] {
    std::string s = "{\"generator\":\"bench\",\"items\":[";
    for (int i = 0; s.size() < (1u << 20); ++i) {
      if (i) s += ',';
      s += "{\"id\":" + std::to_string(i) + ",\"name\":\"item number " + std::to_string(i) +
           "\",\"price\":" + std::to_string(i % 1000) + "." + std::to_string(i % 97) +
           ",\"ratio\":-1.25e-3,\"active\":" + (i % 3 ? "true" : "false") +
           ",\"note\":null,\"text\":\"a \\\"quoted\\\" word, a tab\\t and \\u00e9\","
           "\"tags\":[\"red\",\"green\",\"blue\"],\"dims\":{\"w\":" + std::to_string(i % 50) +
           ",\"h\":" + std::to_string(i % 70) + ",\"unit\":\"cm\"},\"history\":[1,2,3,5,8,13]}";
    }
    s += "]}";
    return s;
  }();
  return text;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Document().size()));
}

void BM_Read_qvnJSON(benchmark::State& state) {
  TInterfacedPtr<TqvnJSON> doc(new TqvnJSON());
  for (auto _ : state) {
    doc->Read(Document());
    benchmark::DoNotOptimize(doc->Count());
  }
  SetBytes(state);
}

void BM_Write_qvnJSON(benchmark::State& state) {
  TInterfacedPtr<TqvnJSON> doc(new TqvnJSON());
  doc->Read(Document());
  if (doc->Text() != Document()) state.SkipWithError("text does not come back unchanged");
  for (auto _ : state) {
    std::string text = doc->Text();
    benchmark::DoNotOptimize(text.data());
  }
  SetBytes(state);
}

void BM_Read_RapidJSON(benchmark::State& state) {
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(Document().data(), Document().size());
    benchmark::DoNotOptimize(d.IsObject());
  }
  SetBytes(state);
}

void BM_Write_RapidJSON(benchmark::State& state) {
  rapidjson::Document d;
  d.Parse(Document().data(), Document().size());
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  SetBytes(state);
}

void BM_Read_nlohmann(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(Document());
    benchmark::DoNotOptimize(j.is_object());
  }
  SetBytes(state);
}

void BM_Write_nlohmann(benchmark::State& state) {
  nlohmann::json j = nlohmann::json::parse(Document());
  for (auto _ : state) {
    std::string text = j.dump();
    benchmark::DoNotOptimize(text.data());
  }
  SetBytes(state);
}

BENCHMARK(BM_Read_qvnJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_RapidJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_qvnJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_RapidJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("Document: %zu bytes\n", Document().size());
  qvn::bench::TRatioReporter reporter("bytes_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({{"read  qvnJSON / RapidJSON", {"BM_Read_qvnJSON", "BM_Read_RapidJSON"}},
                        {"read  qvnJSON / nlohmann", {"BM_Read_qvnJSON", "BM_Read_nlohmann"}},
                        {"write qvnJSON / RapidJSON", {"BM_Write_qvnJSON", "BM_Write_RapidJSON"}},
                        {"write qvnJSON / nlohmann", {"BM_Write_qvnJSON", "BM_Write_nlohmann"}}});
  benchmark::Shutdown();
  return 0;
}
