// Feeds a dialling client session arbitrary datagrams from the gateway's address before its
// handshake: public headers, resets, version negotiation packets, diversification nonces and
// packets that cannot be opened, headers without connection ID. Input: one byte of settings
// (bit 0: the client asked for headers without connection ID; bit 1: every other datagram comes
// from an address the client did not dial), then datagrams, each as a 2-byte big-endian length
// and its bytes. Any outcome but a crash, a hang or a leak is fine; the session is closed at the end.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "rodudo/internal/handshake/crypto_setup_client.h"
#include "rodudo/session.h"

using namespace rodudo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024 || size == 0) return 0;
  const uint8_t settings = data[0];
  ++data;
  --size;
  asio::io_context ctx;
  auto socket = std::make_shared<asio::ip::udp::socket>(ctx);
  asio::error_code ec;
  socket->open(asio::ip::udp::v4(), ec);
  if (!ec) socket->bind({asio::ip::make_address("127.0.0.1"), 0}, ec);
  if (ec) return 0;
  // The "gateway" is a port of our own that nobody reads.
  asio::ip::udp::socket gateway(ctx);
  gateway.open(asio::ip::udp::v4(), ec);
  if (!ec) gateway.bind({asio::ip::make_address("127.0.0.1"), 0}, ec);
  if (ec) return 0;
  const Endpoint remote(gateway.local_endpoint());

  Session::Setup s;
  s.perspective = protocol::PerspectiveClient;
  s.config = PopulateClientConfig(nullptr);
  s.config.RequestConnectionIDTruncation = (settings & 1) != 0;
  s.version = protocol::VersionQuorvel;
  s.cid = 0x0102030405060708ULL;
  s.socket = socket;
  s.remote = remote;
  s.owns_socket = true;
  s.params = NewConnectionParameters(protocol::PerspectiveClient, s.version, s.config);
  crypto::TLSConfig tls;
  tls.server_name = "gateway.test";
  s.crypto = handshake::NewCryptoSetupClient("gateway.test", s.cid, s.version, tls, s.params, {}, {});
  auto session = std::make_shared<Session>(asio::make_strand(ctx), std::move(s));
  session->Start();
  ctx.poll();

  const Endpoint stranger(asio::ip::make_address("127.0.0.2"), remote.port);
  size_t pos = 0;
  bool from_stranger = false;
  while (pos + 2 <= size) {
    const size_t n = (size_t{data[pos]} << 8) | data[pos + 1];
    pos += 2;
    if (n > size - pos) break;
    SessionEvent ev;
    ev.data.assign(data + pos, data + pos + n);
    from_stranger = (settings & 2) != 0 && !from_stranger;
    ev.from = from_stranger ? stranger : remote;
    ev.rcv_time = common::MonoTime::now();
    pos += n;
    (void)session->Deliver(std::move(ev));
    ctx.poll();
  }
  asio::co_spawn(ctx, session->Close(), asio::detached);
  ctx.run_for(std::chrono::seconds(5));
  return 0;
}
