// mpgateway end to end: a device namespace dials the gateway process in its own namespace over
// a veth, and the gateway relays to servers in a target namespace (203.0.113.0/24 and
// 2001:db8::/64). Every namespace, link and process is made and removed by the test.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/testing/data.h"
#include "common/testing/pki.h"
#include "common/typedvalue/rpc.h"
#include "gateway/stream_connection.h"
#include "gateway/test/exchange.h"
#include "mpcore/control/records.h"
#include "mpcore/multipath/instance.h"
#include "mpcore/proxy/address.h"
#include "mpcore/proxy/packet_conn.h"
#include "mpcore/proxy/relay_conn.h"
#include "rodudo/session.h"
#include "tools/netns_fixture/netns.h"
#include "tools/netns_fixture/process.h"
#include "tools/netns_fixture/reflectors.h"
#include "tools/netns_fixture/server_thread.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using mpcore::proxy::ConnType;
using mpcore::proxy::Network;
using mpcore::proxy::OutboundConn;
using mpcore::proxy::Target;
using tools::netns::Namespace;
namespace fs = std::filesystem;

// SetUp gives this address to gv0, the gateway's end of the link to the device, as a literal of
// its own, so the two have to change together.
constexpr const char* kGatewayAddr = "10.31.0.2";
// A fixed port cannot clash with the host, since the gateway listens inside a network namespace
// made for the test.
constexpr uint16_t kGatewayPort = 4433;
// The large echo: 20 MB each way through the session, the gateway and the target.
constexpr size_t kBigEcho = 20 << 20;

// A TCP server in the target namespace: per connection (one at a time) it notes the peer's
// address, keeps the first bytes it reads and echoes everything; at the peer's end of stream it
// ends its own write side, so a half-closed exchange still gets its whole answer.
class EchoTarget {
 public:
  // The callback goes on serving after the caller's string may be gone, so it captures ip by
  // value. The result is the port that Serve hands to ready, or its error.
  common::Result<uint16_t> Start(const std::string& netns, const std::string& ip) {
    return thread_.Start(netns, [this, ip](int stopFd, const tools::netns::ServerThread::Ready& ready) {
      Serve(stopFd, ready, ip);
    });
  }
  // Returns a copy taken under the lock, because the server thread may still be appending. Bytes
  // of successive connections follow one another without a separator.
  std::string Captured() {
    std::lock_guard l(mu_);
    return captured_;
  }
  // Addresses stand in the order of acceptance and duplicates stay, so a comparison with a
  // one-element list also checks that exactly one connection came.
  std::vector<std::string> Peers() {
    std::lock_guard l(mu_);
    return peers_;
  }

 private:
  // Calls ready once, with either an error or the port, before it enters the accept loop. The loop
  // then runs until stopFd becomes readable or poll fails.
  void Serve(int stopFd, const tools::netns::ServerThread::Ready& ready, const std::string& ip) {
    // A colon occurs in the text form of an IPv6 address but not in a dotted IPv4 one.
    const bool v6 = ip.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    // Port 0 lets the kernel choose a free port; getsockname reads the choice back into ss after
    // the bind.
    socklen_t len = common::conn::ToSockaddr(common::conn::Endpoint(asio::ip::make_address(ip), 0), ss);
    // This also catches a failed socket call: bind on descriptor -1 fails and reports through the
    // same path.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
      ready(common::Fail(std::string("echo target: ") + std::strerror(errno)));
      ::close(fd);
      return;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // The socket is listening already, so a client may connect as soon as it knows the port; the
    // kernel queues it until the loop accepts.
    ready(common::conn::FromSockaddr(ss).port);
    for (;;) {
      // The stop descriptor is polled beside the listener, because a blocking accept alone could
      // not be woken. When both are readable, stopping wins.
      pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) break;
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
      // A connection can vanish between poll and accept. That costs one round of the loop and not
      // the whole server.
      if (c < 0) continue;
      {
        std::lock_guard l(mu_);
        // The address is recorded before anything is echoed, so a client that has received its
        // answer will also find its address in Peers.
        peers_.push_back(common::conn::FromSockaddr(peer).address.to_string());
      }
      // Echo returns true when this connection is finished, for whatever reason, and the server
      // should go on to the next one.
      if (!Echo(c, stopFd)) {
        ::close(c);
        break;
      }
      ::close(c);
    }
    ::close(fd);
  }
  // False when asked to stop.
  bool Echo(int c, int stopFd) {
    std::vector<char> buf(64 << 10);
    for (;;) {
      // The stop descriptor is watched here too; otherwise a stop request would have to wait for
      // the current peer to finish.
      pollfd p[2] = {{c, POLLIN, 0}, {stopFd, POLLIN, 0}};
      // Thirty seconds without an event, or a failed poll, gives up this connection but leaves the
      // server running.
      if (::poll(p, 2, 30000) <= 0) return true;
      if (p[1].revents & POLLIN) return false;
      const ssize_t n = ::read(c, buf.data(), buf.size());
      // Zero is the peer's end of stream, and a read error takes the same path. Everything read
      // earlier has been written back by now, so ending the write side cuts nothing off the echo.
      if (n <= 0) {
        ::shutdown(c, SHUT_WR);
        // Wait for the peer's close so the answer is not cut by a reset.
        pollfd q{c, POLLIN, 0};
        ::poll(&q, 1, 5000);
        return true;
      }
      {
        std::lock_guard l(mu_);
        // Keeps at most 4096 bytes, so the large echo does not pile up in memory: with 4000 bytes
        // held, a read of 500 adds 96. Storing comes before the write below, so a client that has
        // its echo can rely on Captured holding those bytes.
        if (captured_.size() < 4096) captured_.append(buf.data(), std::min<size_t>(n, 4096 - captured_.size()));
      }
      // A write may take less than it is given, so the rest is offered again from off. The socket
      // blocks while the client does not read, which is why the test's exchange reads and writes
      // at the same time.
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(c, buf.data() + off, static_cast<size_t>(n - off));
        if (w <= 0) return true;
        off += w;
      }
    }
  }

  tools::netns::ServerThread thread_;
  // Guards captured_ and peers_, which the server thread fills while the test thread reads them.
  std::mutex mu_;
  std::string captured_;
  std::vector<std::string> peers_;
};

