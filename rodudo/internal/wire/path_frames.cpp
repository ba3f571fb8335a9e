/*
 * Encodes and decodes the four frames that describe paths, along with the UDP address type that
 * one of them carries. Addresses move between a 4-byte and a 16-byte form, and printing, comparing
 * and writing all go through those two conversions. CLOSE_PATH carries an acknowledgement state
 * and leaves its block coding to the helpers it shares with ACK, while PATH_INFO hands everything
 * after the type byte to a separate body codec. The writers append as they go, so a failed write
 * can leave a partial frame in the buffer, and the caller must then drop the packet.
 */
#include "rodudo/internal/wire/path_frames.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "rodudo/internal/wire/path_info_body.h"

namespace rodudo::wire {

using protocol::ByteCount;
using protocol::VersionNumber;

namespace {

constexpr uint8_t kAddAddressType = 0x10;
constexpr uint8_t kClosePathType = 0x11;
constexpr uint8_t kPathsType = 0x12;
constexpr uint8_t kPathInfoType = 0x13;
// A bit of the flags byte, not a frame type, though it has the same value as kAddAddressType.
constexpr uint8_t kClosePathHasRanges = 0x10;

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

std::unexpected<common::Error> Fail(std::string_view text) { return common::Fail(std::string(text)); }

// Whether CLOSE_PATH carries ranges on the wire (see the ACK writer: a list of which only the first
// range fits goes out without ranges).
bool RangesOnWire(const std::vector<AckRange>& ranges, size_t writable) {
  return !ranges.empty() && writable > 1;
}

}  // namespace

// ---- UDPAddr ----

UDPAddr UDPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  UDPAddr u;
  // Fills the first four bytes and zeroes the other twelve; IPLen tells readers how many count.
  u.IP = {a, b, c, d};
  u.IPLen = 4;
  u.Port = port;
  return u;
}

UDPAddr UDPAddr::V6(const std::array<uint8_t, 16>& ip, uint16_t port) {
  UDPAddr u;
  u.IP = ip;
  u.IPLen = 16;
  u.Port = port;
  return u;
}

// Accepts a 4-byte address, or a 16-byte one that starts with the mapped prefix, whose last four
// bytes are then the IPv4 address. Other addresses, and one without an IP, give nothing.
std::optional<std::array<uint8_t, 4>> UDPAddr::To4() const {
  if (IPLen == 4) return std::array<uint8_t, 4>{IP[0], IP[1], IP[2], IP[3]};
  if (IPLen == 16 && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), IP.begin())) {
    return std::array<uint8_t, 4>{IP[12], IP[13], IP[14], IP[15]};
  }
  return std::nullopt;
}

// A 4-byte address becomes its mapped form: ten zero bytes, two of 0xFF, then the address.
std::optional<std::array<uint8_t, 16>> UDPAddr::To16() const {
  if (IPLen == 16) return IP;
  if (IPLen == 4) {
    std::array<uint8_t, 16> out{};
    std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), out.begin());
    std::copy(IP.begin(), IP.begin() + 4, out.begin() + 12);
    return out;
  }
  return std::nullopt;
}

std::string UDPAddr::String() const {
  char text[INET6_ADDRSTRLEN] = {};
  // IPv4 is tried first, so a mapped 16-byte address prints in dotted form, without brackets or
  // zone.
  if (auto v4 = To4()) {
    inet_ntop(AF_INET, v4->data(), text, sizeof(text));
    return fmt::format("{}:{}", text, Port);
  }
  if (IPLen == 16) {
    inet_ntop(AF_INET6, IP.data(), text, sizeof(text));
    if (!Zone.empty()) return fmt::format("[{}%{}]:{}", text, Zone, Port);
    return fmt::format("[{}]:{}", text, Port);
  }
  // With no IP set only the port is left, as in ":443".
  return fmt::format(":{}", Port);
}

