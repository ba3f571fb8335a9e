/*
 * Builds probe frames and turns them into big-endian bytes and back. NewMetricMsg fills a message,
 * Pack writes its fields in stream order, and UnpackHdr decodes the header alone, whose DataLen
 * tells a reader how many bytes to take next.
 */
#include "synprobe/pack/msg_packer.h"

#include <algorithm>
#include <cstring>

namespace synprobe::pack {
namespace {

void PutBig(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

uint64_t GetBig(std::span<const uint8_t> in, size_t off, int bytes) {
  uint64_t v = 0;
  // Does no bounds check, so the caller must have checked the size. The bytes 00 00 00 22 give
  // 0x22, which is 34.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[off + size_t(i)];
  return v;
}

}  // namespace

uint64_t DataLenFor(int64_t payload_len) {
  return kDeviceLen + uint64_t(std::max<int64_t>(payload_len, int64_t(kMarker.size())));
}

MetricMessage NewMetricMsg(uint64_t id, int64_t send_time_ns, std::string_view ifname, int64_t payload_len) {
  MetricMessage m;
  m.Data.Extra.assign(kMarker.begin(), kMarker.end());
  // Only a longer payload resizes, since resizing to fewer than 18 bytes would cut the marker. The
  // signed comparison also keeps a negative length away from the size_t cast.
  if (payload_len > int64_t(kMarker.size())) m.Data.Extra.resize(size_t(payload_len), 0);
  std::memcpy(m.Data.Device.data(), ifname.data(), std::min<size_t>(ifname.size(), kDeviceLen));
  m.Hdr.ID = id;
  m.Hdr.TimestampNs = send_time_ns;
  m.Hdr.DataLen = uint32_t(kDeviceLen + m.Data.Extra.size());
  return m;
}

common::Result<std::vector<uint8_t>> MsgPacker::Pack(const MetricMessage& msg) {
  if (msg.Data.Extra.size() > UINT32_MAX - kDeviceLen) return common::Fail("probe payload too long");
  std::vector<uint8_t> out;
  out.reserve(kHeaderLen + kDeviceLen + msg.Data.Extra.size());
  PutBig(out, msg.Hdr.ID, 8);
  PutBig(out, uint64_t(msg.Hdr.TimestampNs), 8);
  // Written as the message holds it, not recomputed from Extra, so whoever changes Extra must
  // update DataLen too.
  PutBig(out, msg.Hdr.DataLen, 4);
  out.insert(out.end(), msg.Data.Device.begin(), msg.Data.Device.end());
  out.insert(out.end(), msg.Data.Extra.begin(), msg.Data.Extra.end());
  return out;
}

common::Result<MetricMsgHeader> MsgPacker::UnpackHdr(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderLen) return common::Fail(common::Error::EndOfInput());
  MetricMsgHeader h;
  h.ID = GetBig(bytes, 0, 8);
  h.TimestampNs = int64_t(GetBig(bytes, 8, 8));
  h.DataLen = uint32_t(GetBig(bytes, 16, 4));
  return h;
}

}  // namespace synprobe::pack
