// The UDP probe message: the record a probe connection sends to a probe reflector, and the
// reflector's reply.
//
// A request datagram is one complete typed-value stream (common/typedvalue): the definition of
// the record "MetricMessage", the definition of the instant type "Time", then the record. A reply
// is the sender's public address as the reflector saw it, one TAB byte, and the stream that came
// in. Replies are matched to requests by `ID`; the round-trip time comes from the `Timestamp` the
// reply carries back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/typedvalue/instant.h"
#include "common/typedvalue/type.h"
#include "common/typedvalue/value.h"

namespace mpcore::speedtest {

// The probe record. Field order is the wire's field order.
struct MetricMessage {
  uint64_t ID = 0;                          // probe identifier, counted per probe address from 1
  common::typedvalue::Instant Timestamp;    // send time, wall clock with the local zone offset
  bool IsT2Acc = false;                     // true for probes to the second-tier probe address
  int64_t RTT = 0;                          // nanoseconds; 0 in requests
  std::string Device;                       // interface name (Direct) or mode name of the sender
  std::vector<uint8_t> Data;                // payload

  const common::typedvalue::Instant& GetMsgTimestamp() const { return Timestamp; }
  void SetMsgTimestamp(const common::typedvalue::Instant& t) { Timestamp = t; }
  const std::string& GetMsgDevice() const { return Device; }
  void SetMsgDevice(std::string device) { Device = std::move(device); }
  const std::vector<uint8_t>& GetData() const { return Data; }
  void SetData(std::vector<uint8_t> data) { Data = std::move(data); }

  bool operator==(const MetricMessage&) const = default;
};

// The 15-byte payload of the daemon's probes.
inline constexpr std::string_view kProbePayload = "PING!PING!PING!";

// Which record a packer writes. The daemon's record has six fields; the probe tool's lacks
// `IsT2Acc` (five fields: ID, Timestamp, RTT, Device, Data). Both read either form.
enum class RecordForm : uint8_t { kDaemon, kProbeTool };

// The typed-value types of the two record forms ("MetricMessage"), shared process-wide.
common::typedvalue::TypeRef MetricMessageType(RecordForm form = RecordForm::kDaemon);

// A reply as Unpack sees it.
struct PongMessage {
  std::string publicAddr;                       // text before the first TAB; empty without one
  common::Result<MetricMessage> message;        // the decoded record, or why there is none
};

class MetricMessagePacker {
 public:
  virtual ~MetricMessagePacker() = default;
  // Encodes `msg` as one complete stream with a fresh encoder, so that every datagram carries
  // both definitions before the value. Fails only when the record cannot be written (a zone
  // offset the instant's form cannot hold); the caller logs it and sends nothing.
  [[nodiscard]] virtual common::Result<std::vector<uint8_t>> Pack(const MetricMessage& msg) const = 0;
  // Splits `datagram` at the first TAB: the text before it is the public address, the bytes
  // after it a stream decoded with a fresh decoder; bytes after the record are ignored (so a
  // whole receive buffer with trailing zeros may be passed). Without a TAB the message holds
  // "invalid pong message"; on a decoding failure it holds the decoder's error, and the address
  // is still set.
  virtual PongMessage Unpack(std::span<const uint8_t> datagram) const = 0;
};

// The packer of probe connections and of the probe tool. It keeps no state between calls, so
// any task may call it at any time.
class MessagePacker final : public MetricMessagePacker {
 public:
  // Type ids come from `registry` (by default the process-wide one, which numbers types from 64
  // in the order the process first encodes them). The registry must outlive the packer.
  explicit MessagePacker(RecordForm form = RecordForm::kDaemon,
                         common::typedvalue::TypeRegistry& registry = common::typedvalue::TypeRegistry::Process())
      : form_(form), registry_(registry) {}

  [[nodiscard]] common::Result<std::vector<uint8_t>> Pack(const MetricMessage& msg) const override;
  PongMessage Unpack(std::span<const uint8_t> datagram) const override;

  // Decodes one request stream (no address part), as a reflector would.
  [[nodiscard]] static common::Result<MetricMessage> DecodeStream(std::span<const uint8_t> stream);

 private:
  RecordForm form_;
  common::typedvalue::TypeRegistry& registry_;
};

}  // namespace mpcore::speedtest
