// Cost of one probe request: packing it, and unpacking a reply in the daemon's 1024-byte buffer.
#include <benchmark/benchmark.h>

#include <vector>

#include "mpcore/speedtest/metric_message.h"

namespace {

using mpcore::speedtest::MessagePacker;
using mpcore::speedtest::MetricMessage;

MetricMessage Request() {
  MetricMessage m;
  m.ID = 123456;
  m.Timestamp = common::typedvalue::Instant::FromUnixNanos(1735689600LL * 1'000'000'000 + 17, 3600);
  m.Device = "wan0";
  m.Data.assign(mpcore::speedtest::kProbePayload.begin(), mpcore::speedtest::kProbePayload.end());
  return m;
}

void BM_Pack(benchmark::State& state) {
  MessagePacker packer;
  const MetricMessage m = Request();
  for (auto _ : state) {
    auto bytes = packer.Pack(m);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_Pack);

void BM_Unpack(benchmark::State& state) {
  MessagePacker packer;
  std::vector<uint8_t> reply = {'1', '9', '8', '.', '5', '1', '.', '1', '0', '0', '.', '1', ':', '5', '\t'};
  auto bytes = packer.Pack(Request()).value();
  reply.insert(reply.end(), bytes.begin(), bytes.end());
  reply.resize(1024, 0);
  for (auto _ : state) {
    auto pong = packer.Unpack(reply);
    benchmark::DoNotOptimize(pong);
  }
}
BENCHMARK(BM_Unpack);

}  // namespace

BENCHMARK_MAIN();
