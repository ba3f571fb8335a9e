// mpecho: the server role of a rodudo session as a test peer. It listens on one or more UDP
// addresses, echoes every stream and datagram flow the client opens, opens streams towards the
// client (each starts with the line "mpecho <n>\n" and echoes what follows) and datagram flows
// (each sends the message "mpecho flow <n>" and echoes every message that follows), and prints
// one line per event on standard output:
//   listening <address:port>
//   accepted <cid hex> from <address:port>
//   closed <cid hex> code <n> reason "<text>"
// The certificate is issued by the test CA in the -pki folder (made there first when the folder
// holds none), for the -name DNS name and the listen addresses.
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/flags.h"
#include "common/log.h"
#include "common/testing/pki.h"
#include "common/text.h"
#include "rodudo/internal/crypto/cert_chain.h"
#include "rodudo/listener.h"

namespace {

using rodudo::SessionPtr;
using rodudo::StreamPtr;

// One thread runs everything, so lines never interleave.
template <typename... Args>
void Say(fmt::format_string<Args...> f, Args&&... args) {
  std::fputs((fmt::format(f, std::forward<Args>(args)...) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t comma = s.find(',', start);
    const size_t end = comma == std::string::npos ? s.size() : comma;
    if (end > start) out.push_back(s.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The CA of `dir` (made and written there when it has none) and a leaf for `name` and `ips`.
common::Result<common::testing::TestPki> LoadPki(const std::string& dir, const std::string& name,
                                                 const std::vector<std::string>& ips) {
  common::testing::TestPkiOptions o;
  o.dns_names = {name};
  o.ip_addresses = ips;
  if (FileExists(dir + "/ca.pem")) {
    auto ca = common::testing::ReadTestPkiCa(dir);
    if (!ca) return std::unexpected(ca.error().Wrap("read test CA"));
    auto leaf = common::testing::IssueTestLeaf(*ca, o);
    if (!leaf) return std::unexpected(leaf.error().Wrap("issue certificate"));
    ca->leaf = std::move(*leaf);
    return ca;
  }
  auto pki = common::testing::MakeTestPki(o);
  if (!pki) return std::unexpected(pki.error().Wrap("make test CA"));
  if (auto w = common::testing::WriteTestPki(*pki, dir); !w) return std::unexpected(w.error().Wrap("write test CA"));
  return pki;
}

// Copies everything read from `s` back to it, then closes its write side. Holds the session:
// a stream must not outlive it.
asio::awaitable<void> Echo([[maybe_unused]] SessionPtr session, StreamPtr s) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    auto w = co_await s->Write(std::span<const uint8_t>(buf.data(), *n));
    if (w.error) co_return;
  }
  (void)s->CloseWrite();
}

asio::awaitable<void> OpenTowardsClient(SessionPtr session, int n) {
  auto s = co_await session->OpenStreamSync();
  if (!s) {
    LOG_WARN("mpecho: open stream {} towards the client: {}", n, s.error().message());
    co_return;
  }
  const std::string hello = fmt::format("mpecho {}\n", n);
  auto w = co_await (*s)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
  if (w.error) co_return;
  co_await Echo(session, *s);
}

// Sends every message of `flow` back until the client ends it, then closes it. Holds the
// session, as Echo does.
asio::awaitable<void> EchoFlow([[maybe_unused]] SessionPtr session, rodudo::DatagramFlowPtr flow) {
  std::vector<uint8_t> buf(rodudo::kMaxDatagramMessageSize);
  for (;;) {
    auto n = co_await flow->ReadMessage(buf);
    if (!n) break;
    // A message the session's queue has no room for is lost, as any datagram may be.
    (void)flow->Write(std::span<const uint8_t>(buf.data(), *n));
  }
  flow->Close();
}

asio::awaitable<void> OpenFlowTowardsClient(SessionPtr session, int n) {
  auto f = session->OpenDatagramFlow();
  if (!f) {
    LOG_WARN("mpecho: open datagram flow {} towards the client: {}", n, f.error().message());
    co_return;
  }
  const std::string hello = fmt::format("mpecho flow {}", n);
  (void)(*f)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
  co_await EchoFlow(session, *f);
}

asio::awaitable<void> AcceptFlows(SessionPtr session) {
  for (;;) {
    auto f = co_await session->AcceptDatagramFlow();
    if (!f || !*f) co_return;
    asio::co_spawn(session->Executor(), EchoFlow(session, *f), asio::detached);
  }
}

asio::awaitable<void> Serve(SessionPtr session, int open_streams, int open_flows) {
  Say("accepted {:x} from {}", session->ConnectionID(), session->RemoteAddr().ToString());
  for (int i = 1; i <= open_streams; ++i) {
    asio::co_spawn(session->Executor(), OpenTowardsClient(session, i), asio::detached);
  }
  for (int i = 1; i <= open_flows; ++i) {
    asio::co_spawn(session->Executor(), OpenFlowTowardsClient(session, i), asio::detached);
  }
  asio::co_spawn(session->Executor(), AcceptFlows(session), asio::detached);
  for (;;) {
    auto s = co_await session->AcceptStream();
    if (!s || !*s) break;
    asio::co_spawn(session->Executor(), Echo(session, *s), asio::detached);
  }
  const auto err = co_await session->WaitClosed();
  Say("closed {:x} code {} reason {}", session->ConnectionID(), static_cast<int>(err.Code()),
      common::Quote(err.Message()));
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<rodudo::Listener> listener, int open_streams, int open_flows) {
  for (;;) {
    auto s = co_await listener->Accept();
    if (!s) co_return;
    SessionPtr session = *s;
    asio::co_spawn(session->Executor(), Serve(session, open_streams, open_flows), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  common::FlagSet flags("mpecho");
  auto* listen = flags.String("listen", "127.0.0.1:0", "comma-separated UDP `addresses` (host:port) to listen on");
  auto* pki_dir = flags.String("pki", "", "`folder` of the test CA (made there when missing); required");
  auto* name = flags.String("name", "gateway.test", "DNS `name` of the certificate");
  auto* open = flags.Int("open-streams", 1, "streams opened towards each client after its handshake");
  auto* open_flows = flags.Int("open-flows", 1, "datagram flows opened towards each client after its handshake");
  auto* idle = flags.Duration("idle-timeout", std::chrono::seconds(30), "sessions' idle `time-out`");
  flags.ParseOrExit(argc, argv);
  if (pki_dir->empty()) {
    std::fprintf(stderr, "mpecho: -pki is required\n");
    return 2;
  }

  asio::io_context ctx;
  std::vector<std::shared_ptr<asio::ip::udp::socket>> sockets;
  std::vector<std::string> ips;
  for (const auto& a : SplitComma(*listen)) {
    auto hp = common::SplitHostPort(a);
    asio::error_code ec;
    const auto addr = hp ? asio::ip::make_address(hp->host, ec) : asio::ip::address{};
    auto port = hp ? common::ParseInt(hp->port) : common::Result<int64_t>(-1);
    if (!hp || ec || !port || *port < 0 || *port > 65535) {
      std::fprintf(stderr, "mpecho: bad listen address %s\n", common::Quote(a).c_str());
      return 2;
    }
    auto s = std::make_shared<asio::ip::udp::socket>(ctx);
    s->open(addr.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    if (!ec) {
      // Room for bursts: a datagram the kernel drops here is a loss the sender has to repair.
      asio::error_code ignored;
      s->set_option(asio::socket_base::receive_buffer_size(8 << 20), ignored);
      s->set_option(asio::socket_base::send_buffer_size(8 << 20), ignored);
      s->bind({addr, static_cast<uint16_t>(*port)}, ec);
    }
    if (ec) {
      std::fprintf(stderr, "mpecho: listen on %s: %s\n", a.c_str(), ec.message().c_str());
      return 1;
    }
    sockets.push_back(s);
    ips.push_back(addr.to_string());
  }
  if (sockets.empty()) {
    std::fprintf(stderr, "mpecho: no listen address\n");
    return 2;
  }
  auto pki = LoadPki(*pki_dir, *name, ips);
  if (!pki) {
    std::fprintf(stderr, "mpecho: %s\n", pki.error().message().c_str());
    return 1;
  }
  auto chain = rodudo::crypto::NewStaticCertChain(pki->Chain(), pki->leaf.key_pem);
  if (!chain) {
    std::fprintf(stderr, "mpecho: certificate: %s\n", chain.error().message().c_str());
    return 1;
  }
  rodudo::Config config;
  config.IdleTimeout = *idle;
  auto listener = rodudo::Listener::Listen(ctx.get_executor(), sockets, *chain, &config);
  if (!listener) {
    std::fprintf(stderr, "mpecho: %s\n", listener.error().message().c_str());
    return 1;
  }
  for (size_t i = 0; i < sockets.size(); ++i) Say("listening {}", (*listener)->LocalAddr(i).ToString());

  asio::co_spawn(ctx, AcceptLoop(*listener, static_cast<int>(*open), static_cast<int>(*open_flows)), asio::detached);
  asio::signal_set signals(ctx, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (ec) return;
    asio::co_spawn(ctx, (*listener)->Close(), [&ctx](std::exception_ptr) { ctx.stop(); });
  });
  ctx.run();
  return 0;
}
