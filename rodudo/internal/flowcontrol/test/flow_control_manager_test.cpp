/*
 * Exercises the flow control manager's accounting for single streams and for the connection, which
 * is addressed as stream 0. The fixture supplies shared window parameters, an adjustable smoothed
 * RTT and a hand-driven clock; a test registers streams, reports bytes received, read or sent, and
 * then checks errors, counters or window updates. Streams registered with true add their bytes to
 * the connection totals, while those registered with false are held only to their own windows.
 */
#include "rodudo/internal/flowcontrol/flow_control_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "rodudo/qerr/errorcodes.h"

namespace rodudo::flowcontrol {
namespace {

using namespace std::chrono_literals;

class FlowControlManagerTest : public ::testing::Test {
 protected:
  common::ManualClock clock_;
  std::shared_ptr<StaticWindowParameters> params_ = std::make_shared<StaticWindowParameters>();
  common::Duration srtt_ = 0ms;
  // Members initialize in declaration order, and Make() passes params_ on, so m_ has to stay below
  // it.
  std::unique_ptr<FlowControlManager> m_ = Make();

  std::unique_ptr<FlowControlManager> Make() {
    // The callback reads srtt_ when it is called, so a test can change the RTT after the manager
    // exists. The null second source means no peer RTTs are supplied.
    return std::make_unique<FlowControlManager>(
        params_, RttSources{[this] { return srtt_; }, nullptr});
  }
};

// Stream 7 is never registered. Lookups that can fail report an error or an empty result, whereas
// SendWindowOffset answers UINT64_MAX. Stream 0 works without registration.
TEST_F(FlowControlManagerTest, UnknownStream) {
  EXPECT_EQ(m_->AddBytesRead(7, 1, clock_.Now()).error().message(), kUnknownStreamError);
  EXPECT_EQ(m_->UpdateHighestReceived(7, 1).error().message(), kUnknownStreamError);
  EXPECT_EQ(m_->ResetStream(7, 1).error().message(), kUnknownStreamError);
  EXPECT_EQ(m_->GetHighestReceived(7).error().message(), kUnknownStreamError);
  EXPECT_EQ(m_->UpdateWindow(7, 1).error().message(), kUnknownStreamError);
  EXPECT_FALSE(m_->SendWindowSize(7));
  EXPECT_EQ(m_->SendWindowOffset(7), UINT64_MAX);
  EXPECT_EQ(m_->GetReceiveWindow(0).value(), 49152u);
}

TEST_F(FlowControlManagerTest, StreamViolationIsCode59) {
  m_->NewStream(5, true);
  // One byte past the initial stream window of 32768.
  auto r = m_->UpdateHighestReceived(5, 32769);
  ASSERT_FALSE(r);
  const qerr::QuicError q = qerr::ToQuicError(r.error());
  EXPECT_EQ(q.Code(), qerr::FlowControlReceivedTooMuchData);
  // Pins the number as well as the name, so renumbering the enumerator fails here.
  EXPECT_EQ(uint32_t(q.Code()), 59u);
  EXPECT_EQ(q.Message(), "Received 32769 bytes on stream 5, allowed 32768 bytes");
}

TEST_F(FlowControlManagerTest, ConnectionViolation) {
  m_->NewStream(5, true);
  m_->NewStream(7, true);
  m_->NewStream(9, false);
  ASSERT_TRUE(m_->UpdateHighestReceived(5, 30000));
  ASSERT_TRUE(m_->UpdateHighestReceived(9, 30000));  // does not count
  // 20000 fits stream 7's own window, but 30000 + 20000 = 50000 exceeds the connection's 49152.
  auto r = m_->UpdateHighestReceived(7, 20000);
  ASSERT_FALSE(r);
  const qerr::QuicError q = qerr::ToQuicError(r.error());
  EXPECT_EQ(q.Code(), qerr::FlowControlReceivedTooMuchData);
  EXPECT_EQ(q.Message(), "Received 50000 bytes for the connection, allowed 49152 bytes");
  EXPECT_EQ(m_->GetHighestReceived(7)->connection, 50000u);  // the change stays

  // 30000 + 2769 = 32769: a stream left out of the connection total still has its own limit of
  // 32768.
  auto inc = m_->IncrementHighestReceived(9, 2769);
  ASSERT_FALSE(inc);
  EXPECT_EQ(qerr::ToQuicError(inc.error()).Message(),
            "Received 32769 bytes on stream 9, allowed 32768 bytes");
}

TEST_F(FlowControlManagerTest, HugeIncrementIsAViolationNotAWrap) {
  m_->NewStream(5, true);
  ASSERT_TRUE(m_->IncrementHighestReceived(5, 100));
  // In 64 bits, 100 + (UINT64_MAX - 50) wraps to 49, which would look like a small, permitted
  // offset.
  auto r = m_->IncrementHighestReceived(5, UINT64_MAX - 50);
  ASSERT_FALSE(r);
  EXPECT_EQ(qerr::ToQuicError(r.error()).Code(), qerr::FlowControlReceivedTooMuchData);
}

TEST_F(FlowControlManagerTest, ReorderedDataAndReset) {
  m_->NewStream(5, true);
  ASSERT_TRUE(m_->UpdateHighestReceived(5, 1000));
  EXPECT_TRUE(m_->UpdateHighestReceived(5, 500));  // reordered frame: fine
  EXPECT_EQ(m_->GetHighestReceived(5)->stream, 1000u);
  EXPECT_EQ(m_->GetHighestReceived(5)->connection, 1000u);
  // A final offset of 500 contradicts the 1000 bytes already seen, so the reset fails with a
  // stream error instead of being treated as reordering.
  auto r = m_->ResetStream(5, 500);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), uint32_t(qerr::StreamDataAfterTermination));
  EXPECT_EQ(r.error().kind(), common::ErrorKind::kQuicCode);
  // A final offset above the highest one seen is accepted and adds the missing 200 bytes to the
  // connection total.
  EXPECT_TRUE(m_->ResetStream(5, 1200));
  EXPECT_EQ(m_->GetHighestReceived(5)->connection, 1200u);
  auto big = m_->ResetStream(5, 40000);
  ASSERT_FALSE(big);
  EXPECT_EQ(qerr::ToQuicError(big.error()).Message(),
            "Received 40000 bytes on stream 5, allowed 32768 bytes");
}

