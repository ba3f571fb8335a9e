// Feeds a listener arbitrary datagrams, as if its socket had read them, then closes it: any
// outcome but a crash, a hang or something left running is fine. The input is a list of
// datagrams, each a 2-byte little-endian length and its bytes; a length byte pair whose high
// bit is set makes the datagram come from a second client address.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/testing/pki.h"
#include "rodudo/internal/crypto/cert_chain.h"
#include "rodudo/listener.h"

using namespace rodudo;

namespace {

struct Fixture {
  Fixture() {
    common::testing::TestPkiOptions o;
    o.dns_names = {"gateway.test"};
    auto p = common::testing::MakeTestPki(o);
    if (!p) std::abort();
    pki = std::make_unique<common::testing::TestPki>(std::move(*p));
    // Replies go to these sockets, which nobody reads: no port-unreachable noise.
    for (auto& s : sinks) {
      s = std::make_unique<asio::ip::udp::socket>(sink_ctx);
      s->open(asio::ip::udp::v4());
      s->bind({asio::ip::make_address("127.0.0.1"), 0});
    }
  }
  std::unique_ptr<common::testing::TestPki> pki;
  asio::io_context sink_ctx;
  std::unique_ptr<asio::ip::udp::socket> sinks[2];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  auto chain = crypto::NewStaticCertChain(fx.pki->Chain(), fx.pki->leaf.key_pem);
  if (!chain) std::abort();

  asio::io_context ctx;
  auto sock = std::make_shared<asio::ip::udp::socket>(ctx);
  sock->open(asio::ip::udp::v4());
  sock->bind({asio::ip::make_address("127.0.0.1"), 0});
  ListenerOptions options;
  options.max_sessions = 4;
  options.max_handshakes = 3;
  auto listener = Listener::Listen(ctx.get_executor(), {sock}, *chain, nullptr, options);
  if (!listener) std::abort();

  size_t pos = 0;
  int datagrams = 0;
  while (pos + 2 <= size && datagrams < 64) {
    const bool second = (data[pos + 1] & 0x80) != 0;
    const size_t len = size_t{data[pos]} | (static_cast<size_t>(data[pos + 1] & 0x7F) << 8);
    pos += 2;
    const size_t n = std::min(len, size - pos);
    Endpoint from(fx.sinks[second ? 1 : 0]->local_endpoint());
    (*listener)->Receive(0, std::vector<uint8_t>(data + pos, data + pos + n), from);
    pos += n;
    ++datagrams;
    ctx.poll();
  }
  ctx.poll();

  bool closed = false;
  asio::co_spawn(ctx, (*listener)->Close(), [&closed](std::exception_ptr) { closed = true; });
  ctx.run_for(std::chrono::seconds(30));
  if (!closed || !ctx.stopped()) {
    std::fprintf(stderr, "listener left work running after Close\n");
    std::abort();
  }
  if ((*listener)->Sessions() != 0) {
    std::fprintf(stderr, "listener kept %zu sessions after Close\n", (*listener)->Sessions());
    std::abort();
  }
  return 0;
}
