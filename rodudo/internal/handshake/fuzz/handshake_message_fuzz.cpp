// Fuzzes the handshake message parser; whatever parses must write back and parse the same.
#include <cstddef>
#include <cstdint>

#include "rodudo/internal/handshake/handshake_message.h"

using namespace rodudo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  utils::ByteReader r({data, size});
  // Several messages back to back, as on the crypto stream.
  for (int i = 0; i < 4; ++i) {
    auto m = handshake::ParseHandshakeMessage(r);
    if (!m) return 0;
    (void)m->String();
    const auto bytes = m->Serialize();
    utils::ByteReader again(bytes);
    auto m2 = handshake::ParseHandshakeMessage(again);
    if (!m2 || !(*m2 == *m) || again.Len() != 0) __builtin_trap();
  }
  return 0;
}
