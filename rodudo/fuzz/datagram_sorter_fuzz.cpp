// Feeds the datagram sorter arbitrary slices of known messages (overlapping, repeated, in any
// order, with the clock moving on): whatever comes out must be one of the messages exactly, and
// the kept bytes never exceed the limit.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rodudo/datagram_reassembly.h"

using namespace rodudo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  // Reads the input as 2-byte little-endian values. Once fewer than two bytes remain it yields 0
  // without advancing, so the message sizes below are defined even for empty input.
  auto next = [&]() -> uint32_t {
    if (pos + 2 > size) return 0;
    const uint32_t v = data[pos] | (data[pos + 1] << 8);
    pos += 2;
    return v;
  };
  ReassemblyLimits limits{.max_reassemblies = 8, .max_fragment_bytes = 64 * 1024, .max_fragments_per_message = 32};
  DatagramFlowFrameSorter sorter(1, limits);
  SizeClassPool pool;
  std::vector<std::vector<uint8_t>> messages(4);
  for (size_t m = 0; m < messages.size(); ++m) {
    messages[m].resize(1 + next() % 5000);
    // Four messages never agree at the same index, because m shifts the pattern, so bytes placed
    // from the wrong message show up in the comparison.
    for (size_t i = 0; i < messages[m].size(); ++i) messages[m][i] = static_cast<uint8_t>(i * 7 + m);
  }
  common::TimePoint now(std::chrono::seconds(10));
  while (pos + 6 <= size) {
    const uint32_t seq = next() % messages.size();
    const auto& msg = messages[seq];
    size_t from = next() % msg.size();
    // The slice is never empty: `to` runs from from + 1 up to msg.size().
    size_t to = from + 1 + next() % (msg.size() - from);
    wire::DatagramFlowFrame f;
    f.SeqNum = seq;
    f.FragOffset = from;
    // data[pos - 1] is the high byte of the third value just read, so these flag bits also take
    // part in choosing the slice length.
    f.FragPresent = to != msg.size() || (data[pos - 1] & 1);
    if (from == 0 && to == msg.size() && (data[pos - 1] & 2)) f.FragPresent = false;
    f.Data.assign(msg.begin() + static_cast<long>(from), msg.begin() + static_cast<long>(to));
    // Three such steps make 2.1 s, just past the 2 s reassembly lifetime, so state expires between
    // slices of one message.
    if ((data[pos - 1] & 0x30) == 0x30) now += std::chrono::milliseconds(700);
    (void)sorter.Push(std::move(f), now);
    if (auto out = sorter.Pop(seq, pool)) {
      if (out->DataLen() != msg.size()) std::abort();
      for (size_t i = 0; i < msg.size(); ++i) {
        if (out->Data[i] != msg[i]) std::abort();
      }
      // FragPresent on a popped frame marks a buffer borrowed from the pool, which has to go back
      // there.
      if (out->FragPresent) pool.FreeBuffer(std::move(out->Data));
    }
    if (sorter.KeptFragmentBytes() > limits.max_fragment_bytes) std::abort();
    sorter.CollectGarbage(now);
  }
  return 0;
}
