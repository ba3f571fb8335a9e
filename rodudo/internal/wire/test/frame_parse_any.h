// Picks the parser by the type byte, as a packet's frames are read; for the tests and the fuzz
// target (the unpacker of the session does this for real and maps the errors to its codes).
#pragma once

#include "rodudo/internal/wire/frame.h"

namespace rodudo::wire::testing {

// Parses one frame at r's position; PADDING is not a frame here. The STOP_WAITING parser gets the
// given packet number and length.
inline common::Result<Frame> ParseAnyFrame(utils::ByteReader& r, protocol::VersionNumber v,
                                           protocol::PacketNumber pn = 100, protocol::PacketNumberLen pn_len = 2) {
  auto type = r.PeekByte();
  if (!type) return std::unexpected(type.error());
  auto wrap = [](auto res) -> common::Result<Frame> {
    if (!res) return std::unexpected(res.error());
    return Frame(std::move(*res));
  };
  const uint8_t t = *type;
  if (t & 0x80) return wrap(ParseStreamFrame(r, v));
  if (t & 0x40) return wrap(ParseAckFrame(r, v));
  if ((t & 0xF0) == 0x30) return wrap(ParseDatagramFlowFrame(r, v));
  switch (t) {
    case 0x01: return wrap(ParseRstStreamFrame(r, v));
    case 0x02: return wrap(ParseConnectionCloseFrame(r, v));
    case 0x03: return wrap(ParseGoawayFrame(r, v));
    case 0x04: return wrap(ParseWindowUpdateFrame(r, v));
    case 0x05: return wrap(ParseBlockedFrame(r, v));
    case 0x06: return wrap(ParseStopWaitingFrame(r, pn, pn_len, v));
    case 0x07: return wrap(ParsePingFrame(r, v));
    case 0x10: return wrap(ParseAddAddressFrame(r, v));
    case 0x11: return wrap(ParseClosePathFrame(r, v));
    case 0x12: return wrap(ParsePathsFrame(r, v));
    case 0x13: return wrap(ParsePathInfoFrame(r, v));
    default: return common::Fail("unknown type byte");
  }
}

}  // namespace rodudo::wire::testing