TEST_F(FlowControlManagerTest, SendWindowSize) {
  params_->send_stream_window_bytes = 20000;
  params_->send_connection_window_bytes = 14000;
  // Builds a new manager so that both send windows are set before its controllers exist.
  m_ = Make();
  m_->NewStream(5, true);
  m_->NewStream(7, false);
  ASSERT_TRUE(m_->AddBytesSent(5, 10000));
  ASSERT_TRUE(m_->AddBytesSent(7, 10000));
  EXPECT_EQ(m_->GetConnectionBytesSent(), 10000u);
  // The smaller remainder wins: 20000 - 10000 = 10000 for the stream, 14000 - 10000 = 4000 for the
  // connection.
  EXPECT_EQ(m_->SendWindowSize(5).value(), 4000u);   // connection limits
  EXPECT_EQ(m_->SendWindowSize(7).value(), 10000u);  // does not count
  EXPECT_EQ(m_->RemainingConnectionWindowSize(), 4000u);
  ASSERT_TRUE(m_->UpdateBytesSent(5, 12000));
  // UpdateBytesSent takes an absolute offset, so the lower 11000 changes nothing. The step to
  // 12000 added 2000 to the connection.
  ASSERT_TRUE(m_->UpdateBytesSent(5, 11000));
  EXPECT_EQ(m_->GetBytesSent(5).value(), 12000u);
  EXPECT_EQ(m_->GetConnectionBytesSent(), 12000u);
  EXPECT_TRUE(m_->UpdateWindow(0, 30000).value());
  // Repeating an offset reports false because the window did not move.
  EXPECT_FALSE(m_->UpdateWindow(0, 30000).value());
  EXPECT_EQ(m_->SendWindowOffset(0), 30000u);
  // With the connection raised to 30000, the stream is now the tighter limit: 20000 - 12000 =
  // 8000.
  EXPECT_EQ(m_->SendWindowSize(5).value(), 8000u);
  ASSERT_TRUE(m_->AddBytesRetrans(5, 3));
  EXPECT_EQ(m_->GetBytesRetrans(5).value(), 3u);
}