// Keeps the IP options of TCP SYNs towards `port` seen on the target namespace's interfaces.
class SynCapture {
 public:
  // No port is bound here: the port is the filter for the destination and is also handed back as
  // the success value.
  common::Result<uint16_t> Start(const std::string& netns, uint16_t port) {
    return thread_.Start(netns, [this, port](int stopFd, const tools::netns::ServerThread::Ready& ready) {
      // SOCK_DGRAM removes the link-layer header, so buf[0] is the first byte of the IP header.
      // The socket is bound to no interface and therefore hears every interface of its namespace.
      int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
      if (fd < 0) {
        ready(common::Fail(std::string("packet socket: ") + std::strerror(errno)));
        return;
      }
      // The socket exists before success is reported, so SYNs that arrive after this point are
      // queued even if the loop has not started reading.
      ready(port);
      std::vector<uint8_t> buf(65536);
      for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) break;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        // The shortest IPv4 header has 20 bytes. The high half of byte 0 is the IP version and
        // byte 9 is the protocol, so the length check must come first.
        if (n < 20 || (buf[0] >> 4) != 4 || buf[9] != IPPROTO_TCP) continue;
        // The low half of byte 0 counts 32-bit words: a value of 7 means a 28-byte header, which
        // leaves 8 bytes of options after the fixed 20.
        const size_t ihl = (buf[0] & 0x0F) * 4u;
        // The TCP flags are at offset 13 of the TCP header, so 14 bytes of it must be present
        // before they are read.
        if (static_cast<size_t>(n) < ihl + 14) continue;
        // The destination port is at offset 2 of the TCP header, high byte first.
        const uint16_t dport = static_cast<uint16_t>(buf[ihl + 2] << 8 | buf[ihl + 3]);
        // The mask keeps SYN and ACK, and the comparison wants SYN alone. The answer to a
        // connection request has both bits set, 0x12, and is passed over.
        const bool syn = (buf[ihl + 13] & 0x12) == 0x02;
        if (dport != port || !syn) continue;
        std::lock_guard l(mu_);
        // A SYN without options is stored as an empty string, so the number of entries is the
        // number of SYNs seen, resent ones included.
        options_.push_back(std::string(buf.begin() + 20, buf.begin() + static_cast<long>(ihl)));
      }
      ::close(fd);
    });
  }
  std::vector<std::string> SynOptions() {
    std::lock_guard l(mu_);
    return options_;
  }

 private:
  tools::netns::ServerThread thread_;
  std::mutex mu_;
  std::vector<std::string> options_;
};

using common::testing::RandomBytes;
using common::testing::Sha256;

