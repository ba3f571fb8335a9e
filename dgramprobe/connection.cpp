/*
 * Sends numbered probes and turns the reflector's replies into log lines and statistics.
 * SentMessageTo records a probe before sending it; StartReader decodes replies, and
 * doMsgReceiveHandler looks for the matching record, so a reply without one is logged as expired.
 * Start blocks and owns the three threads, which ctx_ and the handler's Close together bring to an
 * end. mu_ guards the records and figures, queue_mu_ the reply queue. A Connection runs once:
 * neither ctx_ nor closed_ is reset.
 */
#include "dgramprobe/connection.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/text.h"
#include "mpcore/utils/probe_tool.h"

namespace dgramprobe {

using common::Fail;
using common::Result;
using common::log::Level;

namespace {

std::string AddrText(const sockaddr_in& sa) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(sa.sin_port));
}

constexpr size_t kReceiveBufferBytes = 1024;

}  // namespace

// The file and line macros expand here, so lines written through this sink carry this place, not
// that of the Log call.
LogSink ProcessLogSink() {
  return [](Level level, const std::string& line) {
    if (common::log::Enabled(level)) common::log::Write(level, __FILE__, __LINE__, line);
  };
}

// ---- MsgHandler ----

MsgHandler::MsgHandler(const Connection& conn, Duration timeout, std::string ifname)
    : conn_(conn), timeout_(timeout), if_name_(std::move(ifname)) {}

uint64_t MsgHandler::GenerateMsgID(const std::string& /*addr*/) {
  std::lock_guard lock(mu_);
  return probe_.idGenerator++;
}

MessageStats MsgHandler::GetStats(const std::string& /*addr*/) const {
  std::lock_guard lock(mu_);
  return probe_.msgStats;
}

size_t MsgHandler::PendingCount() const {
  std::lock_guard lock(mu_);
  return probe_.msgHistory.size();
}

// Holds the reader back rather than dropping a reply when the worker falls behind. Close ends the
// wait even if the queue is full, and the reply is then discarded.
bool MsgHandler::SendReceivedMsgToWorker(ReceivedMessage reply) {
  std::unique_lock lock(queue_mu_);
  queue_cv_.wait(lock, [&] { return closed_ || queue_.size() < kQueueSlots; });
  if (closed_) return false;
  queue_.push_back(std::move(reply));
  queue_cv_.notify_all();
  return true;
}

// Setting the flag under queue_mu_ keeps a thread that has just tested it from falling asleep
// after the notification. Repeated calls are harmless.
void MsgHandler::Close() {
  std::lock_guard lock(queue_mu_);
  closed_ = true;
  queue_cv_.notify_all();
}

void MsgHandler::StartReceivedMsgWorker(const std::string& ifname) {
  conn_.Log(Level::kInfo, fmt::format("Conn {} {} Enter StartReceivedMsgWorker", conn_.LocalAddr(), ifname));
  for (;;) {
    ReceivedMessage reply;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      // Close wins over queued replies: those still in the queue are dropped and do not count in
      // Rx.
      if (closed_) break;
      reply = std::move(queue_.front());
      queue_.pop_front();
      queue_cv_.notify_all();
    }
    doMsgReceiveHandler(reply, ifname);
  }
  conn_.Log(Level::kInfo, fmt::format("Conn {} {} Exit StartReceivedMsgWorker", conn_.LocalAddr(), ifname));
}

void MsgHandler::WriteMsgHandler(const std::string& addr, const MetricMsgMetadata& entry) {
  std::lock_guard lock(mu_);
  probe_.msgHistory.push_back(entry);
  ++probe_.msgStats.Total.Summary.Tx;
  OnMsgSentCheck(addr, if_name_);
}

// The sink is called here with mu_ held, so a sink must not call Summary or PendingCount. Only a
// send triggers the sweep: with a 10 ms timeout and a 20 ms interval, a probe is dropped at 20 ms.
// The age must exceed the timeout, not just reach it.
void MsgHandler::OnMsgSentCheck(const std::string& addr, const std::string& ifname) {
  const int64_t now = conn_.WallNow();
  auto& history = probe_.msgHistory;
  for (auto it = history.begin(); it != history.end();) {
    if (it->RTT.count() == 0 && Duration(now - it->TimestampNs) > timeout_) {
      conn_.Log(Level::kInfo,
                fmt::format("local {} public {} probe {} from {} id {} timestamp {} rtt timeout",
                            conn_.LocalAddr(), "", addr, ifname, it->ID, it->TimestampNs / 1'000'000));
      it = history.erase(it);
    } else {
      ++it;
    }
  }
}

