#include "rodudo/socket_manager.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "common/net/test/fake_net.h"
#include "rodudo/udp_conn.h"

namespace rodudo {
namespace {

using namespace std::chrono_literals;
using common::conn::Endpoint;
using common::net::fake::FakeNet;
using common::net::fake::V4;

// The system calls, with failures on request: forced buffers refused (no capability), binds
// refused, a read failing once on a chosen socket, or a socket that reads an endless flood.
class FakeOps final : public PconnOps {
 public:
  common::Result<int> OpenUdp4() override { return PconnOps::System().OpenUdp4(); }
  common::Result<void> SetForcedBuffer(int fd, bool receive, int bytes) override {
    if (no_capability) return common::Fail("operation not permitted");
    return PconnOps::System().SetForcedBuffer(fd, receive, bytes);
  }
  common::Result<void> Bind(int fd, const Endpoint& local) override {
    if (refuse_bind) return common::Fail("bind: cannot assign requested address");
    return PconnOps::System().Bind(fd, local);
  }
  int RecvMmsg(int fd, std::span<mmsghdr> msgs) override {
    if (fail_once.count(fd)) {
      fail_once.erase(fd);
      return -EIO;
    }
    if (flood.count(fd)) {
      for (auto& m : msgs) {
        m.msg_len = 100;
        auto* sa = static_cast<sockaddr_in*>(m.msg_hdr.msg_name);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(9);
      }
      return static_cast<int>(msgs.size());
    }
    return PconnOps::System().RecvMmsg(fd, msgs);
  }
  common::Result<int> OpenLinkEvents() override {
    if (!link_fd_ok) return common::Fail("socket: operation not permitted");
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return common::Fail("pair");
    kernel_side = sv[0];
    return sv[1];
  }
  ~FakeOps() override {
    if (kernel_side >= 0) ::close(kernel_side);
  }
  bool no_capability = false;
  bool refuse_bind = false;
  bool link_fd_ok = true;
  std::set<int> fail_once;
  std::set<int> flood;
  int kernel_side = -1;
};

class SocketManagerTest : public ::testing::Test {
 protected:
  SocketManagerTest() {
    net_.ifaces = {{"lo", 1, IFF_UP | IFF_LOOPBACK}, {"eth0", 2, IFF_UP}, {"tun0", 3, IFF_UP}};
    net_.addrs[2] = {V4(127, 0, 0, 2, 8)};  // loopback range: no start-up socket, events only
  }
  ~SocketManagerTest() override {
    if (manager_) Shutdown();
  }
  void Start(PconnManagerOptions opts = {}, BatchReceiver receiver = nullptr) {
    opts.recreate_pause = 0ms;
    manager_ = std::make_unique<PconnManager>(io_.get_executor(), 0x1234, opts, pool_, clock_, ops_, net_);
    if (receiver) manager_->SetReceiver(std::move(receiver));
    ASSERT_TRUE(manager_->Setup());
    RunUntil([] { return false; }, 5);
  }
  // Runs handlers until `done` holds (at most `rounds` waits of 20 ms for real socket events).
  bool RunUntil(const std::function<bool()>& done, int rounds = 200) {
    for (int i = 0; i < rounds; ++i) {
      io_.restart();
      io_.poll();
      if (done()) return true;
      io_.run_one_for(20ms);
    }
    return done();
  }
  void Post(LinuxNetworkEvent ev) {
    ASSERT_EQ(manager_->NetworkEvents().TryOffer(ev), common::async::OfferResult::kOk);
    RunUntil([&] { return manager_->NetworkEvents().Size() == 0; });
    io_.restart();
    io_.poll();
  }
  size_t TakeChangePaths() {
    size_t n = 0;
    while (manager_->ChangePaths().TryTake()) ++n;
    return n;
  }
  void Shutdown() {
    manager_->CloseConns();
    bool closed = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      co_await manager_->WaitClosed();
      closed = true;
    }, asio::detached);
    EXPECT_TRUE(RunUntil([&] { return closed; }));
    while (auto p = manager_->Received().TryTake()) pool_.Put(std::move(p->data));
    manager_.reset();
  }

