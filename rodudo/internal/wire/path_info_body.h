// The body of the PATH_INFO frame: one record "PathInfoFrame" in the typed-value encoding
// (common/typedvalue), written by a fresh encoder for every frame, so every body is two messages:
// the record's definition and the value.
//
//   record "PathInfoFrame": PathID (unsigned), Priority (unsigned), LocalAddr (string), NIC (string)
//
// Zero fields are left out of the value and read back as zero. The record's type id is the
// writer's choice; readers take it from the definition and match fields by name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/typedvalue/type.h"
#include "rodudo/internal/protocol/protocol.h"
#include "rodudo/internal/utils/byteorder.h"


namespace rodudo::wire {

struct PathInfoBody {
  protocol::PathID PathID = 0;
  uint8_t Priority = 0;     // the path's priority
  std::string LocalAddr;    // text form of the path's local socket address, "host:port"
  std::string NIC;          // network interface name

  bool operator==(const PathInfoBody&) const = default;
};

// The record type of the body, shared process-wide.
common::typedvalue::TypeRef PathInfoBodyType();

// The two messages of a body. Ids come from `registry` (by default the process-wide one). Never
// fails for a well-formed body record; an error means the encoder could not write.
[[nodiscard]] common::Result<std::vector<uint8_t>> EncodePathInfoBody(
    const PathInfoBody& body,
    common::typedvalue::TypeRegistry& registry = common::typedvalue::TypeRegistry::Process());

// Reads one body with a fresh decoder from r's position and leaves r right after the value
// message; bytes after it (further frames) are not touched. On failure r does not move and the
// decoder's error is returned: malformed or truncated messages, an unknown type id, a field of
// the wrong type, a PathID or Priority above 255, or a record with none of the four fields.
[[nodiscard]] common::Result<PathInfoBody> ReadPathInfoBody(utils::ByteReader& r);

// Decodes a body held on its own (such as a frame's copied body); bytes after the value message
// are an error.
[[nodiscard]] common::Result<PathInfoBody> DecodePathInfoBody(std::span<const uint8_t> body);


}  // namespace rodudo::wire
