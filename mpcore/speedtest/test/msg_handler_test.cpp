/*
 * Walks a probe handler through sending, answering and losing probes, with points in time passed
 * in as arguments so that no test sleeps. Send draws an identifier and records the probe under it;
 * Reply or OnMsgSentCheck then settles that pending record as a round trip or a loss. The effects
 * are read back from the per-address statistics, the observer queues and the recording sink.
 * Identifiers decide how far a reply reaches: below the normal probing start it changes the
 * statistics alone, so tests that expect observer or sink output call SetNormalProbeStartMsgID
 * before they send.
 */
#include "mpcore/speedtest/msg_handler.h"

#include <gtest/gtest.h>

namespace mpcore::speedtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Keeps the outputs in arrival order and has no lock, so the handler must call it on the test's
// own thread.
class RecordingSink final : public MetricOutputSink {
 public:
  std::vector<MetricOutput> got;
  void NotifyMetricOutput(const MetricOutput& out) override { got.push_back(out); }
};

// Round trips are measured on this clock; the wall clock below only supplies the reported
// timestamp, so 1'700'000'000 s comes out as 1'700'000'000'000 ms in MetricOutput.
const TimePoint kT0 = TimePoint(seconds(100));
const WallTime kWall0 = WallTime(seconds(1'700'000'000));

class Handler : public ::testing::Test {
 protected:
  Handler() : h_({"Bonding", "Bonding", "10.0.0.1:1011", 2}, {.DetectTimeout = seconds(2)}, &sink_) {
    h_.AttachObserver(obs_);
    h_.AttachT2AccObserver(t2obs_);
    h_.SetProbeAddrs({"192.0.2.1:9000", "192.0.2.2:9000"});
  }

  // Sends one probe to `addr` at kT0 + at and returns its identifier.
  uint64_t Send(const std::string& addr, Duration at, bool t2 = false) {
    const uint64_t id = h_.GenerateMsgID(addr);
    h_.WriteMsgHandler(addr, {id, kWall0 + at, kT0 + at, t2}, kT0 + at, best_);
    return id;
  }
  // Passes no send time: the handler has to find it in the pending record for this address and
  // identifier.
  MsgHandler::ReplyOutcome Reply(const std::string& from, uint64_t id, Duration at, bool t2 = false) {
    return h_.HandleReply({kT0 + at, from, id, t2, "198.51.100.9"}, best_);
  }

  // Declared before h_, which is given its address in the constructor, so the sink is built first
  // and destroyed last.
  RecordingSink sink_;
  std::shared_ptr<ConcreteObserver> obs_ = std::make_shared<ConcreteObserver>("Bonding");
  std::shared_ptr<ConcreteObserver> t2obs_ = std::make_shared<ConcreteObserver>("T2ACC");
  MsgHandler h_;
  std::string best_ = "192.0.2.1:9000";
};

// Setting new addresses restarts the numbering at 1, zeroes the statistics of an address that
// stays and drops the record of one that is left out. The start of normal probing reads 10000
// here, as no test step has set it.
TEST_F(Handler, IdentifiersStartAgainWithNewProbeAddresses) {
  EXPECT_EQ(h_.GenerateMsgID("192.0.2.1:9000"), 1u);
  EXPECT_EQ(h_.GenerateMsgID("192.0.2.1:9000"), 2u);
  const uint64_t id = Send("192.0.2.1:9000", milliseconds(0));
  ASSERT_TRUE(Reply("192.0.2.1:9000", id, milliseconds(20)).matched);
  h_.SetProbeAddrs({"192.0.2.1:9000"});
  EXPECT_EQ(h_.GenerateMsgID("192.0.2.1:9000"), 1u);
  EXPECT_EQ(h_.GetStats("192.0.2.1:9000")->Rx, 0u);
  EXPECT_FALSE(h_.GetStats("192.0.2.2:9000"));
  EXPECT_EQ(h_.normal_probe_start_id(), 10000u);
}

TEST_F(Handler, SmoothingFromOurOwnSendTimes) {
  // Without this call both identifiers would lie below 10000, and neither the observer nor the
  // sink would receive anything.
  h_.SetNormalProbeStartMsgID("192.0.2.1:9000");
  const uint64_t a = Send("192.0.2.1:9000", milliseconds(0));
  const uint64_t b = Send("192.0.2.1:9000", milliseconds(1000));
  ASSERT_TRUE(Reply("192.0.2.1:9000", a, milliseconds(100)).matched);
  ASSERT_TRUE(Reply("192.0.2.1:9000", b, milliseconds(1200)).matched);
  auto s = h_.GetStats("192.0.2.1:9000");
  // The first round trip, 100 ms, sets SRTT to 100 ms and the deviation to half of it, 50 ms. The
  // second, 1200 - 1000 = 200 ms, moves SRTT by an eighth of the difference, 100 + 100/8 = 112.5
  // ms, and the deviation to 3/4 * 50 + 1/4 * 100 = 62.5 ms.
  EXPECT_EQ(s->SRTT, std::chrono::microseconds(112500));
  EXPECT_EQ(s->MdevRTT, std::chrono::microseconds(62500));
  EXPECT_EQ(s->Tx, 2u);
  EXPECT_EQ(s->Rx, 2u);
  EXPECT_EQ(obs_->TryPop(), (RTTStats{"Bonding", "Bonding", milliseconds(100), false}));
  ASSERT_EQ(sink_.got.size(), 2u);
  EXPECT_EQ(sink_.got[0], (MetricOutput{1, "Bonding", 2, 1'700'000'000'000, "10.0.0.1:1011", "198.51.100.9",
                                        "192.0.2.1:9000", 100}));
}

TEST_F(Handler, RepliesThatMatchNothingPendingChangeNothing) {
  h_.SetNormalProbeStartMsgID("192.0.2.1:9000");
  const uint64_t id = Send("192.0.2.1:9000", milliseconds(0));
  struct Case {
    const char* name;
    std::string from;
    uint64_t id;
  };
  // A reply must agree in identifier, host and port. Each row breaks one of these, and the probe
  // must stay pending afterwards for the real reply below to match.
  const Case strangers[] = {
      {"unknown identifier", "192.0.2.1:9000", id + 50},
      {"a stranger", "203.0.113.66:9000", id},
      {"probed host, other port", "192.0.2.1:9001", id},
  };
  for (const auto& c : strangers) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Reply(c.from, c.id, milliseconds(10)).matched);
  }
  EXPECT_EQ(h_.GetStats("192.0.2.1:9000")->Rx, 0u);
  EXPECT_FALSE(obs_->TryPop());
  // The real reply counts once; a duplicate does not.
  EXPECT_TRUE(Reply("192.0.2.1:9000", id, milliseconds(30)).matched);
  EXPECT_FALSE(Reply("192.0.2.1:9000", id, milliseconds(31)).matched);
  EXPECT_EQ(h_.GetStats("192.0.2.1:9000")->Rx, 1u);
  // One counted reply is too few for an address to be selected.
  EXPECT_TRUE(h_.SelectBestProbeAddr().empty());
}

