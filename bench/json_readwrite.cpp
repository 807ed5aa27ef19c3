// Reading, visiting and writing JSON: our document next to RapidJSON's DOM, nlohmann/json and
// simdjson's DOM on the same texts, a 1 MB document of mixed members and a 2 KB token-sized one.
// Figures only: rates per benchmark, ratios and the peak memory each reader takes per byte of
// text are printed at the end.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/qvnJSON.h"
#include "json_ratio_reporter.h"

using namespace qvn;

// ---------------------------------------------------------------------------------------------
// Peak memory: every allocation of the program passes through these while a meter runs, so the
// figure covers each library's own allocator (RapidJSON and simdjson use malloc directly).

extern "C" void* __libc_malloc(size_t);
// glibc's own allocator entry points. The replacements below have to call these, because a call to
// malloc from inside malloc would come straight back to itself.
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
extern "C" void __libc_free(void*);

namespace {
// Off except inside PeakOf, so during the timed benchmarks an allocation pays for little more than
// one relaxed load of this flag.
std::atomic<bool> gMetering{false};
// gLive is the running total and gPeak its highest value. They are signed because a block made
// before metering starts and freed during it takes gLive below zero.
std::atomic<long long> gLive{0}, gPeak{0};

// Adds (sign 1) or removes (sign -1) a block. It uses the block's usable size, not the requested
// one, because free gets no size and both directions must use the same measure. The block must
// still be allocated when this runs.
void Count(void* p, long long sign) {
  if (!p || !gMetering.load(std::memory_order_relaxed)) return;
  const long long bytes = sign * static_cast<long long>(malloc_usable_size(p));
  const long long now = gLive.fetch_add(bytes) + bytes;
  long long peak = gPeak.load();
  // Raises gPeak without a lock. A failed exchange reloads peak with the current value, so the
  // loop ends either when our figure is stored or when another thread has stored one at least as
  // high.
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  Count(p, 1);
  return p;
}
void* calloc(size_t a, size_t b) {
  void* p = __libc_calloc(a, b);
  Count(p, 1);
  return p;
}
// The old block is counted out before the call, since afterwards its size may no longer be
// readable. Growing a block from 24 to 40 usable bytes gives -24 then +40, a net 16. A null old
// block adds nothing, and realloc(p, 0) returning null leaves the old block counted out.
void* realloc(void* old, size_t n) {
  Count(old, -1);
  void* p = __libc_realloc(old, n);
  if (p) Count(p, 1);
  else if (n) Count(old, 1);  // a failed realloc leaves the old block
  return p;
}
// Counting has to come first: once the block is released its size can't be asked for.
void free(void* p) {
  Count(p, -1);
  __libc_free(p);
}
void* memalign(size_t a, size_t n) {
  void* p = __libc_memalign(a, n);
  Count(p, 1);
  return p;
}
// Goes through memalign above, which does the counting; counting here as well would enter the
// block twice.
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  *out = memalign(a, n);
  // The error is the return value, as POSIX has it, and a null pointer is an error only if bytes
  // were asked for.
  return *out || !n ? 0 : ENOMEM;
}
}

