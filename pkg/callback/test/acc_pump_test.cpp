#include "pkg/callback/acc_pump.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace pkg::callback {
namespace {

struct Sent {
  std::string mode;
  bool status;
  bool operator==(const Sent&) const = default;
};

class AccPumpTest : public ::testing::Test {
 protected:
  AccPumpDeps Deps() {
    return AccPumpDeps{
        .set_mode = [this](const std::string& m, bool s) -> common::Result<void> {
          std::lock_guard l(mu_);
          if (fail_) return common::Fail("metric service maybe not running");
          sent_.push_back({m, s});
          return {};
        },
        .core_rules =
            [] {
              return common::Result<std::vector<model::SpeedModeRule>>(
                  std::vector<model::SpeedModeRule>{{.SpeedMode = 4}, {.SpeedMode = 9}});
            },
        .client_mode = [] { return std::string("Bonding"); },
        .tries = 3,
        .retry = std::chrono::milliseconds(1),
    };
  }
  std::vector<Sent> SentCopy() {
    std::lock_guard l(mu_);
    return sent_;
  }
  std::mutex mu_;
  bool fail_ = false;
  std::vector<Sent> sent_;
};

using namespace std::chrono_literals;

TEST_F(AccPumpTest, ModeStaysOnWhileAnyRuleAsksForIt) {
  AccPump p(Deps());
  p.Start();
  p.Push({.Mode = "Bonding", .Action = "add", .Status = true, .ModeHash = 1}, 1s);
  p.Push({.Mode = "Bonding", .Action = "add", .Status = true, .ModeHash = 2}, 1s);
  p.Push({.Mode = "Bonding", .Action = "delete", .Status = false, .ModeHash = 1}, 1s);  // 2 still asks
  p.Push({.Mode = "Bonding", .Action = "delete", .Status = false, .ModeHash = 2}, 1s);  // last one: off
  ASSERT_TRUE(p.WaitHandled(p.Push({.Action = "del_all"}, 1s), 20s));
  EXPECT_EQ(SentCopy(), (std::vector<Sent>{{"Bonding", true},
                                           {"Bonding", true},
                                           {"Bonding", false},
                                           {"Redundant", false},
                                           {"", false},
                                           {"Bonding", false}}));
  EXPECT_TRUE(p.Hashes("Bonding").empty());
}

TEST_F(AccPumpTest, FailedDelAllIsHandledAndPumpGoesOn) {
  AccPump p(Deps());
  p.Start();
  fail_ = true;
  ASSERT_TRUE(p.WaitHandled(p.Push({.Action = "del_all"}, 1s), 20s));
  {
    std::lock_guard l(mu_);
    fail_ = false;
  }
  // A del_all whose waiter left does not block the pump.
  p.Push({.Action = "del_all"}, 1s);
  p.Push({.Mode = "Direct", .Action = "add", .Status = true, .ModeHash = 5}, 1s);
  ASSERT_TRUE(p.WaitHandled(p.Push({.Action = "del_all"}, 1s), 20s));
  EXPECT_EQ(SentCopy()[SentCopy().size() - 4], (Sent{"Direct", true}));
}

// A core that takes no event: the first one hangs in its try, ten wait in the queue, and the
// next producer gives up after its wait instead of blocking for the whole retry budget.
TEST_F(AccPumpTest, FullQueueDropsAfterTheWait) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  AccPumpDeps d = Deps();
  d.set_mode = [&](const std::string&, bool) -> common::Result<void> {
    std::unique_lock l(gate_mu);
    gate_cv.wait(l, [&] { return open; });
    return common::Fail("metric service maybe not running");
  };
  d.tries = 1;
  AccPump p(d);
  p.Start();
  const model::MetricAccEvent add{.Mode = "Bonding", .Action = "add", .Status = true, .ModeHash = 1};
  uint64_t first = p.Push(add, 1s);
  ASSERT_NE(first, 0u);
  while (p.Push(add, 200ms) != 0) {
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p.Push(add, 100ms), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(p.WaitHandled(first, 10ms));
  {
    std::lock_guard l(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  EXPECT_TRUE(p.WaitHandled(first, 20s));
  EXPECT_NE(p.Push(add, 20s), 0u);  // room again
}

// A wait that timed out leaves nothing behind: the next producer waits for its own event.
TEST_F(AccPumpTest, TimedOutWaitLeavesNoStaleSignal) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  int permits = 0;
  AccPumpDeps d = Deps();
  d.core_rules = [] {
    return common::Result<std::vector<model::SpeedModeRule>>(std::vector<model::SpeedModeRule>{{.SpeedMode = 4}});
  };
  d.client_mode = [] { return std::string(); };
  d.set_mode = [&](const std::string&, bool) -> common::Result<void> {
    std::unique_lock l(gate_mu);
    gate_cv.wait(l, [&] { return permits > 0; });
    --permits;
    return {};
  };
  AccPump p(d);
  p.Start();
  auto release_one = [&] {
    {
      std::lock_guard l(gate_mu);
      ++permits;
    }
    gate_cv.notify_all();
  };
  uint64_t first = p.Push({.Action = "del_all"}, 1s);
  EXPECT_FALSE(p.WaitHandled(first, 20ms));  // the first waiter leaves
  uint64_t second = p.Push({.Action = "del_all"}, 1s);
  release_one();  // the first del_all finishes late
  ASSERT_TRUE(p.WaitHandled(first, 20s));
  EXPECT_FALSE(p.WaitHandled(second, 50ms));  // not fooled by the first one's completion
  release_one();
  EXPECT_TRUE(p.WaitHandled(second, 20s));
}

// An exception inside the pump is contained: logged, the pump ends, its producers are told at
// once, and Stop returns the failure.
TEST_F(AccPumpTest, ExceptionEndsOnlyThePump) {
  AccPumpDeps d = Deps();
  d.set_mode = [](const std::string&, bool) -> common::Result<void> { throw std::runtime_error("bad state"); };
  AccPump p(d);
  p.Start();
  uint64_t first = p.Push({.Mode = "Bonding", .Action = "add", .Status = true, .ModeHash = 1}, 1s);
  EXPECT_FALSE(p.WaitHandled(first, 20s));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p.Push({.Action = "del_all"}, 20s), 0u);  // dropped at once, not after the wait
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  auto r = p.Stop();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("recover panic: bad state")) << r.error().message();
}

}  // namespace
}  // namespace pkg::callback

