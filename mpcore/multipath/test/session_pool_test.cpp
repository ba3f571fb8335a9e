#include "mpcore/multipath/session_pool.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <functional>
#include <string>

#include "common/conn/pipe.h"
#include "common/testing/log_capture.h"

namespace mpcore::multipath {
namespace {

using rule::SpeedMode;

TEST(SessionModeSettingsTest, PerSpeedMode) {
  const SessionModeSettings base{false, false, 3, true};
  struct Case {
    SpeedMode mode;
    bool priority;
    SessionModeSettings want;
  };
  const std::vector<Case> cases = {
      {SpeedMode::kGlobal, false, base},
      {SpeedMode::kGlobal, true, base},
      {SpeedMode::kDirect, true, base},
      {SpeedMode::kBonding, false, {true, true, 0, true}},
      {SpeedMode::kBonding, true, {true, true, 200, true}},
      {SpeedMode::kFastSwitching, false, {true, true, 6, false}},
      {SpeedMode::kFastSwitching, true, {true, true, 201, false}},
      {SpeedMode::kRedundant, false, {true, true, 255, false}},
      {SpeedMode::kRedundant, true, {true, true, 255, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} priority {}", rule::String(c.mode), c.priority));
    const auto got = SettingsForMode(base, c.mode, c.priority);
    EXPECT_EQ(got.CreatePaths, c.want.CreatePaths);
    EXPECT_EQ(got.CheckLatestRTT, c.want.CheckLatestRTT);
    EXPECT_EQ(got.SchMode, c.want.SchMode);
    EXPECT_EQ(got.EnableEnhancedDatagram, c.want.EnableEnhancedDatagram);
  }
}

class FakeSession final : public PooledSession {
 public:
  FakeSession(asio::any_io_executor ex, uint64_t cid) : ex_(std::move(ex)), cid_(cid) {}
  bool active = true;
  bool open_fails = false;
  bool datagram_fails = false;
  bool open_takes_a_turn = false;  // opens complete on a later turn, as on a real session's strand
  std::string closed_with;
  uint64_t ConnectionID() const override { return cid_; }
  bool Active() const override { return active; }
  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> OpenStream() override {
    if (!active) co_return common::Fail("closed by gateway: maintenance");
    if (open_fails) co_return common::Fail("too many streams");
    if (open_takes_a_turn) co_await asio::post(ex_, asio::use_awaitable);
    co_return common::conn::StreamPipe(ex_).first;
  }
  asio::awaitable<common::Result<std::unique_ptr<common::conn::MessageConn>>> OpenDatagram() override {
    if (datagram_fails) co_return common::Fail("datagram flows are not supported by this session");
    if (open_takes_a_turn) co_await asio::post(ex_, asio::use_awaitable);
    co_return common::conn::MessagePipe(ex_).first;
  }
  void Close(const std::string& reason) override { closed_with = reason; }
  void SetLocalAddrs(std::vector<asio::ip::address> ips) override { local_addrs.push_back(std::move(ips)); }
  std::vector<std::vector<asio::ip::address>> local_addrs;  // every SetLocalAddrs, in order
  asio::awaitable<std::string> ExportPathInfos() override { co_return fmt::format("paths {:x}\n", cid_); }
  asio::awaitable<std::string> ExportStreamInfos() override { co_return fmt::format("streams {:x}\n", cid_); }

 private:
  asio::any_io_executor ex_;
  uint64_t cid_;
};

class FakeDialer final : public SessionDialer {
 public:
  explicit FakeDialer(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  std::vector<std::shared_ptr<FakeSession>> made;
  std::vector<SessionModeSettings> settings;
  bool fails = false;
  bool datagram_fails = false;  // of the sessions made from now on
  bool open_takes_a_turn = false;  // of the sessions made from now on
  asio::awaitable<common::Result<std::shared_ptr<PooledSession>>> DialMultiAddrs(
      const std::vector<std::string>&, const SessionModeSettings& s) override {
    settings.push_back(s);
    co_await asio::post(ex_, asio::use_awaitable);  // a handshake takes a while
    if (fails) co_return common::Fail("handshake timeout");
    made.push_back(std::make_shared<FakeSession>(ex_, 0xa0 + made.size()));
    made.back()->datagram_fails = datagram_fails;
    made.back()->open_takes_a_turn = open_takes_a_turn;
    co_return made.back();
  }

 private:
  asio::any_io_executor ex_;
};

struct Fixture {
  asio::io_context ctx;
  FakeDialer dialer{ctx.get_executor()};
  rule::RuleTables rules;
  std::unique_ptr<SessionPool> pool;
  explicit Fixture(int session_num, uint64_t seed = 1) {
    pool = *SessionPool::New(ctx.get_executor(), {session_num, {"gw:443"}, {}, seed}, dialer, rules);
  }
  void Run(std::function<asio::awaitable<void>()> body) {
    bool done = false;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      co_await body();
      done = true;
    }, asio::detached);
    ctx.run();
    ctx.restart();
    ASSERT_TRUE(done);
  }
  std::string Dump(const std::string& kind, const std::string& cid) {
    std::string out;
    Run([&]() -> asio::awaitable<void> { out = co_await pool->Dump(kind, cid); });
    return out;
  }
};

TEST(SessionPoolTest, RefusesBadConfig) {
  asio::io_context ctx;
  FakeDialer dialer(ctx.get_executor());
  rule::RuleTables rules;
  auto zero = SessionPool::New(ctx.get_executor(), {0, {"gw:443"}, {}, 1}, dialer, rules);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "SessionNum must be at least 1");
  auto none = SessionPool::New(ctx.get_executor(), {1, {}, {}, 1}, dialer, rules);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no gateway address");
}

TEST(SessionPoolTest, SessionNumOneSharesOneSessionWhileItLives) {
  Fixture f(1);
  std::vector<std::string> errors;
  f.pool->on_error = [&](const common::Error& e) { errors.push_back(e.message()); };
  f.Run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE((co_await f.pool->Open(SpeedMode::kGlobal, 0, false)).has_value());
    EXPECT_EQ(f.dialer.made.size(), 1u);
    auto d = co_await f.pool->Open(SpeedMode::kGlobal, 1, false);  // a datagram flow of the same session
    EXPECT_TRUE(d.has_value() && d->datagram && d->cid == 0xa0);
    f.dialer.made[0]->open_fails = true;  // live, but cannot open: a new session
    EXPECT_TRUE((co_await f.pool->Open(SpeedMode::kGlobal, 0, false)).has_value());
    EXPECT_EQ(f.dialer.made.size(), 2u);
    f.dialer.made[0]->active = false;  // closed by the gateway: dropped, reported once
    f.dialer.made[1]->active = false;
    EXPECT_TRUE((co_await f.pool->Open(SpeedMode::kGlobal, 0, false)).has_value());
    EXPECT_TRUE((co_await f.pool->Open(SpeedMode::kGlobal, 0, false)).has_value());
    EXPECT_EQ(f.dialer.made.size(), 3u);
    EXPECT_EQ(f.pool->size(), 1u);
    EXPECT_EQ(f.dialer.made[0]->closed_with, "close inactive connection");
    auto bad = co_await f.pool->Open(SpeedMode::kGlobal, 2, false);
    EXPECT_EQ(bad.error().message(), "invalid connection type");
  });
  EXPECT_EQ(errors, (std::vector<std::string>{"closed by gateway: maintenance", "closed by gateway: maintenance"}));
  auto cids = f.rules.LookupSessionIDForRule(rule::NativeRuleAction::kGlobal);
  ASSERT_EQ(cids.size(), 1u);
}