// Builds a chain of three namespaces with the gateway in the middle, joined to the device by one
// veth pair and to the target by another. SetUp adds no route between the two outer networks, so a
// test's bytes are meant to reach the target through the relay. StartGateway runs the real binary,
// while OnDevice and InDevice run client code on the device's side. TearDown ends the process and
// removes its files.
class GatewayNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once, with gateway_ null and dir_ empty, and TearDown does nothing
    // in that state.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    auto d = Namespace::Create("gwd");
    auto g = Namespace::Create("gwg");
    auto t = Namespace::Create("gwt");
    ASSERT_TRUE(d && g && t);
    dev_.emplace(std::move(*d));
    gw_.emplace(std::move(*g));
    tgt_.emplace(std::move(*t));
    ASSERT_TRUE(tools::netns::AddVethPair(*dev_, "dv0", "10.31.0.1/24", *gw_, "gv0", "10.31.0.2/24").has_value());
    ASSERT_TRUE(tools::netns::AddVethPair(*gw_, "gv1", "203.0.113.1/24", *tgt_, "tv0", "203.0.113.2/24").has_value());
    // Without nodad the address would stay tentative during duplicate address detection, and a
    // bind or connect made right away could fail.
    ASSERT_TRUE(gw_->Ip({"addr", "add", "2001:db8::1/64", "dev", "gv1", "nodad"}).has_value());
    ASSERT_TRUE(tgt_->Ip({"addr", "add", "2001:db8::2/64", "dev", "tv0", "nodad"}).has_value());

    // The process id and the test name keep parallel runs and different tests out of one another's
    // files.
    dir_ = fs::temp_directory_path() / ("gateway-netns-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    common::testing::TestPkiOptions o;
    // The client settings below name this same host as their TLS server name, and the certificate
    // has to match it.
    o.dns_names = {"gateway.test"};
    auto pki = common::testing::WriteGatewayTestFiles(dir_.string(), "tok", o);
    ASSERT_TRUE(pki.has_value());
    // Clients trust this root alone, so the handshake also checks the chain that the gateway was
    // given.
    root_ = pki->root.der;
  }
  void TearDown() override {
    // Tests that restart the gateway reset the pointer after stopping it, so a process that has
    // already ended gets no second signal. The process ends before its directory is removed.
    if (gateway_) {
      gateway_->Signal(SIGTERM);
      (void)gateway_->Wait(10s);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Arguments in extra come after the common ones. A test that calls this more than once must
  // first stop the running gateway, because address and port stay the same.
  void StartGateway(std::vector<std::string> extra) {
    std::vector<std::string> argv = {MPGATEWAY_PATH,
                                     "-listen", std::string(kGatewayAddr) + ":" + std::to_string(kGatewayPort),
                                     "-chain", (dir_ / "chain.pem").string(),
                                     "-key", (dir_ / "leaf.key").string(),
                                     "-tokens", (dir_ / "tokens").string(),
                                     "-log-level", "debug"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = tools::netns::Process::Start(argv, gw_->name());
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    gateway_ = std::move(*p);
    // The client must not dial before the gateway listens. On failure the process's own output is
    // the message.
    ASSERT_TRUE(gateway_->WaitForOutput("gateway ready", 30s)) << gateway_->Output();
  }

  // Runs `body` with a session dialled from the device namespace; at most 120 s.
  void OnDevice(std::function<asio::awaitable<void>(rodudo::SessionPtr)> body) {
    // A socket belongs to the network namespace in which it was created, so the context, the
    // socket and the dial all happen inside this callback.
    InDevice([&] {
      asio::io_context ctx;
      const bool done =
          RunToEnd(ctx, [&]() -> asio::awaitable<void> {
            auto sock = std::make_shared<asio::ip::udp::socket>(ctx);
            sock->open(asio::ip::udp::v4());
            // The device's address is bound explicitly because the header and SYN tests look for
            // exactly this source. The kernel picks the port, so those tests leave an ephemeral
            // port out of their comparison.
            sock->bind({asio::ip::make_address("10.31.0.1"), 0});
            rodudo::crypto::TLSConfig tls;
            tls.root_certs = {root_};
            tls.server_name = "gateway.test";
            auto s = co_await rodudo::Dial(ctx.get_executor(), sock,
                                           {asio::ip::make_address(kGatewayAddr), kGatewayPort}, "gateway.test", tls,
                                           nullptr);
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a session.
            EXPECT_TRUE(s.has_value()) << s.error().Text();
            if (s) {
              // The body runs on the session's own executor while this coroutine waits. An early
              // co_return in the body still leads to the Close below.
              co_await asio::co_spawn((*s)->Executor(), body(*s), asio::use_awaitable);
              co_await (*s)->Close();
            }
          });
      EXPECT_TRUE(done) << "the device side did not finish";
    });
  }

  // A UDP reflector on the target's address 203.0.113.2.
  common::Result<std::unique_ptr<tools::netns::Reflector>> StartTargetReflector() {
    tools::netns::ReflectorOptions ro;
    ro.netns = tgt_->name();
    ro.bind_ip = "203.0.113.2";
    return tools::netns::StartUdpReflector(ro);
  }

  // Runs `fn` in the device namespace (a failure to enter it fails the test).
  void InDevice(const std::function<void()>& fn) {
    auto r = tools::netns::RunIn(*dev_, fn);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  // Runs `body` on `ctx` to its end, at most 120 s: whether it got there.
  static bool RunToEnd(asio::io_context& ctx, const std::function<asio::awaitable<void>()>& body) {
    // Stays false when the time runs out, which lets callers tell a hang from a normal end.
    bool done = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          co_await body();
          done = true;
          // Leftover timers or reads would otherwise keep run_for busy until its limit.
          ctx.stop();
        },
        [](std::exception_ptr e) {
          // An exception from the body comes out of run_for into the test instead of being lost in
          // the coroutine.
          if (e) std::rethrow_exception(e);
        });
    ctx.run_for(120s);
    return done;
  }

  // A relay stream; `sign` non-empty obfuscates the IPv4 target as the device does.
  static asio::awaitable<common::Result<std::unique_ptr<OutboundConn>>> Relay(rodudo::SessionPtr s,
                                                                              common::conn::Endpoint to,
                                                                              Network network = Network::kTcp,
                                                                              const std::string& sign = "") {
    // Success means that the stream opened and says nothing about the target: a refused one shows
    // up later, when the caller reads or writes.
    auto st = co_await s->OpenStreamSync();
    if (!st) co_return std::unexpected(st.error());
    if (!sign.empty()) {
      // to_v4 throws for an IPv6 address, so a sign may be combined with IPv4 targets only. The
      // port is not altered, and since the endpoint is a copy, the caller's target stays clear.
      const auto v4 = to.address.to_v4().to_bytes();
      auto enc = mpcore::proxy::EncryptIPv4(v4, std::span(reinterpret_cast<const uint8_t*>(sign.data()), sign.size()));
      if (!enc) co_return std::unexpected(enc.error());
      to.address = asio::ip::address_v4(*enc);
    }
    auto conn = std::make_unique<StreamConnection>(*st, s->ConnectionID());
    co_return std::make_unique<OutboundConn>(std::move(conn), Target{network, to}, ConnType::kStream);
  }

  // Sends `data`, ends the write side, and reads until the end of stream (at most 90 s).
  static asio::awaitable<common::Result<std::vector<uint8_t>>> Exchange(common::conn::StreamConn& c,
                                                                       std::span<const uint8_t> data) {
    // Inside this namespace the name testing means gateway::testing, which is why the fixture
    // spells the test library's as ::testing. The helper is returned without being awaited, so the
    // data must outlive the await in the caller. Its 90 s lie below the 120 s of RunToEnd, so a
    // stall early in a test ends as a read error.
    return testing::Exchange(c, data, 90s);
  }

  // Members are destroyed in reverse order, so the process handle goes before the namespaces.
  std::optional<Namespace> dev_, gw_, tgt_;
  fs::path dir_;
  std::vector<uint8_t> root_;
  std::unique_ptr<tools::netns::Process> gateway_;
};

// IPv4 carries the 20 MB that need many reads and writes in both directions, and IPv6 carries one
// short message whose answer must survive the half-close.
TEST_F(GatewayNetnsTest, TcpEchoIntactOverIPv4AndIPv6WithHalfClose) {
  EchoTarget v4, v6;
  auto p4 = v4.Start(tgt_->name(), "203.0.113.2");
  auto p6 = v6.Start(tgt_->name(), "2001:db8::2");
  ASSERT_TRUE(p4 && p6);
  StartGateway({});
  const auto big = RandomBytes(kBigEcho, 42);
  const std::string small = "a question that waits for its answer after the half-close";
  struct Case {
    std::string ip;
    uint16_t port;
    // A view into big or small, which live until the end of the test.
    std::span<const uint8_t> data;
  };
  const Case cases[] = {
      {"203.0.113.2", *p4, big},
      {"2001:db8::2", *p6, std::span(reinterpret_cast<const uint8_t*>(small.data()), small.size())},
  };
  OnDevice([&](rodudo::SessionPtr s) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.ip);
      auto relay = co_await Relay(s, {asio::ip::make_address(c.ip), c.port});
      // A coroutine cannot use the ASSERT macros, because they contain a plain return. The tests
      // pair an EXPECT with a co_return instead.
      EXPECT_TRUE(relay.has_value());
      if (!relay) co_return;
      auto got = co_await Exchange(**relay, c.data);
      EXPECT_TRUE(got.has_value()) << got.error().Text();
      if (got) {
        EXPECT_EQ(got->size(), c.data.size());
        // Comparing digests inside EXPECT_TRUE keeps a mismatch from printing megabytes; the size
        // check above tells truncation from corruption.
        EXPECT_TRUE(Sha256(*got) == Sha256(c.data)) << "the echo differs";
      }
      (*relay)->Close();
    }
  });
  // The targets see the gateway's address, never the device's.
  EXPECT_EQ(v4.Peers(), std::vector<std::string>{"203.0.113.1"});
  // One entry per target also shows that the gateway opened a single connection for the relay
  // stream.
  EXPECT_EQ(v6.Peers(), std::vector<std::string>{"2001:db8::1"});
}

