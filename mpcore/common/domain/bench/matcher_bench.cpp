// The domain set of 100,000 names: its size per trie edge (indexes included) and the cost of a
// lookup against a binary search over the same sorted keys.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mpcore/common/domain/matcher.h"

namespace {

using mpcore::domain::ReverseDomain;
using mpcore::domain::SuccinctSet;

// Data shared by both benchmarks, so that they answer the same probes over the same keys.
struct Fixture {
  std::vector<std::string> keys;     // reversed names, sorted
  std::vector<std::string> probes;   // reversed names to look up: half stored, half not
  size_t edges = 0;
  std::unique_ptr<SuccinctSet> set;
};

// Built once, on the first call; both benchmarks call this before their timed loop, so the setup
// is not measured.
const Fixture& Get() {
  static const Fixture f = [] {
    Fixture x;
    // The fixed seed gives the same names and probes on every run, which keeps results comparable.
    std::mt19937 rng(1);
    const char* tlds[] = {"com", "net", "org", "cn", "io", "de"};
    std::vector<std::string> names;
    while (names.size() < 100'000) {
      std::string n;
      const int labels = 1 + static_cast<int>(rng() % 3);
      for (int l = 0; l < labels; ++l) {
        const int len = 3 + static_cast<int>(rng() % 8);
        for (int i = 0; i < len; ++i) n.push_back(static_cast<char>('a' + rng() % 26));
        n.push_back('.');
      }
      n += tlds[rng() % 6];
      names.push_back(ReverseDomain(n));
    }
    std::sort(names.begin(), names.end());
    // SuccinctSet needs sorted, distinct keys. Random names can collide, so fewer than 100,000 may
    // remain; the "keys" counter reports the real number.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    x.keys = names;
    x.set = std::make_unique<SuccinctSet>(x.keys);
    // The trie stores one label byte per edge, so the label count is the edge count.
    x.edges = x.set->labels().size();
    for (size_t i = 0; i < 4096; ++i) {
      std::string k = x.keys[rng() % x.keys.size()];
      // Odd probes change only the last byte, so a miss usually fails near the end of the walk
      // instead of at the root. A changed key can by chance still be stored.
      if (i % 2) k.back() = static_cast<char>(k.back() == 'z' ? 'a' : k.back() + 1);
      x.probes.push_back(k);
    }
    return x;
  }();
  return f;
}

void BM_SuccinctSetHas(benchmark::State& state) {
  const Fixture& f = Get();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    // The mask wraps the index over the 4096 probes without a division; it works because that
    // count is a power of two.
    hits += f.set->Has(f.probes[i++ & 4095]);
  }
  benchmark::DoNotOptimize(hits);
  state.counters["keys"] = static_cast<double>(f.keys.size());
  state.counters["edges"] = static_cast<double>(f.edges);
  state.counters["bytes_per_edge"] = static_cast<double>(f.set->MemoryBytes()) / static_cast<double>(f.edges);
}
BENCHMARK(BM_SuccinctSetHas);

// No key carries a suffix marker, so Has is plain membership here and this search gives the same
// answers.
void BM_SortedKeysBinarySearch(benchmark::State& state) {
  const Fixture& f = Get();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += std::binary_search(f.keys.begin(), f.keys.end(), f.probes[i++ & 4095]);
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_SortedKeysBinarySearch);

}  // namespace

BENCHMARK_MAIN();