// SessionNum 3: a request reuses the i-th live session of its mode, i drawn from 0..2, and
// dials when there is no i-th one; the generator is seeded, so the dials are predictable.
TEST(SessionPoolTest, SessionNumThreeSpreadsBySeededPick) {
  for (const uint64_t seed : {1u, 7u, 42u}) {
    SCOPED_TRACE(seed);
    Fixture f(3, seed);
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> pick(0, 2);
    size_t live = 0, want_dials = 0;
    for (int i = 0; i < 40; ++i) {
      if (static_cast<size_t>(pick(rng)) >= live) {
        ++live;
        ++want_dials;
      }
    }
    f.Run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 40; ++i) EXPECT_TRUE((co_await f.pool->Open(SpeedMode::kBonding, 0, true)).has_value());
    });
    EXPECT_EQ(f.dialer.made.size(), want_dials);
    EXPECT_LE(f.dialer.made.size(), 3u);
    EXPECT_EQ(f.dialer.settings.front().SchMode, 200);
  }
}

TEST(SessionPoolTest, ModesNeverShareAndNewSessionsAreReported) {
  Fixture f(1);
  std::vector<SpeedMode> reported;
  f.pool->on_new_session = [&](SpeedMode m, std::shared_ptr<PooledSession>) { reported.push_back(m); };
  f.Run([&]() -> asio::awaitable<void> {
    auto g = co_await f.pool->Open(SpeedMode::kGlobal, 0, false);
    auto b = co_await f.pool->Open(SpeedMode::kBonding, 0, false);
    EXPECT_NE(g->cid, b->cid);
  });
  EXPECT_EQ(reported, std::vector<SpeedMode>{SpeedMode::kBonding});
  EXPECT_EQ(f.Dump("CID", ""), "Bonding          : a1\nGlobal           : a0\n");  // newest first
  EXPECT_EQ(f.Dump("CID", "zz"), "");  // unreadable: ID 0, none
  EXPECT_EQ(f.Dump("CID", "a0"), "Global           : a0\n");
  EXPECT_EQ(f.Dump("path", "a1"), "paths a1\n");
  EXPECT_EQ(f.Dump("all", "a1"), "paths a1\nstreams a1\n");
  f.pool->Stop();
  EXPECT_EQ(f.dialer.made[0]->closed_with, "close normally");
  EXPECT_EQ(f.Dump("CID", ""), "");
}

