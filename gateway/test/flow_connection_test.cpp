// A datagram flow as the relay's connection: a message the session's queue has no room for is
// lost like any UDP datagram and must not end the relayed flow; other write errors still do.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "gateway/stream_connection.h"

namespace gateway {
namespace {

// The session side of one flow: a send queue of `capacity` frames, nothing else.
class QueueOnlySession final : public rodudo::DatagramSessionView {
 public:
  QueueOnlySession(asio::io_context& io, size_t capacity) : io_(io), queue_([] {}, capacity) {}
  common::TimePoint Now() const override { return common::TimePoint(std::chrono::seconds(1)); }
  int64_t WallNowNanos() const override { return 0; }
  rodudo::protocol::ConnectionID ConnectionID() const override { return 7; }
  bool HasPath(rodudo::protocol::PathID) const override { return true; }
  rodudo::DatagramFlowQueue& DatagramQueue() override { return queue_; }
  const rodudo::DatagramFlowSettings& DatagramSettings() const override { return settings_; }
  rodudo::SizeClassPool& MessagePool() override { return pool_; }
  asio::any_io_executor Executor() const override { return io_.get_executor(); }

 private:
  asio::io_context& io_;
  rodudo::DatagramFlowQueue queue_;
  rodudo::DatagramFlowSettings settings_;
  rodudo::SizeClassPool pool_;
};

template <typename T>
T Await(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

TEST(FlowConnectionTest, AFullQueueLosesTheMessageButNotTheFlow) {
  asio::io_context io;
  QueueOnlySession session(io, 2);
  auto flow = std::make_shared<rodudo::DatagramFlow>(session, 3);
  FlowConnection conn(flow, 7, {}, {});
  EXPECT_EQ(conn.ConnID(), 3u);
  EXPECT_EQ(conn.AssociatedCID(), 7u);
  const std::vector<uint8_t> msg(100, 1);
  // Two messages fill the queue; the third is dropped and reported written.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto w = Await(io, conn.Write(msg));
    EXPECT_TRUE(w.ok()) << w.error->message();
    EXPECT_EQ(w.bytes, msg.size());
  }
  EXPECT_EQ(flow->GetCounters().writeReqDrop, 1u);
  // A message the peer could not put together is still an error.
  std::vector<uint8_t> huge(rodudo::kMaxDatagramMessageSize + 1);
  auto big = Await(io, conn.Write(huge));
  EXPECT_FALSE(big.ok());
  EXPECT_EQ(big.bytes, 0u);
  // After the end, writes fail.
  conn.Close();
  auto late = Await(io, conn.Write(msg));
  EXPECT_FALSE(late.ok());
}

}  // namespace
}  // namespace gateway
