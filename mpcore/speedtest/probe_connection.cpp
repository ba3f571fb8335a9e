/*
 * Runs one thread that sends probes, reads replies and settles on one address to keep probing.
 * Each pass of its loop handles a pending reset, then selection, then due probes, and sleeps in
 * poll until the next deadline, a reply or the stop signal. The probe list, the chosen address and
 * the reset mark are shared with other threads under mu_, which is not recursive, so helpers that
 * lock it must be called with it free. The packer and the last error text are used by the loop
 * thread alone.
 */
#include "mpcore/speedtest/probe_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/log.h"
#include "common/text.h"

namespace mpcore::speedtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TimePoint MonoNow() { return TimePoint(std::chrono::duration_cast<Duration>(steady_clock::now().time_since_epoch())); }

// Parsing into a uint16_t makes from_chars refuse 65536 and above, and the end-pointer test
// refuses trailing text such as "80x".
bool ToSockAddr(const std::string& addr, sockaddr_in& out) {
  auto hp = common::SplitHostPort(addr);
  if (!hp) return false;
  uint16_t port = 0;
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc() || p != hp->port.data() + hp->port.size()) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return ::inet_pton(AF_INET, hp->host.c_str(), &out.sin_addr) == 1;
}

Duration OrDefault(Duration d, Duration fallback) { return d > Duration(0) ? d : fallback; }

class PlainSocket final : public ProbeSocket {
 public:
  explicit PlainSocket(int fd) : fd_(fd) {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    // Read once here, so the address text stays available after Close.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) local_ = SockText(local);
  }
  ~PlainSocket() override { Close(); }
  int PollFd() const override { return fd_; }
  std::string LocalAddr() const override { return local_; }
  common::Result<void> SendTo(const sockaddr_in& to, std::span<const uint8_t> data) override {
    if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0)
      return common::Fail(std::strerror(errno));
    return {};
  }
  std::optional<ProbeDatagram> Recv(std::span<uint8_t> buf) override {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    // MSG_DONTWAIT lets ReadReplies loop until nothing waits. Any error also reads as "nothing",
    // while an empty datagram gives n = 0 and is still returned.
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    return ProbeDatagram{size_t(n), SockText(from)};
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string local_;
};

}  // namespace

std::string SockText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

std::unique_ptr<ProbeSocket> PlainProbeSocket(int fd) { return std::make_unique<PlainSocket>(fd); }

std::string SharedBestProbeAddr::Get() const {
  std::lock_guard lock(mu_);
  return addr_;
}

// The test and the assignment share one hold of the lock, so two connections offering at the same
// moment both leave with the same address.
std::string SharedBestProbeAddr::Offer(const std::string& addr) {
  std::lock_guard lock(mu_);
  if (addr_.empty() && !addr.empty()) {
    LOG_INFO("[Metric] SetBestProbeAddr {}", addr);
    addr_ = addr;
  }
  return addr_;
}

void SharedBestProbeAddr::Clear() {
  std::lock_guard lock(mu_);
  addr_.clear();
}

ProbeConnection::ProbeConnection(int fd, ProbeConnectionOptions options, MetricOutputSink* sink)
    : ProbeConnection(PlainProbeSocket(fd), std::move(options), sink) {}

// Members initialise in declaration order: sock_ before local_addr_, and both opt_ and local_addr_
// before handler_, which reads them. Since options is moved from, everything after opt_ must read
// opt_ instead.
ProbeConnection::ProbeConnection(std::unique_ptr<ProbeSocket> socket, ProbeConnectionOptions options,
                                 MetricOutputSink* sink)
    : sock_(std::move(socket)),
      opt_(std::move(options)),
      local_addr_(sock_->LocalAddr()),
      handler_({opt_.mode, opt_.name, local_addr_, opt_.if_type}, opt_.check, sink),
      probe_addrs_(opt_.probe_addrs) {
  if (!opt_.t2acc_addr.empty()) handler_.SetT2AccProbeAddr(opt_.t2acc_addr);
  handler_.SetProbeAddrs(probe_addrs_);
}

ProbeConnection::~ProbeConnection() { Stop(); }

// A joinable thread is the mark for "running". The stop descriptor has to exist before the thread
// does, because Run polls it from its first pass.
common::Result<void> ProbeConnection::Start() {
  if (thread_.joinable()) return common::Fail("probe connection already started");
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) return common::Fail(std::string("eventfd: ") + std::strerror(errno));
  thread_ = std::thread([this] { Run(); });
  return {};
}

