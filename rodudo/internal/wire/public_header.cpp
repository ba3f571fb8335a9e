/*
 * Writes, measures and parses the public header, whose flags byte decides which later fields
 * exist. HasPacketNumber turns flags and sender into the one rule that all three use for the
 * packet number. The fields go out as flags, connection ID, version, nonce, path ID and packet
 * number. Connection ID and version tags are little-endian, while the packet number follows the
 * version's byte order, so the parser must settle the version before it reads that number.
 */
#include "rodudo/internal/wire/public_header.h"

#include <cstring>

#include "rodudo/internal/utils/put_uint.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo::wire {

using common::Fail;
using common::Result;
using protocol::Perspective;
using protocol::PerspectiveClient;
using protocol::PerspectiveServer;

namespace {
bool ValidPacketNumberLen(protocol::PacketNumberLen l) { return l == 1 || l == 2 || l == 4 || l == 6; }
}  // namespace

bool PublicHeader::HasPacketNumber(Perspective sender) const {
  return !ResetFlag && !(VersionFlag && sender == PerspectiveServer);
}

Result<void> PublicHeader::Write(utils::Buffer& b, protocol::VersionNumber version, Perspective p) const {
  if (VersionFlag && ResetFlag) {
    return Fail("PublicHeader: Reset Flag and Version Flag should not be set at the same time");
  }
  uint8_t flags = 0;
  if (VersionFlag) flags |= 0x01;
  if (ResetFlag) flags |= 0x02;
  // The bit says that the ID is present, so it is the inverse of the field.
  if (!TruncateConnectionID) flags |= 0x08;
  if (!DiversificationNonce.empty()) {
    if (DiversificationNonce.size() != 32) return Fail("invalid diversification nonce length");
    flags |= 0x04;
  }
  const bool has_pn = HasPacketNumber(p);
  if (has_pn) {
    switch (PacketNumberLen) {
      case 2: flags |= 0x10; break;
      case 4: flags |= 0x20; break;
      case 6: flags |= 0x30; break;
      // Length 1 is coded as zero bits; an invalid length also lands here and is refused further
      // down.
      default: break;
    }
  }
  // Gathered on the stack and appended at once (every packet sent starts here).
  uint8_t head[1 + 8 + 4 + 32 + 1 + 8];  // the packet number is stored as 8 bytes (PutUintN)
  size_t n = 0;
  head[n++] = flags;
  if (!TruncateConnectionID) n += utils::PutUintN(utils::LittleEndian, head + n, ConnectionID, 8);
  if (VersionFlag && p == PerspectiveClient) {
    n += utils::PutUintN(utils::LittleEndian, head + n, protocol::VersionNumberToTag(VersionNumber), 4);
  }
  if (!DiversificationNonce.empty()) {
    std::memcpy(head + n, DiversificationNonce.data(), DiversificationNonce.size());
    n += DiversificationNonce.size();
  }
  head[n++] = PathID;
  if (has_pn && !ValidPacketNumberLen(PacketNumberLen)) {
    b.insert(b.end(), head, head + n);
    return Fail("PublicHeader: PacketNumberLen not set");
  }
  if (has_pn) n += utils::PutUintN(utils::GetByteOrder(version), head + n, PacketNumber, PacketNumberLen);
  b.insert(b.end(), head, head + n);
  return {};
}

// Adds up the fields in any order, as only the sum matters: a client header with connection ID, no
// nonce and a 2-byte packet number gives 1 + 2 + 8 + 1 = 12, or 16 with the version flag.
Result<protocol::ByteCount> PublicHeader::GetLength(Perspective p) const {
  if (VersionFlag && ResetFlag) {
    return Fail("PublicHeader: Reset Flag and Version Flag should not be set at the same time");
  }
  if (VersionFlag && p == PerspectiveServer) {
    return Fail("PublicHeader: GetLength cannot be called for VersionNegotiation packets");
  }
  protocol::ByteCount len = 1;
  if (HasPacketNumber(p)) {
    if (!ValidPacketNumberLen(PacketNumberLen)) return Fail("StopWaitingFrame: PacketNumberLen not set");
    len += PacketNumberLen;
  }
  if (!TruncateConnectionID) len += 8;
  if (VersionFlag) len += 4;
  len += DiversificationNonce.size();
  len += 1;
  return len;
}

