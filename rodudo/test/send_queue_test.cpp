/*
 * These tests drive SendQueue through a fake SocketOps, so the size, order and destination of each
 * batched send can be checked without sending real datagrams. Packets carry a tag byte, go into
 * the queue, and are drained by the Run coroutine, which reaches SendMmsg on the fake through a
 * UdpConn, while a recording owner collects errors and byte totals. Nothing moves until the
 * io_context is polled, so what is queued before a poll decides what can share a batch. A test
 * that starts the writer ends by closing the queue, which lets Run finish before the objects it
 * uses are destroyed.
 */
#include "rodudo/send_queue.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <netinet/in.h>

namespace rodudo {
namespace {

// Records every datagram handed to sendmmsg; each call takes what the next scripted reply says
// (a count, or -errno), or everything when the script is empty.
class FakeSocketOps final : public SocketOps {
 public:
  struct Sent {
    std::vector<uint8_t> data;
    uint16_t port;
  };
  long SendTo(int, std::span<const uint8_t>, const Endpoint&) override { return -ENOSYS; }
  long RecvFrom(int, std::span<uint8_t>, Endpoint*) override { return -EAGAIN; }
  int SendMmsg(int, std::span<mmsghdr> msgs) override {
    ++calls;
    // Records the number of messages offered, not the number taken, so a partial send still shows
    // the full size of the attempt.
    call_sizes.push_back(msgs.size());
    int take = static_cast<int>(msgs.size());
    if (!script.empty()) {
      take = script.front();
      script.pop_front();
      // A negative reply uses up one script entry and records no datagram, just as a failed call
      // takes none.
      if (take < 0) return take;
      take = std::min(take, static_cast<int>(msgs.size()));
    }
    for (int i = 0; i < take; ++i) {
      const auto& h = msgs[i].msg_hdr;
      const auto* sa = static_cast<const sockaddr_in*>(h.msg_name);
      const auto* p = static_cast<const uint8_t*>(h.msg_iov[0].iov_base);
      // The payload is copied because its buffer can go back to the pool, and be reused, once the
      // send is done.
      sent.push_back({std::vector<uint8_t>(p, p + h.msg_iov[0].iov_len), ntohs(sa->sin_port)});
    }
    return take;
  }
  std::deque<int> script;
  std::vector<Sent> sent;
  int calls = 0;
  std::vector<size_t> call_sizes;
};

class RecordingOwner final : public SendQueueOwner {
 public:
  void OnWriteError(const common::Error& e) override { errors.push_back(e.message()); }
  void AddTxBytes(uint64_t b) override { tx_bytes += b; }
  void OnAvailable() override { ++available; }
  std::vector<std::string> errors;
  uint64_t tx_bytes = 0;
  int available = 0;
};

class SendQueueTest : public ::testing::Test {
 protected:
  SendQueueTest() {
    socket_->open(asio::ip::udp::v4());
    socket_->bind({asio::ip::address_v4::loopback(), 0});
  }
  // Every byte holds the tag, so checking data[0] is enough to identify a packet and its place in
  // the order.
  std::unique_ptr<PacketBuffer> Packet(uint8_t tag, size_t len = 1200) {
    ByteBuffer b = pool_.Get();
    b.assign(len, tag);
    return std::make_unique<PacketBuffer>(pool_, std::move(b));
  }
  void StartWriter() { asio::co_spawn(io_, queue_.Run(), asio::detached); }
  void Poll() {
    // An io_context that runs out of work is left stopped, and poll() would then return at once
    // without running new handlers, so each Poll restarts it first.
    io_.restart();
    io_.poll();
  }
  // The coroutine writes to a local of this function, so Close has to complete within the single
  // Poll; the assertion checks that it did.
  void CloseQueue() {
    bool closed = false;
    asio::co_spawn(io_, [this, &closed]() -> asio::awaitable<void> {
      co_await queue_.Close();
      closed = true;
    }, asio::detached);
    Poll();
    ASSERT_TRUE(closed);
  }