// The order matters: the write wakes poll, the join waits for Run to leave, and only then are the
// descriptors closed. Closing earlier could leave Run polling a number the system has already
// given to another file.
void ProbeConnection::Stop() {
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (stop_fd_ >= 0) ::close(stop_fd_);
  stop_fd_ = -1;
  sock_->Close();
}

std::string ProbeConnection::GetBestRemoteAddr() const {
  std::lock_guard lock(mu_);
  return best_;
}

// Does not wake the loop; Run sees the mark on its next pass and clears best_ there. Leaving that
// to Run also discards a best address that the loop thread stores from the old list in the
// meantime.
void ProbeConnection::SetProbeAddrs(const std::vector<std::string>& addrs) {
  std::lock_guard lock(mu_);
  probe_addrs_ = addrs;
  handler_.SetProbeAddrs(addrs);
  reset_ = true;
}

void ProbeConnection::SendTo(const std::string& addr, bool t2, TimePoint now) {
  sockaddr_in to{};
  // An address that does not parse leaves before an ID is generated, so it is never recorded and
  // cannot count as a loss.
  if (!ToSockAddr(addr, to)) return;
  MetricMessage m;
  m.ID = handler_.GenerateMsgID(addr);
  m.Timestamp = common::typedvalue::Instant::NowLocal();
  m.IsT2Acc = t2;
  m.Device = opt_.name;
  m.Data.assign(kProbePayload.begin(), kProbePayload.end());
  auto bytes = packer_.Pack(m);
  if (!bytes) {
    LOG_ERROR("[Metric] Conn {} {} pack probe: {}", local_addr_, opt_.name, bytes.error().message());
    return;
  }
  if (auto sent = sock_->SendTo(to, *bytes); !sent) {
    const std::string err = sent.error().message();
    // The same error text in a row is logged once; a successful send clears it, so the next
    // failure is logged again.
    if (err != last_err_) LOG_ERROR("[Metric] Conn {} {} send to {}: {}", local_addr_, opt_.name, addr, err);
    last_err_ = err;
  } else {
    last_err_.clear();
  }
  // A probe that could not leave is still recorded: it will count as lost.
  handler_.WriteMsgHandler(addr, {m.ID, std::chrono::system_clock::now(), now, t2}, now, GetBestRemoteAddr());
}

// Works on copies taken under mu_, because SendTo locks mu_ again through GetBestRemoteAddr and
// would deadlock if it were still held. Without a best address every probe address is a target;
// with one, only that address is, and second-tier probes go out too.
void ProbeConnection::ProbePass(TimePoint now) {
  std::vector<std::string> targets;
  std::string best;
  {
    std::lock_guard lock(mu_);
    best = best_;
    targets = best.empty() ? probe_addrs_ : std::vector<std::string>{best};
  }
  for (const auto& a : targets) SendTo(a, false, now);
  if (!best.empty() && !opt_.t2acc_addr.empty()) SendTo(opt_.t2acc_addr, true, now);
  // Probes nobody answers any more still become losses.
  for (const auto& a : targets) handler_.OnMsgSentCheck(a, now, best);
  if (!opt_.t2acc_addr.empty()) handler_.OnMsgSentCheck(opt_.t2acc_addr, now, best);
}

// Picks in rising priority: the first configured address, then the handler's choice, then whatever
// the shared holder already has. For example, if the handler chooses B while another connection
// has fixed A, this connection uses A. With no candidate at all it can still adopt a shared
// address.
bool ProbeConnection::Select() {
  std::string candidate;
  {
    std::lock_guard lock(mu_);
    if (!probe_addrs_.empty()) candidate = MsgHandler::Canonical(probe_addrs_.front());
  }
  if (std::string chosen = handler_.SelectBestProbeAddr(); !chosen.empty()) {
    LOG_INFO("[Metric] Conn {} {} SelectBestProbeAddr {}", local_addr_, opt_.name, chosen);
    candidate = chosen;
  }
  // The service's address wins over this connection's candidate; the first choice sets it.
  std::string use;
  if (!candidate.empty()) {
    LOG_INFO("[Metric] Conn {} {} real selectedProbeAddr {}", local_addr_, opt_.name, candidate);
    use = opt_.shared_best ? opt_.shared_best->Offer(candidate) : candidate;
  } else if (opt_.shared_best) {
    use = opt_.shared_best->Get();
    if (!use.empty()) LOG_INFO("[Metric] Conn {} {} UseProbeAddr {}", local_addr_, opt_.name, use);
  }
  if (use.empty()) return false;
  const BestProbeAddrEvent event{use, opt_.name};
  LOG_INFO("[Metric] Conn {} {} NotifyBestProbeAddr {{ProbeAddr:{} MetricObject:{}}}", local_addr_, opt_.name,
           event.ProbeAddr, event.MetricObject);
  {
    std::lock_guard lock(mu_);
    best_ = use;
    handler_.SetNormalProbeStartMsgID(best_);
  }
  // Called after mu_ is released, so a sink that asks for the best address does not deadlock.
  if (opt_.notify) opt_.notify->NotifyBestProbeAddr(event);
  return true;
}

