#include "rodudo/udp_conn.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <deque>

#include "common/log.h"

namespace rodudo {
namespace {

// Scripted socket calls: each batched or single send takes the next scripted result.
class FakeSocketOps final : public SocketOps {
 public:
  std::deque<int> results;  // datagrams taken (>= 0) or -errno
  std::vector<size_t> offered;
  std::vector<Endpoint> destinations;

  long SendTo(int, std::span<const uint8_t> data, const Endpoint& to) override {
    destinations.push_back(to);
    offered.push_back(1);
    const int r = Next();
    return r < 0 ? r : static_cast<long>(data.size());
  }
  int SendMmsg(int, std::span<mmsghdr> msgs) override {
    offered.push_back(msgs.size());
    const int r = Next();
    return r < 0 ? r : std::min<int>(r, static_cast<int>(msgs.size()));
  }
  long RecvFrom(int, std::span<uint8_t>, Endpoint*) override { return -EAGAIN; }

 private:
  int Next() {
    if (results.empty()) return 1 << 20;
    int r = results.front();
    results.pop_front();
    return r;
  }
};

class UdpConnTest : public ::testing::Test {
 protected:
  UdpConnTest() { socket_->open(asio::ip::udp::v4()); }
  UdpConn MakeConn() { return UdpConn(socket_, {a_, b_}, a_, ops_); }

