// Feeds arbitrary texts to the registration service's reply decoders: the envelope and then its
// data as a registration reply, a configuration reply and an activation reply. A decoded
// registration reply must encode and decode to the same lists.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mpcore/register/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = mpcore::reg::DecodeMprResponse(text);
  const std::string_view body = env ? std::string_view(env->data) : text;
  auto reply = mpcore::reg::DecodeSdkRegisterResponse(body);
  if (reply) {
    if (reply->access_info.size() > mpcore::reg::kMaxListEntries) __builtin_trap();
    auto back = mpcore::reg::DecodeSdkRegisterResponse(mpcore::reg::EncodeSdkRegisterResponse(*reply));
    if (!back || back->token != reply->token || back->pong_server_list != reply->pong_server_list ||
        back->access_info.size() != reply->access_info.size())
      __builtin_trap();
  }
  (void)mpcore::reg::DecodeMultiOperatorEnable(body);
  (void)mpcore::reg::DecodeActivateDeviceResponse(body);
  (void)mpcore::reg::DecodePingTimestamp(body);
  mpcore::reg::RegisterCache cache;
  (void)mpcore::reg::DecodeRegisterCache(body, cache);
  return 0;
}
