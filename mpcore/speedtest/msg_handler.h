// The probe message handler of one probe connection: identifiers per probe address, the
// history of probes waiting for a reply, matching of replies, loss detection, per-address
// statistics, the best probe address, and the events for the checkers and the service.
//
// The handler does no I/O and reads no clock: the connection's writer and receive worker pass
// the current time. Round-trip times come from our own send time of the matching pending probe;
// a reply that matches no pending probe of a probed address (late, repeated, forged or from a
// stranger) changes nothing and reaches nobody, so Rx never exceeds Tx.
//
// Locking: one handler lock guards the records; observer subjects lock last; the service's sink
// is called after the handler lock is released. Nothing here takes the connection's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "mpcore/speedtest/checker/observers.h"
#include "mpcore/speedtest/config/metric_config.h"

namespace mpcore::speedtest {

using checker::WallTime;
using common::Duration;
using common::TimePoint;

// One event for a checker: an RTT sample, or a loss (RTT = the detect timeout, `Lost` set).
struct RTTStats {
  std::string Mode;
  std::string Name;
  Duration RTT{0};
  bool Lost = false;
  bool operator==(const RTTStats&) const = default;
};

// One probe result for the service's notifier.
struct MetricOutput {
  int AccMode = 0;
  std::string ConnName;
  int IfType = 0;
  int64_t Timestamp = 0;  // Unix milliseconds of the probe's send time
  std::string LocalAddr;
  std::string PublicAddr;
  std::string RemoteAddr;
  int64_t Rtt = 0;  // milliseconds; 60000 for a lost probe
  bool operator==(const MetricOutput&) const = default;
};

// Where probe results go (the service's acceleration-event notifier). Must not block.
class MetricOutputSink {
 public:
  virtual ~MetricOutputSink() = default;
  virtual void NotifyMetricOutput(const MetricOutput& out) = 0;
};

class Observer {
 public:
  virtual ~Observer() = default;
  virtual std::string Name() const = 0;
  // Never waits.
  virtual void Update(const RTTStats& event) = 0;
};

// An observer with a bounded queue; a full queue drops the event.
class ConcreteObserver final : public Observer {
 public:
  explicit ConcreteObserver(std::string name, size_t slots = 8) : name_(std::move(name)), slots_(slots) {}
  std::string Name() const override { return name_; }
  void Update(const RTTStats& event) override;
  std::optional<RTTStats> TryPop();
  // Waits for an event until `deadline` (steady clock); nullopt at the deadline or on Wake().
  std::optional<RTTStats> WaitPop(std::chrono::steady_clock::time_point deadline);
  // Ends the current and every later wait at once (the observer's task is ending).
  void Wake();
  size_t Dropped() const;

 private:
  std::string name_;
  size_t slots_;
  std::condition_variable cv_;
  bool woken_ = false;
  mutable std::mutex mu_;
  std::deque<RTTStats> queue_;
  size_t dropped_ = 0;
};

class ConcreteSubject {
 public:
  // The first observer of a name stays.
  void Attach(std::shared_ptr<Observer> o);
  void Detach(const std::string& name);
  void Notify(const RTTStats& event) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Observer>> observers_;
};

// The connection as its handler sees it.
struct ConnInfo {
  std::string mode;        // "Direct" or the mode name
  std::string name;        // interface name or mode name
  std::string local_addr;  // local socket address text
  int if_type = 0;
};

// A probe just sent.
struct SentProbe {
  uint64_t id = 0;
  WallTime sent_wall{};   // carried in the probe; reported in results
  TimePoint sent_at{};    // our own monotonic send time; the RTT is measured from it
  bool t2acc = false;
};

// A reply as the reader hands it over.
struct ReceivedReply {
  TimePoint rcv_at{};
  std::string remote_addr;  // the sender, "ip:port"
  uint64_t id = 0;
  bool t2acc = false;
  std::string public_addr;
};

struct HandlerLimits {
  size_t max_history = 1024;  // pending probes kept per address; the oldest leave first
  checker::Bounds bounds;     // median window of the per-address statistics
};

class MsgHandler {
 public:
  MsgHandler(ConnInfo conn, const config::MsgCheckConfig& check, MetricOutputSink* sink = nullptr,
             HandlerLimits limits = {});

  // Starts every probe address afresh (identifier 1, no history, no statistics) except the
  // second-tier one; addresses are kept in canonical "ip:port" form when they are IP addresses.
  void SetProbeAddrs(const std::vector<std::string>& addrs);
  void SetT2AccProbeAddr(const std::string& addr);
  void SetNormalProbeStartMsgID(const std::string& addr);
  uint64_t GenerateMsgID(const std::string& addr);
  // Records a sent probe (Tx + 1), then runs the loss check of the address.
  void WriteMsgHandler(const std::string& addr, const SentProbe& probe, TimePoint now, const std::string& best_addr);
  // Declares probes unanswered for longer than DetectTimeout - 5 ms lost. `best_addr` is the
  // connection's best address, read by the caller.
  void OnMsgSentCheck(const std::string& addr, TimePoint now, const std::string& best_addr);

  struct ReplyOutcome {
    bool matched = false;
    std::optional<std::string> new_best;  // the caller makes this its best address
  };
  // Handles one reply in arrival order (the receive worker).
  ReplyOutcome HandleReply(const ReceivedReply& reply, const std::string& best_addr);

  // The address with the lowest average RTT among those (not second-tier) with Rx >= 3.
  std::string SelectBestProbeAddr() const;
  // A copy of an address's statistics, taken under the lock.
  std::optional<checker::MsgSummaryStats> GetStats(const std::string& addr) const;
  std::optional<std::string> MedianDump(const std::string& addr) const;
  size_t PendingCount(const std::string& addr) const;
  uint64_t normal_probe_start_id() const;

  void AttachObserver(std::shared_ptr<Observer> o) { notifier_.Attach(std::move(o)); }
  void AttachT2AccObserver(std::shared_ptr<Observer> o) { t2_notifier_.Attach(std::move(o)); }
  void DetachObserver(const std::string& name) { notifier_.Detach(name); }

  // The canonical text of an "ip:port" address (as a socket address prints); other texts as they are.
  static std::string Canonical(std::string_view addr);

 private:
  struct Pending {
    uint64_t id;
    WallTime sent_wall;
    TimePoint sent_at;
    bool t2acc;
  };
  struct Record {
    uint64_t next_id = 1;
    std::deque<Pending> history;
    checker::MessageStats stats;
  };
  Record NewRecord() const;
  Record& RecordOf(const std::string& addr);  // lock held
  std::vector<MetricOutput> LossCheckLocked(const std::string& addr, TimePoint now, const std::string& best);
  MetricOutput Output(WallTime sent, const std::string& remote, const std::string& public_addr, int64_t rtt_ms,
                      bool t2) const;
  void Emit(const std::vector<MetricOutput>& outs);

  const ConnInfo conn_;
  const config::MsgCheckConfig check_;
  MetricOutputSink* const sink_;
  const HandlerLimits limits_;
  ConcreteSubject notifier_, t2_notifier_;
  mutable std::mutex mu_;
  std::map<std::string, Record> records_;
  std::string t2_addr_;
  uint64_t normal_start_id_ = 10000;
};

}  // namespace mpcore::speedtest
