// dgramprobe's probe message: the UDP probe record without the second-tier flag (ID, Timestamp,
// RTT, Device, Data), its marker payload, and the packer of requests and replies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/typedvalue/instant.h"
#include "mpcore/speedtest/metric_message.h"

namespace dgramprobe::message {

struct MetricMessage {
  uint64_t ID = 0;
  common::typedvalue::Instant Timestamp;  // send time with the local zone's offset
  int64_t RTT = 0;                        // nanoseconds; 0 when sent
  std::string Device;                     // interface name
  std::vector<uint8_t> Data;              // payload
};

inline constexpr std::string_view kMarker = "PING...PING...PING";

// The marker, followed by zero bytes up to `length` when that is longer than the marker.
std::vector<uint8_t> ProbePayload(int64_t length);

// A decoded reply: the reflector's view of our address, and the echoed record.
struct Pong {
  std::string publicAddr;
  MetricMessage message;
};

class MessagePacker {
 public:
  // One complete stream (both type definitions, then the five-field record) per call.
  [[nodiscard]] common::Result<std::vector<uint8_t>> Pack(const MetricMessage& msg) const;
  // Splits at the first TAB ("invalid pong message" without one) and decodes the rest; bytes
  // after the record are not read, so a whole receive buffer may be passed.
  [[nodiscard]] common::Result<Pong> Unpack(std::span<const uint8_t> bytes) const;

 private:
  mpcore::speedtest::MessagePacker packer_{mpcore::speedtest::RecordForm::kProbeTool};
};

}  // namespace dgramprobe::message
