/*
 * Runs Connection over loopback, mostly against a reflector whose mode decides how it answers, and
 * checks the resulting log lines and figures. Run starts the reflector and then Start on a second
 * thread; a test waits for a log line or for Done, and most then call StopAndJoin before reading
 * the figures. The delay, timeout and interval of a test together settle whether a reply or the
 * sweep reaches a probe first.
 */
#include "dgramprobe/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "tools/netns_fixture/line_collector.h"
#include "tools/netns_fixture/reflectors.h"

namespace dgramprobe {
namespace {

using namespace std::chrono_literals;
using tools::netns::LineCollector;
using tools::netns::ReflectorMode;

mpcore::utils::UniqueFd LoopbackUdp() {
  mpcore::utils::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

struct RunSpec {
  ReflectorMode mode = ReflectorMode::kEcho;
  std::chrono::milliseconds delay{0};
  Duration timeout = 1s;
  Duration interval = 20ms;
  int64_t count = 0;
  int64_t length = 0;
  std::string probe_addr;  // empty: the reflector's address
};

// lines_ is declared before conn_ and so is destroyed after it, which the connection's sink needs
// because it writes into lines_.
class ConnectionTest : public ::testing::Test {
 protected:
  void Run(const RunSpec& spec) {
    auto r = tools::netns::StartUdpReflector({.mode = spec.mode, .delay = spec.delay});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    reflector_ = std::move(*r);
    conn_ = std::make_unique<Connection>(LoopbackUdp(), "lo", spec.timeout, spec.length,
                                         ConnectionOptions{.sink = lines_.Sink()});
    const std::string addr = spec.probe_addr.empty() ? reflector_->Address() : spec.probe_addr;
    // The thread gets its own copies of addr and spec, since Start goes on after Run has returned.
    runner_ = std::thread([this, addr, spec] { conn_->Start(addr, spec.count, spec.interval); });
  }
  void StopAndJoin() {
    conn_->Stop();
    runner_.join();
  }
  void TearDown() override {
    // A failed ASSERT leaves the test before StopAndJoin, and destroying a joinable std::thread
    // would end the whole test program.
    if (conn_) conn_->Stop();
    if (runner_.joinable()) runner_.join();
  }
  // The per-reply "rtt" lines (not the debug lines, not time-outs).
  std::vector<std::string> RttLines() {
    std::vector<std::string> out;
    for (auto& l : lines_.Matching(" rtt "))
      if (l.starts_with("local ") && !l.ends_with(" rtt timeout")) out.push_back(l);
    return out;
  }
  // The one summary line.
  std::string SummaryLine() {
    auto s = lines_.Matching("{Tx:");
    // The reader also calls Stop as it ends, so a single line shows that only the first call logs.
    EXPECT_EQ(s.size(), 1u) << lines_.Dump();
    return s.empty() ? "" : s[0];
  }

  LineCollector lines_;
  std::unique_ptr<tools::netns::Reflector> reflector_;
  std::unique_ptr<Connection> conn_;
  std::thread runner_;
};

// Done comes one interval and one second after the third probe and does not end the run by itself,
// hence the explicit stop.
TEST_F(ConnectionTest, CountOfThreeStopsItselfWithSummary) {
  Run({.interval = 20ms, .count = 3});
  conn_->Done().Wait();
  StopAndJoin();
  EXPECT_EQ(reflector_->Received(), 3u);
  EXPECT_EQ(RttLines().size(), 3u) << lines_.Dump();
  const std::string summary = SummaryLine();
  EXPECT_TRUE(summary.starts_with("{Tx:3 Rx:3 LossRate:0 MinRTT:")) << summary;
  EXPECT_TRUE(summary.ends_with("}")) << summary;
  const auto s = conn_->Summary();
  EXPECT_GT(s.MinRTT.count(), 0);
  EXPECT_LE(s.MinRTT, s.MedianRTT);
  EXPECT_LE(s.MedianRTT, s.MaxRTT);
  // Every reply line names the public address the reflector saw and the sender.
  for (const auto& l : RttLines()) {
    EXPECT_NE(l.find("public " + conn_->LocalAddr() + " probe " + reflector_->Address() + " from lo id "),
              std::string::npos)
        << l;
  }
  for (const char* line :
       {"Enter Start Goroutine", "Exit Start Goroutine", "Enter StartWriter Goroutine",
        "Exit StartWriter Goroutine", "Enter StartReader Goroutine", "Exit StartReader Goroutine",
        "Enter StartReceivedMsgWorker", "Exit StartReceivedMsgWorker"}) {
    EXPECT_EQ(lines_.Count(line), 1u) << line << "\n" << lines_.Dump();
  }
}

TEST_F(ConnectionTest, DuplicateReplyIsExpired) {
  Run({.mode = ReflectorMode::kTwice, .interval = 30ms});
  // Both answers to probe 1 are due before those to probe 2, so by the second line for ID 2 they
  // should be logged.
  ASSERT_TRUE(lines_.WaitFor(" id 2 timestamp", 2)) << lines_.Dump();
  StopAndJoin();
  auto first = lines_.Matching(" id 1 timestamp");
  ASSERT_GE(first.size(), 2u);
  EXPECT_NE(first[0].find(" rtt "), std::string::npos) << first[0];
  EXPECT_TRUE(first[1].ends_with(" expired")) << first[1];
  const auto s = conn_->Summary();
  // The 1 s timeout should remove nothing in so short a run, so a sent probe is either answered or
  // pending, and duplicates must not raise Rx.
  EXPECT_EQ(s.Rx, s.Tx - uint32_t(conn_->handler().PendingCount()));
}

// At the next send a probe is about 20 ms old and stays; at the one after it is about 40 ms old,
// over the 30 ms timeout, and is dropped.
TEST_F(ConnectionTest, GarbageRepliesAreLoggedAndProbesTimeOut) {
  Run({.mode = ReflectorMode::kGarbage, .timeout = 30ms, .interval = 20ms});
  ASSERT_TRUE(lines_.WaitFor("Unpack msg err: invalid pong message", 2)) << lines_.Dump();
  ASSERT_TRUE(lines_.WaitFor(" rtt timeout", 2)) << lines_.Dump();
  StopAndJoin();
  const auto timeout_line = lines_.Matching(" rtt timeout")[0];
  // The two spaces after "public" enclose an empty address: a time-out has no reply to take one
  // from.
  EXPECT_NE(timeout_line.find("public  probe " + reflector_->Address() + " from lo id 1 timestamp "),
            std::string::npos)
      << timeout_line;
  EXPECT_EQ(lines_.Count(" rtt 0"), 0u);
  const auto s = conn_->Summary();
  EXPECT_EQ(s.Rx, 0u);
  EXPECT_GT(s.Tx, 0u);
  EXPECT_EQ(s.LossRate, 1.0);  // counted at the summary, though no reply was ever accepted
  EXPECT_TRUE(SummaryLine().starts_with("{Tx:" + std::to_string(s.Tx) + " Rx:0 LossRate:1 MinRTT:0s"));
}

// A send finds the previous probe about 20 ms old, over the 10 ms timeout, so the second drops the
// first and the third drops the second.
TEST_F(ConnectionTest, SilentReflectorLosesEveryProbe) {
  Run({.mode = ReflectorMode::kSilent, .timeout = 10ms, .interval = 20ms, .count = 3});
  conn_->Done().Wait();
  StopAndJoin();
  // The third probe is still pending: the sweep runs only when a probe is sent.
  EXPECT_EQ(lines_.Count(" rtt timeout"), 2u) << lines_.Dump();
  EXPECT_EQ(conn_->handler().PendingCount(), 1u);
  EXPECT_TRUE(SummaryLine().starts_with("{Tx:3 Rx:0 LossRate:1 ")) << SummaryLine();
}

// Probe 1 goes at about 40 ms, is swept by the send at 80 ms, and its answer comes at about 160
// ms, when no record is left.
TEST_F(ConnectionTest, LateReplyAfterSweepIsExpired) {
  Run({.mode = ReflectorMode::kLate, .delay = 120ms, .timeout = 30ms, .interval = 40ms});
  ASSERT_TRUE(lines_.WaitFor(" expired", 2)) << lines_.Dump();
  StopAndJoin();
  EXPECT_TRUE(RttLines().empty()) << lines_.Dump();
  EXPECT_EQ(conn_->Summary().Rx, 0u);
}

// The answer after 60 ms is past the 10 ms timeout yet counts: age is tested only on a send, and
// none follows the single probe.
TEST_F(ConnectionTest, LateReplyBeforeNextSendIsCounted) {
  Run({.mode = ReflectorMode::kLate, .delay = 60ms, .timeout = 10ms, .interval = 400ms, .count = 1});
  ASSERT_TRUE(lines_.WaitFor(" id 1 timestamp")) << lines_.Dump();
  StopAndJoin();
  EXPECT_EQ(conn_->Summary().Rx, 1u);
  EXPECT_GE(conn_->Summary().MinRTT, 60ms);
}

// The sweep follows the recording in the same call, so a probe whose age is already above zero is
// dropped before it leaves, and its answer finds no record.
TEST_F(ConnectionTest, ZeroTimeoutTimesOutEveryProbe) {
  Run({.timeout = Duration(0), .interval = 20ms, .count = 3});
  conn_->Done().Wait();
  StopAndJoin();
  EXPECT_EQ(lines_.Count(" rtt timeout"), 3u) << lines_.Dump();
  EXPECT_EQ(lines_.Count(" expired"), 3u) << lines_.Dump();
  EXPECT_TRUE(SummaryLine().starts_with("{Tx:3 Rx:0 LossRate:1 ")) << SummaryLine();
}

// The 2000-byte payload comes back longer than the 1024-byte receive buffer, so the cut record
// cannot be decoded and Rx stays 0.
TEST_F(ConnectionTest, OversizedRepliesFailToDecode) {
  Run({.timeout = 30ms, .interval = 20ms, .length = 2000});
  ASSERT_TRUE(lines_.WaitFor("Unpack msg err: ", 2)) << lines_.Dump();
  StopAndJoin();
  EXPECT_EQ(conn_->Summary().Rx, 0u);
}

// The reserved .invalid domain does not resolve. The four probes fail with the same text, which is
// logged once, and Tx still reaches 4 because recording comes before resolving.
TEST_F(ConnectionTest, UnresolvableAddressLogsOnceAndCountsEveryProbe) {
  Run({.timeout = 10ms, .interval = 10ms, .count = 4, .probe_addr = "nosuch.invalid:9"});
  conn_->Done().Wait();
  StopAndJoin();
  EXPECT_EQ(lines_.Count("send probe msg id 1 to nosuch.invalid:9 err: "), 1u) << lines_.Dump();
  EXPECT_EQ(lines_.Count(" err: "), 1u) << lines_.Dump();
  EXPECT_EQ(conn_->Summary().Tx, 4u);
}

// The probe goes to a host name while the reply line shows a numeric sender, so the target text
// can play no part in the match.
TEST_F(ConnectionTest, ReplyIsMatchedByIdWhateverItsSender) {
  RunSpec spec{.interval = 20ms};
  auto r = tools::netns::StartUdpReflector({});
  ASSERT_TRUE(r.has_value());
  spec.probe_addr = "localhost:" + std::to_string((*r)->port());
  reflector_ = std::move(*r);
  conn_ = std::make_unique<Connection>(LoopbackUdp(), "lo", 1s, 0, ConnectionOptions{.sink = lines_.Sink()});
  runner_ = std::thread([&] { conn_->Start(spec.probe_addr, 0, spec.interval); });
  ASSERT_TRUE(lines_.WaitFor(" from lo id 1 timestamp ")) << lines_.Dump();
  ASSERT_FALSE(RttLines().empty());
  EXPECT_NE(RttLines()[0].find(" probe 127.0.0.1:"), std::string::npos) << RttLines()[0];
}

// Start finds ctx_ cancelled in each case, by the earlier Stop or by its own refusal of the
// interval, so no probe leaves despite the count of 3.
TEST(ConnectionEdgeTest, StopBeforeStartAndBadIntervalAreHarmless) {
  struct Case {
    const char* name;
    bool stop_first;
    Duration interval;
  };
  const Case cases[] = {{"stop before start", true, 1s},
                        {"zero interval", false, Duration(0)},
                        {"negative interval", false, -5s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineCollector lines;
    Connection conn(LoopbackUdp(), "lo", 1s, 0, {.sink = lines.Sink()});
    if (c.stop_first) conn.Stop();
    conn.Start("127.0.0.1:9", 3, c.interval);  // returns at once
    conn.Stop();
    // With Tx at 0 the loss rate is not computed and stays 0, which avoids a division by zero.
    EXPECT_EQ(
        lines.Count("{Tx:0 Rx:0 LossRate:0 MinRTT:0s MaxRTT:0s AvgRTT:0s SRTT:0s MdevRTT:0s MedianRTT:0s "
                    "Jitter:0s}"),
        1u)
        << lines.Dump();
    EXPECT_EQ(lines.Count("Exit Start Goroutine"), 1u);
  }
}

}  // namespace
}  // namespace dgramprobe
