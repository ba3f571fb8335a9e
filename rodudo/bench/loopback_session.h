// Set-up shared by the benchmarks of one session over loopback: sockets on 127.0.0.1, a
// server-role listener with the test CA's leaf for "gateway.test", and the dial plus accept that
// gives both ends of one session.
#pragma once

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/testing/pki.h"
#include "rodudo/internal/crypto/cert_chain.h"
#include "rodudo/listener.h"
#include "rodudo/session.h"

namespace rodudo::bench {

// A UDP socket on 127.0.0.1 at a free port; `receive_buffer` bytes of kernel buffer when not 0.
inline std::shared_ptr<asio::ip::udp::socket> BoundUdp(asio::io_context& ctx, int receive_buffer = 0) {
  auto s = std::make_shared<asio::ip::udp::socket>(ctx);
  s->open(asio::ip::udp::v4());
  if (receive_buffer != 0) {
    asio::error_code ignored;
    s->set_option(asio::socket_base::receive_buffer_size(receive_buffer), ignored);
  }
  s->bind({asio::ip::make_address("127.0.0.1"), 0});
  return s;
}

// The test CA with a leaf for "gateway.test".
inline common::Result<common::testing::TestPki> GatewayPki() {
  common::testing::TestPkiOptions o;
  o.dns_names = {"gateway.test"};
  return common::testing::MakeTestPki(o);
}

// A listener in `ctx` with `pki`'s leaf on one socket from BoundUdp(ctx, receive_buffer).
inline common::Result<std::shared_ptr<Listener>> ListenLoopback(asio::io_context& ctx,
                                                                const common::testing::TestPki& pki,
                                                                const Config* config, int receive_buffer = 0) {
  auto chain = crypto::NewStaticCertChain(pki.Chain(), pki.leaf.key_pem);
  if (!chain) return std::unexpected(chain.error());
  return Listener::Listen(ctx.get_executor(), {BoundUdp(ctx, receive_buffer)}, *chain, config);
}

// Dials `listener` from a new socket and accepts the session: the client's end and the server's,
// or nothing when either step fails.
inline asio::awaitable<std::optional<std::pair<SessionPtr, SessionPtr>>> ConnectLoopback(
    asio::io_context& ctx, const common::testing::TestPki& pki, Listener& listener, int receive_buffer = 0) {
  crypto::TLSConfig tls;
  tls.root_certs = {pki.root.der};
  tls.server_name = "gateway.test";
  auto dial = Dial(ctx.get_executor(), BoundUdp(ctx, receive_buffer), listener.LocalAddr(), "gateway.test",
                   std::move(tls), nullptr);
  auto client = co_await std::move(dial);
  if (!client) co_return std::nullopt;
  auto server = co_await listener.Accept();
  if (!server) co_return std::nullopt;
  co_return std::make_pair(*client, *server);
}

// One benchmark iteration over a loopback session, its set-up and tear-down not timed: listens in
// a new io_context, connects, runs `body(client, server)` on the client's executor (the body
// resumes the timing where its measured part starts and pauses it where that ends), then closes
// the client and the listener. False when the listener could not start (reported to `state`).
inline bool RunLoopbackIteration(benchmark::State& state, const common::testing::TestPki& pki, int receive_buffer,
                                 const std::function<asio::awaitable<void>(SessionPtr, SessionPtr)>& body) {
  state.PauseTiming();
  asio::io_context ctx;
  Config server_config;
  auto listener = ListenLoopback(ctx, pki, &server_config, receive_buffer);
  if (!listener) {
    state.SkipWithError("listen");
    return false;
  }
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto ends = co_await ConnectLoopback(ctx, pki, **listener, receive_buffer);
        if (!ends) co_return;
        const SessionPtr client = ends->first;
        co_await asio::post(client->Executor(), asio::use_awaitable);
        co_await body(client, ends->second);
        co_await client->Close();
        co_await (*listener)->Close();
      },
      asio::detached);
  ctx.run();
  state.ResumeTiming();
  return true;
}

}  // namespace rodudo::bench
