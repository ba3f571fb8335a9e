// dgramprobe run for real: the tool in one namespace, a reflector in another, joined by veth.
#include <gtest/gtest.h>
#include <signal.h>

#include "common/build_info.h"
#include "tools/netns_fixture/probe_tool_netns_test.h"

namespace dgramprobe {
namespace {

using namespace std::chrono_literals;
using tools::netns::ReflectorMode;

class DgramprobeNetnsTest : public tools::netns::ProbeToolNetnsTest {
 protected:
  DgramprobeNetnsTest()
      : ProbeToolNetnsTest({.tool_tag = "dgram-a",
                            .refl_tag = "dgram-b",
                            .tool_if = "pa0",
                            .binary = DGRAMPROBE_BIN,
                            .start_reflector = tools::netns::StartUdpReflector}) {}
};

TEST_F(DgramprobeNetnsTest, CountOfThreeStopsByItselfWithTheSummaryLine) {
  StartReflector(ReflectorMode::kEcho);
  auto p = Run({"-o", "-C", "3", "-i", "1s", "-I", "pa0", "-c", reflector_->Address()});
  auto status = p->Wait(20s);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 0) << p->Output();
  // Counted on the peer's side, so the Tx:3 in the summary is checked against datagrams that
  // really arrived.
  EXPECT_EQ(reflector_->Received(), 3u);
  const std::string out = p->Output();
  EXPECT_NE(out.find("version: " + common::ToolVersionLine()), std::string::npos) << out;
  EXPECT_NE(out.find("create conn probe addr " + reflector_->Address() + " from pa0"), std::string::npos)
      << out;
  EXPECT_NE(out.find("bind local addr: 10.99.0.1, ifname: pa0"), std::string::npos) << out;
  // MinRTT is part of the match because "LossRate:0" alone would also match a rate such as 0.25.
  EXPECT_NE(out.find("level=info msg=\"{Tx:3 Rx:3 LossRate:0 MinRTT:"), std::string::npos) << out;
  EXPECT_TRUE(out.starts_with("time=\"")) << out;
  EXPECT_EQ(out.find(".cpp:"), std::string::npos) << out;  // no caller position
  // No address translation lies between the namespaces, so the public address the reflector
  // reports equals the local one. The match stops at the colon because the source port is not
  // known beforehand.
  EXPECT_NE(out.find(" public 10.99.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find(" probe " + reflector_->Address() + " from pa0 id 3 timestamp "), std::string::npos)
      << out;
  // The summary must come once, not once per probe or again at exit.
  EXPECT_EQ(p->CountOutput("{Tx:"), 1u);
}

TEST_F(DgramprobeNetnsTest, SignalStopsAnEndlessRunWithSummaryAndDebugLines) {
  StartReflector(ReflectorMode::kEcho);
  // There is no -C, so only the signal ends this run, and no -I, so the "from pa0" awaited below
  // also shows which interface the tool picked by itself.
  auto p = Run({"-o", "-logLevel", "debug", "-i", "50ms", "-c", reflector_->Address()});
  // Waiting for id 2 before the signal gives probe 1 time to leave its send and receive lines,
  // which are checked below.
  ASSERT_TRUE(p->WaitForOutput("from pa0 id 2 timestamp", 10s)) << p->Output();
  p->Signal(SIGTERM);
  // value_or(-1) turns a wait that failed or timed out into a status that cannot equal 0.
  EXPECT_EQ(p->Wait(10s).value_or(-1), 0) << p->Output();
  const std::string out = p->Output();
  EXPECT_NE(out.find("level=debug msg=\"Conn 10.99.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("send probe msg id 1 to " + reflector_->Address()), std::string::npos) << out;
  // Matched letter for letter, so the spelling here has to stay the one the tool prints.
  EXPECT_NE(out.find("recevied msgId 1 rtt "), std::string::npos) << out;
  EXPECT_EQ(p->CountOutput("{Tx:"), 1u) << out;
}

TEST_F(DgramprobeNetnsTest, MisbehavingReflectorsAreReportedNeverCrash) {
  struct Case {
    const char* name;
    ReflectorMode mode;
    const char* want;
    const char* want_summary;
  };
  // The trailing space in each summary closes the number, so "LossRate:0 " cannot match 0.25. With
  // "twice", four probes still give Rx:4: the surplus replies are reported as expired and not
  // counted, which keeps the loss at 0.
  const Case cases[] = {
      {"silent", ReflectorMode::kSilent, " rtt timeout", "{Tx:4 Rx:0 LossRate:1 "},
      {"garbage", ReflectorMode::kGarbage, "Unpack msg err: invalid pong message", "{Tx:4 Rx:0 LossRate:1 "},
      {"twice", ReflectorMode::kTwice, " expired", "{Tx:4 Rx:4 LossRate:0 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartReflector(c.mode);
    // Built after StartReflector, since each case talks to the reflector just started for it. The
    // 20ms given to -w is shorter than the 50ms interval.
    auto p = Run({"-o", "-C", "4", "-i", "50ms", "-w", "20ms", "-I", "pa0", "-c", reflector_->Address()});
    auto status = p->Wait(20s);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, 0) << p->Output();
    EXPECT_NE(p->Output().find(c.want), std::string::npos) << p->Output();
    EXPECT_NE(p->Output().find(c.want_summary), std::string::npos) << p->Output();
  }
}

// A named interface is used as it is: down, or without an IPv4 address (bound to 0.0.0.0).
TEST_F(DgramprobeNetnsTest, NamedInterfaceIsUsedWhateverItsState) {
  StartReflector(ReflectorMode::kEcho);
  // The empty strings leave both ends without an address, which is what makes the tool print <nil>
  // for pa1.
  ASSERT_TRUE(tools::netns::AddVethPair(*tool_ns_, "pa1", "", *refl_ns_, "pb1", "").has_value());
  // Both ends stay in the tool namespace, so nothing sent through pa2 could reach the reflector
  // even if the link were up.
  ASSERT_TRUE(tool_ns_->Ip({"link", "add", "pa2", "type", "veth", "peer", "name", "pa3"}).has_value());
  ASSERT_TRUE(tool_ns_->Ip({"addr", "add", "10.98.0.1/24", "dev", "pa2"}).has_value());  // stays down
  struct Case {
    const char* name;
    const char* iface;
    const char* want_bind;
  };
  const Case cases[] = {
      {"no IPv4 address", "pa1", "bind local addr: <nil>, ifname: pa1"},
      {"down", "pa2", "bind local addr: 10.98.0.1, ifname: pa2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Run({"-o", "-C", "2", "-i", "20ms", "-I", c.iface, "-c", reflector_->Address()});
    EXPECT_EQ(p->Wait(20s).value_or(-1), 0) << p->Output();
    const std::string out = p->Output();
    EXPECT_NE(out.find(c.want_bind), std::string::npos) << out;
    EXPECT_LE(p->CountOutput(" err: "), 1u) << out;  // a send error is logged once per text
    // Probes that could not get through still count as sent: Tx 2 and Rx 0 give a loss of (2 - 0)
    // / 2 = 1.
    EXPECT_NE(out.find("{Tx:2 Rx:0 LossRate:1 "), std::string::npos) << out;
  }
}

// No reflector is started, because each command line here ends before a reply could matter.
// Refused flag values exit with 2, while a missing probe address and an unknown interface are
// reported with status 0.
TEST_F(DgramprobeNetnsTest, CommandLineOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want_status;
    std::string want_stdout;  // exact, when not empty
    std::string want_in_output;
  };
  // The hint quotes the path the tool was started with. A std::string is needed so that the
  // literals in the table can be joined to it with +.
  const std::string bin = DGRAMPROBE_BIN;
  const Case cases[] = {
      {"version wins over everything",
       {"-v", "-c", "10.99.0.2:1", "-I", "nosuch0"},
       0,
       "Version: " + common::ToolVersionLine() + "\n",
       ""},
      {"no probe address", {"-C", "1"}, 0, "no probe addr, try \"" + bin + " -h\"\n", ""},
      {"unknown interface",
       {"-o", "-I", "nosuch0", "-c", "10.99.0.2:1"},
       0,
       "",
       "create conn err: bind nosuch0 invalid, err: no such network interface"},
      {"zero interval refused", {"-o", "-c", "10.99.0.2:1", "-i", "0s"}, 2, "", "invalid ping interval 0s"},
      {"huge payload refused",
       {"-o", "-c", "10.99.0.2:1", "-l", "99999999999"},
       2,
       "",
       "invalid payload length"},
      {"slash in interface name refused",
       {"-I", "a/b", "-c", "10.99.0.2:1"},
       2,
       "",
       "invalid interface name"},
      {"malformed duration", {"-i", "fast"}, 2, "", "invalid value \"fast\" for flag -i"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Run(c.args);
    auto status = p->Wait(10s);
    // Must stop the test here: after a timeout there is no status to dereference below.
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, c.want_status) << p->Output();
    // An empty expectation means "not checked", not "must print nothing".
    if (!c.want_stdout.empty()) {
      EXPECT_EQ(p->Stdout(), c.want_stdout);
    }
    if (!c.want_in_output.empty()) {
      EXPECT_NE(p->Output().find(c.want_in_output), std::string::npos) << p->Output();
    }
  }
}

}  // namespace
}  // namespace dgramprobe
