// The DATAGRAM_FLOW frame (type 0x30..0x3F): one message, or one fragment of a message, of an
// unreliable datagram flow.
//
// Type bits: 0x01 length field present, 0x02 fragment, 0x04 ACK requested, 0x08 timestamp present.
// After the type: [length 2] flow ID 3, sequence number 4, fragment offset 2, [timestamp 4], data.
#pragma once

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "rodudo/internal/protocol/protocol.h"
#include "rodudo/internal/utils/byteorder.h"

namespace rodudo::wire {

// Parse errors carry this code, which has no name.
inline constexpr uint32_t kDatagramFlowErrorCode = 47;

struct DatagramFlowFrame {
  protocol::DatagramFlowID FlowID = 0;  // only the low 24 bits travel
  uint32_t SeqNum = 0;
  bool AckPresent = false;
  bool EnhancementPresent = false;  // a timestamp is carried
  uint32_t Timestamp = 0;
  bool FragPresent = false;
  protocol::ByteCount FragOffset = 0;  // only the low 16 bits travel
  // The frame carries its own length, so further frames may follow it in the packet.
  bool DataLenPresent = false;
  std::vector<uint8_t> Data;
  // The message length when Data is a longer buffer (a reassembled message); 0 otherwise.
  protocol::ByteCount DataRealLength = 0;
  // Not on the wire: when the sender's flow queued the frame (zero: not known). A frame sent
  // again keeps it, so its age counts from the application's write.
  common::TimePoint QueuedAt{};

  // DataRealLength when set, else the size of Data.
  protocol::ByteCount DataLen() const { return DataRealLength != 0 ? DataRealLength : Data.size(); }

  // 16 with DataLenPresent, 14 without: the timestamp counted always, the data never. Never fails.
  [[nodiscard]] common::Result<protocol::ByteCount> MinLength(protocol::VersionNumber version) const;
  // Appends the frame with the first DataLen() bytes of Data, then logs it at trace level. Fails only
  // for data longer than the 2-byte length field can say.
  [[nodiscard]] common::Result<void> Write(utils::Buffer& b, protocol::VersionNumber version) const;

  // Equal on what travels (and the real length); the queueing time is the sender's own.
  bool operator==(const DatagramFlowFrame& o) const {
    return FlowID == o.FlowID && SeqNum == o.SeqNum && AckPresent == o.AckPresent &&
           EnhancementPresent == o.EnhancementPresent && Timestamp == o.Timestamp && FragPresent == o.FragPresent &&
           FragOffset == o.FragOffset && DataLenPresent == o.DataLenPresent && Data == o.Data &&
           DataRealLength == o.DataRealLength;
  }
};

// Parses from r at the type byte. With the length field, fewer bytes left than it says is the
// end-of-input error; a length (or, without the field, a rest of the packet) shorter than the
// header is QuicError 47 "data len %d too short". Logs the frame at trace level.
[[nodiscard]] common::Result<DatagramFlowFrame> ParseDatagramFlowFrame(utils::ByteReader& r,
                                                                       protocol::VersionNumber version);

// The record with its field names, as the trace lines print it.
std::string FormatFields(const DatagramFlowFrame& f);

}  // namespace rodudo::wire
