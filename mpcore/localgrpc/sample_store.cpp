/*
 * Keeps the latest sample per session and sums the stored samples per interface name on request.
 * Samples enter through a bounded queue and reach the map only while mu_ is held, either on the
 * store's own thread or inside a reader that drains the queue first. A known session's sample is
 * replaced in place; a new session at the cap pushes another one out.
 */
#include "mpcore/localgrpc/sample_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/io_context.hpp>

#include "common/log.h"

namespace mpcore::localgrpc {

// A cap of 0 is raised to 1: with 0, StoreLocked would look for a victim in an empty map and erase
// its end iterator.
SampleStore::SampleStore(int intervalSeconds, size_t maxSessions)
    : interval_(intervalSeconds), maxSessions_(std::max<size_t>(maxSessions, 1)) {
  task_ = std::thread([this] {
    asio::io_context io;
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          // Samples leave the queue only under the lock, so a reader that drains it under the
          // lock sees every sample reported before its call, none held between queue and store.
          for (;;) {
            (void)co_await queue_.AsyncWaitReady(asio::experimental::as_tuple(asio::use_awaitable));
            std::lock_guard lock(mu_);
            DrainLocked();
            if (queue_.Drained()) break;
          }
        },
        asio::detached);
    io.run();
  });
}

SampleStore::~SampleStore() {
  // Closing comes before the join because the task leaves its loop only once the queue reports
  // itself drained.
  queue_.Close();
  task_.join();
}

void SampleStore::ReportSample(Sample sample) {
  if (sample.SessionID == 0 || sample.PathSamples.empty()) return;
  if (queue_.TryOffer(sample) != common::async::OfferResult::kOk)
    LOG_WARN("sample channel is full, drop sample: {:x}", sample.SessionID);
}

void SampleStore::StoreLocked(Sample sample) {
  const uint64_t id = sample.SessionID;
  auto it = store_.find(id);
  if (it != store_.end()) {
    // seq stays as it was, so age counts from the session's first stored sample, not its latest.
    it->second.sample = std::move(sample);
    return;
  }
  if (store_.size() >= maxSessions_) {
    // Evict the oldest ended session; without one, the oldest session.
    auto victim = store_.end();
    bool victimEnded = false;
    for (auto e = store_.begin(); e != store_.end(); ++e) {
      const bool ended = e->second.sample.CloseFlag;
      if (victim == store_.end() || (ended && !victimEnded) ||
          (ended == victimEnded && e->second.seq < victim->second.seq)) {
        victim = e;
        victimEnded = ended;
      }
    }
    store_.erase(victim);
  }
  store_.emplace(id, Entry{std::move(sample), ++seq_});
}

void SampleStore::DrainLocked() {
  while (auto s = queue_.TryTake()) {
    LOG_INFO("[MpCoreService] handleSample, sessionID: {:x}", s->SessionID);
    StoreLocked(std::move(*s));
  }
}

size_t SampleStore::SessionCount() {
  std::lock_guard lock(mu_);
  DrainLocked();
  return store_.size();
}

std::map<std::string, InterfaceStats> SampleStore::PathFlowStatistics() {
  std::lock_guard lock(mu_);
  DrainLocked();
  std::map<std::string, InterfaceStats> out;
  for (const auto& [id, entry] : store_) {
    const Sample& s = entry.sample;
    for (const auto& [pathID, p] : s.PathSamples) {
      if (p.Nic.empty()) continue;
      auto& e = out[p.Nic];
      e.nic = p.Nic;
      // The map entry already exists here, so an interface with nothing but weak paths is still
      // listed, with zeros and state -2.
      if (p.State < 60) continue;
      const int64_t state = std::max<int64_t>(e.state, p.State);
      if (!s.CloseFlag) {
        e.rxPackets += p.RxPackets;
        e.txPackets += p.TxPackets;
        e.rxBytes += p.RxBytes;
        e.txBytes += p.TxBytes;
        // Loss is weighted by packets sent and divided by their sum below: 0.5 over 20 packets and
        // 0 over 10 give 10 / 30.
        e.lost += p.Lost * static_cast<float>(p.TxPackets);
        e.rtt = std::max<int64_t>(e.rtt, p.RTT);
      }
      e.totalRxBytes += p.TotalRxBytes;
      e.totalTxBytes += p.TotalTxBytes;
      e.state = state;
    }
  }
  for (auto& [nic, e] : out) {
    if (e.txPackets != 0) e.lost = e.lost / static_cast<float>(e.txPackets);
    e.rxRate = static_cast<float>(e.rxBytes) * 8.0f / static_cast<float>(interval_);
    e.txRate = static_cast<float>(e.txBytes) * 8.0f / static_cast<float>(interval_);
  }
  return out;
}

}  // namespace mpcore::localgrpc
