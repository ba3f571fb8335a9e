/*
 * Checks the emulator's command parser and its text formatters without any network. Good lines go
 * through ParseRequest and then Apply on default settings, and the whole result is compared, so a
 * command that also changed another field would fail. Bad lines must give an error whose message
 * contains a given fragment. The format test pins the exact output text, including the order of
 * the fields.
 */
#include "tools/linkemu/settings.h"

#include <gtest/gtest.h>

namespace linkemu {
namespace {

using namespace std::chrono_literals;

TEST(ParseRequestTest, GoodCommandsChangeTheirSetting) {
  struct Case {
    const char* line;
    Direction direction;
    Settings expected;  // the default settings with the change made
  };
  // Starts from the defaults, so a case names just the field its command changes and stays valid
  // if a default changes.
  auto with = [](auto f) {
    Settings s;
    f(s);
    return s;
  };
  // The cases also cover prefixes, extra blanks and line ends. Units are decimal: 64kb is 64,000
  // bytes and 1.5gbit is 1,500,000,000 bit/s. A delay of 0 needs no unit.
  const Case cases[] = {
      {"set delay 60ms", Direction::kBoth, with([](Settings& s) { s.delay = 60ms; })},
      {"up set delay 1.5ms\n", Direction::kUp, with([](Settings& s) { s.delay = 1500us; })},
      {"down set delay 0", Direction::kDown, with([](Settings& s) { s.delay = 0ms; })},
      {"  set   jitter   250us \r\n", Direction::kBoth, with([](Settings& s) { s.jitter = 250us; })},
      {"set rate 10mbit", Direction::kBoth, with([](Settings& s) { s.rate_bps = 10'000'000; })},
      {"set rate 1.5gbit", Direction::kBoth, with([](Settings& s) { s.rate_bps = 1'500'000'000; })},
      {"set rate 64kbit", Direction::kBoth, with([](Settings& s) { s.rate_bps = 64'000; })},
      {"set rate off", Direction::kBoth, with([](Settings& s) { s.rate_bps = 0; })},
      {"set queue 64kb", Direction::kBoth, with([](Settings& s) { s.queue_bytes = 64'000; })},
      {"set queue 20000", Direction::kBoth, with([](Settings& s) { s.queue_bytes = 20'000; })},
      {"set loss 1%", Direction::kBoth, with([](Settings& s) { s.loss = 0.01; })},
      {"set loss 100%", Direction::kBoth, with([](Settings& s) { s.loss = 1.0; })},
      {"set reorder on", Direction::kBoth, with([](Settings& s) { s.reorder = true; })},
      {"set burst-loss 1% 25%", Direction::kBoth, with([](Settings& s) {
         // With two values given, the remaining two are expected to become 100% and 0%.
         s.burst_loss = BurstLoss{0.01, 0.25, 1.0, 0.0};
       })},
      {"set burst-loss 2% 50% 80% 1%", Direction::kBoth, with([](Settings& s) {
         // With four values, the fields take them in the order written: 2% 50% 80% 1% becomes
         // 0.02, 0.5, 0.8, 0.01.
         s.burst_loss = BurstLoss{0.02, 0.5, 0.8, 0.01};
       })},
      {"blackhole on", Direction::kBoth, with([](Settings& s) { s.blackhole = true; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto req = ParseRequest(c.line);
    // ASSERT rather than EXPECT, because the lines below read the request, which doesn't exist
    // after an error.
    ASSERT_TRUE(req.has_value()) << req.error().message();
    EXPECT_EQ(req->direction, c.direction);
    // std::get would throw on another kind of action; this stops the test with a clear failure
    // first.
    ASSERT_TRUE(std::holds_alternative<Change>(req->action));
    EXPECT_EQ(Apply(Settings{}, std::get<Change>(req->action)), c.expected);
  }
}

TEST(ParseRequestTest, BadCommandsAreRefusedWithTheReason) {
  struct Case {
    const char* line;
    const char* error_part;
  };
  // Near misses show which check answers: "0mbit" has a unit and fails the range, while a bare "0"
  // fails for its unit, although a bare delay of 0 is accepted above. The twenty-digit queue size
  // doesn't fit in 64 bits.
  const Case cases[] = {
      {"", "empty command"},
      {"up", "empty command"},
      {"jump 3", "unknown command \"jump\""},
      {"set", "needs a setting"},
      {"set speed 3", "unknown setting \"speed\""},
      {"set delay", "needs a value"},
      {"set delay 60ms 70ms", "takes 1 value"},
      {"set delay -5ms", "negative delay \"-5ms\""},
      {"set delay 60", "missing unit"},
      {"set delay 11s", "above 10s"},
      {"set jitter -1ms", "negative jitter"},
      {"set rate 0mbit", "rate must be above 0"},
      {"set rate 0", "unit must be"},
      {"set rate -3mbit", "negative rate"},
      {"set rate 10mbps", "unit must be"},
      {"set rate 200gbit", "above 100gbit"},
      {"set rate nanmbit", "bad rate"},
      {"set loss 101%", "above 100%"},
      {"set loss -1%", "negative loss"},
      {"set loss 1", "must be a percentage"},
      {"set loss x%", "bad loss"},
      {"set queue 0", "must be from 1514"},
      {"set queue 99999999999999999999", "bad queue size"},
      {"set queue 2gb", "bad queue size"},
      {"set reorder maybe", "\"on\" or \"off\""},
      {"set burst-loss 1%", "takes P% R%"},
      {"set burst-loss 1% 0%", "bad-to-good probability must be above 0%"},
      {"set burst-loss 1% 30% 120%", "above 100%"},
      {"blackhole", "takes \"on\" or \"off\""},
      {"blackhole yes", "\"on\" or \"off\""},
      {"show all", "takes no values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto req = ParseRequest(c.line);
    ASSERT_FALSE(req.has_value());
    // Only a fragment is compared, so the rest of the wording may change; the full message is
    // printed on a mismatch.
    EXPECT_NE(req.error().message().find(c.error_part), std::string::npos) << req.error().message();
  }
}

TEST(FormatTest, SettingsAndCountersReadBack) {
  Settings s;
  s.rate_bps = 10'000'000;
  s.delay = 60ms;
  s.loss = 0.01;
  s.burst_loss = BurstLoss{0.01, 0.25, 1.0, 0.0};
  // Fields not set above show their defaults, such as the queue of 1000000 bytes.
  EXPECT_EQ(FormatSettings(s),
            "rate=10mbit queue=1000000 delay=60ms jitter=0s reorder=off loss=1% "
            "burst-loss=1%,25%,100%,0% blackhole=off");
  // 1.5 Mbit/s is written in the smaller unit, as a whole number.
  EXPECT_EQ(FormatRate(1'500'000), "1500kbit");
  EXPECT_EQ(FormatRate(0), "off");
  // Zero counters are printed too, so the line has the same fields whatever was counted.
  Counters c;
  c.in_frames = 3;
  c.drop_loss = 1;
  EXPECT_EQ(FormatCounters(c),
            "in_frames=3 in_bytes=0 out_frames=0 out_bytes=0 drop_blackhole=0 drop_queue=0 drop_loss=1 "
            "drop_burst=0 drop_overflow=0 drop_oversize=0 drop_send=0");
}

}  // namespace
}  // namespace linkemu