// Erasing the record on the first match makes a second reply with the same ID return false, so it
// is logged as expired and not counted.
bool MsgHandler::UpdateStats(const std::string& /*addr*/, uint64_t id, Duration rtt) {
  std::lock_guard lock(mu_);
  auto& history = probe_.msgHistory;
  for (auto it = history.begin(); it != history.end(); ++it) {
    if (it->ID != id) continue;
    it->RTT = rtt;
    history.erase(it);
    probe_.msgStats.UpdateStats(rtt);
    return true;
  }
  return false;
}

// The RTT comes from the timestamp echoed in the reply; the stored record only decides whether the
// probe was still pending. Both times are wall-clock, so a clock set back can give a negative RTT,
// which the statistics count as a reply but leave out of the RTT figures.
void MsgHandler::doMsgReceiveHandler(const ReceivedMessage& reply, const std::string& ifname) {
  const int64_t send_ns = reply.Message.Timestamp.UnixNanos();
  const Duration rtt(reply.RcvTimeNs - send_ns);
  conn_.Log(Level::kDebug,
            fmt::format("Conn {} {} recevied msgId {} rtt {} from {}", conn_.LocalAddr(), ifname,
                        reply.Message.ID, common::FormatDuration(rtt), reply.RemoteAddr));
  if (UpdateStats(reply.RemoteAddr, reply.Message.ID, rtt)) {
    conn_.Log(Level::kInfo, fmt::format("local {} public {} probe {} from {} id {} timestamp {} rtt {}",
                                        conn_.LocalAddr(), reply.PublicAddr, reply.RemoteAddr, ifname,
                                        reply.Message.ID, send_ns / 1'000'000, common::FormatDuration(rtt)));
  } else {
    conn_.Log(Level::kInfo,
              fmt::format("local {} public {} probe {} from {} id {} timestamp {} expired", conn_.LocalAddr(),
                          reply.PublicAddr, reply.RemoteAddr, ifname, reply.Message.ID, send_ns / 1'000'000));
  }
}

// ---- Connection ----

Connection::Connection(mpcore::utils::UniqueFd fd, std::string name, Duration timeout, int64_t data_length,
                       ConnectionOptions options)
    : fd_(std::move(fd)),
      name_(std::move(name)),
      data_length_(data_length),
      options_(std::move(options)),
      handler_(*this, timeout, name_) {
  // The cancellations' descriptors are made now: a process out of descriptors fails at start-up,
  // not in a wait that would then never see the cancellation.
  if (ctx_.Fd() < 0 || done_.Fd() < 0) std::abort();
  if (!options_.sink) options_.sink = ProcessLogSink();
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  local_addr_ =
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin_family == AF_INET
          ? AddrText(sa)
          : "<nil>";
}

// Does not join the threads: Start must have returned before the object is destroyed, as they use
// its members.
Connection::~Connection() {
  ctx_.Cancel();
  handler_.Close();
}

int64_t Connection::WallNow() const {
  return options_.wall_now_ns ? options_.wall_now_ns() : common::WallNowNanos();
}

MsgSummaryStats Connection::Summary() const { return handler_.GetStats("").Summary(); }

void Connection::Start(const std::string& probe_addr, int64_t count, Duration interval) {
  Log(Level::kInfo, fmt::format("Conn {} {} Enter Start Goroutine", local_addr_, name_));
  if (interval <= Duration::zero()) {
    Log(Level::kError, fmt::format("Conn {} {} invalid ping interval {}", local_addr_, name_,
                                   common::FormatDuration(interval)));
    // A zero period would divide by zero in StartWriter; cancelling ctx_ here keeps the writer and
    // reader from being started. Setting done_ releases a caller waiting for the probe count.
    Stop();
    done_.Cancel();
  }
  {
    std::thread worker([&] { handler_.StartReceivedMsgWorker(name_); });
    std::thread writer;
    std::thread reader;
    if (!ctx_.Cancelled()) {
      writer = std::thread([&] { StartWriter(probe_addr, count, interval); });
      reader = std::thread([&] { StartReader(); });
    }
    ctx_.Wait();
    // Needed before the joins: the reader may be waiting for a queue slot and the worker for a
    // reply, and neither wait watches ctx_.
    handler_.Close();
    if (writer.joinable()) writer.join();
    if (reader.joinable()) reader.join();
    worker.join();
  }
  fd_.Reset();  // nothing uses the socket any more
  Log(Level::kInfo, fmt::format("Conn {} {} Exit Start Goroutine", local_addr_, name_));
}

void Connection::Stop() {
  // The exchange lets one caller through even when several threads stop at once. The summary is
  // logged before the threads end, so a reply matched later is missing from that line.
  if (stopped_.exchange(true)) return;
  Log(Level::kInfo, Summary().PlusV());
  ctx_.Cancel();
  handler_.Close();
}

