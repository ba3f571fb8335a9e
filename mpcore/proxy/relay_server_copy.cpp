/*
 * Refuses relay targets that lead back to the gateway and pumps bytes between two streams.
 * CopyBothWays runs one CopyOne per direction, and both work on a single Shared record in its
 * coroutine frame. A clean end sets halfClosed there and an error sets stopped; the partner learns
 * of either when its pending read or write returns, which the deadlines bring about.
 */
#include "mpcore/proxy/relay_server_copy.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "mpcore/common/bytespool/bytespool.h"

namespace mpcore::proxy {

namespace {
constexpr size_t kCopyBuffer = 20480;

bool LinkLocal(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() & 0xFFFF0000u) == 0xA9FE0000u;
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return LinkLocal(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  return v6.is_link_local();
}
bool LoopbackOrUnspecified(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return LoopbackOrUnspecified(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  }
  return a.is_loopback() || a.is_unspecified();
}
asio::ip::address Plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

struct Shared {
  common::conn::StreamConn& device;
  common::conn::StreamConn& target;
  common::Duration idle;
  std::function<void(std::span<const uint8_t>)> firstDeviceChunk;
  bool halfClosed = false;
  bool stopped = false;
  CopyResult result;

  void Stop(const common::Error& e) {
    if (!result.error) result.error = e;
    stopped = true;
    // A deadline in the past gets the partner out of a pending Read or Write. stopped is set
    // first, so the partner takes the resulting error for a stop.
    const auto past = common::MonoTime::now() - std::chrono::seconds(1);
    device.SetDeadline(past);
    target.SetDeadline(past);
  }
  // After the first clean end, the other direction may idle only so long.
  void OnCleanEnd(common::conn::StreamConn& writeSide) {
    (void)writeSide.CloseWrite();
    halfClosed = true;
  }
};

// Gives a pooled buffer back when the copy ends, however it ends.
struct PooledBuffer {
  bytespool::Buffer buf = bytespool::Alloc(kCopyBuffer);
  ~PooledBuffer() { bytespool::Free(std::move(buf)); }
  std::span<uint8_t> span() { return std::span(buf).first(kCopyBuffer); }
};

asio::awaitable<void> CopyOne(Shared& s, common::conn::StreamConn& from, common::conn::StreamConn& to, uint64_t& count) {
  PooledBuffer pooled;
  const std::span<uint8_t> buf = pooled.span();
  bool first = &from == &s.device && s.firstDeviceChunk;
  for (;;) {
    // Tested before the deadline is renewed, which would otherwise replace the past one set by
    // Stop and let Read wait again.
    if (s.stopped) co_return;
    // Renewed per read, so the idle time counts from the last bytes, not from the half close.
    if (s.halfClosed) from.SetReadDeadline(common::MonoTime::now() + s.idle);
    auto n = co_await from.Read(buf);
    if (!n) {
      if (s.stopped) co_return;
      if (n.error().Is(common::ErrorKind::kEndOfInput)) {
        s.OnCleanEnd(to);
        // The other direction may be waiting without a deadline: give it one.
        if (&from == &s.device) {
          s.target.SetReadDeadline(common::MonoTime::now() + s.idle);
        } else {
          s.device.SetReadDeadline(common::MonoTime::now() + s.idle);
        }
        co_return;
      }
      s.Stop(n.error());
      co_return;
    }
    if (first) {
      first = false;
      s.firstDeviceChunk(buf.first(*n));
    }
    auto w = co_await to.Write(buf.first(*n));
    // Counted before the error test, so bytes that a failed write reports are included.
    count += w.bytes;
    if (!w.ok()) {
      if (!s.stopped) s.Stop(*w.error);
      co_return;
    }
  }
}
}  // namespace

common::Result<void> SelfGuard::Check(const asio::ip::address& target) const {
  if (LoopbackOrUnspecified(target) || LinkLocal(target) || own_.contains(Plain(target)) || own_.contains(target)) {
    return common::Fail("refused target: " + target.to_string() + " is the gateway itself");
  }
  return {};
}

asio::awaitable<CopyResult> CopyBothWays(common::conn::StreamConn& device, common::conn::StreamConn& target,
                                         common::Duration idleAfterHalfClose,
                                         std::function<void(std::span<const uint8_t>)> firstDeviceChunk) {
  using namespace asio::experimental::awaitable_operators;
  Shared s{device, target, idleAfterHalfClose, std::move(firstDeviceChunk)};
  // CopyOne reports errors through Stop, not by throwing, so this waits for both directions.
  co_await (CopyOne(s, device, target, s.result.deviceToTargetBytes) &&
            CopyOne(s, target, device, s.result.targetToDeviceBytes));
  co_return s.result;
}

}  // namespace mpcore::proxy
