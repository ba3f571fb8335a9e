// Probe sockets through a SOCKS5 proxy: the real SOCKS5 server (relaying straight from this host)
// in front of a UDP reflector, and proxies that refuse or never answer.
#include "mpcore/speedtest/socks_probe_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>

#include "mpcore/speedtest/probe_connection.h"
#include "mpcore/testing/socks_proxy.h"
#include "tools/udpreflector/udpreflector.h"

namespace mpcore::speedtest {
namespace {

using std::chrono::milliseconds;

using Proxy = testing::SocksProxy;

// A TCP listener on 127.0.0.1 that accepts into its backlog and never answers.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SilentListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  ~SilentListener() { ::close(fd); }
  std::string Address() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return SockText(a);
  }
};

// A port on 127.0.0.1 where nothing listens.
std::string ClosedPort() {
  SilentListener l;
  return l.Address();
}

TEST(SocksProbeSocket, OpenFailures) {
  Proxy proxy(socks5::Auth{"u", "p"});
  SilentListener silent;
  struct Case {
    const char* name;
    SocksProbeOptions options;
    std::string want;  // part of the error text
  } cases[] = {
      {"wrong password", {.server = proxy.Address(), .user = "u", .pass = "x"}, "handshake error: rejected username/password"},
      {"no credentials", {.server = proxy.Address()}, "handshake error: rejected username/password"},
      {"nothing listens", {.server = ClosedPort(), .user = "u", .pass = "p"}, "connect error"},
      {"proxy never answers", {.server = silent.Address(), .user = "u", .pass = "p", .open_timeout = milliseconds(300)},
       "connect error: timeout"},
      {"no address", {.server = "nowhere", .user = "u", .pass = "p"}, "connect error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = OpenSocksProbeSocket(c.options);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find(c.want), std::string::npos) << s.error().message();
  }
}

class Samples final : public Observer {
 public:
  std::string Name() const override { return "Bonding"; }
  void Update(const RTTStats& e) override {
    std::lock_guard lock(mu_);
    if (!e.Lost) ++replies_;
    cv_.notify_all();
  }
  bool WaitReplies(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, milliseconds(10000), [&] { return replies_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t replies_ = 0;
};

// A mode connection probes through the proxy: replies come back with the reflector as sender,
// so the reflector becomes the best address and its samples reach the observer.
TEST(SocksProbeSocket, ProbesThroughTheSocksServer) {
  Proxy proxy(socks5::Auth{"u", "p"});
  auto refl = tools::udpreflector::StartUdpReflector({.bind_ip = "127.0.0.2", .behaviour = {.delay = milliseconds(5)}});
  ASSERT_TRUE(refl) << refl.error().message();
  auto sock = OpenSocksProbeSocket({.server = proxy.Address(), .user = "u", .pass = "p"});
  ASSERT_TRUE(sock) << sock.error().message();
  const std::string local = (*sock)->LocalAddr();
  EXPECT_EQ(local.rfind("0.0.0.0:", 0), 0u) << local;
  ProbeConnection conn(std::move(*sock), {.name = "Bonding",
                                          .mode = "Bonding",
                                          .probe = {milliseconds(20), milliseconds(50), milliseconds(300)},
                                          .check = {.DetectTimeout = milliseconds(1000)},
                                          .probe_addrs = {(*refl)->Address()}});
  auto samples = std::make_shared<Samples>();
  conn.handler().AttachObserver(samples);
  ASSERT_TRUE(conn.Start());
  EXPECT_TRUE(samples->WaitReplies(5));
  EXPECT_EQ(conn.GetBestRemoteAddr(), (*refl)->Address());
  auto stats = conn.handler().GetStats((*refl)->Address());
  ASSERT_TRUE(stats);
  EXPECT_GE(stats->Rx, 5u);
  EXPECT_LE(stats->Rx, stats->Tx);
  EXPECT_FALSE(proxy.Dials().empty()) << "the probes went past the proxy";
  conn.Stop();
  conn.Stop();
}

}  // namespace
}  // namespace mpcore::speedtest
