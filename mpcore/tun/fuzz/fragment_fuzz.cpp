// Fuzzes the fragment cache: every 6 input bytes are one fragment (identification byte, flags
// byte with the more-fragments bit and a source choice, 2-byte offset in 8-byte units, 2-byte
// length); its data is a pattern of the datagram offset, so a completed datagram must hold the
// pattern over its whole length. The cache must stay within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mpcore/tun/fragment_cache.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
uint8_t PatternAt(uint32_t off) { return static_cast<uint8_t>(off * 7 + (off >> 8)); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mpcore::tun;
  FragmentLimits lim;
  lim.max_lists = 8;
  lim.max_bytes = 1 << 16;
  lim.max_age = std::chrono::seconds(5);
  FragmentCache cache(lim);
  common::TimePoint now{std::chrono::seconds(1)};
  for (size_t at = 0; at + 6 <= size; at += 6) {
    FragmentKey k;
    k.id = data[at];
    k.src = {10, 0, 0, static_cast<uint8_t>(data[at + 1] >> 4)};
    k.protocol = 17;
    const bool more = (data[at + 1] & 1) != 0;
    const uint32_t offset = ((uint32_t{data[at + 2]} << 8 | data[at + 3]) & 0x1FFF) * 8;
    const size_t len = (size_t{data[at + 4]} << 8 | data[at + 5]) % 4096;
    std::vector<uint8_t> d(len);
    for (size_t i = 0; i < len; ++i) d[i] = PatternAt(offset + static_cast<uint32_t>(i));
    auto r = cache.AddFragment(k, offset, more, d, now);
    if (r.status == FragmentStatus::kComplete) {
      Check(r.datagram.size() <= 65535);
      for (size_t i = 0; i < r.datagram.size(); ++i) Check(r.datagram[i] == PatternAt(static_cast<uint32_t>(i)));
    }
    Check(cache.Bytes() <= lim.max_bytes && cache.Lists() <= lim.max_lists);
    now += std::chrono::milliseconds(700);
    cache.Cleanup(now);
  }
  return 0;
}