// The PROXY v2 header comes first at the target, with the device's address: the session's
// remote address under the gateway's default, or the real address a session report bound.
TEST_F(GatewayNetnsTest, ProxyHeaderCarriesTheDevicesAddressBeforeTheFirstChunk) {
  struct Case {
    const char* name;
    bool flag;            // -ppv2 on the gateway
    std::string report;   // a session report binding PPv2 with this real address; empty: none
    std::string target;
    std::string header;   // after the signature: version/command, family, length, addresses, ports
  };
  // Lengths are passed explicitly because the bytes contain zeros, at which a plain literal would
  // end. The default case expects 12 bytes and stops before the source port, which the kernel
  // chose; the reported cases add 9C 40, which is 40000. The target's port also varies and is left
  // out.
  const Case cases[] = {
      {"gateway default", true, "", "203.0.113.2",
       std::string("\x21\x11\x00\x0C\x0A\x1F\x00\x01\xCB\x00\x71\x02", 12)},
      {"reported IPv4", false, "192.0.2.7:40000", "203.0.113.2",
       std::string("\x21\x11\x00\x0C\xC0\x00\x02\x07\xCB\x00\x71\x02\x9C\x40", 14)},
      {"reported IPv6", false, "[2001:db8::7]:40000", "2001:db8::2",
       std::string("\x21\x21\x00\x24", 4) + std::string(15, '\0').replace(0, 4, "\x20\x01\x0d\xb8", 4) + "\x07" +
           std::string(15, '\0').replace(0, 4, "\x20\x01\x0d\xb8", 4) + "\x02\x9C\x40"},
  };
  const std::string hello = "GET / HTTP/1.1\r\nHost: target.test\r\n\r\n";
  // The zero in the middle makes the explicit length of 12 necessary.
  const std::string sig("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh target per case means that Captured holds the bytes of this case alone.
    EchoTarget target;
    auto port = target.Start(tgt_->name(), c.target);
    ASSERT_TRUE(port);
    StartGateway(c.flag ? std::vector<std::string>{"-ppv2"} : std::vector<std::string>{});
    OnDevice([&](rodudo::SessionPtr s) -> asio::awaitable<void> {
      // Declared outside the branch so that the control stream stays open until the relay exchange
      // is over.
      std::unique_ptr<common::typedvalue::RpcClient> rpc;
      if (!c.report.empty()) {
        // A control stream has no target of its own, so it gets an empty endpoint, and the last
        // constructor argument marks it as control.
        const common::conn::Endpoint none(asio::ip::make_address("0.0.0.0"), 0);
        auto st = co_await s->OpenStreamSync();
        EXPECT_TRUE(st.has_value());
        if (!st) co_return;
        auto ctl = std::make_unique<OutboundConn>(std::make_unique<StreamConnection>(*st, s->ConnectionID()),
                                                  Target{Network::kTcp, none}, ConnType::kStream, true);
        rpc = std::make_unique<common::typedvalue::RpcClient>(s->Executor(), std::move(ctl));
        mpcore::control::ReportSessionArgs rep;
        // The report is tied to the session and not to a stream, so it must name the session on
        // which the relay stream is opened below.
        rep.sessionId = s->ConnectionID();
        rep.token = "tok";
        rep.ppv2 = true;
        rep.realAddr = c.report;
        const auto v = rep.ToValue();
        const auto deadline = common::MonoTime::now() + 10s;
        // Waiting for the reply settles the order: the relay stream opens after the gateway has
        // taken in the reported address.
        auto r = co_await rpc->Call(mpcore::control::kReportNewSession, mpcore::control::ReportSessionArgs::Type(), v,
                                    nullptr, deadline);
        EXPECT_TRUE(r.has_value()) << r.error().Text();
      }
      const common::conn::Endpoint to(asio::ip::make_address(c.target), *port);
      auto relay = co_await Relay(s, to);
      EXPECT_TRUE(relay.has_value());
      if (!relay) co_return;
      // The target echoes the PROXY header along with the request, so the answer is longer than
      // hello and its content is checked at the target instead.
      auto got = co_await Exchange(**relay, std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
      EXPECT_TRUE(got.has_value());
      (*relay)->Close();
      if (rpc) rpc->Close();
    });
    const std::string cap = target.Captured();
    // Guards the fixed offsets below, since substr throws when its start lies past the end.
    ASSERT_GE(cap.size(), sig.size() + c.header.size());
    EXPECT_EQ(cap.substr(0, 12), sig);
    EXPECT_EQ(cap.substr(12, c.header.size()), c.header);
    // Bytes 14 and 15 hold the length of what follows the 16 fixed bytes, high byte first: 00 0C
    // gives 16 + 12 = 28, and 00 24 gives 52. The casts keep a signed char from turning a large
    // byte negative.
    const size_t headerLen = 16 + ((static_cast<uint8_t>(cap[14]) << 8) | static_cast<uint8_t>(cap[15]));
    // The request has to start right behind the header and end the capture, so extra or missing
    // bytes on either side fail here.
    EXPECT_EQ(cap.substr(headerLen), hello);
    // The next case starts a gateway on the same address and port with other flags, so this one
    // has to be gone first.
    gateway_->Signal(SIGTERM);
    EXPECT_TRUE(gateway_->Wait(10s).has_value());
    gateway_.reset();
  }
}

// With the client-address option the target's SYN carries C8 08, the device's port and address.
TEST_F(GatewayNetnsTest, ClientAddressOptionRidesOnTheSyn) {
  EchoTarget target;
  auto port = target.Start(tgt_->name(), "203.0.113.2");
  ASSERT_TRUE(port);
  SynCapture capture;
  // Capturing needs the target's port, and it must run before the gateway dials or the SYN would
  // be missed.
  ASSERT_TRUE(capture.Start(tgt_->name(), *port));
  StartGateway({"-toa"});
  const std::string hello = "hello with the client address";
  OnDevice([&](rodudo::SessionPtr s) -> asio::awaitable<void> {
    const common::conn::Endpoint to(asio::ip::make_address("203.0.113.2"), *port);
    auto relay = co_await Relay(s, to);
    EXPECT_TRUE(relay.has_value());
    if (!relay) co_return;
    auto got = co_await Exchange(**relay, std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), hello);
    }
    (*relay)->Close();
  });
  const auto syns = capture.SynOptions();
  // A resent SYN would be a second entry and fail the test.
  ASSERT_EQ(syns.size(), 1u);
  // The option fills the whole option area: two bytes of kind and length, two of port and four of
  // address.
  ASSERT_EQ(syns[0].size(), 8u);
  EXPECT_EQ(syns[0].substr(0, 2), std::string("\xC8\x08"));
  // Bytes 2 and 3 are skipped because they hold the port the kernel gave the device's socket.
  EXPECT_EQ(syns[0].substr(4), std::string("\x0A\x1F\x00\x01", 4));  // 10.31.0.1, the device
}