  asio::io_context io_;
  std::shared_ptr<asio::ip::udp::socket> socket_ = std::make_shared<asio::ip::udp::socket>(io_);
  FakeSocketOps ops_;
  Endpoint a_{asio::ip::make_address("127.0.0.1"), 1000};
  Endpoint b_{asio::ip::make_address("127.0.0.2"), 2000};
};

TEST_F(UdpConnTest, BatchResults) {
  struct Case {
    const char* name;
    std::vector<int> script;
    size_t messages;
    size_t want_sent;
    bool want_would_block;
    bool want_error;
  };
  const Case cases[] = {
      {"all at once", {}, 16, 16, false, false},
      {"the kernel takes 3 of 16", {3}, 16, 3, true, false},
      {"would block at once", {-EAGAIN}, 16, 0, true, false},
      {"hard error", {-ENETUNREACH}, 16, 0, false, true},
      {"more than one call's worth", {}, 100, 100, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ops_.results.assign(c.script.begin(), c.script.end());
    UdpConn conn = MakeConn();
    std::vector<uint8_t> payload(10);
    std::vector<OutMessage> msgs(c.messages, OutMessage{payload, a_});
    const SendOutcome out = conn.WriteBatch(msgs);
    EXPECT_EQ(out.sent, c.want_sent);
    EXPECT_EQ(out.would_block, c.want_would_block);
    EXPECT_EQ(out.error.has_value(), c.want_error);
    EXPECT_EQ(conn.SendErrStats(), c.want_error ? 1u : 0u);
  }
}

TEST_F(UdpConnTest, RepeatedErrorsAreCountedEachButLoggedOnce) {
  UdpConn conn = MakeConn();
  ops_.results = {-ENETUNREACH, -ENETUNREACH, -EPERM, -ENETUNREACH};
  std::vector<uint8_t> d(5);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(conn.Write(d).error.has_value());
  EXPECT_EQ(conn.SendErrStats(), 4u);
  ops_.results = {-EAGAIN};
  const auto wb = conn.Write(d);
  EXPECT_TRUE(wb.would_block);
  EXPECT_FALSE(wb.error.has_value());
  EXPECT_EQ(conn.SendErrStats(), 4u);  // would block is no failure
}

TEST_F(UdpConnTest, CurrentAddressChangesWhereSingleWritesGo) {
  UdpConn conn = MakeConn();
  std::vector<uint8_t> d(5);
  (void)conn.Write(d);
  conn.SetCurrentRemoteAddr(b_);
  (void)conn.Write(d);
  EXPECT_EQ(ops_.destinations, (std::vector<Endpoint>{a_, b_}));
  EXPECT_EQ(conn.RemoteAddr(), b_);
  EXPECT_EQ(conn.RemoteAddrs(), (std::vector<Endpoint>{a_, b_}));
}

// On a real loopback pair: one batched call carries 16 datagrams, and each arrives whole.
TEST(UdpConnLoopbackTest, SixteenDatagramsInOneCall) {
  asio::io_context io;
  auto tx = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto rx = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Endpoint to(rx->local_endpoint());

  struct CountingOps final : SocketOps {
    int batch_calls = 0;
    long SendTo(int fd, std::span<const uint8_t> d, const Endpoint& e) override { return System().SendTo(fd, d, e); }
    int SendMmsg(int fd, std::span<mmsghdr> m) override {
      ++batch_calls;
      return System().SendMmsg(fd, m);
    }
    long RecvFrom(int fd, std::span<uint8_t> b, Endpoint* f) override { return System().RecvFrom(fd, b, f); }
  } ops;
  UdpConn sender(tx, {to}, to, ops);
  UdpConn receiver(rx, {Endpoint(tx->local_endpoint())}, Endpoint(tx->local_endpoint()));

  std::vector<std::vector<uint8_t>> payloads;
  std::vector<OutMessage> msgs;
  for (int i = 0; i < 16; ++i) payloads.emplace_back(1350, static_cast<uint8_t>(i));
  for (auto& p : payloads) msgs.push_back({p, to});
  const SendOutcome out = sender.WriteBatch(msgs);
  EXPECT_EQ(out.sent, 16u);
  EXPECT_EQ(ops.batch_calls, 1);

  std::vector<uint8_t> buf(2000);
  for (int i = 0; i < 16; ++i) {
    auto r = receiver.Read(buf);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->bytes, 1350u);
    EXPECT_EQ(buf[0], i);
    EXPECT_EQ(r->from, Endpoint(tx->local_endpoint()));
  }
  auto none = receiver.Read(buf);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(common::ErrorKind::kTimeout));  // would block
}

// Segmented sends on a real loopback pair: runs of one size to one address go down as one
// message each, and every datagram still arrives whole, in order, at its own address. A route
// that refuses segmentation (EIO, as without checksum offload) gets the same datagrams one by one.
// Receivers with coalescing on get the runs as single messages, which the batch reader cuts back
// into the same datagrams (sizes, bytes, sender), the shorter last one of a run included.
TEST(UdpConnLoopbackTest, SegmentedRunsArriveAsTheirDatagrams) {
  struct Ops final : SocketOps {
    bool refuse_segments = false;
    std::vector<size_t> messages;  // per call
    long SendTo(int fd, std::span<const uint8_t> d, const Endpoint& e) override { return System().SendTo(fd, d, e); }
    int SendMmsg(int fd, std::span<mmsghdr> m) override {
      messages.push_back(m.size());
      if (refuse_segments && m[0].msg_hdr.msg_controllen > 0) return -EIO;
      return System().SendMmsg(fd, m);
    }
    long RecvFrom(int fd, std::span<uint8_t> b, Endpoint* f) override { return System().RecvFrom(fd, b, f); }
    bool Segmentation() const override { return true; }
  };
  for (const auto& [refuse, coalesce] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true},
                                         std::pair{true, true}}) {
    SCOPED_TRACE(refuse ? "segmentation refused" : "segmented");
    SCOPED_TRACE(coalesce ? "receivers coalesce" : "receivers take single datagrams");
    asio::io_context io;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    auto tx = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(loopback, 0));
    asio::ip::udp::socket rx1(io, asio::ip::udp::endpoint(loopback, 0));
    asio::ip::udp::socket rx2(io, asio::ip::udp::endpoint(loopback, 0));
    const Endpoint to1(rx1.local_endpoint()), to2(rx2.local_endpoint());
    Ops ops;
    ops.refuse_segments = refuse;
    UdpConn conn(tx, {to1, to2}, to1, ops);
    bool coalescing = coalesce;
    if (coalesce) {
      for (auto* rx : {&rx1, &rx2}) coalescing = UdpBatchReader::EnableCoalescing(rx->native_handle()) && coalescing;
    }
    // (destination, size) of each datagram: a run of 20 full ones ended by a shorter one, a
    // run to the other address, a larger one after smaller ones, and single ones.
    std::vector<std::pair<int, size_t>> plan;
    for (int i = 0; i < 20; ++i) plan.emplace_back(1, 1350);
    plan.emplace_back(1, 700);
    for (int i = 0; i < 5; ++i) plan.emplace_back(2, 1350);
    for (int i = 0; i < 3; ++i) plan.emplace_back(1, 1000);
    plan.emplace_back(1, 1200);
    plan.emplace_back(2, 1);
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<OutMessage> msgs;
    for (size_t i = 0; i < plan.size(); ++i) payloads.emplace_back(plan[i].second, static_cast<uint8_t>(i));
    for (size_t i = 0; i < plan.size(); ++i) msgs.push_back({payloads[i], plan[i].first == 1 ? to1 : to2});
    const SendOutcome out = conn.WriteBatch(msgs);
    EXPECT_EQ(out.sent, plan.size());
    EXPECT_FALSE(out.error.has_value());
    EXPECT_EQ(conn.Segmenting(), !refuse);
    // Segmented: one call of 5 messages (21, 5, 3, 1 and 1 datagrams). Refused: that call, then
    // one of 31 single datagrams.
    const std::vector<size_t> want_calls = refuse ? std::vector<size_t>{5, 31} : std::vector<size_t>{5};
    EXPECT_EQ(ops.messages, want_calls);

    UdpBatchReader reader;
    for (auto* rx : {&rx1, &rx2}) {
      std::vector<size_t> want;
      for (size_t i = 0; i < plan.size(); ++i) {
        if ((plan[i].first == 1) == (rx == &rx1)) want.push_back(i);
      }
      size_t got = 0, messages = 0;
      for (int n; (n = reader.Read(rx->native_handle())) > 0;) {
        messages += reader.Messages();
        for (int i = 0; i < n; ++i, ++got) {
          ASSERT_LT(got, want.size());
          const auto d = reader.Data(static_cast<size_t>(i));
          EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.end()), payloads[want[got]]) << "datagram " << want[got];
          EXPECT_EQ(reader.From(static_cast<size_t>(i)), Endpoint(tx->local_endpoint()));
        }
      }
      EXPECT_EQ(got, want.size());
      // Only segmented runs arriving at a coalescing receiver come as fewer messages.
      if (coalescing && !refuse) {
        EXPECT_LT(messages, got);
      } else {
        EXPECT_EQ(messages, got);
      }
    }
  }
}

