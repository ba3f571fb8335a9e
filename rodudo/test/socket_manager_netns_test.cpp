// The socket manager on a real kernel: a device namespace with uplinks eth0, wlan0 and br-lan
// (each with its source rule) and a tun device tun0.
#include <gtest/gtest.h>
#include <net/if.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "rodudo/send_queue.h"
#include "rodudo/socket_manager.h"
#include "tools/netns_fixture/reflectors.h"
#include "tools/netns_fixture/topology.h"

namespace rodudo {
namespace {

using namespace std::chrono_literals;
using common::conn::Endpoint;
using tools::netns::Topology;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The receive buffer size `ss -uam` reports for the socket bound to `local` ("rb<bytes>").
long ReceiveBuffer(const std::string& ss, const std::string& local) {
  const auto pos = ss.find(local + " ");
  if (pos == std::string::npos) return -1;
  const auto rb = ss.find("rb", pos);
  if (rb == std::string::npos) return -1;
  return std::strtol(ss.c_str() + rb + 2, nullptr, 10);
}

struct Harness {
  asio::io_context io;
  PacketBufferPool pool{16384};
  std::unique_ptr<PconnManager> manager;

  bool RunUntil(const std::function<bool()>& done, int rounds = 300) {
    for (int i = 0; i < rounds; ++i) {
      io.restart();
      io.poll();
      if (done()) return true;
      io.run_one_for(20ms);
    }
    return done();
  }
  // Lets late signals arrive, then counts them.
  size_t ChangePathsAfterSettling() {
    for (int i = 0; i < 10; ++i) io.run_one_for(20ms);
    size_t n = 0;
    while (manager->ChangePaths().TryTake()) ++n;
    return n;
  }
  void Close() {
    manager->CloseConns();
    bool closed = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await manager->WaitClosed();
      closed = true;
    }, asio::detached);
    EXPECT_TRUE(RunUntil([&] { return closed; }));
    while (auto p = manager->Received().TryTake()) pool.Put(std::move(p->data));
    manager.reset();
  }
};

class SocketManagerNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto topo = Topology::Create({.uplinks = {{.name = "eth0"}, {.name = "wlan0"}, {.name = "br-lan"}}});
    ASSERT_TRUE(topo) << topo.error().message();
    topo_ = std::move(*topo);
    ASSERT_TRUE(tools::netns::ExecIn(topo_->device(), {"ip", "tuntap", "add", "tun0", "mode", "tun"}));
    ASSERT_TRUE(tools::netns::ExecIn(topo_->device(), {"ip", "addr", "add", "10.99.0.1/24", "dev", "tun0"}));
    ASSERT_TRUE(tools::netns::ExecIn(topo_->device(), {"ip", "link", "set", "tun0", "up"}));
  }
  std::unique_ptr<Topology> topo_;
};

