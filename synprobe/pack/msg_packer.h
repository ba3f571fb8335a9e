// The TCP probe frame: a 20-byte header (ID, send time, length of what follows) and the data
// (16 bytes of interface name, then the marker payload). All integers big-endian; frames follow
// each other on the stream, delimited by the header's DataLen alone.
//
//   0  8  ID         probe number, 1 for the first frame of a connection
//   8  8  Timestamp  send time, signed nanoseconds since the Unix epoch
//  16  4  DataLen    16 + length of Extra
//  20 16  Device     interface name, cut to 16 bytes, zero padded
//  36  .  Extra      "PING...PING...PING", zero padded up to the payload length when longer
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace synprobe::pack {

inline constexpr uint32_t kHeaderLen = 20;
inline constexpr uint32_t kDeviceLen = 16;
inline constexpr std::string_view kMarker = "PING...PING...PING";

struct MetricMsgHeader {
  uint64_t ID = 0;
  int64_t TimestampNs = 0;  // send time, nanoseconds since the Unix epoch
  uint32_t DataLen = 0;     // bytes after the header
  bool operator==(const MetricMsgHeader&) const = default;
};

struct MetricMsgData {
  std::array<uint8_t, kDeviceLen> Device{};
  std::vector<uint8_t> Extra;
};

struct MetricMessage {
  MetricMsgHeader Hdr;
  MetricMsgData Data;
};

// The record in which one outgoing frame is built.
struct MetricRequestMsg {
  MetricMessage Msg;
};

// A frame with the marker payload padded to `payload_len` bytes when that is above 18 (18 bytes
// otherwise, also for zero and negative lengths) and the first 16 bytes of `ifname` as Device.
MetricMessage NewMetricMsg(uint64_t id, int64_t send_time_ns, std::string_view ifname, int64_t payload_len);

// DataLen of the frames that NewMetricMsg builds for `payload_len`.
uint64_t DataLenFor(int64_t payload_len);

// The frame codec. Stateless.
class MsgPacker {
 public:
  static uint32_t GetHeaderLen() { return kHeaderLen; }
  // Encodes a whole frame into a fresh buffer. Fails only when Extra does not fit DataLen's range.
  [[nodiscard]] static common::Result<std::vector<uint8_t>> Pack(const MetricMessage& msg);
  // Reads the header from the first 20 bytes; fewer give an end-of-input error ("EOF").
  [[nodiscard]] static common::Result<MetricMsgHeader> UnpackHdr(std::span<const uint8_t> bytes);
};

}  // namespace synprobe::pack