TEST_F(GatewayNetnsTest, BlockedAndOwnTargetsAreRefused) {
  EchoTarget v4;
  // This server is a witness: it is not among the targets below, and its empty peer list shows
  // that nothing was relayed to it.
  ASSERT_TRUE(v4.Start(tgt_->name(), "203.0.113.2"));
  StartGateway({"-block-private=false"});
  // With block-private off a private target is dialled (and fails here); the gateway's own and
  // loopback addresses are refused all the same.
  OnDevice([&](rodudo::SessionPtr s) -> asio::awaitable<void> {
    // Loopback, then the gateway's address on the target's side, then the one on the device's
    // side: a guard that knew just the listening address would miss the second.
    for (const char* ip : {"127.0.0.1", "203.0.113.1", "10.31.0.2"}) {
      SCOPED_TRACE(ip);
      auto relay = co_await Relay(s, {asio::ip::make_address(ip), 7});
      EXPECT_TRUE(relay.has_value());
      if (!relay) co_return;
      const std::string x = "x";
      auto got = co_await Exchange(**relay, std::span(reinterpret_cast<const uint8_t*>(x.data()), x.size()));
      // A refusal may arrive as an error or as a plain end of stream, and both count as long as no
      // byte came back.
      EXPECT_TRUE(!got.has_value() || got->empty());
      (*relay)->Close();
    }
  });
  // The gateway's output reaches the test through a pipe: wait for the third line.
  for (int i = 0; i < 100 && gateway_->CountOutput("is the gateway itself") < 3; ++i) {
    // The text cannot match, so the call serves as a pause of up to 100 ms. A hundred rounds make
    // the wait about 10 s at most.
    gateway_->WaitForOutput("a line that never comes", 100ms);
  }
  // One line per refused target, so the count fails if a target was let through or was logged
  // twice.
  EXPECT_EQ(gateway_->CountOutput("is the gateway itself"), 3u) << gateway_->Output();
  EXPECT_TRUE(v4.Peers().empty());
}