namespace {

// Bytes allocated at the peak of fn, beyond what was live before it.
long long PeakOf(const std::function<void()>& fn) {
  // The counters are global, so calls must not nest or overlap, and they are reset before metering
  // starts. Only the highest running total matters: allocating 64 and 32, freeing the 64 and
  // allocating 48 gives totals of 64, 96, 32 and 80, so the result is 96.
  gLive = 0;
  gPeak = 0;
  gMetering = true;
  fn();
  gMetering = false;
  return gPeak.load();
}

// ---------------------------------------------------------------------------------------------
// The texts

// Objects with strings (some with escapes), integers, fractions, booleans, nulls, nested arrays
// and objects, until the text passes 1 MB.
const std::string& LargeDocument() {
  // Built once, on the first call, and then shared, so the returned reference stays valid and
  // later calls cost no generation time.
  static const std::string text = [] {
    std::string s = "{\"generator\":\"bench\",\"items\":[";
    // The size is tested before each item, so the text ends past 1,048,576 bytes by less than one
    // item and the closing brackets.
    for (int i = 0; s.size() < (1u << 20); ++i) {
      if (i) s += ',';
      // The values vary with i but are the same in every run. Item 1234 gets price 234.70 (1234 %
      // 1000 and 1234 % 97), active true, w 34 and h 44. The escapes in "text" reach the readers
      // as JSON escapes, so they have to be decoded.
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

// What a token endpoint answers: long opaque tokens, a few claims and a small nested object.
const std::string& TokenDocument() {
  static const std::string text = [] {
    // Makes n letters that need no escaping. Steps of 7 modulo 26 pass through the whole alphabet
    // before repeating, and every third letter is lower case: seed 1 starts "bIPwD".
    auto opaque = [](size_t n, char seed) {
      std::string t;
      for (size_t i = 0; i < n; ++i) t += static_cast<char>('A' + (seed + i * 7) % 26 + (i % 3 == 0 ? 32 : 0));
      return t;
    };
    // The three tokens make up 1600 characters of the text, so long plain strings dominate here,
    // while the large document is mostly short members. The escaped slashes in "iss" still leave
    // something to decode.
    std::string s = "{\"access_token\":\"" + opaque(820, 1) + "\",\"token_type\":\"Bearer\",\"expires_in\":3600,"
                    "\"refresh_token\":\"" + opaque(180, 5) + "\",\"scope\":\"openid profile email offline_access\","
                    "\"id_token\":\"" + opaque(600, 9) + "\",\"iss\":\"https:\\/\\/issuer.example.com\\/\","
                    "\"aud\":[\"client-1\",\"client-2\"],\"iat\":1766224800,\"exp\":1766228400,\"nbf\":1766224800,"
                    "\"sub\":\"248289761001\",\"name\":\"Jane Doe\",\"email_verified\":true,\"roles\":[\"reader\","
                    "\"writer\",\"admin\"],\"address\":{\"street\":\"1234 Hollywood Blvd.\",\"locality\":\"Los Angeles\","
                    "\"region\":\"CA\",\"postal_code\":\"90210\",\"country\":\"US\"},\"amr\":[\"pwd\",\"mfa\"],"
                    "\"session_state\":null,\"ratio\":0.25}";
    return s;
  }();
  return text;
}

// The same number is the argument given to each registered benchmark: 0 picks the large text,
// anything else the token one.
const std::string& Text(int which) { return which ? TokenDocument() : LargeDocument(); }

// Call it after the timed loop, when iterations() is final. It yields the bytes_per_second counter
// that main compares. The write benchmarks also count the input's size, so a library whose output
// is shorter or longer is still rated on the same bytes.
void SetBytes(benchmark::State& state, int which) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Text(which).size()));
}

// ---------------------------------------------------------------------------------------------
// Visiting every node: kind, name and value text of each, as a caller walks a document.

size_t VisitQvn(const IqvnJSON& doc) {
  size_t sum = 0;
  const int n = doc->Count();
  for (int i = 0; i < n; ++i) {
    IqvnObjectJSON node = doc->GetItem(i);
    const TqvnJSONtype kind = node->JSONType();
    sum += static_cast<size_t>(kind) + node->Name().size();
    // Containers add the sum of their subtree, other nodes the length of their text, and a value
    // without text adds nothing. Declaring value in the condition keeps it alive while the text
    // pointer into it is used.
    if (kind == qvnJSONObject || kind == qvnJSONList) sum += VisitQvn(node->JSONObject());
    else if (const TqvnJSONValue value = node->Value(); const std::string* text = value.Text()) sum += text->size();
  }
  return sum;
}

// The same walk without handles or copies, through the accessors for code that holds the document
// (which keep every node and child document they reach).
size_t VisitQvnRaw(const TqvnJSON& doc) {
  size_t sum = 0;
  const int n = doc.Count();
  for (int i = 0; i < n; ++i) {
    const TqvnObjectJSON* node = doc.Node(i);
    const TqvnJSONtype kind = node->JSONType();
    sum += static_cast<size_t>(kind);
    sum += node->NameView().size();
    // A node without a child document gives null here, and the cast of null is null too, so it
    // falls through to its stored text.
    if (auto* child = static_cast<const TqvnJSON*>(dynamic_cast<const TqvnJSON*>(node->ChildDocument())))
      sum += VisitQvnRaw(*child);
    else if (const std::optional<std::string_view> text = node->StoredText())
      sum += text->size();
  }
  return sum;
}

// The sum exists only so that the walk can't be optimized away. {"ab":"xyz"} gives 3 for the
// object, 2 for the name, 5 for the string type and 3 for its length: 13. Sums of different
// libraries don't agree, since each numbers its types its own way.
size_t VisitRapid(const rapidjson::Value& v) {
  size_t sum = static_cast<size_t>(v.GetType());
  if (v.IsObject()) {
    for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) sum += m->name.GetStringLength() + VisitRapid(m->value);
  } else if (v.IsArray()) {
    for (const auto& e : v.GetArray()) sum += VisitRapid(e);
  } else if (v.IsString()) {
    sum += v.GetStringLength();
  } else if (v.IsNumber()) {
    // GetDouble takes integers and fractions alike, so one branch covers both. The cast drops the
    // fraction: 234.70 adds 234 and -1.25e-3 adds 0.
    sum += static_cast<size_t>(v.GetDouble());
  }
  return sum;
}

