// Test doubles for a tunnel child: an acceleration client whose start succeeds or fails with a
// chosen gateway answer, a capture stack starter that opens nothing, in-memory speed-mode rule
// tables, and a retry sleeper on virtual time.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mpcore/accstart/instance.h"
#include "mpcore/accstart/sleeper.h"
#include "mpcore/accstart/tunstack.h"
#include "mpcore/localgrpc/rule_tables.h"

namespace mpcore::testing {

// What a start of the fake client does.
enum class FakeOutcome {
  kSuccess,                   // starts
  kAuthFailed,                // fails with "auth failed"
  kGatewayMax,                // fails with "gateway max"
  kCloseSessionByController,  // starts, then reports "close session by controller" to its handler
};

// Reads "success", "auth failed", "gateway max" or "close session by controller".
FakeOutcome ParseFakeOutcome(const std::string& text);

class FakeInstanceStarter final : public accstart::InstanceStarter {
 public:
  // Each start takes the next outcome; the last one repeats.
  explicit FakeInstanceStarter(std::vector<FakeOutcome> outcomes) : outcomes_(std::move(outcomes)) {}
  common::Result<std::unique_ptr<accstart::Instance>> StartInstance(
      const accstart::InstanceConfig& config, accstart::InstanceErrorHandler onError,
      const common::async::CancelToken& cancel) override;
  // Records each hand-over of the sample store.
  void SetSampleStore(localgrpc::SampleStore* store, int intervalSeconds) override {
    std::lock_guard lock(mu_);
    sampleStores_.emplace_back(store, intervalSeconds);
  }
  std::vector<std::pair<localgrpc::SampleStore*, int>> sampleStores() {
    std::lock_guard lock(mu_);
    return sampleStores_;
  }
  int starts() const { return starts_.load(); }
  int stops() const { return stops_->load(); }
  int live() const { return live_->load(); }  // started and not stopped
  accstart::InstanceConfig lastConfig() {
    std::lock_guard lock(mu_);
    return last_;
  }
  // Held starts wait here until Release (or their cancellation).
  void HoldStarts() { hold_.store(true); }
  // The event loop the clients started from now on name as theirs (none by default).
  void SetClientLoop(asio::any_io_executor loop) {
    std::lock_guard lock(mu_);
    loop_ = std::move(loop);
  }
  asio::any_io_executor ClientLoop() {
    std::lock_guard lock(mu_);
    return loop_;
  }
  // Cancelled when the first start has begun (tests wait on it).
  common::async::CancelToken startEntered;
  void Release() {
    hold_.store(false);
    releaseToken_.Cancel();
  }

 private:
  std::vector<FakeOutcome> outcomes_;
  std::atomic<int> starts_{0};
  std::shared_ptr<std::atomic<int>> stops_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> hold_{false};
  common::async::CancelToken releaseToken_;
  std::mutex mu_;
  std::vector<std::pair<localgrpc::SampleStore*, int>> sampleStores_;
  accstart::InstanceConfig last_;
  asio::any_io_executor loop_;
};

class FakeTunstackStarter final : public accstart::TunstackStarter {
 public:
  asio::awaitable<common::Result<std::unique_ptr<accstart::Tunstack>>> Start(
      asio::any_io_executor executor, tun::Handler& handler, const accstart::TunstackSettings& settings,
      const std::string& name, int index) override;
  int opened() const { return opened_->load(); }
  int open() const { return open_->load(); }  // opened and not closed
  void FailWith(std::string error) { fail_ = std::move(error); }
  // The executor each start was given to run its stack on.
  std::vector<asio::any_io_executor> executors() {
    std::lock_guard lock(mu_);
    return executors_;
  }

 private:
  std::mutex mu_;
  std::vector<asio::any_io_executor> executors_;
  std::shared_ptr<std::atomic<int>> opened_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
  std::string fail_;
};

// Records every wait; returns at once unless told to hold, then waits for the cancellation.
class RecordingSleeper final : public accstart::Sleeper {
 public:
  asio::awaitable<bool> Sleep(common::Duration d, const common::async::CancelToken& cancel) override;
  std::vector<common::Duration> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // From the n-th wait on (1-based), waits block until cancelled; `onHeld` runs when one does.
  void HoldFrom(size_t n, std::function<void()> onHeld) {
    holdFrom_ = n;
    onHeld_ = std::move(onHeld);
  }

 private:
  std::mutex mu_;
  std::vector<common::Duration> waits_;
  size_t holdFrom_ = 0;
  std::function<void()> onHeld_;
};

// Speed-mode rule tables in memory, with the add, delete and query rules of the relay's tables.
class MemoryRuleTables final : public localgrpc::RuleTables {
 public:
  localgrpc::RuleEditResult AddRules(const std::vector<localgrpc::NativeRule>& rules) override;
  localgrpc::RuleEditResult DelRules(const std::vector<localgrpc::NativeRule>& rules) override;
  common::Result<std::vector<localgrpc::NativeRule>> GetRules(
      const std::vector<localgrpc::NativeRule>& filter) override;
  size_t Size(int type);

 private:
  std::mutex mu_;
  std::vector<localgrpc::NativeRule> custom_, system_;
};

}  // namespace mpcore::testing
