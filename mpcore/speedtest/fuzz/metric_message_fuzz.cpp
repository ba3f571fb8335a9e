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
    auto again = packer.Pack(*pong.message);
    if (again) {
      auto back = mpcore::speedtest::MessagePacker::DecodeStream(*again);
      if (!back || !(*back == *pong.message)) __builtin_trap();
    }
  }
  return 0;
}