size_t VisitNlohmann(const nlohmann::json& j) {
  size_t sum = static_cast<size_t>(j.type());
  if (j.is_object()) {
    // An explicit iterator, because a plain range-for over an object yields the values without
    // their keys.
    for (auto it = j.begin(); it != j.end(); ++it) sum += it.key().size() + VisitNlohmann(it.value());
  } else if (j.is_array()) {
    for (const auto& e : j) sum += VisitNlohmann(e);
  } else if (j.is_string()) {
    // get_ref reads the string in place; get<std::string>() would add a copy to the timed walk.
    sum += j.get_ref<const std::string&>().size();
  } else if (j.is_number()) {
    sum += static_cast<size_t>(j.get<double>());
  }
  return sum;
}

// An element is a small handle into the parser's memory, so passing it by value is cheap, but it
// is valid only while the parser lives and has not parsed again.
size_t VisitSimd(simdjson::dom::element e) {
  size_t sum = static_cast<size_t>(e.type());
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT:
      for (auto field : simdjson::dom::object(e)) sum += field.key.size() + VisitSimd(field.value);
      break;
    case simdjson::dom::element_type::ARRAY:
      for (auto child : simdjson::dom::array(e)) sum += VisitSimd(child);
      break;
    case simdjson::dom::element_type::STRING:
      sum += std::string_view(e).size();
      break;
    // The conversion to double accepts all three number kinds.
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      sum += static_cast<size_t>(double(e));
      break;
    // Booleans and nulls add only their type number.
    default:
      break;
  }
  return sum;
}

// ---------------------------------------------------------------------------------------------
// qvnJSON

void BM_Read_qvnJSON(benchmark::State& state, int which) {
  // One document is made outside the loop and read into again on each pass, whereas the RapidJSON
  // and nlohmann loops build a new one every time.
  TInterfacedPtr<TqvnJSON> doc(new TqvnJSON());
  for (auto _ : state) {
    doc->Read(Text(which));
    benchmark::DoNotOptimize(doc->Count());
  }
  SetBytes(state, which);
}

void BM_Visit_qvnJSON(benchmark::State& state, int which) {
  TInterfacedPtr<TqvnJSON> doc(new TqvnJSON());
  IqvnJSON handle(doc.get());
  for (auto _ : state) {
    // The read is part of the timed loop, here and in the other Visit benchmarks, so their rates
    // cover parsing plus the walk.
    doc->Read(Text(which));
    benchmark::DoNotOptimize(VisitQvn(handle));
  }
  SetBytes(state, which);
}

