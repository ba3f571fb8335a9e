// Walks an arbitrary echo stream the way the TCP probe reader does: header, bounded length,
// payload, next header. Every header read must re-encode to the same 20 bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "synprobe/pack/msg_packer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using synprobe::pack::MsgPacker;
  const uint64_t max_data_len = synprobe::pack::DataLenFor(1000);
  std::span<const uint8_t> rest(data, size);
  while (true) {
    auto hdr = MsgPacker::UnpackHdr(rest);
    if (!hdr) break;
    if (hdr->DataLen > max_data_len) break;  // refused before anything is sized by it
    synprobe::pack::MetricMessage m;
    m.Hdr = *hdr;
    auto packed = MsgPacker::Pack(m);
    if (!packed || packed->size() < 20 || !std::equal(packed->begin(), packed->begin() + 20, rest.begin()))
      __builtin_trap();
    const size_t frame = 20 + size_t(hdr->DataLen);
    if (rest.size() < frame) break;
    rest = rest.subspan(frame);
  }
  return 0;
}
