// synprobe run for real: the tool in one namespace, a reflector in another, joined by veth.
#include <gtest/gtest.h>
#include <signal.h>

#include "common/build_info.h"
#include "common/clock.h"
#include "tools/netns_fixture/probe_tool_netns_test.h"

namespace synprobe {
namespace {

using namespace std::chrono_literals;
using tools::netns::ReflectorMode;

class SynprobeNetnsTest : public tools::netns::ProbeToolNetnsTest {
 protected:
  // The shared base class runs the tool and the reflector; this constructor supplies what is
  // particular to synprobe: the namespace tags, the interface name, the binary named by the build
  // and the TCP reflector.
  SynprobeNetnsTest()
      : ProbeToolNetnsTest({.tool_tag = "syn-a",
                            .refl_tag = "syn-b",
                            .tool_if = "eth0",
                            .binary = SYNPROBE_BIN,
                            .start_reflector = tools::netns::StartTcpReflector}) {}
};

TEST_F(SynprobeNetnsTest, FirstFrameIsTheFiftyFourByteExampleAndEchoesAreLogged) {
  StartReflector(ReflectorMode::kEcho);
  // Read before the tool starts, and again after the echo of frame 2, so the two values must
  // enclose the send time of frame 1. Network namespaces share the host's wall clock, which makes
  // the times comparable.
  const int64_t before = common::WallNowNanos();
  auto p = Run({"-o", "-logLevel", "debug", "-I", "eth0", "-c", reflector_->Address(), "-l", "0", "-i", "100ms"});
  // Once the echo of frame 2 is logged, the reflector has received all of frame 1.
  ASSERT_TRUE(p->WaitForOutput("id 2 timestamp", 10s)) << p->Output();
  const int64_t after = common::WallNowNanos();
  p->Signal(SIGINT);
  auto status = p->Wait(10s);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 0);

  // The example frame: ID 1, the send time, DataLen 34, "eth0" padded to 16 bytes, the marker.
  const std::string got = reflector_->Captured().substr(0, 54);
  ASSERT_EQ(got.size(), 54u);
  int64_t send_ns = 0;
  // The send time is in bytes 8 to 15, high byte first. The uint8_t cast keeps a char of 0x80 or
  // more from being sign-extended over the bytes already collected.
  for (int i = 8; i < 16; ++i) send_ns = (send_ns << 8) | uint8_t(got[size_t(i)]);
  EXPECT_GE(send_ns, before);
  EXPECT_LE(send_ns, after);
  // The explicit length is needed because the literal starts with zero bytes, at which a plain C
  // string would end.
  std::string want("\0\0\0\0\0\0\0\1", 8);
  // The send time is taken from the frame itself, having been checked by range above, so the
  // comparison covers all the other bytes exactly.
  want += got.substr(8, 8);
  want += std::string("\0\0\0\x22", 4);
  want += std::string("eth0") + std::string(12, '\0');
  want += "PING...PING...PING";
  EXPECT_EQ(got, want);

