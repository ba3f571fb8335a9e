// Lenient decoding (case-insensitive keys, type checks) of a 1 MiB body against a plain parse of
// the same text. The lenient path should cost at most three plain parses.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/model/models.h"

namespace {

// A list of speed-mode rules of about 1 MiB, keys in mixed letter case.
std::string MakeBody() {
  std::string body = "[";
  int i = 0;
  while (body.size() < (1u << 20) - 200) {
    if (i) body += ',';
    body += R"({"Priority":)" + std::to_string(i % 1000) + R"(,"SRCIP":"10.0.0.0/8","dstIP":"192.0.2.)" +
            std::to_string(i % 255) +
            R"(","protocol":"udp","srcPorts":"1000-2000","DstPorts":"53","speedMode":2,"extra":"ignored"})";
    ++i;
  }
  body += "]";
  return body;
}

const std::string& Body() {
  static const std::string body = MakeBody();
  return body;
}

void BM_PlainParse(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(Body());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body().size()));
}
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);

void BM_LenientDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto rules = pkg::model::Decode<std::vector<pkg::model::SpeedModeRule>>(Body());
    if (!rules) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(rules);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body().size()));
}
BENCHMARK(BM_LenientDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
