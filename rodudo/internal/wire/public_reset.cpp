/*
 * Builds and reads the public reset packet, in which a handshake message with two 8-byte
 * little-endian values follows the flags and connection ID. The writer emits the whole packet,
 * while the parser expects a reader already past the connection ID, where ParsePublicHeader leaves
 * it for a reset.
 */
#include "rodudo/internal/wire/public_reset.h"

#include "rodudo/internal/handshake/handshake_message.h"

namespace rodudo::wire {

using common::Fail;
using common::Result;

std::vector<uint8_t> WritePublicReset(protocol::ConnectionID conn_id, protocol::PacketNumber rejected,
                                      uint64_t nonce_proof) {
  utils::Buffer b;
  b.reserve(49);
  // Reset flag 0x02 plus 0x08 for a connection ID that is present, as in the public header's
  // flags.
  b.push_back(0x0A);
  utils::LittleEndian.WriteUint64(b, conn_id);
  handshake::HandshakeMessage msg{handshake::TagPRST, {}};
  utils::Buffer rnon, rseq;
  utils::LittleEndian.WriteUint64(rnon, nonce_proof);
  utils::LittleEndian.WriteUint64(rseq, rejected);
  msg.data[handshake::TagRNON] = rnon;
  msg.data[handshake::TagRSEQ] = rseq;
  msg.Write(b);
  return b;
}

Result<PublicReset> ParsePublicReset(utils::ByteReader& r) {
  auto msg = handshake::ParseHandshakeMessage(r);
  if (!msg) return Fail(msg.error());
  if (msg->tag != handshake::TagPRST) return Fail("wrong public reset tag");
  // Needs at least eight bytes, which is why each size is tested before the call; 01 02 followed
  // by zeros gives 0x0201 = 513.
  auto le64 = [](const std::vector<uint8_t>& v) {
    uint64_t x = 0;
    for (int i = 0; i < 8; ++i) x |= uint64_t(v[size_t(i)]) << (8 * i);
    return x;
  };
  PublicReset pr;
  auto rseq = msg->data.find(handshake::TagRSEQ);
  if (rseq == msg->data.end()) return Fail("RSEQ missing");
  if (rseq->second.size() != 8) return Fail("invalid RSEQ tag");
  pr.RejectedPacketNumber = le64(rseq->second);
  auto rnon = msg->data.find(handshake::TagRNON);
  if (rnon == msg->data.end()) return Fail("RNON missing");
  if (rnon->second.size() != 8) return Fail("invalid RNON tag");
  pr.Nonce = le64(rnon->second);
  return pr;
}

}  // namespace rodudo::wire