TEST_F(Handler, LossAtTheDetectTimeoutLessFiveMilliseconds) {
  h_.SetNormalProbeStartMsgID("192.0.2.1:9000");
  const uint64_t id = Send("192.0.2.1:9000", milliseconds(0));
  // The limit is 2 s - 5 ms = 1995 ms and the comparison is strict, so one clock tick more is
  // needed before the probe counts as lost.
  h_.OnMsgSentCheck("192.0.2.1:9000", kT0 + milliseconds(1995), best_);
  EXPECT_EQ(h_.PendingCount("192.0.2.1:9000"), 1u);  // exactly that age is not lost
  h_.OnMsgSentCheck("192.0.2.1:9000", kT0 + milliseconds(1995) + Duration(1), best_);
  EXPECT_EQ(h_.PendingCount("192.0.2.1:9000"), 0u);
  // A loss reaches the two receivers with different values: the observer gets the detect timeout,
  // 2 s, with the lost flag set, and the sink gets 60000 and no public address.
  EXPECT_EQ(obs_->TryPop(), (RTTStats{"Bonding", "Bonding", seconds(2), true}));
  ASSERT_EQ(sink_.got.size(), 1u);
  EXPECT_EQ(sink_.got[0].Rtt, 60000);
  EXPECT_EQ(sink_.got[0].PublicAddr, "");
  // Its reply, arriving just before the timeout, is no second sample.
  EXPECT_FALSE(Reply("192.0.2.1:9000", id, milliseconds(1998)).matched);
  auto s = h_.GetStats("192.0.2.1:9000");
  EXPECT_EQ(s->Rx, 0u);
  EXPECT_EQ(s->Tx, 1u);
  EXPECT_FALSE(obs_->TryPop());
}