  // Declaration order matters: members are destroyed in reverse, so queue_ goes before the conn_
  // and owner_ it was built with, and pool_ and io_ outlast the buffers and the socket.
  asio::io_context io_;
  PacketBufferPool pool_;
  FakeSocketOps ops_;
  RecordingOwner owner_;
  std::shared_ptr<asio::ip::udp::socket> socket_ = std::make_shared<asio::ip::udp::socket>(io_);
  Endpoint peer_a_{asio::ip::make_address("127.0.0.1"), 4000};
  Endpoint peer_b_{asio::ip::make_address("127.0.0.1"), 5000};
  UdpConn conn_{socket_, {peer_a_, peer_b_}, peer_a_, ops_};
  SendQueue queue_{conn_, owner_};
};

// Each batch is one sendmmsg call; the sizes of the calls show the batches.
TEST_F(SendQueueTest, BatchTakesEverythingWaitingUpToOneBatchedSend) {
  struct Case {
    const char* name;
    size_t queued;
    std::vector<size_t> batches;
  };
  const Case cases[] = {
      {.name = "one alone", .queued = 1, .batches = {1}},
      {.name = "ten waiting behind the first", .queued = 11, .batches = {11}},
      {.name = "one full batch", .queued = 64, .batches = {64}},
      {.name = "a full batch and the rest", .queued = 100, .batches = {64, 36}},
      {.name = "several full batches", .queued = 300, .batches = {64, 64, 64, 64, 44}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocketOps ops;
    RecordingOwner owner;
    UdpConn conn{socket_, {peer_a_}, peer_a_, ops};
    SendQueue q{conn, owner};
    // Everything is queued before Run is spawned, so the writer finds it all waiting; 300 packets
    // then leave as four batches of 64 and one of 44.
    for (size_t i = 0; i < c.queued; ++i) q.Send(Packet(static_cast<uint8_t>(i)));
    asio::co_spawn(io_, q.Run(), asio::detached);
    Poll();
    EXPECT_EQ(ops.call_sizes, c.batches);
    ASSERT_EQ(ops.sent.size(), c.queued);
    // The tag is one byte and wraps, so packet 256 carries 0 again.
    for (size_t i = 0; i < ops.sent.size(); ++i) EXPECT_EQ(ops.sent[i].data[0], i % 256) << "order kept";
    bool closed = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { co_await q.Close(); closed = true; }, asio::detached);
    Poll();
    EXPECT_TRUE(closed);
    // Each 1200-byte packet counts as 1228 bytes, so the 11-packet case totals 13508.
    EXPECT_EQ(owner.tx_bytes, c.queued * (1200 + 28));
  }
}

TEST_F(SendQueueTest, FullQueueRefusesAndCounts) {
  // With no writer running yet, nothing drains and the queue stays exactly at capacity.
  for (size_t i = 0; i < SendQueue::kCapacity; ++i) queue_.Send(Packet(1, 100));
  EXPECT_TRUE(queue_.WouldBlock());
  // The gain of one relies on the free list having no buffer to lend: the extra packet then gets a
  // new buffer, which joins the list when refused.
  const size_t free_before = pool_.FreeCount();
  queue_.Send(Packet(2, 100));
  EXPECT_EQ(queue_.BlockStats(), 1u);
  EXPECT_EQ(queue_.Queued(), SendQueue::kCapacity);
  EXPECT_EQ(pool_.FreeCount(), free_before + 1) << "a refused buffer goes back to its pool";
  StartWriter();
  Poll();
  EXPECT_FALSE(queue_.WouldBlock());
  EXPECT_EQ(ops_.sent.size(), SendQueue::kCapacity);
  CloseQueue();
}

TEST_F(SendQueueTest, CloseWritesEverythingQueued) {
  for (int i = 0; i < 500; ++i) queue_.Send(Packet(static_cast<uint8_t>(i), 1200));
  StartWriter();
  CloseQueue();  // polls until Close returns
  EXPECT_EQ(ops_.sent.size(), 500u);
  EXPECT_EQ(owner_.tx_bytes, 500u * 1228u);
  queue_.Send(Packet(9));  // after the writer ended: released, not counted
  EXPECT_EQ(queue_.BlockStats(), 0u);
  EXPECT_EQ(queue_.Queued(), 0u);
}

TEST_F(SendQueueTest, DisabledQueueReleasesUnwrittenAndUncounted) {
  for (int i = 0; i < 500; ++i) queue_.Send(Packet(1));
  queue_.Disable();
  StartWriter();
  CloseQueue();
  EXPECT_EQ(ops_.calls, 0);
  EXPECT_EQ(owner_.tx_bytes, 0u);
  EXPECT_EQ(queue_.DiscardedDatagrams(), 500u);
  // The pool keeps at most MaxFree() buffers, so fewer than 500 may remain after all are released.
  EXPECT_EQ(pool_.FreeCount(), std::min<size_t>(500, pool_.MaxFree()));
}

TEST_F(SendQueueTest, NewRemoteAddressAppliesFromTheNextBatch) {
  StartWriter();
  queue_.Send(Packet(1));
  // This poll sends the first packet before the address changes; without it both packets would be
  // waiting together and could leave in one batch to one address.
  Poll();
  conn_.SetCurrentRemoteAddr(peer_b_);
  queue_.Send(Packet(2));
  Poll();
  ASSERT_EQ(ops_.sent.size(), 2u);
  EXPECT_EQ(ops_.sent[0].port, 4000);
  EXPECT_EQ(ops_.sent[1].port, 5000);
  CloseQueue();
}

TEST_F(SendQueueTest, PartialSendIsFollowedByTheRest) {
  // Of 31 packets, 3 go first, the -EAGAIN takes none, 5 more leave 23, and the empty script then
  // accepts those 23.
  ops_.script = {3, -EAGAIN, 5};  // 3 taken, then full, then 5, then everything
  for (int i = 0; i < 31; ++i) queue_.Send(Packet(static_cast<uint8_t>(i)));  // one batch
  StartWriter();
  Poll();
  ASSERT_EQ(ops_.sent.size(), 31u);
  for (size_t i = 0; i < ops_.sent.size(); ++i) EXPECT_EQ(ops_.sent[i].data[0], i);
  EXPECT_EQ(owner_.tx_bytes, 31u * 1228u);
  EXPECT_TRUE(owner_.errors.empty());
  EXPECT_EQ(queue_.FailedDatagrams(), 0u);
  CloseQueue();
}

TEST_F(SendQueueTest, HardErrorReachesTheHandlerAndAddsNoBytes) {
  // The first call takes 2 of 6 and the next fails, so the remaining 4 are counted as failed and
  // are not retried.
  ops_.script = {2, -EPERM};
  for (int i = 0; i < 6; ++i) queue_.Send(Packet(static_cast<uint8_t>(i), 1200));  // one batch of 6
  StartWriter();
  Poll();
  ASSERT_EQ(owner_.errors.size(), 1u);
  EXPECT_NE(owner_.errors[0].find("sendmmsg"), std::string::npos);
  // Only the two datagrams the kernel took count; the rest of the batch is a counted failure.
  EXPECT_EQ(ops_.sent.size(), 2u);
  EXPECT_EQ(owner_.tx_bytes, 2u * 1228u);
  EXPECT_EQ(queue_.FailedDatagrams(), 4u);
  // The writer goes on: what is queued later goes out normally.
  queue_.Send(Packet(7));
  Poll();
  EXPECT_EQ(ops_.sent.size(), 3u);
  // This counts failed send calls, not datagrams: one error here against four failed datagrams.
  EXPECT_EQ(queue_.SendErrStats(), 1u);
  CloseQueue();
}

}  // namespace
}  // namespace rodudo