// Comparing the 16-byte forms makes an IPv4 address equal to its mapped form. Two addresses
// without an IP also match if port and zone agree.
bool UDPAddr::operator==(const UDPAddr& o) const { return To16() == o.To16() && Port == o.Port && Zone == o.Zone; }

// ---- ADD_ADDRESS ----

common::Result<ByteCount> AddAddressFrame::MinLength(VersionNumber) const {
  // Type, version and port take 4 bytes; the address adds 4 or 16.
  if (IPVersion == 4) return 8;
  if (IPVersion == 6) return 20;
  return Fail(kErrUnknownIPVersion);
}

common::Result<void> AddAddressFrame::Write(utils::Buffer& b, VersionNumber version) const {
  b.push_back(kAddAddressType);
  b.push_back(IPVersion);
  if (IPVersion == 4) {
    auto v4 = Addr.To4();
    if (!v4) return Fail(kErrAddrDoesNotMatchIPVersion);
    b.insert(b.end(), v4->begin(), v4->end());
  } else if (IPVersion == 6) {
    // An IPv4 address is accepted here too and goes out in mapped form, whereas version 4 above
    // refuses a real IPv6 address.
    auto v16 = Addr.To16();
    if (!v16) return Fail(kErrAddrDoesNotMatchIPVersion);
    b.insert(b.end(), v16->begin(), v16->end());
  } else {
    return Fail(kErrUnknownIPVersion);
  }
  utils::GetByteOrder(version).WriteUint16(b, Addr.Port);
  return {};
}

common::Result<AddAddressFrame> ParseAddAddressFrame(utils::ByteReader& r, VersionNumber version) {
  auto type = r.ReadByte();
  if (!type) return std::unexpected(type.error());
  auto ip_version = r.ReadByte();
  if (!ip_version) return std::unexpected(ip_version.error());
  AddAddressFrame f;
  f.IPVersion = *ip_version;
  if (f.IPVersion == 4) {
    auto ip = r.ReadBytes(4);
    if (!ip) return std::unexpected(ip.error());
    f.Addr = UDPAddr::V4((*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3], 0);
    // To16 has to run while IPLen is still 4. With IPLen already 16 it would return the bytes as
    // they stand, without the prefix.
    f.Addr.IP = *f.Addr.To16();
    f.Addr.IPLen = 16;
  } else if (f.IPVersion == 6) {
    auto ip = r.ReadBytes(16);
    if (!ip) return std::unexpected(ip.error());
    std::copy(ip->begin(), ip->end(), f.Addr.IP.begin());
    f.Addr.IPLen = 16;
  } else {
    // The version decides the address size, so with an unknown one the end of the frame cannot be
    // found.
    return Fail(kErrUnknownIPVersion);
  }
  auto port = utils::GetByteOrder(version).ReadUint16(r);
  if (!port) return std::unexpected(port.error());
  f.Addr.Port = *port;
  return f;
}

// ---- CLOSE_PATH ----

bool ClosePathFrame::AcksPacket(protocol::PacketNumber p) const {
  return detail::AcksPacket(LargestAcked, LowestAcked, AckRanges, p);
}

common::Result<ByteCount> ClosePathFrame::MinLength(VersionNumber) const {
  const size_t writable = detail::NumWritableNackRanges(AckRanges);
  const ByteCount largest_len = detail::LengthForValue(LargestAcked);
  const ByteCount block_len = detail::BlockLengthSize({LargestAcked, LowestAcked, &AckRanges});
  if (!RangesOnWire(AckRanges, writable)) return 3 + largest_len + block_len;
  // The count byte is paired with the first block, and each further block has one extra byte of
  // its own, hence block_len + 1 for every block. With largest_len 2, block_len 1 and 3 blocks the
  // frame takes 3 + 2 + 6 = 11 bytes; without ranges it would be 6.
  return 3 + largest_len + (block_len + 1) * writable;
}