  // Taken after the process has ended, so the lines written during shutdown are included.
  const std::string out = p->Output();
  EXPECT_NE(out.find("version: " + common::ToolVersionLine()), std::string::npos) << out;
  EXPECT_NE(out.find("bind local addr: 10.99.0.1, ifname: eth0"), std::string::npos) << out;
  EXPECT_NE(out.find("create conn probe addr " + reflector_->Address() + " from eth0, length 0"),
            std::string::npos);
  EXPECT_NE(out.find("probe " + reflector_->Address() + " from eth0 id 1 timestamp "), std::string::npos)
      << out;
  EXPECT_NE(out.find("Exit StartReader Goroutine"), std::string::npos) << out;
  // -o: standard error at info, and no caller position in any line.
  EXPECT_NE(out.find("level=info msg=\"local "), std::string::npos) << out;
  EXPECT_EQ(out.find(".cpp:"), std::string::npos) << out;
  EXPECT_TRUE(common::ToolVersionLine().starts_with("V0.1; git:")) << common::ToolVersionLine();
}

// Without -I the tool looks for a default route. The lookup fails here, which is logged but not
// fatal: the tool must still settle on eth0 and its address.
TEST_F(SynprobeNetnsTest, AutomaticInterfaceChoiceWithoutRoute) {
  StartReflector(ReflectorMode::kEcho);
  auto p = Run({"-o", "-c", reflector_->Address(), "-i", "50ms"});
  ASSERT_TRUE(p->WaitForOutput(" rtt ", 10s)) << p->Output();
  p->Signal(SIGTERM);
  // A wait that fails or times out becomes -1 and so fails the comparison as well.
  EXPECT_EQ(p->Wait(10s).value_or(-1), 0);
  const std::string out = p->Output();
  EXPECT_NE(out.find("[Metric] Get default route err: "), std::string::npos) << out;
  EXPECT_NE(out.find("bind local addr: 10.99.0.1, ifname: eth0"), std::string::npos) << out;
}

TEST_F(SynprobeNetnsTest, MisbehavingReflectorsNeverEndTheToolBeforeASignal) {
  struct Case {
    const char* name;
    ReflectorMode mode;
    const char* want;
  };
  const Case cases[] = {
      {"garbage", ReflectorMode::kGarbage, "unpack message header err: data length 4294967295 exceeds 34"},
      {"twice", ReflectorMode::kTwice, "id 2 timestamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartReflector(c.mode);
    // Length 0 gives the 34-byte limit that the garbage case expects in its message.
    auto p = Run({"-o", "-I", "eth0", "-c", reflector_->Address(), "-l", "0", "-i", "50ms"});
    ASSERT_TRUE(p->WaitForOutput(c.want, 10s)) << p->Output();
    if (c.mode == ReflectorMode::kGarbage) {
      // Probing has ended by itself at this point, and the signal is sent only afterwards; the
      // exit status must still be 0.
      ASSERT_TRUE(p->WaitForOutput("Exit StartWriter Goroutine", 10s)) << p->Output();
    } else {
      // Echoes keep their order, so both copies of frame 1 are logged before the first line for
      // frame 2.
      EXPECT_EQ(p->CountOutput("id 1 timestamp"), 2u) << p->Output();
    }
    p->Signal(SIGINT);
    EXPECT_EQ(p->Wait(10s).value_or(-1), 0) << p->Output();
  }
}

TEST_F(SynprobeNetnsTest, SilentAndLateReflectors) {
  // Silent: frames keep going out, nothing is logged per frame, a signal still ends the tool.
  StartReflector(ReflectorMode::kSilent);
  auto silent = Run({"-o", "-I", "eth0", "-c", reflector_->Address(), "-i", "20ms"});
  // Shows that frames are really going out, so a count of zero rtt lines means silence from the
  // peer and not an idle tool.
  ASSERT_TRUE(reflector_->WaitReceived(3, 10s));
  silent->Signal(SIGTERM);
  EXPECT_EQ(silent->Wait(10s).value_or(-1), 0) << silent->Output();
  EXPECT_EQ(silent->CountOutput(" rtt "), 0u) << silent->Output();

  // Late: echoes slower than the interval each carry their own round-trip time.
  auto r = tools::netns::StartTcpReflector(
      {.netns = refl_ns_->name(), .bind_ip = "10.99.0.2", .mode = ReflectorMode::kLate, .delay = 250ms});
  ASSERT_TRUE(r.has_value());
  // Uses the address of `r`, because reflector_ still holds the silent one.
  auto late = Run({"-o", "-I", "eth0", "-c", (*r)->Address(), "-i", "50ms", "-l", "0"});
  // Waiting for frame 2 guarantees that the line for frame 1 is complete up to its line end, which
  // the parsing below relies on.
  ASSERT_TRUE(late->WaitForOutput(" id 2 timestamp ", 10s)) << late->Output();
  late->Signal(SIGINT);
  EXPECT_EQ(late->Wait(10s).value_or(-1), 0);
  const std::string out = late->Output();
  const size_t at = out.find(" id 1 timestamp ");
  ASSERT_NE(at, std::string::npos);
  // 5 is the length of " rtt ", so the value starts right after it and runs to the end of the
  // line.
  const size_t rtt_at = out.find(" rtt ", at) + 5;
  std::string rtt = out.substr(rtt_at, out.find('\n', rtt_at) - rtt_at);
  if (rtt.ends_with('"')) rtt.pop_back();  // the end of the quoted msg= value
  EXPECT_TRUE(rtt.ends_with("ms") && !rtt.ends_with("µs")) << rtt;
  // With frames every 50 ms and echoes 250 ms late, a time measured from the latest send would
  // stay far below this bound.
  EXPECT_GE(std::stod(rtt), 250.0) << rtt;
}

// Each case runs the tool until it exits by itself. Status 2 marks arguments that are refused;
// version, help, a missing probe address and a connection that cannot be made all end with 0.
TEST_F(SynprobeNetnsTest, CommandLineOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want_status;
    // An empty string here means that standard output is not checked, not that it must be empty.
    std::string want_stdout;  // exact, when not empty
    std::string want_in_output;
  };
  // The hint for a missing address repeats the path the tool was started with, so the expected
  // text is built from it.
  const std::string bin = SYNPROBE_BIN;
  // No reflector runs in this test, so a well-formed address ends in "Connection refused". The
  // refused intervals and lengths use the same address yet exit with 2, which shows that arguments
  // are checked before connecting.
  const Case cases[] = {
      {"version wins over everything",
       {"-v", "-c", "10.99.0.2:1"},
       0,
       "Version: " + common::ToolVersionLine() + "\n",
       ""},
      {"no probe address", {"-I", "eth0"}, 0, "no probe addr, try \"" + bin + " -h\"\n", ""},
      {"unknown interface",
       {"-o", "-I", "nosuch0", "-c", "10.99.0.2:1"},
       0,
       "",
       "create conn err: bind nosuch0 invalid, err: no such network interface"},
      {"nothing listens",
       {"-o", "-I", "eth0", "-c", "10.99.0.2:1"},
       0,
       "",
       "create conn err: Connection refused"},
      {"probe address without port",
       {"-o", "-c", "10.99.0.2"},
       0,
       "",
       "create conn err: address 10.99.0.2: missing port"},
      {"zero interval refused", {"-o", "-c", "10.99.0.2:1", "-i", "0s"}, 2, "", "invalid ping interval 0s"},
      {"negative interval refused",
       {"-o", "-c", "10.99.0.2:1", "-i", "-1s"},
       2,
       "",
       "invalid ping interval -1s"},
      {"huge payload refused",
       {"-o", "-c", "10.99.0.2:1", "-l", "99999999999"},
       2,
       "",
       "invalid payload length"},
      {"slash in interface name refused",
       {"-I", "../x", "-c", "10.99.0.2:1"},
       2,
       "",
       "invalid interface name"},
      {"unknown option", {"-x"}, 2, "", "flag provided but not defined: -x"},
      {"help", {"-h"}, 0, "", "-logLevel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Run(c.args);
    // No signal is sent, so a tool that kept running would fail the case after 10 seconds.
    auto status = p->Wait(10s);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, c.want_status) << p->Output();
    if (!c.want_stdout.empty()) {
      EXPECT_EQ(p->Stdout(), c.want_stdout);
    }
    if (!c.want_in_output.empty()) {
      EXPECT_NE(p->Output().find(c.want_in_output), std::string::npos) << p->Output();
    }
  }
}

}  // namespace
}  // namespace synprobe
