#include "mpcore/tunnel/pipe.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "common/log.h"

namespace mpcore::tunnel {

namespace {

// What both directions of one pipe share: whether one has ended already, so a read that runs
// past the grace deadline the other direction's end set is that end, not a failure. Any other
// failure stays a failure, also after the other direction ended.
struct PipeState {
  bool ended = false;
  bool failed = false;
};

asio::awaitable<void> Copy(common::conn::StreamConn& src, common::conn::StreamConn& dst, const char* name,
                           PipeOptions options, PipeState& state) {
  std::vector<uint8_t> buf(options.buffer_bytes);
  for (;;) {
    auto n = co_await src.Read(buf);
    if (!n) {
      if (n.error().Is(common::ErrorKind::kEndOfInput) || state.failed ||
          (state.ended && n.error().Is(common::ErrorKind::kTimeout))) {
        break;
      }
      // The source failed: the destination must not see an end of stream it would take for the
      // whole of the data, so it is closed as failed.
      LOG_DEBUG("[TCP] copy data for {}: {}", name, n.error().message());
      state.failed = true;
      dst.Abort();
      src.Close();
      co_return;
    }
    auto w = co_await dst.Write(std::span<const uint8_t>(buf.data(), *n));
    if (!w.ok()) {
      if (state.failed) co_return;
      LOG_DEBUG("[TCP] copy data for {}: {}", name, w.error->message());
      state.failed = true;  // the bytes read cannot be delivered: the sender learns of it
      src.Abort();
      dst.Close();
      co_return;
    }
  }
  if (state.failed) co_return;
  state.ended = true;
  (void)dst.CloseWrite();  // connections that cannot half-close end at the pipe's close
  dst.SetReadDeadline(common::MonoTime::now() + options.half_close_grace);
}

}  // namespace

asio::awaitable<void> Pipe(common::conn::StreamConn& origin, common::conn::StreamConn& remote, PipeOptions options) {
  using namespace asio::experimental::awaitable_operators;
  PipeState state;
  co_await (Copy(origin, remote, "origin->remote", options, state) &&
            Copy(remote, origin, "remote->origin", options, state));
  remote.Close();
  origin.Close();
}

}  // namespace mpcore::tunnel