// The uplinks' addresses reach every live pooled session, and a session pooled later gets the
// last list too; a dead session or one pooled before any change gets nothing.
TEST(SessionPoolTest, LocalAddressChangesReachLiveAndLaterSessions) {
  using Addrs = std::vector<asio::ip::address>;
  const Addrs both{asio::ip::make_address("10.0.1.2"), asio::ip::make_address("10.0.2.2")};
  const Addrs one{asio::ip::make_address("10.0.2.2")};
  Fixture f(1);
  f.Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await f.pool->Open(SpeedMode::kGlobal, 0, false)).has_value());
    EXPECT_TRUE((co_await f.pool->Open(SpeedMode::kBonding, 0, false)).has_value());
    EXPECT_TRUE((co_await f.pool->Open(SpeedMode::kRedundant, 0, false)).has_value());
    EXPECT_TRUE(f.dialer.made[0]->local_addrs.empty()) << "a list before any change";
    f.dialer.made[2]->active = false;
    f.pool->SetLocalAddrs(both);
    f.pool->SetLocalAddrs(one);
    // A later session: its dial may predate the change, so the last list follows it.
    EXPECT_TRUE((co_await f.pool->Open(SpeedMode::kFastSwitching, 0, false)).has_value());
  });
  ASSERT_EQ(f.dialer.made.size(), 4u);
  EXPECT_EQ(f.dialer.made[0]->local_addrs, (std::vector<Addrs>{both, one}));
  EXPECT_EQ(f.dialer.made[1]->local_addrs, (std::vector<Addrs>{both, one}));
  EXPECT_TRUE(f.dialer.made[2]->local_addrs.empty()) << "an ended session was told";
  EXPECT_EQ(f.dialer.made[3]->local_addrs, (std::vector<Addrs>{one}));
}

// The follower hands a list to the pool only when it differs from the last one it read (the
// first read included: sessions dialled then already have it).
TEST(SessionPoolTest, LocalAddrFollowerPassesOnlyChangedLists) {
  using Addrs = std::vector<asio::ip::address>;
  const Addrs both{asio::ip::make_address("10.0.1.2"), asio::ip::make_address("10.0.2.2")};
  const Addrs one{asio::ip::make_address("10.0.2.2")};
  Fixture f(1);
  Addrs now = both;
  LocalAddrFollower follower([&] { return now; }, *f.pool);
  f.Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await f.pool->Open(SpeedMode::kGlobal, 0, false)).has_value());
  });
  struct Step {
    Addrs now;
    bool passed;
  };
  const Step steps[] = {{both, false}, {one, true}, {one, false}, {{}, true}, {both, true}};
  std::vector<Addrs> want;
  for (const auto& s : steps) {
    now = s.now;
    EXPECT_EQ(follower.Refresh(), s.passed);
    if (s.passed) want.push_back(s.now);
  }
  EXPECT_EQ(f.dialer.made[0]->local_addrs, want);
}

// Requests that arrive while a session is being dialled wait for it and share it. They must
// not wake while the new session opens the first request's stream: after a gateway restart the
// client then dialled a second session that nothing ever used.
TEST(SessionPoolTest, OneDialInFlightPerMode) {
  for (const bool open_takes_a_turn : {false, true}) {
    SCOPED_TRACE(open_takes_a_turn ? "opening takes a turn" : "opening completes at once");
    Fixture f(1);
    f.dialer.open_takes_a_turn = open_takes_a_turn;
    int done = 0;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(f.ctx, [&, i]() -> asio::awaitable<void> {
        auto c = co_await f.pool->Open(SpeedMode::kGlobal, i == 1 ? 1 : 0, false);
        EXPECT_TRUE(c.has_value());
        ++done;
      }, asio::detached);
    }
    f.ctx.run();
    EXPECT_EQ(done, 3);
    EXPECT_EQ(f.dialer.made.size(), 1u);
    EXPECT_EQ(f.pool->size(), 1u);
  }
}