// No loss check runs here, so the probe is still pending when the reply comes. Its age of exactly
// 2 s alone keeps it out of the statistics and the observer queue.
TEST_F(Handler, ReplyAtTheTimeoutIsIgnored) {
  h_.SetNormalProbeStartMsgID("192.0.2.1:9000");
  const uint64_t id = Send("192.0.2.1:9000", milliseconds(0));
  Reply("192.0.2.1:9000", id, seconds(2));
  EXPECT_EQ(h_.GetStats("192.0.2.1:9000")->Rx, 0u);
  EXPECT_FALSE(obs_->TryPop());
}

TEST_F(Handler, FastProbingUpdatesOnlyTheStatistics) {
  const uint64_t id = Send("192.0.2.2:9000", milliseconds(0));  // below 10000
  auto out = Reply("192.0.2.2:9000", id, milliseconds(40));
  EXPECT_TRUE(out.matched);
  // The reply comes from an address other than best_, yet a fast probe does not switch the best
  // address.
  EXPECT_FALSE(out.new_best);
  EXPECT_EQ(h_.GetStats("192.0.2.2:9000")->Rx, 1u);
  EXPECT_FALSE(obs_->TryPop());
  EXPECT_TRUE(sink_.got.empty());
}

TEST_F(Handler, ANormalReplyFromAnotherProbedAddressBecomesTheBest) {
  h_.SetNormalProbeStartMsgID("192.0.2.2:9000");
  const uint64_t id = Send("192.0.2.2:9000", milliseconds(0));
  auto out = Reply("192.0.2.2:9000", id, milliseconds(40));
  ASSERT_TRUE(out.new_best);
  EXPECT_EQ(*out.new_best, "192.0.2.2:9000");
  // The switch also moves the start of normal probing just past the identifier that was answered.
  EXPECT_EQ(h_.normal_probe_start_id(), id + 1);
}

// Second-tier probes use the same timeout but report to the T2ACC observer, leaving the ordinary
// one empty. In the sink the handler's interface type 2 appears as 1002.
TEST_F(Handler, SecondTierLossAndReply) {
  h_.SetT2AccProbeAddr("192.0.2.9:9000");
  const uint64_t lost = Send("192.0.2.9:9000", milliseconds(0), true);
  // An age of 3 s is past the 1995 ms limit, so this check turns the probe into a loss.
  h_.OnMsgSentCheck("192.0.2.9:9000", kT0 + seconds(3), best_);
  EXPECT_EQ(t2obs_->TryPop(), (RTTStats{"Bonding", "Bonding", seconds(2), true}));
  ASSERT_EQ(sink_.got.size(), 1u);
  EXPECT_EQ(sink_.got[0].IfType, 1002);
  EXPECT_EQ(sink_.got[0].Rtt, 60000);
  (void)lost;
  const uint64_t ok = Send("192.0.2.9:9000", seconds(5), true);
  ASSERT_TRUE(Reply("192.0.2.9:9000", ok, seconds(5) + milliseconds(25), true).matched);
  EXPECT_EQ(t2obs_->TryPop()->RTT, milliseconds(25));
  EXPECT_FALSE(obs_->TryPop());
  // The second-tier record survives new probe addresses and is never the best.
  h_.SetProbeAddrs({"192.0.2.1:9000"});
  EXPECT_EQ(h_.GetStats("192.0.2.9:9000")->Rx, 1u);
}

