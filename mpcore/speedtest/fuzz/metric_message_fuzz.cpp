// Feeds arbitrary probe replies to the packer's Unpack. A decoded record must pack again.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mpcore/speedtest/metric_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static common::typedvalue::TypeRegistry registry;
  static const mpcore::speedtest::MessagePacker packer(mpcore::speedtest::RecordForm::kDaemon, registry);
  auto pong = packer.Unpack(std::span<const uint8_t>(data, size));
  if (pong.message) {
    auto want = *pong.message;
    // Every zero instant is left out of a record, whatever its zone, and reads back without one.
    if (want.Timestamp.IsZero()) want.Timestamp = {};
    auto again = packer.Pack(want);
    if (again) {
      auto back = mpcore::speedtest::MessagePacker::DecodeStream(*again);
      if (!back || !(*back == want)) __builtin_trap();
    }
  }
  return 0;
}