void BM_VisitRaw_qvnJSON(benchmark::State& state, int which) {
  TInterfacedPtr<TqvnJSON> doc(new TqvnJSON());
  for (auto _ : state) {
    doc->Read(Text(which));
    benchmark::DoNotOptimize(VisitQvnRaw(*doc));
  }
  SetBytes(state, which);
}

// An unchanged read document: its text is copied.
void BM_Write_qvnJSON(benchmark::State& state, int which) {
  TInterfacedPtr<TqvnJSON> doc(new TqvnJSON());
  doc->Read(Text(which));
  // Checked before timing starts. SkipWithError marks the benchmark as failed and makes the loop
  // below run no passes, so no rate is measured for wrong output.
  if (doc->Text() != Text(which)) state.SkipWithError("text does not come back unchanged");
  for (auto _ : state) {
    std::string text = doc->Text();
    benchmark::DoNotOptimize(text.data());
  }
  SetBytes(state, which);
}

// Every node made (as after a visit) but none changed: still copied.
void BM_WriteNodes_qvnJSON(benchmark::State& state, int which) {
  TInterfacedPtr<TqvnJSON> doc(new TqvnJSON());
  doc->Read(Text(which));
  // The walk happens once and untimed; only the writes after it are measured.
  benchmark::DoNotOptimize(VisitQvn(IqvnJSON(doc.get())));
  if (doc->Text() != Text(which)) state.SkipWithError("text does not come back unchanged");
  for (auto _ : state) {
    std::string text = doc->Text();
    benchmark::DoNotOptimize(text.data());
  }
  SetBytes(state, which);
}

// Every node touched (its name set again): nothing can be copied, the writer walks every node.
void TouchAll(const IqvnJSON& doc) {
  for (int i = 0; i < doc->Count(); ++i) {
    IqvnObjectJSON node = doc->GetItem(i);
    // Setting the same name leaves the content equal, so the text expected afterwards is still the
    // input.
    node->SetName(node->Name());
    if (node->JSONType() == qvnJSONObject || node->JSONType() == qvnJSONList) TouchAll(node->JSONObject());
  }
}

void BM_WriteChanged_qvnJSON(benchmark::State& state, int which) {
  TInterfacedPtr<TqvnJSON> doc(new TqvnJSON());
  doc->Read(Text(which));
  TouchAll(IqvnJSON(doc.get()));
  if (doc->Text() != Text(which)) state.SkipWithError("text does not come back unchanged");
  for (auto _ : state) {
    std::string text = doc->Text();
    benchmark::DoNotOptimize(text.data());
  }
  SetBytes(state, which);
}

// ---------------------------------------------------------------------------------------------
// RapidJSON

void BM_Read_RapidJSON(benchmark::State& state, int which) {
  for (auto _ : state) {
    // A new document on each pass, so allocating and freeing its memory is timed too.
    rapidjson::Document d;
    d.Parse(Text(which).data(), Text(which).size());
    benchmark::DoNotOptimize(d.IsObject());
  }
  SetBytes(state, which);
}

void BM_Visit_RapidJSON(benchmark::State& state, int which) {
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(Text(which).data(), Text(which).size());
    benchmark::DoNotOptimize(VisitRapid(d));
  }
  SetBytes(state, which);
}

void BM_Write_RapidJSON(benchmark::State& state, int which) {
  rapidjson::Document d;
  d.Parse(Text(which).data(), Text(which).size());
  for (auto _ : state) {
    // The buffer starts empty on each pass, so its growth is part of the time, as it is for the
    // strings the other writers return.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  SetBytes(state, which);
}

// ---------------------------------------------------------------------------------------------
// nlohmann/json

void BM_Read_nlohmann(benchmark::State& state, int which) {
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(Text(which));
    benchmark::DoNotOptimize(j.is_object());
  }
  SetBytes(state, which);
}

void BM_Visit_nlohmann(benchmark::State& state, int which) {
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(Text(which));
    benchmark::DoNotOptimize(VisitNlohmann(j));
  }
  SetBytes(state, which);
}