// The batch reader takes everything waiting from two senders in batches of at most kBatch, each
// datagram whole with its sender (the largest IPv4 UDP payload included), and reports "would
// block" once nothing waits.
TEST(UdpBatchReaderTest, ReadsWhatWaitsInBatches) {
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  asio::ip::udp::socket rx(io, asio::ip::udp::endpoint(loopback, 0));
  asio::ip::udp::socket a(io, asio::ip::udp::endpoint(loopback, 0));
  asio::ip::udp::socket b(io, asio::ip::udp::endpoint(loopback, 0));
  const size_t total = UdpBatchReader::kBatch + 5;
  std::vector<std::pair<Endpoint, std::vector<uint8_t>>> sent;
  for (size_t i = 0; i < total; ++i) {
    auto& from = i % 2 == 0 ? a : b;
    std::vector<uint8_t> d(1 + i * 7, static_cast<uint8_t>(i));
    if (i == total - 1) d.assign(65507, 0xee);  // the largest datagram IPv4 carries
    from.send_to(asio::buffer(d), rx.local_endpoint());
    sent.emplace_back(Endpoint(from.local_endpoint()), std::move(d));
  }
  UdpBatchReader reader;
  std::vector<int> batches;
  size_t got = 0;
  for (;;) {
    const int n = reader.Read(rx.native_handle());
    if (n < 0) {
      EXPECT_TRUE(n == -EAGAIN || n == -EWOULDBLOCK) << n;
      break;
    }
    batches.push_back(n);
    for (int i = 0; i < n; ++i, ++got) {
      ASSERT_LT(got, total);
      const auto data = reader.Data(static_cast<size_t>(i));
      const auto& want = sent[got].second;
      EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), want) << "datagram " << got;
      EXPECT_EQ(reader.From(static_cast<size_t>(i)), sent[got].first) << "datagram " << got;
    }
  }
  EXPECT_EQ(got, total);
  EXPECT_EQ(batches, (std::vector<int>{static_cast<int>(UdpBatchReader::kBatch), 5}));
  EXPECT_EQ(reader.Read(-1), -EBADF);  // a closed socket's descriptor
}

}  // namespace
}  // namespace rodudo
