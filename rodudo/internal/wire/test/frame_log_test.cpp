/*
 * Checks the text that FrameLogLine builds for a frame and the level at which LogFrame passes that
 * text on. The first two tests only compare strings. The last one drives the real logger into a
 * temporary file and reads the file back, so it changes two pieces of process-wide state, the
 * logger's configuration and the library log level, and sets both again before it judges the
 * result.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/log.h"

#include "rodudo/internal/utils/debug_log.h"
#include "rodudo/internal/wire/frame.h"

namespace rodudo::wire {
namespace {

using namespace std::chrono_literals;

// The arrow follows the sent flag, "->" for true and "<-" for false. STOP_WAITING also depends on
// it: the packet number length is printed only for a sent frame. The stream line adds its own sum,
// here 0x10 + 0x3 = 0x13.
TEST(FrameLogTest, LinesPerFrameType) {
  StreamFrame stream;
  stream.StreamID = 5;
  stream.FinBit = true;
  stream.Offset = 0x10;
  stream.Data = {1, 2, 3};
  AckFrame ack;
  ack.PathID = 2;
  ack.LargestAcked = 12;
  ack.LowestAcked = 5;
  ack.AckRanges = {{10, 12}, {5, 7}};
  ack.DelayTime = 1500us;
  ClosePathFrame close;
  close.PathID = 1;
  close.LargestAcked = 20;
  close.LowestAcked = 1;

  struct Case {
    const char* name;
    Frame frame;
    bool sent;
    const char* line;
  } const cases[] = {
      {"STREAM", stream, true,
       "\t-> &wire.StreamFrame{StreamID: 5, FinBit: true, Offset: 0x10, Data length: 0x3, Offset + Data length: 0x13}"},
      {"ACK", ack, false,
       "\t<- &wire.AckFrame{PathID: 0x2, LargestAcked: 0xc, LowestAcked: 0x5, AckRanges: "
       "[]wire.AckRange{wire.AckRange{First:0xa, Last:0xc}, wire.AckRange{First:0x5, Last:0x7}}, DelayTime: 1.5ms}"},
      {"CLOSE_PATH", close, false,
       "\t<- &wire.ClosePathFrame{PathID: 0x1, LargestAcked: 0x14, LowestAcked: 0x1, AckRanges: []wire.AckRange(nil)}"},
      {"ADD_ADDRESS", AddAddressFrame{.IPVersion = 4, .Addr = UDPAddr::V4(192, 0, 2, 1, 4433)}, true,
       "\t-> &wire.AddAddressFrame{IPVersion: 4, Addr: 192.0.2.1:4433}"},
      {"STOP_WAITING sent", StopWaitingFrame{.LeastUnacked = 90, .PacketNumberLen = 1, .PacketNumber = 100}, true,
       "\t-> &wire.StopWaitingFrame{LeastUnacked: 0x5a, PacketNumberLen: 0x1}"},
      {"STOP_WAITING received", StopWaitingFrame{.LeastUnacked = 90}, false,
       "\t<- &wire.StopWaitingFrame{LeastUnacked: 0x5a}"},
      {"PING", PingFrame{.Code = 1, .SeqID = 7}, true, "\t-> &wire.PingFrame{Code:0x1, SeqID:0x7}"},
      {"CONNECTION_CLOSE", ConnectionCloseFrame{.ErrorCode = qerr::PeerGoingAway, .ReasonPhrase = "bye"}, false,
       "\t<- &wire.ConnectionCloseFrame{ErrorCode:0x10, ReasonPhrase:\"bye\"}"},
      {"PATH_INFO", PathInfoFrame{.PathID = 1, .Priority = 2, .LocalAddr = "192.0.2.1:4433", .NIC = "eth0"}, false,
       "\t<- &wire.PathInfoFrame{PathID:0x1, Priority:0x2, LocalAddr:\"192.0.2.1:4433\", NIC:\"eth0\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FrameLogLine(c.frame, c.sent), c.line);
  }
}

// The unit is the largest one that leaves a whole part above zero, with the rest as a decimal
// fraction: 62500ms is one minute and 2.5 seconds, so "1m2.5s". DelayTime is the last field of the
// ACK line, which is why comparing the end of the line is enough.
TEST(FrameLogTest, DelayTexts) {
  struct Case {
    common::Duration delay;
    const char* text;
  } const cases[] = {
      {0ns, "0s"}, {999ns, "999ns"}, {25us, "25µs"}, {1500us, "1.5ms"}, {2s, "2s"}, {62500ms, "1m2.5s"},
  };
  for (const auto& c : cases) {
    AckFrame ack;
    ack.DelayTime = c.delay;
    const std::string line = FrameLogLine(ack, true);
    EXPECT_TRUE(line.ends_with(std::string("DelayTime: ") + c.text + "}")) << line;
  }
}

// LogFrame writes FrameLogLine through the process logger at library level debug, and nothing at
// any other level.
TEST(FrameLogTest, LogsOnlyAtDebugLevel) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("frame_log_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::filesystem::path file = dir / "frames.log";
  // The logger itself is opened at debug level, so that only the library level set below can hold
  // a line back.
  ASSERT_TRUE(common::log::Init({.file_path = file.string(), .level = common::log::Level::kDebug}).has_value());
  const auto saved = utils::GetLogLevel();
  const PingFrame at_debug{.Code = 1, .SeqID = 0x11};
  const PingFrame at_info{.Code = 1, .SeqID = 0x22};
  utils::SetLogLevel(utils::LogLevel::kDebug);
  LogFrame(at_debug, true);
  utils::SetLogLevel(utils::LogLevel::kInfo);
  LogFrame(at_info, true);
  utils::SetLogLevel(saved);
  common::log::Flush();

  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The logger is set up anew before its directory is removed, and the checks on the lines come
  // after that, so a failed check still leaves no files behind.
  ASSERT_TRUE(common::log::Init({}).has_value());
  std::filesystem::remove_all(dir);

  // This has to be an ASSERT, because lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[debug]"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(FrameLogLine(at_debug, true))) << lines[0];
}

}  // namespace
}  // namespace rodudo::wire
