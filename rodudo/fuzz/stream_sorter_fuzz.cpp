// Feeds the stream frame sorter frames of a known byte stream at any offsets and lengths (repeated,
// overlapping, out of order, empty with and without FIN) and checks it against a reference map
// of the received bytes: popped frames continue exactly at the read position with the stream's
// bytes, the read position reaches the end of the received prefix, and the gap list stays
// ordered, disjoint and within its limit.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rodudo/stream_frame_sorter.h"

using namespace rodudo;

namespace {
uint8_t ByteAt(uint64_t off) { return static_cast<uint8_t>(off * 131 + (off >> 8) + 3); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint64_t kSpan = 1 << 16;
  StreamFrameSorter sorter;
  std::vector<bool> received(kSpan + 2048, false);
  uint64_t prefix = 0;  // bytes [0, prefix) received in the reference
  size_t pos = 0;
  while (pos + 4 <= size) {
    const uint64_t off = data[pos] | (data[pos + 1] << 8);
    const uint8_t flags = data[pos + 3];
    uint64_t len = data[pos + 2];
    if (flags & 0x80) len *= 8;  // frames up to 2040 bytes
    pos += 4;
    wire::StreamFrame f;
    f.StreamID = 3;
    f.Offset = off;
    f.FinBit = (flags & 1) != 0;
    for (uint64_t i = 0; i < len; ++i) f.Data.push_back(ByteAt(off + i));
    auto r = sorter.Push(std::move(f));
    if (r && len > 0) {
      for (uint64_t i = 0; i < len; ++i) received[off + i] = true;
    }
    if (!r && len > 0 && !IsSorterCondition(r.error(), SorterCondition::kDuplicate)) {
      // Only the gap limit may refuse a frame with data; a duplicate must hold no new byte.
      if (r.error().message() != kErrTooManyGaps) std::abort();
    }
    if (!r && IsSorterCondition(r.error(), SorterCondition::kDuplicate) && len > 0) {
      for (uint64_t i = 0; i < len; ++i) {
        if (off + i >= sorter.ReadPosition() && !received[off + i]) std::abort();
      }
    }
    while (prefix < received.size() && received[prefix]) ++prefix;

    // Gap list: ordered, disjoint, bounded.
    if (sorter.Gaps().Len() > StreamFrameSorter::kMaxGaps) std::abort();
    uint64_t last_end = 0;
    bool first = true;
    for (auto* g = sorter.Gaps().Front(); g != nullptr; g = g->Next()) {
      if (g->Value.Start >= g->Value.End) std::abort();
      if (!first && g->Value.Start <= last_end) std::abort();
      first = false;
      last_end = g->Value.End;
    }

    if (flags & 0x40) {
      while (auto p = sorter.Pop()) {
        if (p->Offset + p->DataLen() != sorter.ReadPosition()) std::abort();
        for (uint64_t i = 0; i < p->DataLen(); ++i) {
          if (p->Data[i] != ByteAt(p->Offset + i)) std::abort();
        }
      }
      // Everything received in order has come out (a FIN-only frame may sit at the end).
      if (sorter.ReadPosition() != prefix) std::abort();
    }
  }
  return 0;
}