TEST_F(FlowControlManagerTest, NewStreamTwiceKeepsFirst) {
  m_->NewStream(5, true);
  ASSERT_TRUE(m_->AddBytesSent(5, 77));
  // Registering an existing id is ignored; a replacement would lose the 77 bytes.
  m_->NewStream(5, false);
  EXPECT_EQ(m_->GetBytesSent(5).value(), 77u);
  EXPECT_EQ(m_->GetConnectionBytesSent(), 77u);
  m_->RemoveStream(5);
  EXPECT_FALSE(m_->GetBytesSent(5));
}

TEST_F(FlowControlManagerTest, WindowUpdates) {
  EXPECT_TRUE(m_->GetWindowUpdates(false, clock_.Now()).empty());
  m_->NewStream(5, true);
  m_->NewStream(7, true);
  EXPECT_TRUE(m_->GetWindowUpdates(false, clock_.Now()).empty());
  // Forcing yields an entry for each controller although nothing was read, so the offsets equal
  // the initial windows. The connection comes last.
  auto forced = m_->GetWindowUpdates(true, clock_.Now());
  std::vector<WindowUpdate> want = {{5, 32768}, {7, 32768}, {0, 49152}};
  EXPECT_EQ(forced, want);
  // A forced round hands each counting stream's current increment to the connection:
  // at least 32768 x 2 streams.
  EXPECT_EQ(m_->GetReceiveWindowIncrement(0).value(), 65536u);

  // This leaves 23768 of stream 5's window, below the 24576 threshold. Stream 7 has read nothing
  // and stays out of the result.
  ASSERT_TRUE(m_->AddBytesRead(5, 9000, clock_.Now()));
  auto u = m_->GetWindowUpdates(false, clock_.Now());
  // 49152 - 9000 left of the connection is below 3/4 of the raised increment.
  want = {{5, 9000 + 32768}, {0, 9000 + 65536}};
  // With the connection's initial increment its threshold would be 36864, and the 40152 bytes left
  // would not trigger an update.
  EXPECT_EQ(u, want);
}

TEST_F(FlowControlManagerTest, AutoTunedStreamsRaiseConnectionIncrement) {
  srtt_ = 40ms;
  m_->NewStream(5, true);
  m_->NewStream(7, true);
  m_->NewStream(9, false);
  // The first read starts the period that auto-tuning measures.
  for (StreamID id : {5u, 7u}) {
    ASSERT_TRUE(m_->UpdateHighestReceived(id, 1));
    ASSERT_TRUE(m_->AddBytesRead(id, 1, clock_.Now()));
  }
  // 10 ms is well inside two RTTs (80 ms), so the next stream updates double 32768 to 65536.
  clock_.Advance(10ms);
  for (StreamID id : {5u, 7u}) {
    ASSERT_TRUE(m_->UpdateHighestReceived(id, 20001));
    ASSERT_TRUE(m_->AddBytesRead(id, 20000, clock_.Now()));
  }
  auto u = m_->GetWindowUpdates(false, clock_.Now());
  EXPECT_EQ(m_->GetReceiveWindowIncrement(5).value(), 65536u);
  EXPECT_EQ(m_->GetReceiveWindowIncrement(7).value(), 65536u);
  // At least 65536 times the three registered streams.
  EXPECT_EQ(m_->GetReceiveWindowIncrement(0).value(), 65536u * 3);
  // The connection's own update (40002 read of 49152) used the raised increment, not doubled.
  ASSERT_EQ(u.size(), 3u);
  // Stream updates run before the connection's, so this offset already includes the raise they
  // caused.
  EXPECT_EQ(u.back(), (WindowUpdate{0, 40002 + 65536 * 3}));

  // Capped by the connection maximum.
  params_->max_receive_connection_window_bytes = 100000;
  m_ = Make();
  m_->NewStream(5, true);
  m_->NewStream(7, true);
  for (StreamID id : {5u, 7u}) ASSERT_TRUE(m_->AddBytesRead(id, 1, clock_.Now()));
  clock_.Advance(10ms);
  for (StreamID id : {5u, 7u}) ASSERT_TRUE(m_->AddBytesRead(id, 20000, clock_.Now()));
  (void)m_->GetWindowUpdates(false, clock_.Now());
  // Two streams at 65536 ask for 131072, so the configured maximum decides the result.
  EXPECT_EQ(m_->GetReceiveWindowIncrement(0).value(), 100000u);
}

}  // namespace
}  // namespace rodudo::flowcontrol