  asio::io_context io_;
  PacketBufferPool pool_{16384};
  common::ManualClock clock_;
  FakeOps ops_;
  FakeNet net_;
  std::unique_ptr<PconnManager> manager_;
};

const auto kEth0 = asio::ip::make_address_v4("127.0.0.2");

TEST_F(SocketManagerTest, UpEventOpensSocketAndSignalsPaths) {
  Start();
  EXPECT_TRUE(manager_->LocalAddrs().empty());
  EXPECT_EQ(TakeChangePaths(), 0u);
  Post({"eth0", 2, true, kEth0});
  ASSERT_EQ(manager_->LocalAddrs().size(), 1u);
  const Endpoint local = manager_->LocalAddrs()[0];
  EXPECT_EQ(local.address, asio::ip::address(kEth0));
  EXPECT_NE(local.port, 0);
  EXPECT_TRUE(manager_->Lookup(local.ToString()));
  EXPECT_EQ(manager_->NetworkAddrs().at("eth0"), local.ToString());
  EXPECT_EQ(TakeChangePaths(), 1u);
  EXPECT_EQ(manager_->Counts().buffer_option_errors, 0u);

  // The same address again: nothing changes.
  Post({"eth0", 2, true, kEth0});
  EXPECT_EQ(TakeChangePaths(), 0u);
  EXPECT_EQ(manager_->LocalAddrs().size(), 1u);

  // Down: the address is forgotten, the socket stays open for its consumer.
  Post({"eth0", 2, false, kEth0});
  EXPECT_TRUE(manager_->LocalAddrs().empty());
  EXPECT_EQ(TakeChangePaths(), 1u);
  auto s = manager_->Lookup(local.ToString());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->is_open());
  manager_->ClosePconn(local.ToString());
  EXPECT_FALSE(manager_->Lookup(local.ToString()));
}

TEST_F(SocketManagerTest, ChangedAddressReplacesTheSocket) {
  Start();
  Post({"eth0", 2, true, kEth0});
  TakeChangePaths();
  net_.addrs[2] = {V4(127, 0, 0, 3, 8)};
  Post({"eth0", 2, true, asio::ip::make_address_v4("127.0.0.3")});
  ASSERT_EQ(manager_->LocalAddrs().size(), 1u);
  EXPECT_EQ(manager_->LocalAddrs()[0].address.to_string(), "127.0.0.3");
  EXPECT_EQ(TakeChangePaths(), 2u) << "one for forgetting, one for the new socket";
  // Up without an IPv4 address forgets it too.
  Post({"eth0", 0, true, std::nullopt});
  EXPECT_TRUE(manager_->LocalAddrs().empty());
}

TEST_F(SocketManagerTest, IneligibleEventsAreIgnored) {
  Start();
  Post({"tun0", 2, true, kEth0});
  Post({"lo", 2, true, asio::ip::make_address_v4("127.0.0.1")});
  EXPECT_TRUE(manager_->LocalAddrs().empty());
  EXPECT_EQ(manager_->Counts().ignored_events, 2u);
}

TEST_F(SocketManagerTest, NoCapabilityAndFailedBindAreLoggedNeverFatal) {
  ops_.no_capability = true;
  ops_.link_fd_ok = false;  // no route socket either: the session runs without events from the kernel
  Start();
  ASSERT_TRUE(manager_->Any());
  EXPECT_EQ(manager_->Counts().buffer_option_errors, 2u) << "the any socket is used with default buffers";
  Post({"eth0", 2, true, kEth0});
  EXPECT_EQ(manager_->LocalAddrs().size(), 1u);
  EXPECT_EQ(manager_->Counts().buffer_option_errors, 4u);
  ops_.refuse_bind = true;
  net_.ifaces.push_back({"wlan0", 4, IFF_UP});
  Post({"wlan0", 2, true, asio::ip::make_address_v4("127.0.0.4")});
  EXPECT_EQ(manager_->LocalAddrs().size(), 1u);
  EXPECT_EQ(manager_->Counts().open_errors, 1u);
  EXPECT_EQ(manager_->MonitorStats(), nullptr);
}