// The first probe leaves one interval after the start. With a count of 3 and 20 ms, probes go at
// 20, 40 and 60 ms, the tick at 80 ms begins the extra second, and done_ is set at about 1080 ms.
// The loop keeps ticking until ctx_ is cancelled, so whoever waits on Done must still call Stop.
void Connection::StartWriter(const std::string& probe_addr, int64_t count, Duration interval) {
  Log(Level::kInfo, fmt::format("Conn {} {} Enter StartWriter Goroutine", local_addr_, name_));
  using Steady = std::chrono::steady_clock;
  Duration period = interval;
  auto next = Steady::now() + period;
  int64_t sent = 0;
  bool stop_pending = false;
  while (!ctx_.WaitUntil(next)) {
    if (stop_pending) {
      done_.Cancel();
    } else if (count > 0 && sent >= count) {
      // One more second for the last replies, then the stop signal.
      period = std::chrono::seconds(1);
      next = Steady::now() + period;
      stop_pending = true;
      continue;
    } else {
      SentMessageTo(probe_addr);
      ++sent;
    }
    next += period;
    const auto now = Steady::now();
    // Stays on the tick grid: with a 20 ms period, next at 40 and now at 95, it adds (55 / 20 + 1)
    // * 20 = 60, and next becomes 100.
    if (next <= now) next += ((now - next) / period + 1) * period;  // drop missed ticks
  }
  Log(Level::kInfo, fmt::format("Conn {} {} Exit StartWriter Goroutine", local_addr_, name_));
}

void Connection::SentMessageTo(const std::string& probe_addr) {
  const int64_t send_ns = WallNow();
  const uint64_t id = handler_.GenerateMsgID(probe_addr);
  // Recorded before sending, so that even an immediate reply finds its record. A probe that then
  // fails to pack or send still counts in Tx and stays pending until a sweep.
  handler_.WriteMsgHandler(probe_addr, {id, send_ns, Duration(0)});

  message::MetricMessage msg;
  msg.ID = id;
  msg.Timestamp = common::typedvalue::Instant::FromUnixNanos(
      send_ns, common::typedvalue::Instant::NowLocal().zoneOffsetSeconds);
  msg.Device = name_;
  msg.Data = message::ProbePayload(data_length_);
  auto bytes = packer_.Pack(msg);
  if (!bytes) {
    Log(Level::kError,
        fmt::format("probe conn {} {} pack message err: {}", local_addr_, name_, bytes.error().message()));
    return;
  }
  Log(Level::kDebug,
      fmt::format("Conn {} {} send probe msg id {} to {}", local_addr_, name_, id, probe_addr));

  Result<void> sent;
  if (auto to = mpcore::utils::ResolveIpv4(probe_addr, SOCK_DGRAM); !to) {
    sent = Fail(to.error());
  } else if (::sendto(fd_.get(), bytes->data(), bytes->size(), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&*to), sizeof *to) < 0) {
    sent = Fail(std::strerror(errno));
  }
  if (!sent) {
    const std::string& text = sent.error().message();
    // Logs only a change of text: errors A, A, B, A give three lines.
    if (!last_err_ || *last_err_ != text) {
      Log(Level::kError, fmt::format("Conn {} {} send probe msg id {} to {} err: {}", local_addr_, name_, id,
                                     probe_addr, text));
    }
    last_err_ = text;
  }
}

void Connection::StartReader() {
  Log(Level::kInfo, fmt::format("Conn {} {} Enter StartReader Goroutine", local_addr_, name_));
  while (!ctx_.Cancelled()) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {ctx_.Fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Cancellation is looked at before the socket, so waiting datagrams cannot delay the end.
    if (fds[1].revents) break;
    std::vector<uint8_t> buf(kReceiveBufferBytes);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // A longer datagram arrives cut to the buffer and then fails to decode.
    if (::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                   &len) < 0)
      continue;
    auto pong = packer_.Unpack(buf);
    if (!pong) {
      Log(Level::kError, fmt::format("Unpack msg err: {}", pong.error().message()));
      continue;
    }
    // The receive time is taken before queueing, so a wait for the worker does not lengthen the
    // RTT.
    ReceivedMessage reply{.RcvTimeNs = WallNow(),
                          .RemoteAddr = AddrText(from),
                          .Message = std::move(pong->message),
                          .PublicAddr = std::move(pong->publicAddr)};
    if (!handler_.SendReceivedMsgToWorker(std::move(reply))) break;
  }
  Stop();
  Log(Level::kInfo, fmt::format("Conn {} {} Exit StartReader Goroutine", local_addr_, name_));
}

}  // namespace dgramprobe
