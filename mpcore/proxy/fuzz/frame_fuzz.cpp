// Feeds arbitrary relay UDP frames to ReadFrom of PacketConn and PacketEncryptConn, over a stream
// (in reads of a size chosen by the input) and over a datagram flow (one message per chunk).
// First byte: bit 0 datagram flow, bit 1 obfuscated, bit 2 block-private off, bits 3-7 the chunk
// size; second byte: the caller's buffer size in 256-byte steps.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>

#include "common/log.h"
#include "mpcore/proxy/address.h"
#include "mpcore/proxy/packet_conn.h"
#include "mpcore/proxy/settings.h"
#include "mpcore/proxy/test/test_connections.h"

using namespace mpcore::proxy;

namespace {

void Init() {
  common::log::SetLevel(common::log::Level::kFatal);
  StartDNSSniff();
}

asio::awaitable<void> ReadAll(PacketConn& pc, std::vector<uint8_t>& buf, bool obfuscated) {
  for (int i = 0; i < 64; ++i) {
    auto r = co_await pc.ReadFrom(buf);
    if (!r) {
      if (r.error().message() == "short buffer") continue;  // nothing was consumed
      co_return;
    }
    if (r->bytes > buf.size() || r->bytes > kMaxPayloadBytes) __builtin_trap();
    if (obfuscated && !r->from.address.is_v4()) __builtin_trap();
    if (BlockPrivate()) {
      const auto ip = AddressBytes(r->from.address);
      if (IsBlockedIP(ip.span())) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int init = (Init(), 0);
  (void)init;
  if (size < 2) return 0;
  const bool datagram = data[0] & 1;
  const bool obfuscated = data[0] & 2;
  SetBlockPrivate((data[0] & 4) == 0);
  const size_t chunk = datagram ? 1 + (data[0] >> 3) * 64 : 1 + (data[0] >> 3);
  const size_t buf_size = std::min<size_t>(65514 + 32, 1 + data[1] * 256);
  const std::span<const uint8_t> in(data + 2, size - 2);
  auto rec = std::make_shared<testing::Recorder>();
  for (size_t at = 0; at < in.size(); at += chunk) {
    const auto part = in.subspan(at, std::min(chunk, in.size() - at));
    rec->reads.emplace_back(part.begin(), part.end());
  }
  while (DnsSniffDataChan().TryTake()) {
  }
  asio::io_context io;
  const ConnType type = datagram ? ConnType::kDatagram : ConnType::kStream;
  auto relay = std::make_unique<OutboundConn>(std::make_unique<testing::RecordingConnection>(rec),
                                              Target{Network::kUdp, testing::Ep("192.0.2.1", 53)}, type);
  std::unique_ptr<PacketConn> pc;
  if (obfuscated) {
    pc = std::make_unique<PacketEncryptConn>(type, std::move(relay), std::vector<uint8_t>{'s'});
  } else {
    pc = std::make_unique<PacketConn>(type, std::move(relay));
  }
  std::vector<uint8_t> buf(buf_size);
  asio::co_spawn(io, ReadAll(*pc, buf, obfuscated), asio::detached);
  io.run();
  return 0;
}
