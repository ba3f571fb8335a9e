/*
 * Drives MetricConn over real loopback TCP connections and judges it by the lines it logs. The
 * fixture tests set it against a reflector in a chosen mode, while most edge tests play the peer
 * themselves with a listener and scripted bytes. Start blocks while probing runs, so it usually
 * gets its own thread and reports through a LineCollector. Tests wait for a telling line, end
 * probing, and join that thread before they count lines, so that no late line can change the
 * result.
 */
#include "synprobe/metric_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>
#include <thread>

#include "tools/netns_fixture/line_collector.h"
#include "tools/netns_fixture/reflectors.h"

namespace synprobe {
namespace {

using namespace std::chrono_literals;
using tools::netns::LineCollector;
using tools::netns::ReflectorMode;

// A failed connect is recorded as a test failure, but the descriptor is still returned: gtest's
// ASSERT macros cannot be used in a function that returns a value.
mpcore::utils::UniqueFd Connect(uint16_t port) {
  mpcore::utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// A listening TCP socket on 127.0.0.1 with a port of the kernel's choice (stored in `port`).
mpcore::utils::UniqueFd LoopbackListener(uint16_t& port) {
  mpcore::utils::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port in `sa` is still zero, which lets the kernel choose one; getsockname then overwrites
  // `sa` with the address really bound. Once listen succeeds the kernel completes handshakes by
  // itself, so a test can call Connect first and accept later on the same thread.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // `port` is left unchanged here, so callers check both the descriptor and the port.
    return mpcore::utils::UniqueFd(-1);
  }
  port = ntohs(sa.sin_port);
  return listener;
}

// One connection against one reflector, started on its own thread.
class MetricConnTest : public ::testing::Test {
 protected:
  void Run(ReflectorMode mode, Duration interval, int64_t length = 0, std::chrono::milliseconds delay = 0ms) {
    auto r = tools::netns::StartTcpReflector({.mode = mode, .delay = delay});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    reflector_ = std::move(*r);
    conn_ = std::make_unique<MetricConn>(Connect(reflector_->port()),
                                         MetricConnOptions{.name = "lo",
                                                           .probe_addr = reflector_->Address(),
                                                           .timeout = 1s,
                                                           .length = length,
                                                           .sink = lines_.Sink()});
    // ended_ turns true only after Start has returned, which lets a test tell that probing is
    // over.
    runner_ = std::thread([this, interval] {
      conn_->Start(0, interval);
      ended_ = true;
    });
  }
  void TearDown() override {
    // Stop must come before the join, because Start may still be running. Tests that have already
    // stopped and joined pass through here again, hence the joinable check; destroying a joinable
    // std::thread would terminate the process.
    if (conn_) conn_->Stop();
    if (runner_.joinable()) runner_.join();
  }

