/*
 * Implements the fakes behind a tunnel child's tests: scripted client starts, capture stacks that
 * only count, a sleeper that does not spend time, and rule tables kept in vectors. A starter and
 * the objects it creates share counters through shared_ptr, so counts stay correct whichever is
 * destroyed first. Starts take their outcome by number, which makes a sequence of retries
 * repeatable. State that tests read from another thread is mostly kept in atomics or under a
 * mutex, and coroutines release that mutex before they suspend.
 */
#include "mpcore/testing/fake_instance.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace mpcore::testing {
namespace {

class FakeInstance final : public accstart::Instance {
 public:
  FakeInstance(std::shared_ptr<std::atomic<int>> stops, std::shared_ptr<std::atomic<int>> live,
               asio::any_io_executor loop)
      : stops_(std::move(stops)), live_(std::move(live)), loop_(std::move(loop)) {
    ++*live_;
  }
  // Destroying a running instance counts as a stop, so live() also drops for one that is simply
  // discarded.
  ~FakeInstance() override { (void)Stop(); }
  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Dial(
      const common::async::CancelToken&, const rule::Metadata&) override {
    co_return common::Fail("fake instance does not relay");
  }
  asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> DialUDP(
      const common::async::CancelToken&, const rule::Metadata&) override {
    co_return common::Fail("fake instance does not relay");
  }
  common::Result<void> Stop() override {
    // The exchange lets only the first call through. An explicit Stop followed by destruction adds
    // one to stops and takes one from live, not two.
    if (running_.exchange(false)) {
      ++*stops_;
      --*live_;
    }
    return {};
  }
  bool IsRunning() const override { return running_.load(); }
  std::string GetConfig() const override { return "{SessionNum:1 Server:[fake]}"; }
  asio::any_io_executor Executor() const override { return loop_; }

 private:
  std::shared_ptr<std::atomic<int>> stops_, live_;
  asio::any_io_executor loop_;
  std::atomic<bool> running_{true};
};

class FakeTunstack final : public accstart::Tunstack {
 public:
  explicit FakeTunstack(std::shared_ptr<std::atomic<int>> open) : open_(std::move(open)) { ++*open_; }
  ~FakeTunstack() override { Close(); }
  void Close() override {
    // Close may run again from the destructor; the flag keeps open_ from being lowered twice.
    if (!closed_) {
      closed_ = true;
      --*open_;
    }
  }

 private:
  std::shared_ptr<std::atomic<int>> open_;
  bool closed_ = false;
};

bool SameKey(const localgrpc::NativeRuleMatch& a, const localgrpc::NativeRuleMatch& b) { return a == b; }
// A key with no field set acts as a wildcard in DelRules, where it clears whole tables.
bool EmptyKey(const localgrpc::NativeRuleMatch& k) {
  return k.SrcIPCIDR.empty() && k.DstIPCIDR.empty() && k.SrcPortRange.empty() && k.DstPortRange.empty() &&
         k.Proto.empty() && k.Priority == 0;
}

}  // namespace

FakeOutcome ParseFakeOutcome(const std::string& text) {
  if (text == "auth failed") return FakeOutcome::kAuthFailed;
  if (text == "gateway max") return FakeOutcome::kGatewayMax;
  if (text == "close session by controller") return FakeOutcome::kCloseSessionByController;
  // Covers "success" and also any text not listed above, so a misspelt outcome starts normally.
  return FakeOutcome::kSuccess;
}

common::Result<std::unique_ptr<accstart::Instance>> FakeInstanceStarter::StartInstance(
    const accstart::InstanceConfig& config, accstart::InstanceErrorHandler onError,
    const common::async::CancelToken& cancel) {
  // Taken atomically and counted from 0, so overlapping starts get different outcomes. A start
  // cancelled while held has used up its number as well.
  const int n = starts_++;
  // Signalled before the hold below, so a test can wait until a start is under way and then cancel
  // or release it.
  startEntered.Cancel();
  {
    std::lock_guard lock(mu_);
    last_ = config;
  }
  // The wait goes in steps of 20 ms, so a Release is noticed at the next step. Cancellation is
  // checked only for held starts, and it wins if both happen.
  if (hold_.load()) {
    // Wait for Release or the caller's cancellation.
    while (hold_.load() && !cancel.Cancelled())
      cancel.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    if (cancel.Cancelled()) return common::Fail("start cancelled");
  }
  // The index stops at the last entry: with two outcomes, starts 0 and 1 take them in turn and
  // start 5 takes min(5, 1) = 1. An empty list means success.
  const FakeOutcome o = outcomes_.empty()
                            ? FakeOutcome::kSuccess
                            : outcomes_[std::min<size_t>(static_cast<size_t>(n), outcomes_.size() - 1)];
  switch (o) {
    case FakeOutcome::kAuthFailed:
      return common::Fail("connect control channel: auth failed");
    case FakeOutcome::kGatewayMax:
      return common::Fail("session refused: gateway max");
    case FakeOutcome::kCloseSessionByController: {
      auto inst = std::make_unique<FakeInstance>(stops_, live_, ClientLoop());
      // The handler runs before StartInstance returns, so the caller does not hold the instance
      // yet when it hears of the error.
      onError(common::Error("session 1: close session by controller"));
      return inst;
    }
    case FakeOutcome::kSuccess:
      break;
  }
  return std::make_unique<FakeInstance>(stops_, live_, ClientLoop());
}