void BM_Write_nlohmann(benchmark::State& state, int which) {
  nlohmann::json j = nlohmann::json::parse(Text(which));
  for (auto _ : state) {
    // dump() without arguments writes compact text, which suits inputs that have no white space
    // between tokens.
    std::string text = j.dump();
    benchmark::DoNotOptimize(text.data());
  }
  SetBytes(state, which);
}

// ---------------------------------------------------------------------------------------------
// simdjson (its parser is kept between reads, as it is meant to be used)

void BM_Read_simdjson(benchmark::State& state, int which) {
  // Buffers allocated by the first parse are reused by later ones. Each parse invalidates the
  // elements of the one before, so e must not outlive its pass.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element e = parser.parse(Text(which));
    benchmark::DoNotOptimize(e.is_object());
  }
  SetBytes(state, which);
}

void BM_Visit_simdjson(benchmark::State& state, int which) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element e = parser.parse(Text(which));
    benchmark::DoNotOptimize(VisitSimd(e));
  }
  SetBytes(state, which);
}

void BM_Write_simdjson(benchmark::State& state, int which) {
  // The parser owns what e refers to and so must stay alive through the whole loop.
  simdjson::dom::parser parser;
  simdjson::dom::element e = parser.parse(Text(which));
  for (auto _ : state) {
    std::string text = simdjson::minify(e);
    benchmark::DoNotOptimize(text.data());
  }
  SetBytes(state, which);
}

// Registers fn as "fn/1MB" with which = 0 and "fn/2KB" with which = 1. main builds these names
// again as strings to find the rates, so a changed suffix must be changed there too.
#define QVN_JSON_BENCH(fn)                                          \
  BENCHMARK_CAPTURE(fn, 1MB, 0)->Unit(benchmark::kMicrosecond);     \
  BENCHMARK_CAPTURE(fn, 2KB, 1)->Unit(benchmark::kMicrosecond)

QVN_JSON_BENCH(BM_Read_qvnJSON);
QVN_JSON_BENCH(BM_Read_RapidJSON);
QVN_JSON_BENCH(BM_Read_nlohmann);
QVN_JSON_BENCH(BM_Read_simdjson);
QVN_JSON_BENCH(BM_Visit_qvnJSON);
QVN_JSON_BENCH(BM_VisitRaw_qvnJSON);
QVN_JSON_BENCH(BM_Visit_RapidJSON);
QVN_JSON_BENCH(BM_Visit_nlohmann);
QVN_JSON_BENCH(BM_Visit_simdjson);
QVN_JSON_BENCH(BM_Write_qvnJSON);
// Not among the pairs main builds, so it shows up only in the console table, not in the ratios.
QVN_JSON_BENCH(BM_WriteNodes_qvnJSON);
QVN_JSON_BENCH(BM_WriteChanged_qvnJSON);
QVN_JSON_BENCH(BM_Write_RapidJSON);
QVN_JSON_BENCH(BM_Write_nlohmann);
QVN_JSON_BENCH(BM_Write_simdjson);