TEST_F(SocketManagerTest, AnySocketFailureFailsSetup) {
  ops_.refuse_bind = true;
  PconnManager m(io_.get_executor(), 1, {}, pool_, clock_, ops_, net_);
  auto r = m.Setup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("listen udp 0.0.0.0:0: ", 0), 0u) << r.error().message();
}

// A reader that fails forgets its address and a new socket comes up on it, with no kernel event.
TEST_F(SocketManagerTest, FailedReaderIsReplaced) {
  Start();
  Post({"eth0", 2, true, kEth0});
  TakeChangePaths();
  const Endpoint old_local = manager_->LocalAddrs()[0];
  auto old = manager_->Lookup(old_local.ToString());
  ASSERT_TRUE(old);
  ops_.fail_once.insert(old->native_handle());
  // Make the socket readable so its reader calls recvmmsg.
  asio::ip::udp::socket peer(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  peer.send_to(asio::buffer("x", 1), old_local.Udp());
  ASSERT_TRUE(RunUntil([&] {
    auto a = manager_->LocalAddrs();
    return a.size() == 1 && a[0] != old_local;
  }));
  const Endpoint now = manager_->LocalAddrs()[0];
  EXPECT_EQ(now.address, old_local.address);
  EXPECT_FALSE(manager_->Lookup(old_local.ToString())) << "the failed socket is closed and forgotten";
  EXPECT_TRUE(manager_->Lookup(now.ToString()));
  EXPECT_EQ(manager_->Counts().read_errors, 1u);
  EXPECT_EQ(TakeChangePaths(), 2u);
}

TEST_F(SocketManagerTest, RecreateChecksItsInput) {
  Start();
  auto r = manager_->RecreatePconn(3, "", Endpoint(kEth0, 5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recreate pconn with empty ifName");
  EXPECT_EQ(manager_->NetworkEvents().Size(), 0u);
  r = manager_->RecreatePconn(3, "eth0", Endpoint(asio::ip::make_address("::1"), 5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recreate pconn local addr has no IP");
}

TEST_F(SocketManagerTest, RecreateGivesANewSocketOnTheSameAddress) {
  Start();
  Post({"eth0", 2, true, kEth0});
  TakeChangePaths();
  const Endpoint old_local = manager_->LocalAddrs()[0];
  ASSERT_TRUE(manager_->RecreatePconn(3, "eth0", old_local));
  ASSERT_TRUE(RunUntil([&] {
    auto a = manager_->LocalAddrs();
    return a.size() == 1 && a[0] != old_local;
  }));
  EXPECT_EQ(manager_->LocalAddrs()[0].address, old_local.address);
  EXPECT_EQ(TakeChangePaths(), 2u);
}

// Datagrams reach the receive queue with their sender, local address and batch time.
TEST_F(SocketManagerTest, ReaderDeliversDatagrams) {
  Start();
  Post({"eth0", 2, true, kEth0});
  const Endpoint local = manager_->LocalAddrs()[0];
  asio::ip::udp::socket peer(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  for (int i = 0; i < 20; ++i) peer.send_to(asio::buffer(std::string(100 + i, 'a')), local.Udp());
  ASSERT_TRUE(RunUntil([&] { return manager_->Received().Size() == 20; }));
  for (int i = 0; i < 20; ++i) {
    auto p = manager_->Received().TryTake();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data.size(), 100u + i);
    EXPECT_EQ(p->local_addr, local);
    EXPECT_EQ(p->remote_addr.port, peer.local_endpoint().port());
    EXPECT_EQ(p->rcv_time, clock_.Now());
    pool_.Put(std::move(p->data));
  }
}

// A sender's runs of equal-size datagrams go down as segmented messages and may come up coalesced:
// through the receiver and through the queue alike they arrive as their datagrams, in order, with
// every byte and their sender, and a receiver gets each batch in one call.
TEST_F(SocketManagerTest, CoalescedRunsArriveAsTheirDatagrams) {
  for (const bool with_receiver : {true, false}) {
    SCOPED_TRACE(with_receiver ? "receiver" : "queue");
    struct Got {
      std::vector<uint8_t> data;
      Endpoint from, local;
      common::TimePoint at;
    };
    std::vector<Got> got;
    size_t calls = 0, messages = 0;
    BatchReceiver receiver;
    if (with_receiver) {
      receiver = [&](const ReceivedBatch& b) {
        ++calls;
        messages += b.reader.Messages();
        for (size_t i = 0; i < b.count; ++i) {
          const auto d = b.reader.Data(i);
          got.push_back({{d.begin(), d.end()}, b.reader.From(i), b.local_addr, b.rcv_time});
        }
      };
    }
    Start({}, receiver);
    Post({"eth0", 2, true, kEth0});
    const Endpoint local = manager_->LocalAddrs()[0];
    auto peer = std::make_shared<asio::ip::udp::socket>(
        io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    UdpConn conn(peer, {local}, local);
    // Runs of full datagrams, each ended by a shorter one, a lone 1-byte datagram and the
    // largest a pool buffer holds; every datagram filled with its own pattern.
    std::vector<size_t> sizes;
    for (int run = 0; run < 3; ++run) {
      for (int i = 0; i < 30; ++i) sizes.push_back(1350);
      sizes.push_back(400 + static_cast<size_t>(run));
    }
    sizes.push_back(1);
    sizes.push_back(PacketBufferPool::kBufferSize);
    std::vector<std::vector<uint8_t>> payloads;
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::vector<uint8_t> d(sizes[i]);
      for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<uint8_t>(i * 31 + k * 7);
      payloads.push_back(std::move(d));
    }
    std::vector<OutMessage> msgs;
    for (const auto& p : payloads) msgs.push_back({p, local});
    const SendOutcome out = conn.WriteBatch(msgs);
    ASSERT_EQ(out.sent, payloads.size());
    const auto take_queued = [&] {
      while (auto p = manager_->Received().TryTake()) {
        got.push_back({p->data, p->remote_addr, p->local_addr, p->rcv_time});
        pool_.Put(std::move(p->data));
      }
    };
    ASSERT_TRUE(RunUntil([&] {
      take_queued();
      return got.size() >= payloads.size();
    }));
    ASSERT_EQ(got.size(), payloads.size());
    for (size_t i = 0; i < payloads.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].data, payloads[i]);
      EXPECT_EQ(got[i].from, Endpoint(peer->local_endpoint()));
      EXPECT_EQ(got[i].local, local);
      EXPECT_EQ(got[i].at, clock_.Now());
    }
    EXPECT_EQ(manager_->Counts().datagrams, payloads.size());
    if (with_receiver) {
      EXPECT_EQ(manager_->Received().Size(), 0u);
      EXPECT_LE(calls, messages);
      // Loopback coalesces a segmented run where the kernel allows it, then a batch holds fewer
      // messages than datagrams.
      if (conn.Segmenting()) {
        EXPECT_LT(messages, payloads.size());
      }
    }
    Shutdown();
  }
}

// A socket that never runs dry hands the receiver batch after batch, yet the strand runs its
// other work at least every second batch; and datagrams of two senders on two sockets, read in
// the same turns, each reach the receiver with their own sender and socket, none lost.
TEST_F(SocketManagerTest, ReadersShareTheStrandAndKeepEachDatagramsOrigin) {
  size_t calls = 0;
  std::map<std::pair<uint16_t, uint16_t>, std::vector<size_t>> by_origin;  // (local, from) ports
  Start({}, [&](const ReceivedBatch& b) {
    ++calls;
    for (size_t i = 0; i < b.count; ++i) {
      by_origin[{b.local_addr.port, b.reader.From(i).port}].push_back(b.reader.Data(i).size());
    }
  });
  net_.ifaces.push_back({"eth1", 4, IFF_UP});
  net_.addrs[4] = {V4(127, 0, 0, 3, 8)};
  Post({"eth0", 2, true, kEth0});
  Post({"eth1", 4, true, asio::ip::make_address_v4("127.0.0.3")});
  ASSERT_EQ(manager_->LocalAddrs().size(), 2u);
  const Endpoint a = manager_->LocalAddrs()[0], b = manager_->LocalAddrs()[1];

  // Two senders, each to both sockets, sizes telling the datagrams apart.
  asio::ip::udp::socket p1(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::udp::socket p2(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  for (size_t i = 0; i < 40; ++i) {
    p1.send_to(asio::buffer(std::string(100 + i, 'a')), a.Udp());
    p2.send_to(asio::buffer(std::string(200 + i, 'b')), a.Udp());
    p1.send_to(asio::buffer(std::string(300 + i, 'c')), b.Udp());
    p2.send_to(asio::buffer(std::string(400 + i, 'd')), b.Udp());
  }
  const auto received = [&] {
    size_t n = 0;
    for (const auto& [k, v] : by_origin) n += v.size();
    return n;
  };
  ASSERT_TRUE(RunUntil([&] { return received() == 160; }));
  const uint16_t s1 = p1.local_endpoint().port(), s2 = p2.local_endpoint().port();
  const std::vector<std::tuple<uint16_t, uint16_t, size_t>> origins = {
      {a.port, s1, 100}, {a.port, s2, 200}, {b.port, s1, 300}, {b.port, s2, 400}};
  for (const auto& [local, from, base] : origins) {
    SCOPED_TRACE(base);
    std::vector<size_t> want;
    for (size_t i = 0; i < 40; ++i) want.push_back(base + i);
    EXPECT_EQ(by_origin[std::make_pair(local, from)], want);
  }

  // The flood: between two turns of another coroutine on the strand, at most two batches.
  ops_.flood.insert(manager_->Lookup(a.ToString())->native_handle());
  bool stop = false;
  size_t turns = 0, most_between = 0, last_calls = calls;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    while (!stop) {
      co_await asio::post(io_, asio::use_awaitable);
      ++turns;
      most_between = std::max(most_between, calls - last_calls);
      last_calls = calls;
    }
  }, asio::detached);
  const size_t before = calls;
  p1.send_to(asio::buffer("x", 1), a.Udp());
  // One handler at a time: the flood and the coroutine never leave the context without work.
  io_.restart();
  for (int i = 0; i < 200000 && calls < before + 50; ++i) io_.run_one_for(20ms);
  stop = true;
  ASSERT_GE(calls, before + 50);
  EXPECT_GE(turns, 20u);
  EXPECT_LE(most_between, 2u);
  EXPECT_GE(most_between, 1u);
  Shutdown();
}

// Nobody reads: the readers fill the queue and wait; closing ends them all.
TEST_F(SocketManagerTest, CloseEndsReadersWaitingOnAFullQueue) {
  Start();
  Post({"eth0", 2, true, kEth0});
  const Endpoint local = manager_->LocalAddrs()[0];
  ops_.flood.insert(manager_->Lookup(local.ToString())->native_handle());
  asio::ip::udp::socket peer(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  peer.send_to(asio::buffer("x", 1), local.Udp());
  ASSERT_TRUE(RunUntil([&] { return manager_->Received().BlockedPushers() == 1; }));
  EXPECT_EQ(manager_->Received().Size(), PconnManager::kReceiveQueue);
  Shutdown();  // returns only when every reader has ended
}

TEST_F(SocketManagerTest, SecondCloseDoesNothing) {
  Start();
  manager_->CloseConns();
  manager_->CloseConns();
  Shutdown();
}

}  // namespace
}  // namespace rodudo