TEST(SessionPoolTest, StopDuringDialClosesTheNewSession) {
  Fixture f(1);
  std::string error;
  asio::co_spawn(f.ctx, [&]() -> asio::awaitable<void> {
    auto c = co_await f.pool->Open(SpeedMode::kBonding, 0, false);
    if (!c) error = c.error().message();
  }, asio::detached);
  f.ctx.run_one();  // the dial is in flight
  f.pool->Stop();
  f.ctx.run();
  EXPECT_EQ(error, "session pool stopped");
  ASSERT_EQ(f.dialer.made.size(), 1u);
  EXPECT_EQ(f.dialer.made[0]->closed_with, "close normally");
  EXPECT_EQ(f.pool->size(), 0u);
}

// A request that even a new session cannot serve (no datagram flows on this gateway) must not
// leave that session pooled: every such request dials one, and with SessionNum 1 only the
// newest is ever picked again, so the others would pile up open for good.
TEST(SessionPoolTest, NewSessionThatCannotServeTheRequestIsNotKept) {
  for (const auto mode : {SpeedMode::kGlobal, SpeedMode::kBonding}) {
    SCOPED_TRACE(rule::String(mode));
    Fixture f(1);
    int reported = 0;
    f.pool->on_new_session = [&](SpeedMode, std::shared_ptr<PooledSession>) { ++reported; };
    f.Run([&]() -> asio::awaitable<void> {
      EXPECT_TRUE((co_await f.pool->Open(mode, 0, false)).has_value());
      f.dialer.made[0]->datagram_fails = true;
      f.dialer.datagram_fails = true;
      for (int i = 0; i < 20; ++i) {
        auto d = co_await f.pool->Open(mode, 1, false);
        if (d.has_value()) {
          ADD_FAILURE() << "a datagram flow opened";
          continue;
        }
        EXPECT_EQ(d.error().message(), "datagram flows are not supported by this session");
      }
      auto st = co_await f.pool->Open(mode, 0, false);  // streams still come from the first session
      EXPECT_TRUE(st.has_value() && st->cid == 0xa0u);
    });
    EXPECT_EQ(f.pool->size(), 1u);
    ASSERT_EQ(f.dialer.made.size(), 21u);
    for (size_t i = 1; i < f.dialer.made.size(); ++i) EXPECT_FALSE(f.dialer.made[i]->closed_with.empty()) << i;
    EXPECT_EQ(f.rules.LookupSessionIDForRule(static_cast<rule::NativeRuleAction>(mode)).size(), 1u);
    EXPECT_EQ(reported, mode == SpeedMode::kGlobal ? 0 : 1);
  }
}

TEST(SessionPoolTest, DialErrorReturnedUnchanged) {
  Fixture f(1);
  f.dialer.fails = true;
  f.Run([&]() -> asio::awaitable<void> {
    auto c = co_await f.pool->Open(SpeedMode::kGlobal, 0, false);
    EXPECT_EQ(c.error().message(), "handshake timeout");
  });
  EXPECT_EQ(f.pool->size(), 0u);
}

// The pool's log lines: the dial with its gateways, mode and priority flag, its outcome with the
// new session's ID or the error, and "stop client" at every stop.
TEST(SessionPoolTest, LogsEachDialItsOutcomeAndTheStop) {
  common::testing::LogCapture log("pool-lines");
  ASSERT_TRUE(log.ok());
  {
    Fixture f(1);
    f.Run([&]() -> asio::awaitable<void> {
      EXPECT_TRUE((co_await f.pool->Open(SpeedMode::kBonding, 0, true)).has_value());
      f.dialer.fails = true;
      EXPECT_FALSE((co_await f.pool->Open(SpeedMode::kRedundant, 0, false)).has_value());
    });
    f.pool->Stop();
  }
  const std::string text = log.Text();
  for (const std::string want : {
           "[info] session_pool.cpp:",
           "[MpCore] Dial to [gw:443] for Bonding SpeedMode, EnablePriority:true",
           "[MpCore] Bonding SpeedMode create new connection ok, CID a0",
           "[MpCore] Dial to [gw:443] for Redundant SpeedMode, EnablePriority:false",
           "[MpCore] Redundant SpeedMode create new connection failed: handshake timeout",
           "[MpCore] stop client",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

}  // namespace
}  // namespace mpcore::multipath
