/*
 * Translates between MetricMessage and the bytes of a probe datagram. Pack lists the fields as
 * values and encodes them under the record type of the packer's form. Unpack cuts the address off
 * a reply and passes the rest to DecodeStream, which decodes into the daemon's form whichever form
 * was sent. The field lists of the types, the order in Pack and the index constants must agree.
 */
#include "mpcore/speedtest/metric_message.h"

#include <algorithm>

#include "common/typedvalue/decoder.h"
#include "common/typedvalue/encoder.h"

namespace mpcore::speedtest {

namespace tv = common::typedvalue;

namespace {

// Replies fit in the daemon's 1024-byte receive buffer; these bounds are generous for that.
tv::Limits ProbeLimits() {
  tv::Limits l;
  l.maxMessageBytes = 64 * 1024;
  l.maxStreamBytes = 256 * 1024;
  l.maxDepth = 16;
  l.maxTypes = 64;
  l.maxCount = 4096;
  l.maxValues = 64 * 1024;
  l.maxNameBytes = 256;
  return l;
}

// Field indexes of the daemon's record; the decoder always decodes into this form.
constexpr size_t kID = 0;
// Positions in the daemon's field list. A field inserted there shifts every later index: without
// IsT2Acc, RTT would sit at 2 instead of 3.
constexpr size_t kTimestamp = 1;
constexpr size_t kIsT2Acc = 2;
constexpr size_t kRTT = 3;
constexpr size_t kDevice = 4;
constexpr size_t kData = 5;

}  // namespace

tv::TypeRef MetricMessageType(RecordForm form) {
  // Both types are built once, on the first call, and the language makes that initialisation safe
  // between threads.
  static const tv::TypeRef daemon = tv::Type::Record("MetricMessage", {{"ID", tv::Type::Uint()},
                                                                       {"Timestamp", tv::InstantType()},
                                                                       {"IsT2Acc", tv::Type::Bool()},
                                                                       {"RTT", tv::Type::Int()},
                                                                       {"Device", tv::Type::String()},
                                                                       {"Data", tv::Type::Bytes()}});
  static const tv::TypeRef tool = tv::Type::Record("MetricMessage", {{"ID", tv::Type::Uint()},
                                                                     {"Timestamp", tv::InstantType()},
                                                                     {"RTT", tv::Type::Int()},
                                                                     {"Device", tv::Type::String()},
                                                                     {"Data", tv::Type::Bytes()}});
  return form == RecordForm::kProbeTool ? tool : daemon;
}

common::Result<std::vector<uint8_t>> MessagePacker::Pack(const MetricMessage& msg) const {
  // Converted before anything is encoded, so a timestamp that cannot be written fails the call
  // without a partial stream.
  auto when = msg.Timestamp.ToValue();
  if (!when) return common::Fail(when.error());
  tv::Value::List fields;
  fields.emplace_back(msg.ID);
  fields.push_back(std::move(*when));
  // Keeps the list in step with the type: six values for the daemon, five for the tool. A value
  // too many would shift RTT and those after it.
  if (form_ == RecordForm::kDaemon) fields.emplace_back(msg.IsT2Acc);
  fields.emplace_back(msg.RTT);
  fields.emplace_back(msg.Device);
  fields.emplace_back(msg.Data);

  // Datagrams can be lost or reordered, so none may rely on definitions sent in an earlier one;
  // hence an encoder per call.
  tv::Encoder enc(registry_);
  std::vector<uint8_t> out;
  out.reserve(160);
  if (auto r = enc.Encode(MetricMessageType(form_), tv::Value(std::move(fields)), out); !r) {
    return common::Fail(r.error());
  }
  return out;
}

common::Result<MetricMessage> MessagePacker::DecodeStream(std::span<const uint8_t> stream) {
  tv::Decoder dec(ProbeLimits());
  auto decoded = dec.Decode(stream, MetricMessageType(RecordForm::kDaemon));
  if (!decoded) return common::Fail(decoded.error());
  // Refers into decoded, which has to outlive it; the fields are copied out into m.
  const auto& f = decoded->value.As<tv::Value::List>();
  MetricMessage m;
  m.ID = f[kID].As<uint64_t>();
  auto when = tv::Instant::FromValue(f[kTimestamp]);
  if (!when) return common::Fail(when.error());
  m.Timestamp = *when;
  m.IsT2Acc = f[kIsT2Acc].As<bool>();
  m.RTT = f[kRTT].As<int64_t>();
  m.Device = f[kDevice].As<std::string>();
  m.Data = f[kData].As<tv::Value::Bytes>();
  return m;
}

PongMessage MessagePacker::Unpack(std::span<const uint8_t> datagram) const {
  // Starts as a failure with an empty address, which is exactly the answer when no TAB is found.
  PongMessage pong{.publicAddr = {}, .message = common::Fail("invalid pong message")};
  // Only the first TAB separates; the binary stream may itself contain bytes of value 9.
  auto tab = std::find(datagram.begin(), datagram.end(), uint8_t{'\t'});
  if (tab == datagram.end()) return pong;
  pong.publicAddr.assign(datagram.begin(), tab);
  // With the TAB at index 9, the address is bytes 0 to 8 and the stream starts at 10. A TAB in
  // last place leaves an empty stream, still a valid subspan.
  pong.message = DecodeStream(datagram.subspan(static_cast<size_t>(tab - datagram.begin()) + 1));
  return pong;
}

}  // namespace mpcore::speedtest
