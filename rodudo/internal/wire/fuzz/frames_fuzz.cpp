// Fuzz target over every frame parser: the input is a control byte and a packet payload.
//
// Control byte: bit 0 picks the byte order (0 big endian, 1 little endian), bits 1-2 the packet
// number length given to STOP_WAITING (1, 2, 4, 6). The payload is read frame by frame as the
// unpacker does (PADDING skipped) until it ends or a parser fails. Every frame that parses is written
// again, and its size must agree with MinLength; a mismatch or a crash is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "rodudo/internal/wire/frame.h"
#include "rodudo/internal/wire/test/frame_parse_any.h"

namespace {

using rodudo::protocol::ByteCount;
using namespace rodudo::wire;

[[noreturn]] void Finding(const char* what, ByteCount want, size_t got) {
  std::fprintf(stderr, "frames fuzz: %s: MinLength %llu, written %zu\n", what, (unsigned long long)want, got);
  std::abort();
}

// The bytes Write appends for a frame whose MinLength leaves out its data.
size_t ExpectedSize(const Frame& f, ByteCount min_length) {
  if (auto* s = std::get_if<StreamFrame>(&f)) return size_t(min_length + s->DataLen());
  if (auto* d = std::get_if<DatagramFlowFrame>(&f)) {
    // MinLength counts the timestamp always and the data never.
    return size_t(min_length - (d->EnhancementPresent ? 0 : 4) + d->DataLen());
  }
  return size_t(min_length);
}

void CheckWrite(const Frame& f, rodudo::protocol::VersionNumber v) {
  auto min_length = MinLength(f, v);
  rodudo::utils::Buffer b;
  auto written = Write(f, b, v);
  if (!written || !min_length) return;
  const size_t want = ExpectedSize(f, *min_length);
  if (want != b.size()) Finding("size", *min_length, b.size());
  (void)FrameLogLine(f, true);

  // What we wrote must parse again, apart from the frames whose written form legitimately differs:
  // an empty ACK or CLOSE_PATH (largest 0) is written with a first block of 1.
  rodudo::utils::ByteReader r(b);
  auto again = testing::ParseAnyFrame(r, v);
  const bool empty_ack = (std::holds_alternative<AckFrame>(f) && std::get<AckFrame>(f).LargestAcked == 0) ||
                         (std::holds_alternative<ClosePathFrame>(f) && std::get<ClosePathFrame>(f).LargestAcked == 0);
  if (!again && !empty_ack) {
    std::fprintf(stderr, "frames fuzz: written frame does not parse: %s\n", again.error().message().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const auto version = (control & 1) ? rodudo::protocol::Version37 : rodudo::protocol::VersionQuorvel;
  constexpr rodudo::protocol::PacketNumberLen kLens[] = {1, 2, 4, 6};
  const auto pn_len = kLens[(control >> 1) & 3];

  rodudo::utils::ByteReader r(std::span<const uint8_t>(data + 1, size - 1));
  while (r.Len() > 0) {
    if (r.PeekByte().value() == 0x00) {  // PADDING
      (void)r.ReadByte();
      continue;
    }
    const size_t before = r.Pos();
    auto frame = testing::ParseAnyFrame(r, version, 100, pn_len);
    if (!frame) break;
    if (r.Pos() <= before) std::abort();  // a parser that does not advance would loop forever
    CheckWrite(*frame, version);
  }
  return 0;
}
