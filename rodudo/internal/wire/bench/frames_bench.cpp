// Speed and allocations of the frame writers and parsers on full packets.
//
// Every benchmark reports "allocs/iter": heap allocations per iteration, counted by the replaced
// global operator new of common_alloc_counter. The parse path may allocate the copy of each frame's stream
// data and nothing else; parsing into reused records allocates nothing at all.
#include <benchmark/benchmark.h>

#include "common/testing/alloc_counter.h"
#include "rodudo/internal/wire/frame.h"

namespace {

using namespace rodudo;
using wire::AckFrame;
using wire::AckRange;
using wire::StreamFrame;

constexpr protocol::VersionNumber kVersion = protocol::VersionQuorvel;
constexpr size_t kFramesPerPacket = 10;
constexpr size_t kDataPerFrame = 128;  // 7 header bytes + 128 = 135; ten of them fill 1350 bytes

class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state)
      : state_(state), start_(common::testing::AllocationCount()) {}
  ~AllocationCounter() {
    const uint64_t n = common::testing::AllocationCount() - start_;
    state_.counters["allocs/iter"] =
        benchmark::Counter(double(n) / double(std::max<int64_t>(1, state_.iterations())));
  }

 private:
  benchmark::State& state_;
  uint64_t start_;
};

std::vector<StreamFrame> StreamFrames() {
  std::vector<StreamFrame> frames;
  for (size_t i = 0; i < kFramesPerPacket; ++i) {
    StreamFrame f;
    f.StreamID = protocol::StreamID(3 + 2 * i);
    f.Offset = 0x10000 + i * kDataPerFrame;
    f.DataLenPresent = true;
    f.Data.assign(kDataPerFrame, uint8_t(i));
    frames.push_back(std::move(f));
  }
  return frames;
}

utils::Buffer StreamPacket() {
  utils::Buffer b;
  for (const auto& f : StreamFrames()) {
    if (!f.Write(b, kVersion)) std::abort();
  }
  if (b.size() != protocol::MaxPacketSize) std::abort();
  return b;
}

AckFrame Ack255() {
  AckFrame f;
  f.PathID = 1;
  for (size_t i = 0; i < 255; ++i) {
    const protocol::PacketNumber last = 100000 - 3 * i;
    f.AckRanges.push_back(AckRange{last - 1, last});
  }
  f.LargestAcked = f.AckRanges.front().Last;
  f.LowestAcked = f.AckRanges.back().First;
  return f;
}

void BM_WriteStreamPacket(benchmark::State& state) {
  const auto frames = StreamFrames();
  utils::Buffer b;
  b.reserve(protocol::MaxReceivePacketSize);
  {
    AllocationCounter count(state);
    for (auto _ : state) {
      b.clear();
      for (const auto& f : frames) {
        auto len = f.MinLength(kVersion);
        benchmark::DoNotOptimize(len);
        if (!f.Write(b, kVersion)) state.SkipWithError("write failed");
      }
      benchmark::DoNotOptimize(b.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(protocol::MaxPacketSize));
}
BENCHMARK(BM_WriteStreamPacket);

// Each frame gets a new data buffer: one allocation per frame, none besides.
void BM_ParseStreamPacket(benchmark::State& state) {
  const auto packet = StreamPacket();
  {
    AllocationCounter count(state);
    for (auto _ : state) {
      utils::ByteReader r(packet);
      while (r.Len() > 0) {
        auto f = wire::ParseStreamFrame(r, kVersion);
        if (!f) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(f->Data.data());
      }
    }
  }
  state.counters["frames/iter"] = double(kFramesPerPacket);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet.size()));
}
BENCHMARK(BM_ParseStreamPacket);

// Into pooled records whose buffers are reused: no allocation at all.
void BM_ParseStreamPacketPooled(benchmark::State& state) {
  const auto packet = StreamPacket();
  wire::StreamFramePool pool;
  std::vector<StreamFrame> frames;
  for (size_t i = 0; i < kFramesPerPacket; ++i) frames.push_back(pool.Get());
  {
    AllocationCounter count(state);
    for (auto _ : state) {
      utils::ByteReader r(packet);
      for (size_t i = 0; r.Len() > 0; ++i) {
        if (!wire::ParseStreamFrame(r, kVersion, frames[i])) state.SkipWithError("parse failed");
      }
      benchmark::DoNotOptimize(frames.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet.size()));
}
BENCHMARK(BM_ParseStreamPacketPooled);

void BM_WriteAck255Blocks(benchmark::State& state) {
  const AckFrame f = Ack255();
  utils::Buffer b;
  b.reserve(protocol::MaxReceivePacketSize);
  {
    AllocationCounter count(state);
    for (auto _ : state) {
      b.clear();
      auto len = f.MinLength(kVersion);
      benchmark::DoNotOptimize(len);
      if (!f.Write(b, kVersion)) state.SkipWithError("write failed");
      benchmark::DoNotOptimize(b.data());
    }
  }
  state.counters["bytes"] = double(b.size());
}
BENCHMARK(BM_WriteAck255Blocks);

// Into a reused record: the range vector keeps its capacity, so nothing is allocated.
void BM_ParseAck255Blocks(benchmark::State& state) {
  utils::Buffer b;
  if (!Ack255().Write(b, kVersion)) std::abort();
  AckFrame f;
  f.AckRanges.reserve(256);
  {
    AllocationCounter count(state);
    for (auto _ : state) {
      utils::ByteReader r(b);
      if (!wire::ParseAckFrame(r, kVersion, f)) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(f.AckRanges.data());
    }
  }
  state.counters["ranges"] = double(f.AckRanges.size());
}
BENCHMARK(BM_ParseAck255Blocks);

// A fresh record per frame: one allocation, for the range vector.
void BM_ParseAck255BlocksFresh(benchmark::State& state) {
  utils::Buffer b;
  if (!Ack255().Write(b, kVersion)) std::abort();
  {
    AllocationCounter count(state);
    for (auto _ : state) {
      utils::ByteReader r(b);
      auto f = wire::ParseAckFrame(r, kVersion);
      if (!f) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(f->AckRanges.data());
    }
  }
}
BENCHMARK(BM_ParseAck255BlocksFresh);

}  // namespace

BENCHMARK_MAIN();