Result<PublicHeader> ParsePublicHeader(utils::ByteReader& r, Perspective sender, protocol::VersionNumber version) {
  PublicHeader h;
  auto flags = r.ReadByte();
  if (!flags) return Fail(flags.error());
  h.ResetFlag = (*flags & 0x02) != 0;
  h.VersionFlag = (*flags & 0x01) != 0;
  // Without a known version the byte order of the packet number can't be chosen. A client's
  // version flag brings the version along, and a reset has no packet number.
  if (version == protocol::VersionUnknown && !h.ResetFlag && !h.VersionFlag) {
    return Fail("PublicHeader: Received a packet without version number, that we don't know the version for");
  }
  h.TruncateConnectionID = (*flags & 0x08) == 0;
  if (h.TruncateConnectionID && sender == PerspectiveClient) {
    return qerr::Fail(qerr::InvalidPacketHeader, "receiving packets with truncated ConnectionID is not supported");
  }
  if (h.HasPacketNumber(sender)) {
    switch (*flags & 0x30) {
      case 0x00: h.PacketNumberLen = 1; break;
      case 0x10: h.PacketNumberLen = 2; break;
      case 0x20: h.PacketNumberLen = 4; break;
      default: h.PacketNumberLen = 6; break;
    }
  }
  h.MultipathFlag = true;
  if (!h.TruncateConnectionID) {
    auto cid = utils::LittleEndian.ReadUint64(r);
    if (!cid) return Fail(cid.error());
    if (*cid == 0) return qerr::Fail(qerr::InvalidPacketHeader, "connection ID cannot be 0");
    h.ConnectionID = *cid;
  }
  // The nonce is read from a server's ordinary packets only; the same bit from a client is ignored
  // and no bytes are consumed for it.
  if (sender == PerspectiveServer && (*flags & 0x04) != 0 && !h.VersionFlag && !h.ResetFlag) {
    auto nonce = r.ReadBytes(32);
    if (!nonce) return Fail(nonce.error());
    h.DiversificationNonce.assign(nonce->begin(), nonce->end());
  }
  if (h.VersionFlag && !h.ResetFlag) {
    if (sender == PerspectiveServer) {
      // The rest of a version negotiation packet is a list of 4-byte tags: 12 bytes left give
      // three versions, 10 are an error, and none give an empty list.
      if (r.Len() % 4 != 0) return qerr::Fail(qerr::InvalidVersionNegotiationPacket);
      while (r.Len() > 0) {
        auto tag = utils::LittleEndian.ReadUint32(r);
        if (!tag) return Fail(tag.error());
        h.SupportedVersions.push_back(protocol::VersionTagToNumber(*tag));
      }
      return h;
    }
    auto tag = utils::LittleEndian.ReadUint32(r);
    if (!tag) return Fail(tag.error());
    h.VersionNumber = protocol::VersionTagToNumber(*tag);
    // The version named in the packet replaces the caller's, so the packet number below is read in
    // that version's byte order.
    version = h.VersionNumber;
  }
  if (!h.ResetFlag) {
    auto path = r.ReadByte();
    if (!path) return Fail(path.error());
    h.PathID = *path;
  }
  // For a reset, neither path ID nor packet number is read, so the reader stands at the message
  // that ParsePublicReset takes.
  if (h.ResetFlag) return h;
  auto pn = utils::GetByteOrder(version).ReadUintN(r, h.PacketNumberLen);
  if (!pn) return Fail(pn.error());
  h.PacketNumber = *pn;
  return h;
}

}  // namespace rodudo::wire
