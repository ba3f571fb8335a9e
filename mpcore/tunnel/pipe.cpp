#include "mpcore/tunnel/pipe.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "common/log.h"

namespace mpcore::tunnel {

namespace {

asio::awaitable<void> Copy(common::conn::StreamConn& src, common::conn::StreamConn& dst, const char* name,
                           PipeOptions options) {
  std::vector<uint8_t> buf(options.buffer_bytes);
  for (;;) {
    auto n = co_await src.Read(buf);
    if (!n) {
      if (!n.error().Is(common::ErrorKind::kEndOfInput)) LOG_DEBUG("[TCP] copy data for {}: {}", name, n.error().message());
      break;
    }
    auto w = co_await dst.Write(std::span<const uint8_t>(buf.data(), *n));
    if (!w.ok()) {
      LOG_DEBUG("[TCP] copy data for {}: {}", name, w.error->message());
      break;
    }
  }
  (void)dst.CloseWrite();  // connections that cannot half-close end at the pipe's close
  dst.SetReadDeadline(common::MonoTime::now() + options.half_close_grace);
}

}  // namespace

asio::awaitable<void> Pipe(common::conn::StreamConn& origin, common::conn::StreamConn& remote, PipeOptions options) {
  using namespace asio::experimental::awaitable_operators;
  co_await (Copy(origin, remote, "origin->remote", options) && Copy(remote, origin, "remote->origin", options));
  remote.Close();
  origin.Close();
}

}  // namespace mpcore::tunnel