// With three replies at 50 ms against two at 5 ms the slower address wins, because the faster one
// does not qualify yet. Its third reply makes it eligible and it takes over. Identifiers below
// 10000 suffice, since selection works from the statistics.
TEST_F(Handler, BestAddressNeedsThreeReplies) {
  for (int i = 0; i < 3; ++i) {
    const uint64_t a = Send("192.0.2.1:9000", seconds(i));
    Reply("192.0.2.1:9000", a, seconds(i) + milliseconds(50));
  }
  for (int i = 0; i < 2; ++i) {
    const uint64_t b = Send("192.0.2.2:9000", seconds(i));
    Reply("192.0.2.2:9000", b, seconds(i) + milliseconds(5));
  }
  EXPECT_EQ(h_.SelectBestProbeAddr(), "192.0.2.1:9000");
  const uint64_t b = Send("192.0.2.2:9000", seconds(3));
  Reply("192.0.2.2:9000", b, seconds(3) + milliseconds(5));
  EXPECT_EQ(h_.SelectBestProbeAddr(), "192.0.2.2:9000");
}

TEST_F(Handler, HistoryIsBounded) {
  MsgHandler small({"Direct", "eth0", "10.0.0.1:5", 1}, {.DetectTimeout = seconds(2)}, nullptr, {.max_history = 4});
  small.SetProbeAddrs({"192.0.2.1:9000"});
  for (int i = 0; i < 10; ++i) {
    const uint64_t id = small.GenerateMsgID("192.0.2.1:9000");
    small.WriteMsgHandler("192.0.2.1:9000", {id, kWall0, kT0, false}, kT0, "");
  }
  // Ten probes go unanswered with room for four, so six pending records are discarded, while Tx
  // still counts all ten sends.
  EXPECT_EQ(small.PendingCount("192.0.2.1:9000"), 4u);
  EXPECT_EQ(small.GetStats("192.0.2.1:9000")->Tx, 10u);
}

TEST(Observers, QueueOfEightDropsWhenFull) {
  ConcreteObserver o("Direct");
  for (int i = 0; i < 10; ++i) o.Update({"Direct", "eth0", milliseconds(i), false});
  // Of ten updates eight fit. The front is still the 0 ms sample, so a full queue refuses the
  // newest entries and does not push out the oldest.
  EXPECT_EQ(o.Dropped(), 2u);
  EXPECT_EQ(o.TryPop()->RTT, milliseconds(0));
  ConcreteSubject s;
  auto first = std::make_shared<ConcreteObserver>("x");
  s.Attach(first);
  // A second observer with the same name must not displace the first, which still receives the
  // notification.
  s.Attach(std::make_shared<ConcreteObserver>("x"));
  s.Notify({"Direct", "eth0", milliseconds(1), false});
  EXPECT_TRUE(first->TryPop());
}

// An IPv6 literal is reduced to its shortest form, so two spellings of one address compare equal.
// Host names and text that is no address come back unchanged.
TEST(Canonical, AddressForms) {
  EXPECT_EQ(MsgHandler::Canonical("192.0.2.1:9000"), "192.0.2.1:9000");
  EXPECT_EQ(MsgHandler::Canonical("[2001:db8:0::1]:53"), "[2001:db8::1]:53");
  EXPECT_EQ(MsgHandler::Canonical("probe.example:1"), "probe.example:1");
  EXPECT_EQ(MsgHandler::Canonical("junk"), "junk");
}

}  // namespace
}  // namespace mpcore::speedtest
