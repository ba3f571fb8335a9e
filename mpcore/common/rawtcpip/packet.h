// Views over raw packet bytes: headers read and rewritten in place, never copied or resized.
//
// A view holds a span over a buffer it does not own. Accessors index fixed offsets; the caller
// makes sure the bytes are there (the capture stack checks lengths before it makes a view).
// Multi-byte fields are big-endian. Address setters take only the view's own family: a setter of
// an IPv4 view given 16 bytes (or of an IPv6 view given 4) leaves the field unchanged.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "mpcore/common/rawtcpip/checksum.h"

namespace mpcore::rawtcpip {

namespace detail {
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
}  // namespace detail

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

inline constexpr uint8_t kFlagMoreFragments = 1;
inline constexpr uint8_t kFlagDontFragment = 2;

class IPv4Packet {
 public:
  static constexpr size_t kMinHeaderLen = 20;
  explicit IPv4Packet(std::span<uint8_t> b) : b_(b) {}

  std::span<uint8_t> bytes() const { return b_; }
  size_t HeaderLen() const { return static_cast<size_t>(b_[0] & 0x0F) * 4; }
  uint16_t TotalLen() const { return detail::Get16(&b_[2]); }
  void SetTotalLength(uint16_t v) { detail::Put16(&b_[2], v); }
  uint16_t Identification() const { return detail::Get16(&b_[4]); }
  uint8_t Flags() const { return static_cast<uint8_t>(b_[6] >> 5); }
  bool MoreFragments() const { return (Flags() & kFlagMoreFragments) != 0; }
  // The 13-bit offset field times 8, in bytes (at most 65,528).
  uint32_t FragmentOffset() const { return static_cast<uint32_t>(detail::Get16(&b_[6]) & 0x1FFF) * 8; }
  bool IsFragment() const { return MoreFragments() || FragmentOffset() != 0; }
  uint8_t TimeToLive() const { return b_[8]; }
  void SetTimeToLive(uint8_t v) { b_[8] = v; }
  uint8_t Protocol() const { return b_[9]; }
  void SetProtocol(uint8_t v) { b_[9] = v; }
  void SetChecksum(const std::array<uint8_t, 2>& c) { std::memcpy(&b_[10], c.data(), 2); }
  std::span<const uint8_t, 4> SourceIP() const { return std::span<const uint8_t, 4>(&b_[12], 4); }
  std::span<const uint8_t, 4> DestinationIP() const { return std::span<const uint8_t, 4>(&b_[16], 4); }
  void SetSourceIP(std::span<const uint8_t> a) {
    if (a.size() == 4) std::memcpy(&b_[12], a.data(), 4);
  }
  void SetDestinationIP(std::span<const uint8_t> a) {
    if (a.size() == 4) std::memcpy(&b_[16], a.data(), 4);
  }
  // TotalLen - HeaderLen; only meaningful once HeaderLen <= TotalLen has been checked.
  size_t DataLen() const { return TotalLen() - HeaderLen(); }
  std::span<uint8_t> Payload() const { return b_.subspan(HeaderLen(), DataLen()); }

  uint32_t PseudoSum() const {
    return Sum(b_.subspan(12, 8)) + Protocol() + static_cast<uint32_t>(DataLen() & 0xFFFF);
  }
  // Recomputes the header checksum over the first HeaderLen bytes.
  void ResetChecksum() {
    b_[10] = 0;
    b_[11] = 0;
    SetChecksum(Checksum(0, b_.first(HeaderLen())));
  }

 private:
  std::span<uint8_t> b_;
};

class IPv6Packet {
 public:
  static constexpr size_t kHeaderLen = 40;
  explicit IPv6Packet(std::span<uint8_t> b) : b_(b) {}

  std::span<uint8_t> bytes() const { return b_; }
  uint16_t PayloadLength() const { return detail::Get16(&b_[4]); }
  void SetPayloadLength(uint16_t v) { detail::Put16(&b_[4], v); }
  uint8_t NextHeader() const { return b_[6]; }
  uint8_t Protocol() const { return b_[6]; }
  uint8_t HopLimit() const { return b_[7]; }
  std::span<const uint8_t, 16> SourceIP() const { return std::span<const uint8_t, 16>(&b_[8], 16); }
  std::span<const uint8_t, 16> DestinationIP() const { return std::span<const uint8_t, 16>(&b_[24], 16); }
  void SetSourceIP(std::span<const uint8_t> a) {
    if (a.size() == 16) std::memcpy(&b_[8], a.data(), 16);
  }
  void SetDestinationIP(std::span<const uint8_t> a) {
    if (a.size() == 16) std::memcpy(&b_[24], a.data(), 16);
  }
  std::span<uint8_t> Payload() const { return b_.subspan(kHeaderLen, PayloadLength()); }