TEST_F(GatewayNetnsTest, PrivateTargetClosesTheStreamWithItsLogLine) {
  // No flag is given, so this relies on private targets being blocked by default, where the test
  // above switches that off.
  StartGateway({});
  OnDevice([&](rodudo::SessionPtr s) -> asio::awaitable<void> {
    auto relay = co_await Relay(s, {asio::ip::make_address("10.0.0.1"), 80});
    EXPECT_TRUE(relay.has_value());
    if (!relay) co_return;
    const std::string x = "x";
    auto got = co_await Exchange(**relay, std::span(reinterpret_cast<const uint8_t*>(x.data()), x.size()));
    EXPECT_TRUE(!got.has_value() || got->empty());
  });
  // The stream's end alone would not tell a blocked address from a failed dial; the log line names
  // the reason.
  EXPECT_TRUE(gateway_->WaitForOutput("parse header error: blocked ip: [10 0 0 1]", 10s)) << gateway_->Output();
}

TEST_F(GatewayNetnsTest, UdpOverAStreamAndObfuscatedFlows) {
  auto udp = StartTargetReflector();
  ASSERT_TRUE(udp.has_value());
  EchoTarget tcp;
  auto tp = tcp.Start(tgt_->name(), "203.0.113.2");
  ASSERT_TRUE(tp);
  const std::string sign = "the shared sign";
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the gateway starts. The file ends in a line feed that the client's sign lacks, so both sides
  // agree only if the gateway leaves it out.
  std::ofstream(dir_ / "sign") << sign << "\n";
  fs::permissions(dir_ / "sign", fs::perms::owner_read | fs::perms::owner_write);
  for (const bool obfuscated : {false, true}) {
    SCOPED_TRACE(obfuscated ? "obfuscated" : "clear");
    StartGateway(obfuscated ? std::vector<std::string>{"-sign", (dir_ / "sign").string()} : std::vector<std::string>{});
    const common::conn::Endpoint target(asio::ip::make_address("203.0.113.2"), (*udp)->port());
    OnDevice([&](rodudo::SessionPtr s) -> asio::awaitable<void> {
      std::shared_ptr<mpcore::proxy::PacketConn> pc;
      if (obfuscated) {
        auto st = co_await s->OpenStreamSync();
        EXPECT_TRUE(st.has_value());
        if (!st) co_return;
        // Takes the clear target and the sign and returns a finished packet connection, while the
        // other branch wraps a relay stream by hand.
        auto d = mpcore::proxy::DialEncryptPacket(
            target, std::make_unique<StreamConnection>(*st, s->ConnectionID()), false,
            std::span(reinterpret_cast<const uint8_t*>(sign.data()), sign.size()));
        EXPECT_TRUE(d.has_value());
        if (!d) co_return;
        pc = std::move(d->conn);
      } else {
        auto relay = co_await Relay(s, target, Network::kUdp);
        EXPECT_TRUE(relay.has_value());
        if (!relay) co_return;
        pc = std::make_shared<mpcore::proxy::PacketConn>(ConnType::kStream, std::move(*relay), target);
      }
      std::vector<uint8_t> buf(2048);
      // One datagram is answered before the next is sent, so replies cannot be mixed up. There is
      // no resending here, unlike in the tests over datagram flows, because a stream carries the
      // datagrams between device and gateway.
      for (int i = 0; i < 5; ++i) {
        const std::string msg = "datagram " + std::to_string(i);
        auto w = co_await pc->WriteTo(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), target);
        EXPECT_TRUE(w.has_value()) << w.error().Text();
        pc->SetReadDeadline(common::MonoTime::now() + 20s);
        auto r = co_await pc->ReadFrom(buf);
        EXPECT_TRUE(r.has_value()) << r.error().Text();
        if (!r) break;
        // The reflector names the sender: the gateway's address, then the datagram.
        const std::string reply(buf.begin(), buf.begin() + static_cast<long>(r->bytes));
        // A reply reads as address, colon, port, tab and then the datagram, so the text before the
        // first colon is the address from which the target was reached.
        EXPECT_EQ(reply.substr(0, reply.find(':')), "203.0.113.1");
        EXPECT_EQ(reply.substr(reply.find('\t') + 1), msg);
        EXPECT_EQ(r->from, target) << r->from.ToString();
      }
      pc->Close();
      if (obfuscated) {
        auto t = co_await Relay(s, {target.address, *tp}, Network::kTcp, sign);
        EXPECT_TRUE(t.has_value());
        if (!t) co_return;
        const std::string q = "obfuscated tcp";
        auto got = co_await Exchange(**t, std::span(reinterpret_cast<const uint8_t*>(q.data()), q.size()));
        EXPECT_TRUE(got.has_value());
        if (got) {
          EXPECT_EQ(std::string(got->begin(), got->end()), q);
        }
        (*t)->Close();
      }
    });
    // The sign is a start argument, so the second round needs a new process on the same port.
    gateway_->Signal(SIGTERM);
    EXPECT_TRUE(gateway_->Wait(10s).has_value());
    gateway_.reset();
  }
}

