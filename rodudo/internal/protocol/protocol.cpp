/*
 * Turns version numbers into wire tags and text, settles on a version both sides speak, sizes
 * packet numbers and draws connection IDs. A tag is computed from the number and parsed back by
 * the inverse function, except for VersionQuorvel, whose tag is fixed in both directions. The
 * functions keep no state between calls apart from the version list, which is built once and then
 * shared by reference.
 */
#include "rodudo/internal/protocol/protocol.h"

#include <algorithm>
#include <array>

#include "common/random.h"

namespace rodudo::protocol {

std::string String(EncryptionLevel level) {
  switch (level) {
    case EncryptionUnencrypted: return "unencrypted";
    case EncryptionSecure: return "encrypted (not forward-secure)";
    case EncryptionForwardSecure: return "forward-secure";
    case EncryptionDisabled: return "disable-encryption";
    default: return "unknown";
  }
}

const std::vector<VersionNumber>& SupportedVersions() {
  // The order matters: ChooseSupportedVersion walks its first list from the front, so an earlier
  // entry wins. VersionTLS has a name but is not listed.
  static const std::vector<VersionNumber> versions = {VersionQuorvel, Version512, Version39,
                                                      Version38, Version37};
  return versions;
}

std::string VersionString(VersionNumber v) {
  switch (v) {
    case VersionQuorvel: return "Quorvel version";
    case VersionTLS: return "TLS dev version (WIP)";
    case VersionWhatever: return "whatever";
    case VersionUnsupported: return "unsupported";
    case VersionUnknown: return "unknown";
    default: return std::to_string(v);
  }
}

uint32_t VersionNumberToTag(VersionNumber v) {
  if (v == VersionQuorvel) return 700;
  // The second modulo keeps the digit in 0 to 9 for negative numbers too: -1 % 10 is -1, which
  // becomes 9.
  auto digit = [](int d) { return uint32_t('0' + ((d % 10) + 10) % 10); };
  // 'Q' sits in the low byte and the hundreds come next, so 39 gives 0x39333051, which reads Q039
  // when written low byte first.
  return uint32_t('Q') | digit(v / 100) << 8 | digit(v / 10) << 16 | digit(v) << 24;
}

VersionNumber VersionTagToNumber(uint32_t tag) {
  if (tag == 700) return VersionQuorvel;
  auto byte = [tag](int i) { return int(uint8_t(tag >> (8 * i))) - '0'; };
  return VersionNumber(byte(1) * 100 + byte(2) * 10 + byte(3));
}

bool IsSupportedVersion(std::span<const VersionNumber> supported, VersionNumber v) {
  return std::find(supported.begin(), supported.end(), v) != supported.end();
}

VersionNumber ChooseSupportedVersion(std::span<const VersionNumber> ours,
                                     std::span<const VersionNumber> theirs) {
  for (VersionNumber v : ours) {
    if (IsSupportedVersion(theirs, v)) return v;
  }
  return VersionUnsupported;
}

PacketNumberLen GetPacketNumberLength(PacketNumber pn) {
  if (pn <= 0xFF) return PacketNumberLen1;
  if (pn <= 0xFFFF) return PacketNumberLen2;
  if (pn <= 0xFFFFFFFF) return PacketNumberLen4;
  return PacketNumberLen6;
}

}  // namespace rodudo::protocol

namespace rodudo::utils {

common::Result<protocol::ConnectionID> GenerateConnectionID() {
  std::array<uint8_t, 8> b{};
  if (auto r = common::CryptoRandomFill(b); !r) return std::unexpected(r.error());
  protocol::ConnectionID id = 0;
  // Starting at b[7] leaves b[0] in the lowest byte, whatever the byte order of the host.
  for (int i = 7; i >= 0; --i) id = (id << 8) | b[i];
  return id;
}

}  // namespace rodudo::utils