  // Declared first and so destroyed last: conn_ holds a sink that writes into this collector.
  LineCollector lines_;
  std::unique_ptr<tools::netns::Reflector> reflector_;
  std::unique_ptr<MetricConn> conn_;
  std::thread runner_;
  // Atomic because the runner thread writes it and the test thread reads it.
  std::atomic<bool> ended_{false};
};

TEST_F(MetricConnTest, EchoesGiveOneRttLinePerFrameInOrder) {
  Run(ReflectorMode::kEcho, 20ms, 1000);
  ASSERT_TRUE(lines_.WaitFor(" rtt ", 3)) << lines_.Dump();
  // Stopping and joining first freezes the log, so the loop below sees every line, including those
  // beyond the three waited for.
  conn_->Stop();
  runner_.join();
  auto rtts = lines_.Matching(" rtt ");
  for (size_t i = 0; i < rtts.size(); ++i) {
    // local <addr> probe <addr> from lo id <n> timestamp <ms> rtt <duration>
    std::istringstream in(rtts[i]);
    std::string w[12];
    for (auto& x : w) in >> x;
    EXPECT_EQ(w[0], "local");
    EXPECT_TRUE(w[1].starts_with("127.0.0.1:")) << rtts[i];
    EXPECT_EQ(w[3], reflector_->Address());
    EXPECT_EQ(w[5], "lo");
    // IDs start at 1 and echoes keep their order, so line i must carry ID i + 1.
    EXPECT_EQ(w[7], std::to_string(i + 1)) << rtts[i];
    // Millisecond times have 13 digits from 2001 to 2286, so a value in seconds or nanoseconds
    // would fail.
    EXPECT_EQ(w[9].size(), 13u) << rtts[i];  // milliseconds since the epoch
    EXPECT_FALSE(w[11].empty());
    // Nothing may follow the twelfth word. Reading that word may already have reached the end;
    // otherwise only white space may remain.
    EXPECT_TRUE(in.eof() || (in >> std::ws).eof());
  }
  EXPECT_EQ(lines_.Count("Enter StartWriter Goroutine"), 1u);
  EXPECT_EQ(lines_.Count("Exit StartWriter Goroutine"), 1u);
  EXPECT_EQ(lines_.Count("Exit StartReader Goroutine"), 1u);
  EXPECT_EQ(lines_.Count("err"), 0u) << lines_.Dump();
}

TEST_F(MetricConnTest, LateEchoesCarryTheirOwnRoundTrip) {
  // With a 20 ms interval and a 150 ms delay, several frames leave before the first echo returns.
  // A round trip measured from the latest send instead of the echoed time would come out far below
  // 150 ms.
  Run(ReflectorMode::kLate, 20ms, 0, 150ms);
  ASSERT_TRUE(lines_.WaitFor(" rtt ", 2)) << lines_.Dump();
  // Frames kept going out while the first echo was delayed.
  EXPECT_GE(reflector_->Received(), 3u);
  for (const auto& l : lines_.Matching(" rtt ")) {
    const auto ms_pos = l.rfind("rtt ") + 4;
    const std::string text = l.substr(ms_pos);
    // stod reads just the number, so the unit has to be settled before the value is compared with
    // 150.
    ASSERT_TRUE(text.ends_with("ms") && !text.ends_with("µs")) << l;
    EXPECT_GE(std::stod(text), 150.0) << l;
  }
}

TEST_F(MetricConnTest, DuplicatedEchoesAreEachLogged) {
  Run(ReflectorMode::kTwice, 30ms);
  // Echoes arrive in stream order, so once both copies of frame 2 are logged, both copies of frame
  // 1 are too.
  ASSERT_TRUE(lines_.WaitFor(" id 2 timestamp", 2)) << lines_.Dump();
  EXPECT_EQ(lines_.Count(" id 1 timestamp"), 2u);
}

TEST_F(MetricConnTest, SilentReflectorGivesNoLinesAndStopEnds) {
  Run(ReflectorMode::kSilent, 10ms);
  // Three frames received prove that probing was running, so the missing rtt lines come from the
  // missing echoes.
  EXPECT_TRUE(reflector_->WaitReceived(3, 10s));
  conn_->Stop();
  runner_.join();
  EXPECT_EQ(lines_.Count(" rtt"), 0u);
  EXPECT_EQ(lines_.Count("Exit StartReader Goroutine"), 1u);
}

TEST_F(MetricConnTest, OversizedEchoLengthEndsProbingWithoutAllocating) {
  Run(ReflectorMode::kGarbage, 10ms);
  ASSERT_TRUE(lines_.WaitFor("Exit StartWriter Goroutine")) << lines_.Dump();
  // Joins without calling Stop: the rejected header alone has to end Start. The limit of 34 in the
  // message is 16 device bytes plus the 18-byte marker, from the default length 0.
  runner_.join();
  EXPECT_TRUE(ended_);
  EXPECT_EQ(lines_.Count("unpack message header err: data length 4294967295 exceeds 34"), 1u)
      << lines_.Dump();
}

TEST_F(MetricConnTest, ClosedConnectionEndsProbing) {
  Run(ReflectorMode::kEcho, 10ms);
  ASSERT_TRUE(lines_.WaitFor(" rtt ")) << lines_.Dump();
  reflector_.reset();  // closes every connection
  ASSERT_TRUE(lines_.WaitFor("read message header err: EOF")) << lines_.Dump();
  // Again no Stop, so the end of the stream must end the reader and the writer by itself.
  runner_.join();
  EXPECT_TRUE(ended_);
}

TEST(MetricConnEdgeTest, StopBeforeStartAndBadIntervalAreHarmless) {
  auto r = tools::netns::StartTcpReflector({});
  ASSERT_TRUE(r.has_value());
  struct Case {
    const char* name;
    bool stop_first;
    Duration interval;
    const char* want_line;
  };
  const Case cases[] = {
      {"stop before start", true, 1s, "Exit StartReader Goroutine"},
      {"zero interval", false, Duration(0), "invalid ping interval 0s"},
      {"negative interval", false, -1s, "invalid ping interval -1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineCollector lines;
    MetricConn conn(Connect((*r)->port()), {.name = "lo", .probe_addr = "x", .sink = lines.Sink()});
    if (c.stop_first) conn.Stop();
    // Called on the test's own thread, so a Start that began probing would hang the test. The
    // first case has a valid interval, which leaves the earlier Stop as the only reason to return.
    conn.Start(0, c.interval);  // returns at once
    conn.Stop();
    EXPECT_EQ(lines.Count(c.want_line), 1u) << lines.Dump();
    EXPECT_EQ(lines.Count(" rtt"), 0u);
  }
}

// A peer that sends scripted bytes instead of echoes: a frame whose send time lies ahead of the
// (fixed) wall clock, then a frame that breaks off inside its data before the peer closes.
TEST(MetricConnEdgeTest, ScriptedEchoesNegativeRttAndBrokenData) {
  uint16_t port = 0;
  mpcore::utils::UniqueFd listener = LoopbackListener(port);
  ASSERT_TRUE(listener.get() >= 0 && port != 0);

  // A fixed clock makes round trips exact: a send time 1.5 s ahead of it must be logged as -1.5s.
  constexpr int64_t kNow = 1'700'000'000'000'000'000;
  LineCollector lines;
  MetricConn conn(Connect(port), {.name = "lo",
                                                 .probe_addr = "peer:1",
                                                 .sink = lines.Sink(),
                                                 .wall_now_ns = [] { return kNow; }});
  // The one-hour interval keeps periodic sends out of the way, as the test is about what the
  // reader does.
  std::thread runner([&] { conn.Start(0, std::chrono::hours(1)); });

  auto ahead = pack::MsgPacker::Pack(pack::NewMetricMsg(5, kNow + 1'500'000'000, "x", 0));
  auto broken = pack::MsgPacker::Pack(pack::NewMetricMsg(6, 1'700'000'000'123'456'789, "x", 0));
  ASSERT_TRUE(ahead.has_value() && broken.has_value());
  std::vector<uint8_t> script = *ahead;
  // The header still announces 34 data bytes, so the reader waits for 29 more and meets the close
  // instead.
  script.insert(script.end(), broken->begin(), broken->begin() + 25);  // header and 5 data bytes
  {
    mpcore::utils::UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
    ASSERT_EQ(::send(peer.get(), script.data(), script.size(), MSG_NOSIGNAL), ssize_t(script.size()));
  }
  runner.join();  // the broken frame ends the reader, and with it probing

  const std::string local = conn.local_addr();
  EXPECT_EQ(lines.Count("local " + local + " probe peer:1 from lo id 5 timestamp 1700000001500 rtt -1.5s"), 1u)
      << lines.Dump();
  auto broken_lines = lines.Matching(" rtt timeout, err: ");
  ASSERT_EQ(broken_lines.size(), 1u) << lines.Dump();
  // This line has no "from lo", unlike the line of a complete echo, and the nanoseconds are cut to
  // milliseconds: 1700000000123456789 becomes 1700000000123.
  EXPECT_EQ(broken_lines[0],
            "local " + local + " probe peer:1 id 6 timestamp 1700000000123 rtt timeout, err: unexpected EOF");
  for (const auto& [level, line] : lines.All()) {
    // Matches the timeout line as well as the echo line, so both must be logged at info.
    if (line.find(" rtt ") != std::string::npos) {
      EXPECT_EQ(level, common::log::Level::kInfo) << line;
    }
  }
  EXPECT_EQ(lines.Count("Exit StartWriter Goroutine"), 1u) << lines.Dump();
}

// Echoes are not matched to frames: a reflector that answers frames 1 and 3 only gives exactly
// those two lines, and the missing frame 2 is not reported at all.
TEST(MetricConnEdgeTest, UnansweredFramesAreNotReported) {
  uint16_t port = 0;
  mpcore::utils::UniqueFd listener = LoopbackListener(port);
  ASSERT_TRUE(listener.get() >= 0 && port != 0);

  LineCollector lines;
  MetricConn conn(Connect(port), {.name = "lo", .probe_addr = "peer:1", .sink = lines.Sink()});
  std::thread runner([&] { conn.Start(0, std::chrono::hours(1)); });
  mpcore::utils::UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
  std::vector<uint8_t> script;
  for (uint64_t id : {1, 3}) {
    auto frame = pack::MsgPacker::Pack(pack::NewMetricMsg(id, common::WallNowNanos(), "lo", 0));
    ASSERT_TRUE(frame.has_value());
    script.insert(script.end(), frame->begin(), frame->end());
  }
  ASSERT_EQ(::send(peer.get(), script.data(), script.size(), MSG_NOSIGNAL), ssize_t(script.size()));
  ASSERT_TRUE(lines.WaitFor(" id 3 timestamp ")) << lines.Dump();
  // The peer is still open at this point, so no end-of-stream error can add to the "err" count
  // below.
  conn.Stop();
  runner.join();
  EXPECT_EQ(lines.Count(" id 1 timestamp "), 1u) << lines.Dump();
  EXPECT_EQ(lines.Count(" id 2 "), 0u) << lines.Dump();
  EXPECT_EQ(lines.Count("err"), 0u) << lines.Dump();
}

TEST(MetricConnEdgeTest, RepeatedWriteErrorIsLoggedOncePerText) {
  // A listener that resets the connection at once.
  uint16_t port = 0;
  mpcore::utils::UniqueFd listener = LoopbackListener(port);
  ASSERT_TRUE(listener.get() >= 0 && port != 0);
  LineCollector lines;
  MetricConn conn(Connect(port), {.name = "lo", .probe_addr = "peer", .sink = lines.Sink()});
  {
    mpcore::utils::UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
    // Linger with a zero timeout makes the close at the end of this scope send a reset rather than
    // an orderly shutdown.
    linger lg{1, 0};
    ::setsockopt(accepted.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  for (int i = 0; i < 3; ++i) conn.SendMetricMsg();  // reset, then broken pipe
  const size_t after_first = lines.Count("err:");
  for (int i = 0; i < 5; ++i) conn.SendMetricMsg();
  EXPECT_GE(after_first, 1u);
  // Each line contains its message ID, so repeats have to be recognised by the error text alone.
  // The five further failures bring no new text and therefore no new line.
  EXPECT_EQ(lines.Count("err:"), after_first) << lines.Dump();
  EXPECT_EQ(lines.Count("send probe msg id 1 to peer err:") +
                lines.Count("send probe msg id 2 to peer err:") +
                lines.Count("send probe msg id 3 to peer err:"),
            after_first);
  // Three and five attempts used IDs 1 to 8, so the next one is 9.
  EXPECT_EQ(conn.GenerateMsgID(), 9u);  // every attempt used an ID
}

}  // namespace
}  // namespace synprobe