#include "pkg/callback/callback_store.h"

namespace pkg::callback {
namespace {

TEST(CallbackStore, EventsWaitForTheirPumpAndNotWithoutMetricService) {
  AccPump pump(AccPumpDeps{.set_mode = [](const std::string&, bool) -> common::Result<void> { return {}; },
                           .core_rules =
                               [] {
                                 return common::Result<std::vector<model::SpeedModeRule>>(
                                     std::vector<model::SpeedModeRule>{});
                               },
                           .client_mode = [] { return std::string(); },
                           .tries = 1,
                           .retry = std::chrono::milliseconds(1)});
  pump.Start();
  CallbackStore store({.file = "/nonexistent/mp_callback.json"});
  store.AttachAccPump(&pump);
  auto acc = store.SetAccEvent({.Action = "del_all"}, 1s);
  EXPECT_EQ(acc.state, client::QueuedEvent::State::kQueued);
  EXPECT_TRUE(store.WaitFinished(acc, 20s));
  // No interface pump: nothing to wait for.
  EXPECT_TRUE(store.WaitFinished(store.SetPhyEvent({.Action = "stop"}, 1s), 0ms));
  // Without the core's metric service nothing is queued.
  store.SetMetricServiceRunning(false);
  auto skipped = store.SetAccEvent({.Mode = "Bonding", .Action = "add", .Status = true}, 1s);
  EXPECT_EQ(skipped.state, client::QueuedEvent::State::kNothingToWait);
  EXPECT_TRUE(pump.Hashes("Bonding").empty());
}

}  // namespace
}  // namespace pkg::callback