TEST_F(SocketManagerNetnsTest, SocketsEventsAndTraffic) {
  auto reflector = tools::netns::StartUdpReflector({.netns = topo_->gateway().name(), .bind_ip = "10.20.2.2"});
  ASSERT_TRUE(reflector) << reflector.error().message();
  const uint16_t reflector_port = (*reflector)->port();
  auto r = tools::netns::RunIn(topo_->device(), [&] {
    Harness h;
    PconnManagerOptions opts;
    opts.getenv = [](const std::string& name) -> std::optional<std::string> {
      if (name == "eth0") return "40000";
      if (name == "wlan0") return "not-a-number";
      return std::nullopt;
    };
    h.manager = std::make_unique<PconnManager>(h.io.get_executor(), 0x77, opts, h.pool);
    ASSERT_TRUE(h.manager->Setup());
    ASSERT_TRUE(h.RunUntil([&] { return h.manager->LocalAddrs().size() == 2 && h.manager->MonitorStats(); }));

    // Only eth0 and wlan0 get sockets; eth0 on the port its variable names, wlan0 ephemeral.
    auto addrs = h.manager->LocalAddrs();
    EXPECT_EQ(addrs[0].ToString(), "10.20.1.1:40000");
    EXPECT_EQ(addrs[1].address.to_string(), "10.20.2.1");
    EXPECT_NE(addrs[1].port, 0);
    EXPECT_EQ(h.manager->NetworkAddrs().count("br-lan"), 0u);
    EXPECT_EQ(h.manager->NetworkAddrs().count("tun0"), 0u);
    EXPECT_EQ(h.ChangePathsAfterSettling(), 2u);

    // Forced buffers on the any socket (the kernel reports twice the request), defaults on the
    // start-up sockets.
    const std::string ss = Shell("ss -uamn");
    const std::string any = "0.0.0.0:" + std::to_string(h.manager->Any()->local_endpoint().port());
    EXPECT_EQ(ReceiveBuffer(ss, any), 2L * PconnManager::kForcedBufferBytes) << ss;
    const long startup = ReceiveBuffer(ss, addrs[0].ToString());
    EXPECT_GT(startup, 0) << ss;
    EXPECT_LT(startup, 2L * PconnManager::kForcedBufferBytes);

    // ip addr del on wlan0: its address is forgotten, one changePaths, the socket stays open.
    const std::string wlan_text = addrs[1].ToString();
    ASSERT_TRUE(topo_->DeleteAddress(1));
    ASSERT_TRUE(h.RunUntil([&] { return h.manager->LocalAddrs().size() == 1; }));
    EXPECT_EQ(h.ChangePathsAfterSettling(), 1u);
    ASSERT_TRUE(h.manager->Lookup(wlan_text));
    EXPECT_TRUE(h.manager->Lookup(wlan_text)->is_open());
    h.manager->ClosePconn(wlan_text);  // its consumer closes it

    // ip addr add: a new event socket with forced buffers.
    ASSERT_TRUE(topo_->AddAddress(1));
    ASSERT_TRUE(h.RunUntil([&] { return h.manager->LocalAddrs().size() == 2; }));
    EXPECT_EQ(h.ChangePathsAfterSettling(), 1u);
    const Endpoint wlan = h.manager->LocalAddrs()[1];
    EXPECT_EQ(ReceiveBuffer(Shell("ss -uamn"), wlan.ToString()), 2L * PconnManager::kForcedBufferBytes);

    // A send queue on the wlan0 socket reaches the peer, and replies come back through the reader.
    {
      class Owner final : public SendQueueOwner {
       public:
        void OnWriteError(const common::Error&) override { ++errors; }
        void AddTxBytes(uint64_t b) override { bytes += b; }
        int errors = 0;
        uint64_t bytes = 0;
      } owner;
      const Endpoint peer(asio::ip::make_address("10.20.2.2"), reflector_port);
      UdpConn conn(h.manager->Lookup(wlan.ToString()), {peer}, peer);
      SendQueue q(conn, owner);
      asio::co_spawn(h.io, q.Run(), asio::detached);
      for (int i = 0; i < 10; ++i) {
        ByteBuffer b = h.pool.Get();
        b.assign(200, static_cast<uint8_t>('a' + i));
        q.Send(std::make_unique<PacketBuffer>(h.pool, std::move(b)));
      }
      ASSERT_TRUE(h.RunUntil([&] { return h.manager->Received().Size() >= 10; }));
      EXPECT_EQ(owner.bytes, 10u * 228u);
      EXPECT_EQ(owner.errors, 0);
      while (auto p = h.manager->Received().TryTake()) {
        EXPECT_EQ(p->local_addr, wlan);
        EXPECT_EQ(p->remote_addr, peer);
        const std::string text(p->data.begin(), p->data.end());
        EXPECT_EQ(text.rfind(wlan.ToString() + "\t", 0), 0u) << text;
        h.pool.Put(std::move(p->data));
      }
      bool closed = false;
      asio::co_spawn(h.io, [&]() -> asio::awaitable<void> {
        co_await q.Close();
        closed = true;
      }, asio::detached);
      ASSERT_TRUE(h.RunUntil([&] { return closed; }));
    }

    // ip link set down: forgotten again with one changePaths.
    ASSERT_TRUE(topo_->LinkDown(1));
    ASSERT_TRUE(h.RunUntil([&] { return h.manager->LocalAddrs().size() == 1; }));
    EXPECT_EQ(h.ChangePathsAfterSettling(), 1u);
    EXPECT_TRUE(h.manager->Lookup(wlan.ToString())) << "the socket stays until its consumer closes it";
    const auto* stats = h.manager->MonitorStats();
    ASSERT_TRUE(stats);
    EXPECT_GT(stats->posted, 0u);
    h.Close();
  });
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace
}  // namespace rodudo
