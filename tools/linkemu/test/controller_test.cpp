/*
 * Drives a Controller directly with command lines, without socket or threads, and checks both the
 * reply text and what reaches the two FakePorts. A port stores the settings it accepts, serves
 * counters the test has filled in, and can be told to refuse. The Controller keeps its own copy of
 * each direction's settings, so the tests compare that copy with the port's as well.
 */
#include "tools/linkemu/controller.h"

#include <gtest/gtest.h>

namespace linkemu {
namespace {

class FakePort final : public DirectionPort {
 public:
  bool Set(const Settings& s) override {
    // Counted before the refusal, so a refused attempt shows up too.
    ++sets;
    if (refuse) return false;
    settings = s;
    return true;
  }
  Counters Snapshot() override { return counters; }
  Settings settings;
  Counters counters;
  int sets = 0;
  bool refuse = false;
};

class ControllerTest : public ::testing::Test {
 protected:
  FakePort up_, down_;
  Controller controller_{up_, down_, {}, {}};
};

TEST_F(ControllerTest, ChangesReachTheNamedDirections) {
  EXPECT_EQ(controller_.Execute("set delay 60ms"), "ok\n");
  EXPECT_EQ(up_.settings.delay, std::chrono::milliseconds(60));
  EXPECT_EQ(down_.settings.delay, std::chrono::milliseconds(60));
  EXPECT_EQ(controller_.Execute("down set rate 10mbit"), "ok\n");
  // The rate command named only "down", so "up" still has 0, no limit.
  EXPECT_EQ(up_.settings.rate_bps, 0u);
  EXPECT_EQ(down_.settings.rate_bps, 10'000'000u);
  // A later change keeps the earlier ones.
  EXPECT_EQ(controller_.Execute("up blackhole on"), "ok\n");
  EXPECT_TRUE(up_.settings.blackhole);
  EXPECT_EQ(up_.settings.delay, std::chrono::milliseconds(60));
  EXPECT_EQ(
      controller_.Execute("show"),
      "ok\nup rate=off queue=1000000 delay=60ms jitter=0s reorder=off loss=0% burst-loss=off blackhole=on\n"
      "down rate=10mbit queue=1000000 delay=60ms jitter=0s reorder=off loss=0% burst-loss=off "
      "blackhole=off\n");
}

TEST_F(ControllerTest, BadInputAnswersAnErrorAndChangesNothing) {
  ASSERT_EQ(controller_.Execute("set loss 2%"), "ok\n");
  const Settings before_up = up_.settings, before_down = down_.settings;
  // Starting from the count after the valid command lets the test detect a Set call that passes
  // identical settings, which comparing the settings alone would miss.
  const int sets = up_.sets + down_.sets;
  for (const char* line : {"frobnicate", "set delay -1ms", "up set rate 0bit", "set loss 150%", "set loss 2",
                           "down blackhole maybe"}) {
    SCOPED_TRACE(line);
    const std::string reply = controller_.Execute(line);
    EXPECT_TRUE(reply.starts_with("error: ")) << reply;
    // The first newline is also the last character, so the reply is exactly one line.
    EXPECT_EQ(reply.find('\n'), reply.size() - 1) << reply;
  }
  EXPECT_EQ(up_.sets + down_.sets, sets);
  EXPECT_EQ(up_.settings, before_up);
  EXPECT_EQ(down_.settings, before_down);
  EXPECT_EQ(controller_.up_settings(), before_up);
}

TEST_F(ControllerTest, CountersOfEachDirection) {
  up_.counters.in_frames = 7;
  down_.counters.drop_queue = 2;
  const std::string reply = controller_.Execute("counters");
  // The trailing space keeps 7 from matching a longer number such as 70.
  EXPECT_TRUE(reply.starts_with("ok\nup in_frames=7 ")) << reply;
  EXPECT_NE(reply.find("\ndown in_frames=0 "), std::string::npos) << reply;
  EXPECT_NE(reply.find("drop_queue=2"), std::string::npos) << reply;
  EXPECT_EQ(controller_.Execute("down counters").find("up "), std::string::npos);
}

TEST_F(ControllerTest, ADirectionThatDoesNotTakeTheSettingsKeepsTheOldOnes) {
  down_.refuse = true;
  EXPECT_TRUE(controller_.Execute("down set delay 5ms").starts_with("error: "));
  // The controller's own record stays at the initial 0 ms instead of the refused 5 ms, so it still
  // matches the port.
  EXPECT_EQ(controller_.down_settings().delay, std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace linkemu
