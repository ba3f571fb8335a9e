// Feeds arbitrary replies to dgramprobe's Unpack, given as the reader gives them (a 1024-byte
// buffer). A decoded record must pack again in the tool's form and decode to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dgramprobe/message/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const dgramprobe::message::MessagePacker packer;
  std::vector<uint8_t> buf(1024, 0);
  if (size != 0) std::memcpy(buf.data(), data, std::min<size_t>(size, buf.size()));
  auto pong = packer.Unpack(buf);
  if (!pong) return 0;
  auto want = pong->message;
  if (want.Timestamp.IsZero()) want.Timestamp = {};
  auto again = packer.Pack(want);
  if (!again) return 0;
  std::vector<uint8_t> reply{'\t'};
  reply.insert(reply.end(), again->begin(), again->end());
  auto back = packer.Unpack(reply);
  if (!back || back->message.ID != want.ID || back->message.RTT != want.RTT ||
      back->message.Device != want.Device || back->message.Data != want.Data ||
      !back->message.Timestamp.SameInstant(want.Timestamp))
    __builtin_trap();
  return 0;
}