asio::awaitable<common::Result<std::unique_ptr<accstart::Tunstack>>> FakeTunstackStarter::Start(
    asio::any_io_executor executor, tun::Handler&, const accstart::TunstackSettings&, const std::string&, int) {
  {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so executors() also lists starts that fail, while opened
    // and open count only those that succeed.
    executors_.push_back(executor);
  }
  if (!fail_.empty()) co_return common::Fail(fail_);
  ++*opened_;
  co_return std::make_unique<FakeTunstack>(open_);
}

asio::awaitable<bool> RecordingSleeper::Sleep(common::Duration d, const common::async::CancelToken& cancel) {
  size_t n;
  {
    std::lock_guard lock(mu_);
    waits_.push_back(d);
    // The wait's own number is read under the lock, so overlapping sleeps cannot mistake each
    // other's position.
    n = waits_.size();
  }
  // 0 turns holding off. With holdFrom_ at 3, waits 1 and 2 return at once and the third and later
  // ones block.
  if (holdFrom_ != 0 && n >= holdFrom_) {
    if (onHeld_) onHeld_();
    // With as_tuple the completion error comes back as a value instead of being thrown, so the
    // coroutine goes on to return false.
    co_await cancel.AsyncWait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return false;
  }
  co_return !cancel.Cancelled();
}

localgrpc::RuleEditResult MemoryRuleTables::AddRules(const std::vector<localgrpc::NativeRule>& rules) {
  std::lock_guard lock(mu_);
  localgrpc::RuleEditResult out;
  for (const auto& r : rules) {
    // An invalid type ends the call at once, but rules added earlier in the same list stay. A
    // duplicate key only sets the error, and the loop goes on with the rest.
    if (r.Type != 0 && r.Type != 1)
      return {false, common::Error("invalid rule type " + std::to_string(r.Type))};
    auto& table = r.Type == 0 ? custom_ : system_;
    bool exists = false;
    for (const auto& e : table) exists = exists || SameKey(e.Key, r.Key);
    if (exists) {
      out.error = common::Error("rule exists");
      continue;
    }
    // Keeps the table in ascending priority, with a new rule placed after those of equal priority.
    // Adding 5 to 1, 5, 9 gives 1, 5, new 5, 9.
    auto pos = table.begin();
    while (pos != table.end() && pos->Key.Priority <= r.Key.Priority) ++pos;
    table.insert(pos, r);
  }
  return out;
}

localgrpc::RuleEditResult MemoryRuleTables::DelRules(const std::vector<localgrpc::NativeRule>& rules) {
  std::lock_guard lock(mu_);
  localgrpc::RuleEditResult out;
  // An empty list means everything, not nothing: both tables are cleared.
  if (rules.empty()) {
    custom_.clear();
    system_.clear();
    return out;
  }
  for (const auto& r : rules) {
    if (r.Type != 0 && r.Type != 1 && r.Type != -1) return {false, common::Error("invalid rule type")};
    if (EmptyKey(r.Key)) {
      // Type -1 stands for both tables and is accepted only together with an empty key; with a
      // real key it is refused below.
      if (r.Type == 0 || r.Type == -1) custom_.clear();
      if (r.Type == 1 || r.Type == -1) system_.clear();
      continue;
    }
    if (r.Type == -1) return {false, common::Error("invalid rule type")};
    auto& table = r.Type == 0 ? custom_ : system_;
    // Reported separately from a missing rule. It also occurs when an earlier entry of the same
    // request has just cleared the table.
    if (table.empty()) {
      out.error = common::Error("rule table is empty");
      continue;
    }
    auto it = std::find_if(table.begin(), table.end(), [&](const auto& e) { return SameKey(e.Key, r.Key); });
    if (it == table.end()) {
      out.error = common::Error("not found such rule");
      continue;
    }
    // One erase is enough, because AddRules keeps keys unique within a table.
    table.erase(it);
  }
  return out;
}

common::Result<std::vector<localgrpc::NativeRule>> MemoryRuleTables::GetRules(
    const std::vector<localgrpc::NativeRule>& filter) {
  std::lock_guard lock(mu_);
  std::vector<localgrpc::NativeRule> out;
  // No filter returns everything, custom rules first; the two groups are not merged by priority.
  if (filter.empty()) {
    out = custom_;
    out.insert(out.end(), system_.begin(), system_.end());
    return out;
  }
  for (const auto& f : filter) {
    // Any type other than 1 reads the custom table, and no type is refused here.
    const auto& table = f.Type == 1 ? system_ : custom_;
    bool any = false;
    for (const auto& e : table)
      if (SameKey(e.Key, f.Key)) {
        out.push_back(e);
        any = true;
      }
    // A single filter without a match fails the whole query, and matches found for earlier filters
    // are dropped.
    if (!any) return common::Fail("not found");
  }
  return out;
}

size_t MemoryRuleTables::Size(int type) {
  std::lock_guard lock(mu_);
  // Here any type other than 0 means the system table, the reverse of the default in GetRules.
  return type == 0 ? custom_.size() : system_.size();
}

}  // namespace mpcore::testing
