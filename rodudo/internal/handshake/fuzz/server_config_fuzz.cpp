// Fuzzes the client's parser of the server config (the SCFG value of a rejection).
#include <cstddef>
#include <cstdint>

#include "rodudo/internal/handshake/server_config.h"

using namespace rodudo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = handshake::parseServerConfig({data, size});
  if (!cfg) return 0;
  const auto& c = **cfg;
  if (c.Get().size() != size || c.ID.size() != 16 || c.obit.size() != 8 || c.sharedSecret.size() != 32 ||
      c.expiry_unix < 0 || c.expiry_unix > (int64_t(1) << 62) - 1) {
    __builtin_trap();
  }
  (void)c.IsExpired(0);
  return 0;
}
