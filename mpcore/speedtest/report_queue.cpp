/*
 * Passes report texts from producers to one forwarding loop through a bounded queue guarded by a
 * mutex and a condition variable. Offering never waits for space, taking blocks, and closing ends
 * the loop once the remaining texts are taken.
 */
#include "mpcore/speedtest/report_queue.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "common/log.h"

namespace mpcore::speedtest {

std::string ReportLine(const std::string& data_key, const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data_key.data()), data_key.size(), digest);
  return fmt::format("Datakey:{:02x}{:02x}{:02x}{:02x} {}", digest[0], digest[1], digest[2], digest[3], text);
}

bool ReportQueue::Offer(const std::string& line) {
  {
    // The inner scope releases the lock before the warning is logged, so a slow log does not hold
    // up other producers or the forwarder.
    std::lock_guard lock(mu_);
    if (!closed_ && queue_.size() < capacity_) {
      queue_.push_back(line);
      cv_.notify_one();
      return true;
    }
  }
  LOG_WARN("[Metric] Report telvane chan is full,drop msg: {}", line);
  return false;
}

std::optional<std::string> ReportQueue::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // Reached with an empty queue only after Close; texts queued before it are still handed out
  // first.
  if (queue_.empty()) return std::nullopt;
  std::string s = std::move(queue_.front());
  queue_.pop_front();
  return s;
}

void ReportQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

size_t ReportQueue::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void RunReportLoop(ReportQueue& queue, MonitorReportSender* sender, const std::string& data_key) {
  while (auto text = queue.Take()) {
    // Texts are taken even when they cannot be sent, so the queue does not fill up and make each
    // later offer log a warning.
    if (!sender || data_key.empty()) continue;
    (void)sender->Report("", "", ReportLine(data_key, *text));
  }
}

std::map<std::string, checker::ReportSummaryStats> ToReportMap(
    const std::map<std::string, checker::MsgSummaryStats>& summary) {
  std::map<std::string, checker::ReportSummaryStats> out;
  for (const auto& [name, s] : summary) out[name] = checker::ToReport(s);
  return out;
}

}  // namespace mpcore::speedtest
