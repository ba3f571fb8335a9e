// The latest statistics sample of every multipath session, and the per-interface path statistics
// the local control service answers from it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/async/channel.h"

namespace mpcore::localgrpc {

// The per-path part of a session's sample (counts since the session's previous sample).
struct PathSample {
  std::string Nic;
  uint64_t RxPackets = 0, TxPackets = 0, RxBytes = 0, TxBytes = 0;
  float Lost = 0;  // loss rate of the interval, 0 to 1
  int RTT = 0;     // milliseconds
  uint64_t TotalRxBytes = 0, TotalTxBytes = 0;
  int State = 0;  // -2 candidate, 30 high loss, 60 potentially failed, 100 OK
};

struct Sample {
  uint64_t SessionID = 0;
  std::map<uint64_t, PathSample> PathSamples;  // by path ID
  bool CloseFlag = false;                      // the session had ended when this was taken
};

// One interface's statistics over all sessions, as the service answers them.
struct InterfaceStats {
  std::string nic;
  uint64_t rxPackets = 0, txPackets = 0, rxBytes = 0, txBytes = 0;
  float lost = 0;
  int64_t rtt = 0;
  uint64_t totalRxBytes = 0, totalTxBytes = 0;
  float rxRate = 0, txRate = 0;  // bits per second
  int64_t state = -2;
};

class SampleStore {
 public:
  static constexpr size_t kQueueCapacity = 1000;
  static constexpr size_t kDefaultMaxSessions = 4096;

  // `intervalSeconds` > 0. Starts the task that moves queued samples into the store.
  explicit SampleStore(int intervalSeconds, size_t maxSessions = kDefaultMaxSessions);
  ~SampleStore();
  SampleStore(const SampleStore&) = delete;
  SampleStore& operator=(const SampleStore&) = delete;

  // Never waits: drops a sample without session ID or paths, and (with a warning) any sample
  // that finds the queue full. Any thread.
  void ReportSample(Sample sample);
  // Aggregates the stored samples (after storing those still queued) per interface name.
  std::map<std::string, InterfaceStats> PathFlowStatistics();
  size_t SessionCount();

 private:
  struct Entry {
    Sample sample;
    uint64_t seq = 0;  // when it was stored; the oldest ended session is evicted first
  };
  void StoreLocked(Sample sample);
  void DrainLocked();

  const int interval_;
  const size_t maxSessions_;
  common::async::BoundedChannel<Sample> queue_{kQueueCapacity};
  std::mutex mu_;
  std::unordered_map<uint64_t, Entry> store_;  // guarded by mu_
  uint64_t seq_ = 0;                           // guarded by mu_
  std::thread task_;
};

}  // namespace mpcore::localgrpc