// UDP over datagram flows: every relay UDP frame is one message and no relay header is sent; the
// replies come back as messages of the same flow, each naming the target.
TEST_F(GatewayNetnsTest, UdpOverDatagramFlows) {
  auto udp = StartTargetReflector();
  ASSERT_TRUE(udp.has_value());
  StartGateway({});
  const common::conn::Endpoint target(asio::ip::make_address("203.0.113.2"), (*udp)->port());
  OnDevice([&](rodudo::SessionPtr s) -> asio::awaitable<void> {
    // Two flows at once: each gets its own target socket at the gateway and its own replies.
    std::vector<std::shared_ptr<mpcore::proxy::PacketConn>> conns;
    for (int i = 0; i < 2; ++i) {
      auto flow = s->OpenDatagramFlow();
      EXPECT_TRUE(flow.has_value()) << flow.error().Text();
      if (!flow) co_return;
      auto conn = std::make_unique<FlowConnection>(*flow, s->ConnectionID(), s->LocalAddr(), s->RemoteAddr());
      // The connection type is given to both layers, here and to PacketConn below, where the
      // stream tests pass kStream.
      auto out = std::make_unique<OutboundConn>(std::move(conn), Target{Network::kUdp, target}, ConnType::kDatagram);
      conns.push_back(std::make_shared<mpcore::proxy::PacketConn>(ConnType::kDatagram, std::move(out), target));
    }
    std::vector<uint8_t> buf(2048);
    for (int i = 0; i < 6; ++i) {
      // The flows take turns: flow 0 sends messages 0, 2 and 4, and flow 1 sends 1, 3 and 5. The
      // text names flow and number, so a reply that went to the wrong flow fails the comparison.
      auto& pc = conns[static_cast<size_t>(i % 2)];
      const std::string msg = "flow " + std::to_string(i % 2) + " datagram " + std::to_string(i);
      // Datagrams may be lost: a message without a reply goes again, at most 10 times.
      std::optional<std::string> reply;
      for (int attempt = 0; attempt < 10 && !reply; ++attempt) {
        auto w = co_await pc->WriteTo(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), target);
        EXPECT_TRUE(w.has_value()) << w.error().Text();
        pc->SetReadDeadline(common::MonoTime::now() + 2s);
        auto r = co_await pc->ReadFrom(buf);
        if (!r) {
          // A timeout is the expected sign of a lost datagram. Another error fails the test,
          // though the loop still tries again.
          EXPECT_TRUE(r.error().Is(common::ErrorKind::kTimeout)) << r.error().Text();
          continue;
        }
        EXPECT_EQ(r->from, target) << r->from.ToString();
        reply = std::string(buf.begin(), buf.begin() + static_cast<long>(r->bytes));
      }
      EXPECT_TRUE(reply.has_value()) << "no reply to " << msg;
      if (!reply) co_return;
      // The reflector names the sender: the gateway's address, then the datagram.
      EXPECT_EQ(reply->substr(0, reply->find(':')), "203.0.113.1");
      EXPECT_EQ(reply->substr(reply->find('\t') + 1), msg);
    }
    for (auto& pc : conns) pc->Close();
  });
}

