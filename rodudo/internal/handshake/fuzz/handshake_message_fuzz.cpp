// Fuzzes the handshake message parser; whatever parses must write back and parse the same, and
// the stream reader fed the same bytes in pieces must find the same messages.
#include <cstddef>
#include <cstdint>
#include <algorithm>

#include "rodudo/internal/handshake/handshake_message.h"

using namespace rodudo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  utils::ByteReader r({data, size});
  handshake::HandshakeMessageReader reader;
  const size_t piece = size > 0 ? size_t(data[0] % 17) + 1 : 1;
  for (size_t off = 0; off < size; off += piece) reader.Feed({data + off, std::min(piece, size - off)});
  // Several messages back to back, as on the crypto stream.
  for (int i = 0; i < 4; ++i) {
    auto m = handshake::ParseHandshakeMessage(r);
    auto streamed = reader.Next();
    if (m && (!streamed || !*streamed || !((*streamed)->message == *m))) __builtin_trap();
    if (!m) return 0;
    (void)m->String();
    const auto bytes = m->Serialize();
    utils::ByteReader again(bytes);
    auto m2 = handshake::ParseHandshakeMessage(again);
    if (!m2 || !(*m2 == *m) || again.Len() != 0) __builtin_trap();
  }
  return 0;
}
