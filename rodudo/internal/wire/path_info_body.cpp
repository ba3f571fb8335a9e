/*
 * Converts the PATH_INFO body between PathInfoBody and typed-value messages. Encoding puts the
 * fields in a positional list and hands it to a new encoder; reading runs a new decoder with tight
 * limits over the reader's remaining bytes, converts the value and then skips what was consumed.
 * Both directions share one record type, whose field order the list positions must follow.
 * DecodePathInfoBody adds only the check that nothing is left over.
 */
#include "rodudo/internal/wire/path_info_body.h"

#include "common/typedvalue/decoder.h"
#include "common/typedvalue/encoder.h"

namespace rodudo::wire {

namespace tv = common::typedvalue;

namespace {

// A body is two small messages inside one packet; these bounds leave room for any sane address
// and interface name and refuse everything larger before it is allocated.
tv::Limits BodyLimits() {
  tv::Limits l;
  l.maxMessageBytes = protocol::MaxReceivePacketSize;
  l.maxStreamBytes = protocol::MaxReceivePacketSize;
  l.maxDepth = 8;
  l.maxTypes = 16;
  l.maxCount = 256;
  l.maxValues = 4096;
  l.maxNameBytes = 256;
  return l;
}

// Positions in the value list; they must match the field order in PathInfoBodyType and the order
// in which EncodePathInfoBody appends.
enum : size_t { kPathID, kPriority, kLocalAddr, kNIC };

common::Result<PathInfoBody> FromValue(const tv::Value& v) {
  const auto& f = v.As<tv::Value::List>();
  PathInfoBody b;
  b.PathID = static_cast<protocol::PathID>(f[kPathID].As<uint64_t>());  // range checked by the decoder
  b.Priority = static_cast<uint8_t>(f[kPriority].As<uint64_t>());
  b.LocalAddr = f[kLocalAddr].As<std::string>();
  b.NIC = f[kNIC].As<std::string>();
  return b;
}

}  // namespace

tv::TypeRef PathInfoBodyType() {
  // Built once, on first use. Uint(8) is what limits PathID and Priority to 255, so FromValue can
  // narrow them without loss.
  static const tv::TypeRef t = tv::Type::Record("PathInfoFrame", {{"PathID", tv::Type::Uint(8)},
                                                                  {"Priority", tv::Type::Uint(8)},
                                                                  {"LocalAddr", tv::Type::String()},
                                                                  {"NIC", tv::Type::String()}});
  return t;
}

common::Result<std::vector<uint8_t>> EncodePathInfoBody(const PathInfoBody& body, tv::TypeRegistry& registry) {
  tv::Value::List fields;
  fields.emplace_back(uint64_t{body.PathID});
  fields.emplace_back(uint64_t{body.Priority});
  fields.emplace_back(body.LocalAddr);
  fields.emplace_back(body.NIC);
  tv::Encoder enc(registry);
  std::vector<uint8_t> out;
  if (auto r = enc.Encode(PathInfoBodyType(), tv::Value(std::move(fields)), out); !r) {
    return common::Fail(r.error().Wrap("PathInfoFrame"));
  }
  return out;
}

common::Result<PathInfoBody> ReadPathInfoBody(utils::ByteReader& r) {
  tv::Decoder dec(BodyLimits());
  auto decoded = dec.Decode(r.Remaining(), PathInfoBodyType());
  if (!decoded) return common::Fail(decoded.error());
  auto body = FromValue(decoded->value);
  if (!body) return body;
  // Moving the reader comes last, so a failed decode leaves it where it was.
  if (auto s = r.Skip(decoded->consumed); !s) return common::Fail(s.error());
  return body;
}

common::Result<PathInfoBody> DecodePathInfoBody(std::span<const uint8_t> bytes) {
  utils::ByteReader r(bytes);
  auto body = ReadPathInfoBody(r);
  if (!body) return body;
  if (r.Len() != 0) return common::Fail("typedvalue: extra data after the PathInfoFrame record");
  return body;
}

}  // namespace rodudo::wire