// The client relay end to end: the Instance in the device namespace, with datagrams enabled, hands
// a UDP flow to a datagram flow of its pooled session; mpgateway accepts the flow and relays it.
TEST_F(GatewayNetnsTest, TheClientRelaysUdpOverDatagramFlows) {
  auto udp = StartTargetReflector();
  ASSERT_TRUE(udp.has_value());
  StartGateway({});
  const common::conn::Endpoint target(asio::ip::make_address("203.0.113.2"), (*udp)->port());
  InDevice([&] {
    asio::io_context ctx;
    mpcore::rule::RuleTables rules;
    mpcore::multipath::Config c;
    c.Mode = 0;
    c.PaaS.Token = "tok";
    // With a single session in the pool, the flow and the log line checked at the end belong to
    // the same connection.
    c.Transport.SessionNum = 1;
    c.Transport.MultipathServer = {std::string(kGatewayAddr) + ":" + std::to_string(kGatewayPort)};
    c.Transport.MaxRetryTimes = 3;
    c.Transport.Tls.RootCerts = {root_};
    c.Transport.Tls.ServerName = "gateway.test";
    c.Proxy.Udp.EnableDatagram = true;
    c.Timers.RetryPauseMin = 100ms;
    auto inst = mpcore::multipath::Instance::New(ctx.get_executor(), c, [](const common::Error&) {}, rules);
    // The assertion returns from this callback and not from the test body, so the log check at the
    // end still runs.
    ASSERT_TRUE(inst.has_value()) << inst.error().Text();
    auto instance = *inst;
    const bool done =
        RunToEnd(ctx, [&]() -> asio::awaitable<void> {
          auto started = co_await instance->Start();
          EXPECT_TRUE(started.has_value()) << started.error().Text();
          if (started) {
            mpcore::rule::Metadata md;
            md.Protocol = mpcore::rule::IPProto::kUdp;
            md.DstType = mpcore::rule::DstKind::kIPv4;
            // Repeats the address of target in the form the rules use; WriteTo below passes target
            // itself, so the two must stay equal.
            md.DstIP = {203, 0, 113, 2};
            md.DstPort = target.port;
            // No socket is bound to this source. The reflector is expected to see the gateway's
            // address in its place.
            md.SrcIP = {10, 0, 0, 2};
            md.SrcPort = 40000;
            auto pc = co_await instance->Handler().DialUDP(common::async::CancelToken(), md);
            EXPECT_TRUE(pc.has_value()) << pc.error().Text();
            if (pc) {
              std::vector<uint8_t> buf(2048);
              for (int i = 0; i < 3; ++i) {
                const std::string msg = "through the client " + std::to_string(i);
                // Datagrams may be lost: one without an answer goes again, at most 10 times.
                std::optional<std::string> reply;
                for (int attempt = 0; attempt < 10 && !reply; ++attempt) {
                  auto w = co_await (*pc)->WriteTo(
                      std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), target);
                  EXPECT_TRUE(w.has_value()) << w.error().Text();
                  (*pc)->SetReadDeadline(common::MonoTime::now() + 2s);
                  auto r = co_await (*pc)->ReadFrom(buf);
                  // A failed read, whatever its error, simply leads to the next attempt; the check
                  // after the loop decides.
                  if (r) reply = std::string(buf.begin(), buf.begin() + static_cast<long>(r->bytes));
                }
                EXPECT_TRUE(reply.has_value()) << "no reply to " << msg;
                // Leaves the loop rather than the coroutine, so the connection is still closed and
                // the instance stopped.
                if (!reply) break;
                EXPECT_EQ(reply->substr(0, reply->find(':')), "203.0.113.1");
                EXPECT_EQ(reply->substr(reply->find('\t') + 1), msg);
              }
              (*pc)->Close();
            }
          }
          // Runs even when Start failed, and before RunToEnd stops the context that the instance
          // works on.
          co_await instance->Stop();
        });
    EXPECT_TRUE(done) << "the device side did not finish";
  });
  // The replies alone would look the same over a stream, so this line is what proves that a
  // datagram flow carried them.
  EXPECT_TRUE(gateway_->WaitForOutput("datagram flow 1 accepted", 5s)) << gateway_->Output();
}

}  // namespace
}  // namespace gateway