// Drains the socket rather than reading one datagram per wake-up. The SOCKS socket relies on this:
// its event descriptor is cleared only by a Recv that finds nothing.
void ProbeConnection::ReadReplies() {
  std::vector<uint8_t> buf(opt_.max_datagram);
  while (true) {
    auto got = sock_->Recv(buf);
    if (!got) return;
    // Taken before decoding, so the time spent unpacking does not count towards the reply's
    // timing.
    const TimePoint rcv = MonoNow();
    auto pong = packer_.Unpack(std::span<const uint8_t>(buf.data(), got->bytes));
    if (!pong.message) {
      LOG_DEBUG("[Metric] Conn {} {} bad reply from {}: {}", local_addr_, opt_.name, got->from,
                pong.message.error().message());
      continue;
    }
    auto out = handler_.HandleReply({rcv, got->from, pong.message->ID, pong.message->IsT2Acc, pong.publicAddr},
                                    GetBestRemoteAddr());
    if (out.new_best) {
      std::lock_guard lock(mu_);
      best_ = *out.new_best;
    }
  }
}

void ProbeConnection::Run() {
  LOG_INFO("[Metric] Conn {} {} StartWriter", local_addr_, opt_.name);
  const Duration fast = OrDefault(opt_.probe.FastProbeInterval, milliseconds(200));
  const Duration normal = OrDefault(opt_.probe.NormalProbeInterval, milliseconds(1000));
  const Duration select_after = OrDefault(opt_.probe.MinTimeForSelectProbePoint, milliseconds(3000));
  // The first probe is due at once and selection comes later. With the fallback values, passes at
  // 0, 200, up to 2800 ms give about 15 rounds to every address before the choice at 3000 ms.
  TimePoint next_probe = MonoNow();
  TimePoint select_at = next_probe + select_after;
  bool selected = false;
  while (true) {
    {
      std::lock_guard lock(mu_);
      // Puts the loop back into its starting state except for next_probe: a probe already
      // scheduled keeps its time, and the fast interval applies after it.
      if (reset_) {
        reset_ = false;
        best_.clear();
        selected = false;
        select_at = MonoNow() + select_after;
      }
    }
    const TimePoint now = MonoNow();
    // Selection runs before the probes of the same pass, so a probe due now already goes to the
    // chosen address. A failed selection waits another full period instead of retrying on every
    // pass.
    if (!selected && now >= select_at) {
      selected = Select();
      if (!selected) select_at = now + select_after;
    }
    if (now >= next_probe) {
      ProbePass(now);
      next_probe = now + (GetBestRemoteAddr().empty() ? fast : normal);
    }
    TimePoint wake = next_probe;
    if (!selected && select_at < wake) wake = select_at;
    // A deadline already past gives a negative wait, which poll would take as "wait forever",
    // hence the clamp to 0 below. A rest under 1 ms is cut to 0, so the loop just goes round again
    // until it is due.
    const auto wait_ms = std::chrono::duration_cast<milliseconds>(wake - MonoNow()).count();
    pollfd p[2] = {{sock_->PollFd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    ::poll(p, 2, int(std::max<long long>(wait_ms, 0)));
    // Checked before the replies, so a stop is not delayed by datagrams still waiting.
    if (p[1].revents) break;
    if (p[0].revents & POLLIN) ReadReplies();
  }
  LOG_INFO("[Metric] Conn {} {} Exit StartWriter", local_addr_, opt_.name);
}

}  // namespace mpcore::speedtest
