/*
 * Builds the probe payload and copies the five probe fields to and from the shared record type,
 * whose packer does the encoding and decoding.
 */
#include "dgramprobe/message/message.h"

#include <algorithm>

namespace dgramprobe::message {

std::vector<uint8_t> ProbePayload(int64_t length) {
  std::vector<uint8_t> out(kMarker.begin(), kMarker.end());
  // The signed comparison keeps a negative length from turning into a huge one. Lengths up to 18
  // give the bare marker; 20 adds two zero bytes.
  if (length > int64_t(kMarker.size())) out.resize(size_t(length), 0);
  return out;
}

common::Result<std::vector<uint8_t>> MessagePacker::Pack(const MetricMessage& msg) const {
  mpcore::speedtest::MetricMessage m;
  m.ID = msg.ID;
  m.Timestamp = msg.Timestamp;
  m.RTT = msg.RTT;
  m.Device = msg.Device;
  m.Data = msg.Data;
  return packer_.Pack(m);
}

common::Result<Pong> MessagePacker::Unpack(std::span<const uint8_t> bytes) const {
  auto pong = packer_.Unpack(bytes);
  if (!pong.message) return common::Fail(pong.message.error());
  Pong out;
  out.publicAddr = std::move(pong.publicAddr);
  out.message.ID = pong.message->ID;
  out.message.Timestamp = pong.message->Timestamp;
  out.message.RTT = pong.message->RTT;
  out.message.Device = std::move(pong.message->Device);
  out.message.Data = std::move(pong.message->Data);
  return out;
}

}  // namespace dgramprobe::message
