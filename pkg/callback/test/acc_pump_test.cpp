#include "pkg/callback/acc_pump.h"

#include <gtest/gtest.h>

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

TEST_F(AccPumpTest, ModeStaysOnWhileAnyRuleAsksForIt) {
  AccPump p(Deps());
  p.Start();
  p.Push({.Mode = "Bonding", .Action = "add", .Status = true, .ModeHash = 1});
  p.Push({.Mode = "Bonding", .Action = "add", .Status = true, .ModeHash = 2});
  p.Push({.Mode = "Bonding", .Action = "delete", .Status = false, .ModeHash = 1});  // 2 still asks
  p.Push({.Mode = "Bonding", .Action = "delete", .Status = false, .ModeHash = 2});  // last one: off
  p.Push({.Action = "del_all"});
  ASSERT_TRUE(p.WaitFinished(std::chrono::seconds(20)));
  EXPECT_EQ(SentCopy(), (std::vector<Sent>{{"Bonding", true},
                                           {"Bonding", true},
                                           {"Bonding", false},
                                           {"Redundant", false},
                                           {"", false},
                                           {"Bonding", false}}));
  EXPECT_TRUE(p.Hashes("Bonding").empty());
}

TEST_F(AccPumpTest, FailedDelAllCompletesOnceAndPumpGoesOn) {
  AccPump p(Deps());
  p.Start();
  fail_ = true;
  p.Push({.Action = "del_all"});
  ASSERT_TRUE(p.WaitFinished(std::chrono::seconds(20)));
  EXPECT_FALSE(p.WaitFinished(std::chrono::milliseconds(0)));  // exactly one completion
  {
    std::lock_guard l(mu_);
    fail_ = false;
  }
  // A del_all whose waiter left does not block the pump.
  p.Push({.Action = "del_all"});
  p.Push({.Action = "del_all"});
  ASSERT_TRUE(p.WaitFinished(std::chrono::seconds(20)));
  ASSERT_TRUE(p.WaitFinished(std::chrono::seconds(20)));
  p.Push({.Mode = "Direct", .Action = "add", .Status = true, .ModeHash = 5});
  p.Push({.Action = "del_all"});
  ASSERT_TRUE(p.WaitFinished(std::chrono::seconds(20)));
  EXPECT_EQ(SentCopy()[SentCopy().size() - 4], (Sent{"Direct", true}));
}

}  // namespace
}  // namespace pkg::callback

#include "pkg/callback/callback_store.h"

namespace pkg::callback {
namespace {

TEST(CallbackStore, StopSequenceCompletesWithoutWaiting) {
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
  store.SetAccEvent({.Action = "del_all"});
  EXPECT_TRUE(store.WaitFinished(std::chrono::seconds(20)));
  store.SetPhyEvent({.Action = "stop"});
  EXPECT_TRUE(store.WaitFinished(std::chrono::milliseconds(0)));
  EXPECT_FALSE(store.WaitFinished(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace pkg::callback