common::Result<void> ClosePathFrame::Write(utils::Buffer& b, VersionNumber version) const {
  const utils::ByteOrder& order = utils::GetByteOrder(version);
  // These sizes come from the same helpers as in MinLength; change both together or the packer's
  // budget no longer fits.
  const size_t writable = detail::NumWritableNackRanges(AckRanges);
  const bool ranges = RangesOnWire(AckRanges, writable);
  const uint8_t largest_len = detail::LengthForValue(LargestAcked);
  const uint8_t block_len = detail::BlockLengthSize({LargestAcked, LowestAcked, &AckRanges});

  b.push_back(kClosePathType);
  b.push_back(PathID);
  uint8_t flags = 0;
  if (ranges) flags |= kClosePathHasRanges;
  // Bits 2-3 hold the length code of the largest packet number and bits 0-1 that of the blocks.
  // Codes 1 and 0 with ranges give 0x14.
  flags |= uint8_t(detail::CodeFromLen(largest_len) << 2);
  flags |= detail::CodeFromLen(block_len);
  b.push_back(flags);
  // The first block is not counted. Ranges are sent only for two or more blocks, so the byte is at
  // least 1, as the parser demands.
  if (ranges) b.push_back(uint8_t(writable - 1));
  order.WriteUintN(b, LargestAcked, largest_len);
  return detail::WriteAckBlocks(b, order, {LargestAcked, LowestAcked, &AckRanges}, block_len,
                                ranges ? writable : 1, kErrInconsistentRangesWrittenClosePath);
}

// Clears out first and fills it while reading, so after an error it may hold the path ID or the
// largest packet number without the rest.
common::Result<void> ParseClosePathFrame(utils::ByteReader& r, VersionNumber version, ClosePathFrame& out) {
  const utils::ByteOrder& order = utils::GetByteOrder(version);
  out = ClosePathFrame{};
  auto type = r.ReadByte();
  if (!type) return std::unexpected(type.error());
  auto path = r.ReadByte();
  if (!path) return std::unexpected(path.error());
  out.PathID = *path;
  auto flags = r.ReadByte();
  if (!flags) return std::unexpected(flags.error());
  const bool has_ranges = (*flags & kClosePathHasRanges) != 0;
  const uint8_t largest_len = detail::LenFromCode((*flags >> 2) & 0x03);
  const uint8_t block_len = detail::LenFromCode(*flags & 0x03);
  uint8_t num_blocks = 0;
  if (has_ranges) {
    auto n = r.ReadByte();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(InvalidAckRangesError());
    num_blocks = *n;
  }
  auto largest = order.ReadUintN(r, largest_len);
  if (!largest) return std::unexpected(largest.error());
  {
    // Looks at the first block ahead of ParseAckBlocks, then seeks back so that the helper reads
    // it again from its start. With a largest packet number of 10, a block of 1 to 10 passes,
    // while 0 or 11 is refused.
    const size_t pos = r.Pos();
    auto first = order.ReadUintN(r, block_len);
    if (!first) return std::unexpected(first.error());
    if ((*largest > 0 && *first == 0) || *first > *largest) {
      out.LargestAcked = *largest;
      return std::unexpected(InvalidAckRangesError());
    }
    r.Seek(pos);
  }
  out.LargestAcked = *largest;
  return detail::ParseAckBlocks(r, order, has_ranges, num_blocks, block_len, out.LargestAcked, out.AckRanges,
                                out.LowestAcked);
}

// By-value form: on an error the partly filled frame is discarded and only the error is returned.
common::Result<ClosePathFrame> ParseClosePathFrame(utils::ByteReader& r, VersionNumber version) {
  ClosePathFrame f;
  auto res = ParseClosePathFrame(r, version, f);
  if (!res) return std::unexpected(res.error());
  return f;
}

// ---- PATHS ----

common::Result<ByteCount> PathsFrame::MinLength(VersionNumber) const { return 3 + 3 * ByteCount(NumPaths); }