// Peak bytes each reader takes for a text, read alone and read then visited, per byte of text;
// then how ours compares with the others after a full visit.
void PrintMemory() {
  std::printf("\nPeak memory per byte of text (read / read and visit every node):\n");
  // Collected while the tables print and shown after both of them.
  std::vector<std::string> ratios;
  for (int which : {0, 1}) {
    // Fetched before any metering, so building the text never counts towards a reader.
    const std::string& text = Text(which);
    const double size = static_cast<double>(text.size());
    const char* doc = which ? "2KB" : "1MB";
    long long ours = 0;  // the first row's figure after a visit
    // Measures one reader in two separate runs, each from zeroed counters, and prints both peaks
    // divided by the text size.
    auto row = [&](const char* name, const std::function<void(bool)>& run) {
      const long long read = PeakOf([&] { run(false); });
      const long long visit = PeakOf([&] { run(true); });
      std::printf("  %-4s %-14s %7.2f / %7.2f\n", doc, name, read / size, visit / size);
      char line[128];
      // Zero means no row has run yet, so the qvnJSON row must come first: it sets ours and gets
      // no ratio. Each later peer is compared with it; 3,000,000 bytes for ours against 2,000,000
      // gives 1.50. The "qvnJSON, Node" row is left out of the ratios.
      if (!ours) ours = visit;
      else if (visit > 0 && std::string_view(name) != "qvnJSON, Node" && std::snprintf(line, sizeof line, "%s peak after a full visit qvnJSON / %s = %.2f", doc, name,
                                          static_cast<double>(ours) / static_cast<double>(visit)) > 0)
        ratios.emplace_back(line);
    };
    row("qvnJSON", [&](bool visit) {
      TInterfacedPtr<TqvnJSON> doc(new TqvnJSON());
      doc->Read(text);
      if (visit) benchmark::DoNotOptimize(VisitQvn(IqvnJSON(doc.get())));
    });
    row("RapidJSON", [&](bool visit) {
      rapidjson::Document d;
      d.Parse(text.data(), text.size());
      if (visit) benchmark::DoNotOptimize(VisitRapid(d));
    });
    row("nlohmann", [&](bool visit) {
      nlohmann::json j = nlohmann::json::parse(text);
      if (visit) benchmark::DoNotOptimize(VisitNlohmann(j));
    });
    row("simdjson", [&](bool visit) {
      // A new parser for each run, unlike in the timed benchmarks, so that its buffers are counted
      // in the peak.
      simdjson::dom::parser parser;
      simdjson::dom::element e = parser.parse(text);
      if (visit) benchmark::DoNotOptimize(VisitSimd(e));
    });
    // The walk without handles keeps every child document it reaches.
    row("qvnJSON, Node", [&](bool visit) {
      TInterfacedPtr<TqvnJSON> doc(new TqvnJSON());
      doc->Read(text);
      if (visit) benchmark::DoNotOptimize(VisitQvnRaw(*doc));
    });
  }
  std::printf("\nPeak memory ratios (lower is better for the first):\n");
  for (const std::string& r : ratios) std::printf("  %s\n", r.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Asking for the sizes also builds both texts here, before any benchmark is timed.
  std::printf("Documents: %zu and %zu bytes\n", LargeDocument().size(), TokenDocument().size());
  qvn::bench::TRatioReporter reporter("bytes_per_second");
  // Must finish before PrintRatios, which reads the rates the reporter stored during the run.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> pairs;
  // Makes 30 pairs: for each of the two texts nine plain ones, three for the walk without handles
  // and three for the changed write. If a filter leaves out either side of a pair, PrintRatios
  // skips it.
  for (const char* doc : {"1MB", "2KB"}) {
    for (const char* op : {"Read", "Visit", "Write"}) {
      for (const char* peer : {"RapidJSON", "nlohmann", "simdjson"}) {
        // For example "BM_Read_qvnJSON/1MB" against "BM_Read_simdjson/1MB".
        const std::string ours = std::string("BM_") + op + "_qvnJSON/" + doc;
        pairs.push_back({std::string(doc) + " " + op + " qvnJSON / " + peer, {ours, std::string("BM_") + op + "_" + peer + "/" + doc}});
      }
    }
    for (const char* peer : {"RapidJSON", "nlohmann", "simdjson"})
      pairs.push_back({std::string(doc) + " Visit (Node/StoredValue, no handles) qvnJSON / " + peer,
                       {std::string("BM_VisitRaw_qvnJSON/") + doc, std::string("BM_Visit_") + peer + "/" + doc}});
    // The peers have no separate changed case, so their plain Write benchmark is the reference
    // here as well.
    for (const char* peer : {"RapidJSON", "nlohmann", "simdjson"})
      pairs.push_back({std::string(doc) + " Write (every node changed) qvnJSON / " + peer,
                       {std::string("BM_WriteChanged_qvnJSON/") + doc, std::string("BM_Write_") + peer + "/" + doc}});
  }
  reporter.PrintRatios(pairs);
  PrintMemory();
  benchmark::Shutdown();
  return 0;
}
