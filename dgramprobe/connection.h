// dgramprobe's probing engine. On an interface-bound UDP socket it sends one probe message per
// interval tick to the reflector, keeps each sent probe in a history until it is answered or
// timed out, matches replies by ID, feeds the statistics, logs one line per answer, time-out and
// late answer, signals `Done` once the probe count is through, and logs the summary on `Stop`.
//
// Tasks: the one running Start, the writer (sends, IDs, time-out sweep), the reader (receives
// and decodes) and the receive worker (matches replies, statistics). History and statistics are
// shared by the writer and the worker under the handler's lock; the reader hands replies to the
// worker through a queue of 8.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "common/async/cancel.h"
#include "common/clock.h"
#include "common/log.h"
#include "dgramprobe/message/message.h"
#include "dgramprobe/message_stats.h"
#include "mpcore/utils/unique_fd.h"

namespace dgramprobe {

// Where the connection's lines go; by default the process logger.
using LogSink = std::function<void(common::log::Level, const std::string&)>;
LogSink ProcessLogSink();

// One sent probe. RTT stays zero while the probe is pending.
struct MetricMsgMetadata {
  uint64_t ID = 0;
  int64_t TimestampNs = 0;  // send time, nanoseconds since the Unix epoch
  Duration RTT{0};
};

// Pending probes in send order.
using MessageList = std::list<MetricMsgMetadata>;

struct ProbeMsgInfo {
  uint64_t idGenerator = 1;
  MessageList msgHistory;
  MessageStats msgStats{kStatsOptions};
};

// One reply on its way from the reader to the worker.
struct ReceivedMessage {
  int64_t RcvTimeNs = 0;
  std::string RemoteAddr;  // sender "ip:port"
  message::MetricMessage Message;
  std::string PublicAddr;
};

class Connection;

class MsgHandler {
 public:
  MsgHandler(const Connection& conn, Duration timeout, std::string ifname);

  // IDs 1, 2, 3, ...; the address is not used.
  uint64_t GenerateMsgID(const std::string& addr);
  // A copy taken under the lock; the address is not used.
  MessageStats GetStats(const std::string& addr) const;
  // Queues a reply, waiting while 8 are queued. False once the handler is closed.
  bool SendReceivedMsgToWorker(ReceivedMessage reply);
  // The worker: handles queued replies until Close().
  void StartReceivedMsgWorker(const std::string& ifname);
  // Records a sent probe: history, Tx, then the time-out sweep.
  void WriteMsgHandler(const std::string& addr, const MetricMsgMetadata& entry);
  // Matches a reply to its pending probe; true when it was pending (statistics updated).
  bool UpdateStats(const std::string& addr, uint64_t id, Duration rtt);
  // Ends the worker and refuses further replies.
  void Close();
  size_t PendingCount() const;

 private:
  void OnMsgSentCheck(const std::string& addr, const std::string& ifname);  // lock held
  void doMsgReceiveHandler(const ReceivedMessage& reply, const std::string& ifname);

  const Connection& conn_;
  const Duration timeout_;
  const std::string if_name_;
  mutable std::mutex mu_;  // history and statistics
  ProbeMsgInfo probe_;
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<ReceivedMessage> queue_;
  bool closed_ = false;
  static constexpr size_t kQueueSlots = 8;
};

struct ConnectionOptions {
  LogSink sink;                          // empty: the process logger
  std::function<int64_t()> wall_now_ns;  // empty: the system's wall clock
};

class Connection {
 public:
  // Takes the bound UDP socket; Start closes it when probing ends.
  Connection(mpcore::utils::UniqueFd fd, std::string name, Duration timeout, int64_t data_length,
             ConnectionOptions options = {});
  ~Connection();

  // Set once the writer has sent its count of probes and one more second has passed.
  const common::async::CancelToken& Done() const { return done_; }
  const std::string& GetConnName() const { return name_; }
  const std::string& LocalAddr() const { return local_addr_; }

  // Runs the writer, reader and worker until Stop(), then closes the socket and returns.
  // `count` <= 0 never stops by itself. A non-positive interval is refused: error line, Stop().
  void Start(const std::string& probe_addr, int64_t count, Duration interval);
  // The first call logs the summary line and ends probing; later calls do nothing. Harmless
  // before Start. Any thread.
  void Stop();

  // Records, encodes and sends one probe (writer task).
  void SentMessageTo(const std::string& probe_addr);
  MsgHandler& handler() { return handler_; }
  // The summary as Stop logs it.
  MsgSummaryStats Summary() const;

  void Log(common::log::Level level, const std::string& line) const { options_.sink(level, line); }
  int64_t WallNow() const;

 private:
  void StartWriter(const std::string& probe_addr, int64_t count, Duration interval);
  void StartReader();

  mpcore::utils::UniqueFd fd_;
  const std::string name_;
  const int64_t data_length_;
  ConnectionOptions options_;
  std::string local_addr_;
  common::async::CancelToken ctx_;   // ends the run; its descriptor is polled with the socket
  common::async::CancelToken done_;  // the probe count is through
  std::atomic<bool> stopped_{false};
  std::optional<std::string> last_err_;  // writer only
  message::MessagePacker packer_;
  MsgHandler handler_;
};

}  // namespace dgramprobe