common::Result<void> PathsFrame::Write(utils::Buffer& b, VersionNumber version) const {
  const utils::ByteOrder& order = utils::GetByteOrder(version);
  b.push_back(kPathsType);
  b.push_back(MaxNumPaths);
  b.push_back(NumPaths);
  // NumPaths and both lists must agree, because the loop below indexes the two lists together and
  // the count has already been appended.
  if (NumPaths != PathIDs.size()) return Fail(kErrPathsCountMismatch);
  if (PathIDs.size() != RemoteRTTs.size()) return Fail(kErrPathsRttCountMismatch);
  for (size_t i = 0; i < PathIDs.size(); ++i) {
    b.push_back(PathIDs[i]);
    // Whole microseconds travel, so 1.5 ms becomes 1500. A negative RTT is raised to 0, as the
    // unsigned cast would turn it into a huge number.
    const int64_t rtt_us =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(RemoteRTTs[i]).count());
    order.WriteUfloat16(b, uint64_t(rtt_us));
  }
  return {};
}

common::Result<PathsFrame> ParsePathsFrame(utils::ByteReader& r, VersionNumber version) {
  const utils::ByteOrder& order = utils::GetByteOrder(version);
  auto type = r.ReadByte();
  if (!type) return std::unexpected(type.error());
  auto max_paths = r.ReadByte();
  if (!max_paths) return std::unexpected(max_paths.error());
  auto num_paths = r.ReadByte();
  if (!num_paths) return std::unexpected(num_paths.error());
  // Equal counts are fine; a maximum of 2 with 3 paths fails before any entry is read.
  if (*num_paths > *max_paths) return Fail(kErrPathsMoreThanMax);
  // Three bytes per path: refuse a count the packet cannot hold before reserving room for it.
  if (r.Len() < 3 * size_t(*num_paths)) return std::unexpected(common::Error::EndOfInput());
  PathsFrame f;
  f.MaxNumPaths = *max_paths;
  f.NumPaths = *num_paths;
  f.PathIDs.reserve(*num_paths);
  f.RemoteRTTs.reserve(*num_paths);
  for (uint8_t i = 0; i < *num_paths; ++i) {
    auto id = r.ReadByte();
    if (!id) return std::unexpected(id.error());
    auto rtt_us = order.ReadUfloat16(r);
    if (!rtt_us) return std::unexpected(rtt_us.error());
    f.PathIDs.push_back(*id);
    f.RemoteRTTs.push_back(std::chrono::microseconds(int64_t(*rtt_us)));
  }
  return f;
}

// ---- PATH_INFO ----

common::Result<ByteCount> PathInfoFrame::MinLength(VersionNumber version) const {
  // The body's size depends on its contents, so it is measured by a trial write. Each call
  // therefore encodes the whole body once more.
  utils::Buffer scratch;
  (void)Write(scratch, version);
  return ByteCount(scratch.size());
}

common::Result<void> PathInfoFrame::Write(utils::Buffer& b, VersionNumber) const {
  b.push_back(kPathInfoType);
  // The body is encoded in full before it is appended, so an encoding error leaves just the type
  // byte behind.
  auto body = EncodePathInfoBody(PathInfoBody{.PathID = PathID, .Priority = Priority, .LocalAddr = LocalAddr, .NIC = NIC});
  if (!body) return std::unexpected(body.error());
  b.insert(b.end(), body->begin(), body->end());
  return {};
}

common::Result<PathInfoFrame> ParsePathInfoFrame(utils::ByteReader& r, VersionNumber) {
  auto type = r.ReadByte();
  if (!type) return std::unexpected(type.error());
  auto body = ReadPathInfoBody(r);
  if (!body) return std::unexpected(body.error());
  // body is local and not used again, so its strings can be moved into the frame.
  return PathInfoFrame{
      .PathID = body->PathID, .Priority = body->Priority, .LocalAddr = std::move(body->LocalAddr), .NIC = std::move(body->NIC)};
}

}  // namespace rodudo::wire
