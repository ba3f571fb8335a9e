// Feeds arbitrary bytes to ParseHeader, delivered in reads of a size chosen by the first byte.
// A header read without options must encode back to the bytes it was read from.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>

#include "common/log.h"
#include "mpcore/proxy/relay_conn.h"
#include "mpcore/proxy/settings.h"
#include "mpcore/proxy/test/test_connections.h"

using namespace mpcore::proxy;

namespace {

void Quiet() { common::log::SetLevel(common::log::Level::kFatal); }

asio::awaitable<void> Parse(InboundConn& conn, std::optional<common::Result<void>>& result) {
  result = co_await conn.ParseHeader();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int init = (Quiet(), 0);
  (void)init;
  if (size == 0) return 0;
  // Gives a read size of 1 to 16: a first byte of 0x25 (37) gives 1 + 5 = 6, so a 12-byte header
  // arrives in two reads. Bit 7 drops out of the remainder, so it sets address blocking below
  // independently of the read size.
  const size_t chunk = 1 + data[0] % 16;
  SetBlockPrivate((data[0] & 0x80) == 0);
  const std::span<const uint8_t> in(data + 1, size - 1);
  auto rec = std::make_shared<testing::Recorder>();
  for (size_t at = 0; at < in.size(); at += chunk) {
    const auto part = in.subspan(at, std::min(chunk, in.size() - at));
    rec->reads.emplace_back(part.begin(), part.end());
  }
  asio::io_context io;
  InboundConn conn(std::make_unique<testing::RecordingConnection>(rec), InboundOptions{});
  std::optional<common::Result<void>> result;
  asio::co_spawn(io, Parse(conn, result), asio::detached);
  io.run();
  // Once run() has no work left, an empty optional means the parse never delivered a result, which
  // counts as a failure just like a wrong one.
  if (!result) __builtin_trap();
  if (*result) {
    if (!conn.header_parsed()) __builtin_trap();
    const bool v6 = in[2] == kAddrTypeIPv6;
    const size_t len = v6 ? 24 : 12;
    const bool mapped = v6 && mpcore::ipcidr::IsV4Mapped(in.subspan(3, 16));
    // The option count is the third byte from the end: index 9 of 12 or 21 of 24. Mapped addresses
    // are left out because EncodeHeader shortens them to the 12-byte form.
    if (in.size() >= len && in[len - 3] == 0 && !mapped) {
      const auto h = EncodeHeader(static_cast<Command>(conn.command()), conn.target().endpoint);
      if (h.size != len || !std::equal(h.span().begin(), h.span().end(), in.begin())) __builtin_trap();
    }
  }
  return 0;
}