  uint32_t PseudoSum() const { return Sum(b_.subspan(8, 32)) + PayloadLength() + NextHeader(); }

 private:
  std::span<uint8_t> b_;
};

// TCP and UDP share the port accessors.
class TransportView {
 public:
  explicit TransportView(std::span<uint8_t> b) : b_(b) {}
  std::span<uint8_t> bytes() const { return b_; }
  uint16_t SourcePort() const { return detail::Get16(&b_[0]); }
  void SetSourcePort(uint16_t v) { detail::Put16(&b_[0], v); }
  uint16_t DestinationPort() const { return detail::Get16(&b_[2]); }
  void SetDestinationPort(uint16_t v) { detail::Put16(&b_[2], v); }

 protected:
  std::span<uint8_t> b_;
};

class TCPPacket : public TransportView {
 public:
  static constexpr size_t kMinHeaderLen = 20;
  using TransportView::TransportView;
  void SetChecksum(const std::array<uint8_t, 2>& c) { std::memcpy(&b_[16], c.data(), 2); }
  // Recomputes the checksum over the whole segment from the enclosing packet's pseudo-header sum.
  void ResetChecksum(uint32_t pseudo_sum) {
    b_[16] = 0;
    b_[17] = 0;
    SetChecksum(Checksum(pseudo_sum, b_));
  }
};

class UDPPacket : public TransportView {
 public:
  static constexpr size_t kHeaderLen = 8;
  using TransportView::TransportView;
  uint16_t Length() const { return detail::Get16(&b_[4]); }
  void SetLength(uint16_t v) { detail::Put16(&b_[4], v); }
  void SetChecksum(const std::array<uint8_t, 2>& c) { std::memcpy(&b_[6], c.data(), 2); }
  // Writes 0: no checksum (IPv4 only).
  void OffloadChecksum() {
    b_[6] = 0;
    b_[7] = 0;
  }
  void ResetChecksum(uint32_t pseudo_sum) {
    b_[6] = 0;
    b_[7] = 0;
    auto c = Checksum(pseudo_sum, b_);
    if (c[0] == 0 && c[1] == 0) c = {0xFF, 0xFF};  // 0 means "no checksum" on the wire
    SetChecksum(c);
  }
  // At least a header, and a length field not above the bytes present.
  bool Valid() const { return b_.size() >= kHeaderLen && Length() <= b_.size(); }
  // Bytes 8 up to Length; only after Valid() and Length() >= 8.
  std::span<uint8_t> Payload() const { return b_.subspan(kHeaderLen, Length() - kHeaderLen); }
};

class ICMPPacket {
 public:
  static constexpr uint8_t kEchoRequest = 8;
  static constexpr uint8_t kEchoReply = 0;
  explicit ICMPPacket(std::span<uint8_t> b) : b_(b) {}
  uint8_t Type() const { return b_[0]; }
  void SetType(uint8_t t) { b_[0] = t; }
  uint8_t Code() const { return b_[1]; }
  void SetChecksum(const std::array<uint8_t, 2>& c) { std::memcpy(&b_[2], c.data(), 2); }
  void ResetChecksum() {
    b_[2] = 0;
    b_[3] = 0;
    SetChecksum(Checksum(0, b_));
  }

 private:
  std::span<uint8_t> b_;
};

class ICMPv6Packet {
 public:
  static constexpr uint8_t kEchoRequest = 128;
  static constexpr uint8_t kEchoReply = 129;
  explicit ICMPv6Packet(std::span<uint8_t> b) : b_(b) {}
  uint8_t Type() const { return b_[0]; }
  void SetType(uint8_t t) { b_[0] = t; }
  uint8_t Code() const { return b_[1]; }
  void SetChecksum(const std::array<uint8_t, 2>& c) { std::memcpy(&b_[2], c.data(), 2); }
  void ResetChecksum(uint32_t pseudo_sum) {
    b_[2] = 0;
    b_[3] = 0;
    SetChecksum(Checksum(pseudo_sum, b_));
  }

 private:
  std::span<uint8_t> b_;
};

}  // namespace mpcore::rawtcpip
