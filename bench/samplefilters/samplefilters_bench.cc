// Costs on the sampling hot path: the activity chain judges every activity
// row and slow-log event, and the sketches behind it (and behind the
// EXPLAIN memory and the tag-rate detector) are touched once per event.
//
// Goals: at least 2 million default-chain checks a second on one core, and
// no heap allocation per call anywhere here: the "allocs" counter (per item)
// stays at the few millionths that the benchmark library's own loop costs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "core/stats/sketch/lastseen32p/lastseen32p.h"
#include "core/stats/sketch/set/set.h"
#include "queryagent/filter/record.h"
#include "queryagent/samplechain/samplechain.h"
#include "queryagent/tagrate/tagrate.h"

namespace {
std::atomic<int64_t> allocations{0};
}  // namespace

// All out of line, so that the compiler does not pair the malloc and free
// inside them with the calls outside and warn of a mismatch.
[[gnu::noinline]] void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace qx {
namespace {

constexpr int64_t kDefaultSlots = 7500;

// Allocations per item over the timed loop.
class AllocCounter {
 public:
  explicit AllocCounter(benchmark::State& state) : state_(state), start_(allocations.load()) {}
  ~AllocCounter() {
    const auto n = static_cast<double>(allocations.load() - start_);
    state_.counters["allocs"] = benchmark::Counter(n, benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  int64_t start_;
};

std::vector<uint64_t> Keys(size_t n) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> keys(n);
  for (uint64_t& k : keys) k = rng();
  return keys;
}

// A day's mix: mostly fast queries from a working set larger than the
// sketch, some slow or failed ones, a few prepares and cursors.
std::vector<filter::Record> Events(size_t n) {
  std::mt19937_64 rng(7);
  std::vector<filter::Record> events(n);
  for (filter::Record& e : events) {
    e.query_id = rng() % 20000 + 1;
    e.text = "select * from orders where customer_id = $1";
    e.tags = {{"app", "web"}};
    uint64_t kind = rng() % 100;
    e.duration = std::chrono::microseconds(kind < 2 ? 1500000 : static_cast<int64_t>(rng() % 5000));
    if (kind == 2) e.error = "canceling statement due to statement timeout";
    if (kind == 3) e.action = "prepare";
    if (kind == 4) e.is_cursor_op = true;
  }
  return events;
}

void BM_DefaultChainCheck(benchmark::State& state) {
  const pattern::PatternFilter patterns;  // the process filter without patterns
  filter::FilterChain chain = samplechain::New(samplechain::Settings{}, &patterns).value();
  const std::vector<filter::Record> events = Events(1 << 16);
  auto t = std::chrono::system_clock::from_time_t(1766000000);
  size_t i = 0;
  AllocCounter allocs(state);
  for (auto _ : state) {
    // About a thousand rows a second, as a busy server's activity view gives.
    if ((i & 1023) == 0) t += std::chrono::seconds(1);
    benchmark::DoNotOptimize(chain.Check(t, events[i & (events.size() - 1)]));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DefaultChainCheck);

// One write per sketch kind, so that one body serves all three.
bool Write(lastseen32::Sketch& s, uint64_t key, uint32_t t) { return s.Update(key, t | 1); }
lastseen::SeenCertainty Write(lastseen32p::Sketch& s, uint64_t key, uint32_t t) {
  return s.Update(key, t);
}
lastseen::SeenCertainty Write(set::Sketch& s, uint64_t key, uint32_t) { return s.Update(key); }

// Writes over a key set twice the sketch's capacity, so old keys fade.
template <auto NewSketch>
void BM_SketchUpdate(benchmark::State& state) {
  auto s = NewSketch(kDefaultSlots).value();
  const std::vector<uint64_t> keys = Keys(1 << 14);
  uint32_t i = 0;
  AllocCounter allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Write(s, keys[i & (keys.size() - 1)], i));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SketchUpdate<lastseen32::NewSketch>)->Name("BM_Lastseen32Update");
BENCHMARK(BM_SketchUpdate<lastseen32p::NewSketch>)->Name("BM_Lastseen32pUpdate");
BENCHMARK(BM_SketchUpdate<set::NewSketch>)->Name("BM_SetUpdate");

// Lookups of a key set of which half was written.
template <auto NewSketch>
void BM_SketchLookup(benchmark::State& state) {
  auto s = NewSketch(kDefaultSlots).value();
  const std::vector<uint64_t> keys = Keys(1 << 14);
  for (size_t k = 0; k < keys.size(); k += 2) Write(s, keys[k], 5);
  size_t i = 0;
  AllocCounter allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(s.Lookup(keys[i++ & (keys.size() - 1)]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SketchLookup<lastseen32::NewSketch>)->Name("BM_Lastseen32Lookup");
BENCHMARK(BM_SketchLookup<lastseen32p::NewSketch>)->Name("BM_Lastseen32pLookup");
BENCHMARK(BM_SketchLookup<set::NewSketch>)->Name("BM_SetLookup");

void BM_TagRateAddTag(benchmark::State& state) {
  tagrate::Detector d = tagrate::NewDetector(kDefaultSlots, 60, 10).value();
  std::vector<std::string> values;
  for (int k = 0; k < 4096; ++k) values.push_back("req-" + std::to_string(k * 7919));
  uint32_t t = 1766000000;
  size_t i = 0;
  AllocCounter allocs(state);
  for (auto _ : state) {
    if ((i & 255) == 0) ++t;
    d.AddTag("request_id", values[i++ & (values.size() - 1)], t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TagRateAddTag);

}  // namespace
}  // namespace qx
