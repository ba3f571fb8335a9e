#include "pkg/callback/acc_pump.h"

#include "common/log.h"

namespace pkg::callback {

namespace {
constexpr size_t kQueueSlots = 10;
}

AccPump::AccPump(AccPumpDeps deps) : d_(std::move(deps)) {}

AccPump::~AccPump() { Stop(); }

void AccPump::Start() {
  std::lock_guard l(mu_);
  if (thread_.joinable() || stopped_) return;
  thread_ = std::thread([this] { Run(); });
}

void AccPump::Stop() {
  {
    std::lock_guard l(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AccPump::Push(const model::MetricAccEvent& e) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return stopped_ || queue_.size() < kQueueSlots; });
  if (stopped_) return;
  queue_.push_back(e);
  cv_.notify_all();
}

void AccPump::SetFinishSink(std::function<void()> sink) {
  std::lock_guard l(mu_);
  sink_ = std::move(sink);
}

bool AccPump::WaitFinished(std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  if (!cv_.wait_for(l, limit, [&] { return completions_ > 0; })) return false;
  --completions_;
  return true;
}

std::set<uint32_t> AccPump::Hashes(const std::string& mode) {
  std::lock_guard l(mu_);
  auto it = modes_.find(mode);
  return it == modes_.end() ? std::set<uint32_t>{} : it->second;
}

void AccPump::Run() {
  while (true) {
    model::MetricAccEvent e;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      e = queue_.front();
      queue_.pop_front();
    }
    cv_.notify_all();
    bool done = false;
    for (int i = 0; i < d_.tries && !done; ++i) {
      if (auto r = Apply(e); r) {
        LOG_INFO("callback doMetricAccEvent success");
        done = true;
      } else {
        LOG_ERROR("doMetricAccEvent fail: {}", r.error().message());
        std::unique_lock l(mu_);
        if (cv_.wait_for(l, d_.retry, [&] { return stopped_; })) return;
      }
    }
    if (e.Action == "del_all") {
      std::function<void()> sink;
      {
        std::lock_guard l(mu_);
        sink = sink_;
        if (!sink) ++completions_;
      }
      if (sink) sink();
    }
    cv_.notify_all();
    if (!done) LOG_ERROR("MetricAccEvent failed after {} retries, event: {} {}", d_.tries, e.Mode, e.Action);
  }
}

common::Result<void> AccPump::Apply(const model::MetricAccEvent& e) {
  LOG_INFO("<<<< callback doMetricAccEvent: {{Mode:{} Action:{} Status:{} ModeHash:{}}}", e.Mode, e.Action,
           e.Status, e.ModeHash);
  if (e.Action == "add") {
    if (auto r = d_.set_mode(e.Mode, e.Status); !r)
      return common::Fail("set metric acc event fail: " + r.error().message());
    std::lock_guard l(mu_);
    modes_[e.Mode].insert(e.ModeHash);
    return {};
  }
  if (e.Action == "delete") {
    bool off;
    {
      std::lock_guard l(mu_);
      auto it = modes_.find(e.Mode);
      off = it == modes_.end() || (it->second.size() == 1 && it->second.contains(e.ModeHash));
    }
    if (off) {
      if (auto r = d_.set_mode(e.Mode, e.Status); !r) {
        return common::Fail("set metric acc event fail: " + r.error().message());
      }
    }
    std::lock_guard l(mu_);
    modes_[e.Mode].erase(e.ModeHash);
    return {};
  }
  if (e.Action == "del_all") {
    auto rules = d_.core_rules();
    if (!rules) return common::Fail("get speed mode rules fail: " + rules.error().message());
    for (const auto& r : *rules) {
      if (auto s = d_.set_mode(std::string(model::SpeedModeName(r.SpeedMode)), false); !s) {
        return common::Fail("set metric acc event fail: " + s.error().message());
      }
    }
    std::string client = d_.client_mode ? d_.client_mode() : std::string();
    if (!client.empty()) {
      if (auto s = d_.set_mode(client, false); !s) {
        return common::Fail("set metric client mod acc event fail: " + s.error().message());
      }
    }
    std::lock_guard l(mu_);
    modes_.clear();
    return {};
  }
  return common::Fail("unkown action:" + e.Action);
}

}  // namespace pkg::callback
