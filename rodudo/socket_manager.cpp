/*
 * Opens and owns the IPv4 UDP sockets of a client connection, one unbound to an interface plus
 * those bound to interface addresses, and reads them on one executor. Setup spawns Run, which
 * makes the start-up sockets and then applies link events one at a time. Listen, spawned per
 * socket, passes batches to the receiver if one is set and otherwise copies them into
 * RawPacketQueue. Address changes leave as a bare signal, and the holder then reads the new
 * address list. CloseConns only asks for the end: Run does the closing, and WaitClosed returns
 * once the counted coroutines have finished.
 */
#include "rodudo/socket_manager.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/net/link_events.h"

// g++ 12 reports the coroutine frames' sized operator delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace rodudo {
namespace {

using common::Fail;
using common::Result;
using common::conn::Endpoint;
// Makes a wait return its error instead of throwing. The timer waits here normally end by
// cancellation, which would otherwise raise operation_aborted in the coroutine.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string ErrnoText(int e) { return std::strerror(e); }

class SystemPconnOps final : public PconnOps {
 public:
  Result<int> OpenUdp4() override {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail("socket: " + ErrnoText(errno));
    return fd;
  }
  // The FORCE options may exceed the system's buffer limits but need CAP_NET_ADMIN, so failure is
  // normal in an unprivileged process and ListenUDP carries on after it.
  Result<void> SetForcedBuffer(int fd, bool receive, int bytes) override {
    if (::setsockopt(fd, SOL_SOCKET, receive ? SO_RCVBUFFORCE : SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
      return Fail(ErrnoText(errno));
    return {};
  }
  // An address that is not IPv4 leaves sin_addr zeroed, which binds to 0.0.0.0. The address bytes
  // are already in network order and are copied as they are; only the port needs htons.
  Result<void> Bind(int fd, const Endpoint& local) override {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(local.port);
    if (local.address.is_v4()) {
      const auto b = local.address.to_v4().to_bytes();
      std::memcpy(&sa.sin_addr, b.data(), b.size());
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return Fail("bind: " + ErrnoText(errno));
    return {};
  }
  // Count and error share one int: 0 or more is the number of messages, a negative value is
  // -errno. Listen turns it back with ErrnoText(-n).
  int RecvMmsg(int fd, std::span<mmsghdr> msgs) override {
    const int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(msgs.size()), MSG_DONTWAIT, nullptr);
    return n < 0 ? -errno : n;
  }
  Result<int> OpenLinkEvents() override { return common::net::OpenLinkEventSocket(); }
};

bool IsGlobalUnicastV4(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  if (a == asio::ip::address_v4::broadcast()) return false;
  return true;
}

// A closed socket gives a default Endpoint rather than an exception, so callers that need the
// address later must read it while the socket is open.
Endpoint LocalOf(const UdpSocketPtr& s) {
  asio::error_code ec;
  auto ep = s->local_endpoint(ec);
  return ec ? Endpoint{} : Endpoint(ep);
}

// The port of a start-up socket: the decimal value of the variable named like the interface;
// 0 (ephemeral) when unset or not a port number.
uint16_t PortFromEnv(const std::optional<std::string>& v) {
  // The whole text has to be a number in range: "4500" gives 4500, while "45x" stops before the
  // end, "70000" exceeds 65535 and "-1" does not parse as unsigned, so these three give 0.
  if (!v || v->empty()) return 0;
  unsigned port = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
  if (ec != std::errc() || p != v->data() + v->size() || port > 65535) return 0;
  return static_cast<uint16_t>(port);
}

// Copies the value, because the pointer from getenv may become invalid when the environment
// changes.
std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

// One instance serves the whole process; it can be shared because it holds no state.
PconnOps& PconnOps::System() {
  static SystemPconnOps ops;
  return ops;
}

// ---- RawPacketQueue ----

RawPacketQueue::RawPacketQueue(asio::any_io_executor executor, size_t capacity)
    : capacity_(capacity), room_(executor), ready_(executor) {
  // Both timers are used as condition variables: with an expiry that is never reached, a wait ends
  // only through cancel(), and the waiter then tests its condition again.
  room_.expires_at(asio::steady_timer::time_point::max());
  ready_.expires_at(asio::steady_timer::time_point::max());
}

// On false the packet has not been moved from, so the caller can still hand it to Push. Queue
// depends on this.
bool RawPacketQueue::TryPush(ReceivedRawPacket& p) {
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(p));
  if (items_.size() == 1) ready_.cancel();  // the receiver only waits on an empty queue
  return true;
}

// Waits for room, and returns false only when the queue has closed. A cancel wakes all blocked
// pushers, hence the loop: with capacity 2 and two pushers waiting, one take leaves 1 item, the
// first pusher refills it to 2, and the second finds it full and waits again.
asio::awaitable<bool> RawPacketQueue::Push(ReceivedRawPacket p) {
  while (!closed_ && items_.size() >= capacity_) {
    // Lets TryTake skip the cancel while nobody waits for room.
    ++blocked_;
    co_await room_.async_wait(kAsTuple);
    --blocked_;
  }
  if (closed_) co_return false;
  items_.push_back(std::move(p));
  if (items_.size() == 1) ready_.cancel();
  co_return true;
}

// Still yields what is left after Close, so a consumer can drain the queue before it acts on
// Closed().
std::optional<ReceivedRawPacket> RawPacketQueue::TryTake() {
  if (items_.empty()) return std::nullopt;
  std::optional<ReceivedRawPacket> p(std::move(items_.front()));
  items_.pop_front();
  if (blocked_ > 0) room_.cancel();
  return p;
}

// Returns on closure as well as on data, so the caller has to check which of the two happened.
asio::awaitable<void> RawPacketQueue::WaitReady() {
  while (items_.empty() && !closed_) co_await ready_.async_wait(kAsTuple);
}

// The flag is set before the wake-ups, so that woken waiters see it and leave their loops instead
// of waiting again. Queued items are kept.
void RawPacketQueue::Close() {
  closed_ = true;
  room_.cancel();
  ready_.cancel();
}

// ---- PconnManager ----

PconnManager::PconnManager(asio::any_io_executor executor, uint64_t conn_id, PconnManagerOptions options,
                           PacketBufferPool& pool, const common::Clock& clock, PconnOps& ops,
                           const common::net::NetSystem& net)
    : executor_(executor),
      conn_id_(conn_id),
      options_(std::move(options)),
      pool_(pool),
      clock_(clock),
      ops_(ops),
      net_(net),
      received_(executor, kReceiveQueue),
      all_ended_(executor) {
  // The environment lookup can be replaced through the options; the process environment is the
  // default.
  if (!options_.getenv) options_.getenv = ProcessEnv;
  all_ended_.expires_at(asio::steady_timer::time_point::max());
}

PconnManager::~PconnManager() {
  *alive_ = false;
  // After a normal end Run has already closed everything and closed_ is set; this covers a manager
  // destroyed before that.
  if (!closed_) ClosePconns();
}

// Accepts network names that start with "udp" and opens an IPv4 socket whatever the suffix. Until
// assign succeeds the descriptor is a plain int owned by this function, so the failure paths after
// opening close it themselves.
Result<UdpSocketPtr> PconnManager::ListenUDP(const std::string& network, const Endpoint& local) {
  if (network.rfind("udp", 0) != 0) return Fail("ListenUDP: " + network + " is not supported");
  auto fd = ops_.OpenUdp4();
  if (!fd) {
    ++counts_.open_errors;
    return Fail(fd.error());
  }
  // A refused buffer size is counted and logged but is not an error for the caller: the socket
  // works with the system's own size.
  if (auto r = ops_.SetForcedBuffer(*fd, true, kForcedBufferBytes); !r) {
    ++counts_.buffer_option_errors;
    LOG_ERROR("CID {:x} SetsockoptUint64 rcv err:{}", conn_id_, r.error().message());
  }
  if (auto r = ops_.SetForcedBuffer(*fd, false, kForcedBufferBytes); !r) {
    ++counts_.buffer_option_errors;
    LOG_ERROR("CID {:x} SetsockoptUint64 snd err:{}", conn_id_, r.error().message());
  }
  const Endpoint bind_to(local.address.is_v4() ? local.address : asio::ip::address(asio::ip::address_v4::any()),
                         local.port);
  if (auto r = ops_.Bind(*fd, bind_to); !r) {
    ++counts_.open_errors;
    LOG_ERROR("[pcm-android] CID {:x} bind sa:{}, failed:{}", conn_id_, bind_to.ToString(), r.error().message());
    ::close(*fd);
    return Fail(r.error());
  }
  auto s = std::make_shared<asio::ip::udp::socket>(executor_);
  asio::error_code ec;
  s->assign(asio::ip::udp::v4(), *fd, ec);
  if (ec) {
    ++counts_.open_errors;
    ::close(*fd);
    return Fail(ec.message());
  }
  LOG_INFO("[pcm-android] CID {:x} bind sa:{} with laddr:{} ok", conn_id_, bind_to.ToString(), LocalOf(s).ToString());
  return s;
}

// Returns before any interface socket exists: those are made when Run gets its turn on the
// executor. Only a failure to open the any socket is reported here.
Result<void> PconnManager::Setup(UdpSocketPtr any) {
  if (any) {
    any_ = std::move(any);
  } else {
    auto s = ListenUDP("udp", Endpoint(asio::ip::address_v4::any(), 0));
    if (!s) {
      LOG_ERROR("[pcm-linux] CID {:x} create pconn any failed: {}", conn_id_, s.error().message());
      return Fail(s.error().Wrap("listen udp 0.0.0.0:0"));
    }
    any_ = *s;
  }
  LOG_INFO("[pcm-linux] CID {:x} created pconn any on {} ", conn_id_, LocalOf(any_).ToString());
  // Counted before the spawn, since a WaitClosed entered before Run's first step would otherwise
  // see zero and return at once.
  ++readers_;  // Run counts as one until it ends
  asio::co_spawn(executor_, Run(), asio::detached);
  return {};
}

// As in Setup, the count goes up before the coroutine starts; Listen takes it down as it ends.
void PconnManager::StartReader(UdpSocketPtr socket) {
  ++readers_;
  asio::co_spawn(executor_, Listen(std::move(socket)), asio::detached);
}

void PconnManager::WakeClosedWaiters() { all_ended_.cancel(); }

asio::awaitable<void> PconnManager::Run() {
  StartReader(any_);
  // Failing to make interface sockets is not fatal: the connection goes on with the any socket and
  // those that were already made.
  if (auto r = CreatePconns(); !r) {
    LOG_WARN("[pcm-linux] CID {:x} create pconns err: {}", conn_id_, r.error().message());
  }
  // CloseConns may have been called before Run first ran; then no monitor is started and the loop
  // below is skipped.
  if (!closing_) {
    LOG_INFO("[pcm-linux] CID {:x} start run ip moniotr ...", conn_id_);
    auto fd = ops_.OpenLinkEvents();
    // Without a monitor the loop still runs, because RecreatePconn and DelayedUp put events into
    // the same queue and CloseConns ends the loop by closing it.
    if (!fd) {
      LOG_INFO("[pcm-linux] CID {:x} start network monitor err: {}", conn_id_, fd.error().message());
    } else {
      monitor_ = std::make_unique<NetworkMonitor>(executor_, *fd, conn_id_, options_.multipath_if_names,
                                                  network_events_, net_);
      // The monitor has its own flag instead of a place in readers_; WaitClosed tests both.
      monitor_running_ = true;
      asio::co_spawn(executor_, [this]() -> asio::awaitable<void> {
        co_await monitor_->Run();
        monitor_running_ = false;
        WakeClosedWaiters();
      }, asio::detached);
    }
  }
  // Takes queued events before it waits, and tests closing_ again after each one, so a close
  // request is noticed between two events. A failed update is logged and does not end the loop.
  while (!closing_) {
    if (auto ev = network_events_.TryTake()) {
      if (!JoinAggregation(ev->if_name, options_.multipath_if_names)) {
        ++counts_.ignored_events;
        continue;
      }
      LOG_INFO("[pcm-linux] CID {:x} received network event: {}", conn_id_, ev->Text());
      if (auto r = UpdateLinuxPconn(*ev); !r)
        LOG_ERROR("[pcm-linux] CID {:x} update pconn by event: {} failed: {}", conn_id_, ev->Text(), r.error().message());
      continue;
    }
    auto [ec] = co_await network_events_.AsyncWaitReady(kAsTuple);
    if (ec) break;
  }
  LOG_INFO("[pcm-linux] CID {:x} received closeConns signal", conn_id_);
  // Must come before the count goes down: closing the sockets is what makes the readers end, and
  // WaitClosed waits for them too.
  ClosePconns();
  --readers_;
  WakeClosedWaiters();
}

// Only marks the manager and wakes Run, so the sockets are closed from Run's own loop and not in
// the middle of an event being applied. Repeated calls do nothing.
void PconnManager::CloseConns() {
  if (closing_) return;
  closing_ = true;
  network_events_.Close();  // wakes the manager's loop
}

// One wake-up means that one coroutine ended, not the last one, so the condition is tested again
// each time.
asio::awaitable<void> PconnManager::WaitClosed() {
  while (readers_ > 0 || monitor_running_) co_await all_ended_.async_wait(kAsTuple);
}

// Used when no receiver is set. It may suspend in the middle of a batch, which is sound because
// Listen awaits it and does not refill the reader until it returns.
asio::awaitable<void> PconnManager::Queue(const UdpBatchReader& reader, size_t count, const UdpSocketPtr& socket,
                                          const Endpoint& local) {
  // One reading of the clock for the batch, so its datagrams share a receive time.
  const common::TimePoint now = clock_.Now();
  for (size_t i = 0; i < count; ++i) {
    const auto data = reader.Data(i);
    ReceivedRawPacket p{.rcv_pconn = socket,
                        .local_addr = local,
                        .remote_addr = reader.From(i),
                        .data = pool_.Get(),
                        .rcv_time = now};
    // The queue's buffers hold the largest packet a session takes; longer datagrams are cut.
    p.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(
                                                   std::min(data.size(), PacketBufferPool::kBufferSize)));
    // Tested per datagram, as the queue can close while Push is suspended on an earlier one. The
    // buffer goes back to the pool.
    if (received_.Closed()) {
      ++counts_.dropped_closed;
      pool_.Put(std::move(p.data));
      continue;
    }
    ++counts_.datagrams;
    // The usual case avoids starting a coroutine; only a full queue leads to the waiting Push,
    // which holds this reader back until the consumer catches up.
    if (received_.TryPush(p)) continue;
    if (!co_await received_.Push(std::move(p))) ++counts_.dropped_closed;
  }
}

asio::awaitable<void> PconnManager::Listen(UdpSocketPtr socket) {
  // Read now because a closed socket no longer reports its address. The text is also this socket's
  // key in pconns_ and its value in network_addrs_, both needed after the loop.
  const Endpoint local = LocalOf(socket);
  const std::string text = local.ToString();
  LOG_WARN("[pcm-linux] CID {:x} start read from pconn {}", conn_id_, text);
  UdpBatchReader reader;
  (void)UdpBatchReader::EnableCoalescing(socket->native_handle());
  const auto recv = [this](int fd, std::span<mmsghdr> msgs) { return ops_.RecvMmsg(fd, msgs); };
  // The batch is read by the wait itself: a batch short of its messages took all that waited, so
  // the next wait parks without a read or a re-registration with the poller, and whatever
  // arrives from then on wakes it. After a full batch the next read is made at once, and its
  // completion goes through the strand's queue: a socket that never runs dry does not keep the
  // strand to itself, and the session handles each batch before the next read.
  int n = 0;
  const int fd = socket->native_handle();
  const auto read = [&reader, &n, &recv, fd] {
    n = reader.Read(fd, recv);
    return reader.StepOf(n);
  };
  std::string error;
  bool failed = false;
  for (;;) {
    auto [ec] = co_await common::async::AsyncReadReady(*socket, read, kAsTuple);
    // ClosePconn or ClosePconns may have closed the socket during the wait; that is an ordinary
    // end and leaves failed unset.
    if (ec || !socket->is_open()) {
      error = ec ? ec.message() : "use of closed network connection";
      break;
    }
    if (n < 0) {
      error = ErrnoText(-n);
      failed = true;
      break;
    }
    if (received_.Closed()) {
      counts_.dropped_closed += static_cast<uint64_t>(n);
    } else if (receiver_) {
      counts_.datagrams += static_cast<uint64_t>(n);
      // The receiver has to finish with the batch before it returns, because the next read fills
      // the same reader.
      receiver_(ReceivedBatch{.reader = reader,
                              .count = static_cast<size_t>(n),
                              .rcv_pconn = socket,
                              .local_addr = local,
                              .rcv_time = clock_.Now()});
    } else {
      co_await Queue(reader, static_cast<size_t>(n), socket, local);
    }
    // Tested again after delivery, since the queue can have closed while the batch was handled.
    if (received_.Closed()) {
      failed = true;
      error = "receive queue closed";
      break;
    }
  }
  // Must be worked out before ClosePconn, which closes the socket and would make is_open() false
  // in every case.
  const bool by_error = failed && !received_.Closed() && socket->is_open();
  LOG_WARN("[pcm-linux] CID {:x} read from pconn {} err: {}", conn_id_, text, error);
  ClosePconn(text);
  if (by_error && !closing_) {
    // A reader that failed on its own: forget the address as a down event does, and bring a new
    // socket up on it after the pause, as a re-creation does.
    ++counts_.read_errors;
    for (const auto& [name, addr] : network_addrs_) {
      if (addr != text) continue;
      // Copies the name, because DeleteLinuxPconn erases the map entry it refers to. The same
      // erase invalidates the loop's iterator, so the loop must break afterwards.
      const std::string if_name = name;
      DeleteLinuxPconn(if_name);
      // Carries the address but no port: the replacement is bound to port 0 and normally comes up
      // under a different port.
      LinuxNetworkEvent up{.if_name = if_name, .if_type = 0, .link_up = true, .ip_addr = std::nullopt};
      if (local.address.is_v4()) up.ip_addr = local.address.to_v4();
      asio::co_spawn(executor_, DelayedUp(std::move(up)), asio::detached);
      break;
    }
  }
  LOG_WARN("[pcm-linux] CID {:x} stop read from pconn {}", conn_id_, text);
  --readers_;
  WakeClosedWaiters();
}

asio::awaitable<void> PconnManager::DelayedUp(LinuxNetworkEvent ev) {
  std::weak_ptr<bool> alive = alive_;
  ++readers_;  // keeps WaitClosed from returning while the pause runs
  asio::steady_timer t(executor_);
  t.expires_after(options_.recreate_pause);
  co_await t.async_wait(kAsTuple);
  // The manager may have been destroyed during the pause, so this test has to come before any
  // member is used.
  if (alive.expired()) co_return;
  // An up event queued during shutdown would serve no purpose; the count is still taken down below
  // so that WaitClosed can return.
  if (!closing_) {
    LinuxNetworkEvent copy = ev;
    if (network_events_.TryOffer(copy) != common::async::OfferResult::kOk) {
      ++counts_.event_queue_full;
      LOG_ERROR("[pcm-linux] CID {:x} recreate pconn send create event failed", conn_id_);
    }
  }
  --readers_;
  WakeClosedWaiters();
}

// Replaces a socket by way of the event queue: a down event now and an up event after
// recreate_pause, both applied by Run.
Result<void> PconnManager::RecreatePconn(uint8_t path_id, const std::string& if_name, const Endpoint& local) {
  if (if_name.empty()) return Fail("recreate pconn with empty ifName");
  if (!local.address.is_v4() || local.address.is_unspecified()) return Fail("recreate pconn local addr has no IP");
  LinuxNetworkEvent up{.if_name = if_name, .if_type = 0, .link_up = true, .ip_addr = local.address.to_v4()};
  LinuxNetworkEvent down = up;
  down.link_up = false;
  LOG_WARN("CID {:x} PathID {} ifName {} try to recreate pconn", conn_id_, path_id, if_name);
  // Without the down event the up event is not scheduled: the address would still be recorded and
  // present, so CheckInterfaceStatus would answer "nothing to do".
  if (network_events_.TryOffer(down) != common::async::OfferResult::kOk) {
    ++counts_.event_queue_full;
    return Fail("recreate pconn send delete event failed");
  }
  asio::co_spawn(executor_, DelayedUp(std::move(up)), asio::detached);
  return {};
}

std::string PconnManager::AddrsText() const {
  std::string s = "[";
  for (size_t i = 0; i < local_addrs_.size(); ++i) s += (i ? " " : "") + local_addrs_[i].ToString();
  s += "], map[";
  bool first = true;
  for (const auto& [k, v] : network_addrs_) {
    s += (first ? "" : " ") + k + ":" + v;
    first = false;
  }
  return s + "]";
}

// The value 1 carries no meaning. When the queue is full, the signals already in it lead to a pass
// that reads the current addresses, so a refused one is only counted and logged.
void PconnManager::NotifyChangePaths(const std::string& full_log) {
  if (change_paths_.TryOffer(1) != common::async::OfferResult::kOk) {
    ++counts_.change_paths_full;
    LOG_WARN("{}", full_log);
  }
}

// Makes at most one socket per interface, on its first listed address. The first error ends the
// scan, and interfaces already handled keep their sockets.
Result<void> PconnManager::CreatePconns() {
  auto ifaces = net_.Interfaces();
  if (!ifaces) return Fail(ifaces.error());
  for (const auto& iface : *ifaces) {
    if (!JoinAggregation(iface.name, options_.multipath_if_names) || !(iface.flags & IFF_UP)) continue;
    auto addrs = net_.Addrs(iface);
    if (!addrs) return Fail(addrs.error());
    if (addrs->empty()) continue;
    const auto& first = addrs->front();
    if (addrs->size() > 1) {
      std::string all = "[";
      for (size_t i = 0; i < addrs->size(); ++i) all += (i ? " " : "") + (*addrs)[i].Text();
      LOG_WARN("[pcm-linux] CID {:x} pconn triggerred by ifName {} has secondary addrs {}, only use addr {}", conn_id_,
               iface.name, all + "]", first.Text());
    }
    if (!first.IsNetwork()) return Fail("invalid CIDR address: " + common::net::IpText(first.ip));
    if (first.ip.size() != 4) continue;  // IPv6 (a mapped entry is not a plain IPv4 address)
    const asio::ip::address_v4 ip({first.ip[0], first.ip[1], first.ip[2], first.ip[3]});
    if (!IsGlobalUnicastV4(ip)) continue;
    // Two interfaces with the same address share one socket; the later one gets no entry in
    // network_addrs_.
    bool known = false;
    for (const auto& l : local_addrs_) known = known || l.address == asio::ip::address(ip);
    if (known) continue;
    // The variable has the interface's own name: eth0=4500 binds that interface's socket to port
    // 4500.
    auto addr = CreatePconn(ip, PortFromEnv(options_.getenv(iface.name)));
    if (!addr) return Fail(addr.error());
    local_addrs_.push_back(*addr);
    network_addrs_[iface.name] = addr->ToString();
  }
  LOG_WARN("[pcm-linux] CID {:x} initinal pconn localAddrs:{}", conn_id_, AddrsText());
  return {};
}

Result<Endpoint> PconnManager::CreatePconn(const asio::ip::address_v4& ip, uint16_t port) {
  auto fd = ops_.OpenUdp4();
  if (!fd) {
    ++counts_.open_errors;
    return Fail(fd.error());
  }
  if (auto r = ops_.Bind(*fd, Endpoint(ip, port)); !r) {
    ++counts_.open_errors;
    ::close(*fd);
    return Fail(r.error());
  }
  auto s = std::make_shared<asio::ip::udp::socket>(executor_);
  asio::error_code ec;
  s->assign(asio::ip::udp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return Fail(ec.message());
  }
  const Endpoint local = LocalOf(s);
  pconns_[local.ToString()] = s;
  LOG_INFO("[pcm-linux] CID {:x} created pconn on {}", conn_id_, local.ToString());
  StartReader(s);
  NotifyChangePaths(fmt::format("[pcm-linux] CID {:x} notify changePaths failed when created pconn {}", conn_id_,
                                local.ToString()));
  return local;
}

// Needs ev.ip_addr to be set, which UpdateLinuxPconn checks. On failure nothing is recorded for
// the interface, so a later up event tries again.
Result<void> PconnManager::CreateLinuxPconn(const LinuxNetworkEvent& ev) {
  const Endpoint want(asio::ip::address(*ev.ip_addr), 0);
  auto s = ListenUDP("udp", want);
  if (!s) {
    LOG_ERROR("[pcm-linux] CID {:x} listen addr {} err:{}", conn_id_, want.ToString(), s.error().message());
    return Fail(s.error());
  }
  const Endpoint local = LocalOf(*s);
  const std::string text = local.ToString();
  pconns_[text] = *s;
  LOG_INFO("[pcm-linux] CID {:x} created new pconn on {} triggered by ifName {}", conn_id_, text, ev.if_name);
  StartReader(*s);
  LOG_INFO("[pcm-linux] CID {:x} notify changePaths when create pconn from ifName {}", conn_id_, ev.if_name);
  NotifyChangePaths(fmt::format("[pcm-linux] CID {:x} notify changePaths failed when create pconn from ifName {}",
                                conn_id_, ev.if_name));
  // The two records have to change together: DeleteLinuxPconn finds the address through
  // network_addrs_ and does nothing if local_addrs_ lacks it.
  local_addrs_.push_back(local);
  network_addrs_[ev.if_name] = text;
  LOG_INFO("[pcm-linux] CID {:x} add new localAddr {} triggerred by ifName {}", conn_id_, text, ev.if_name);
  return {};
}

// Brings an interface's record in line with an event. A link that is up without an address is
// treated like a link that is down.
Result<void> PconnManager::UpdateLinuxPconn(const LinuxNetworkEvent& ev) {
  if (ev.link_up) {
    if (!ev.ip_addr) {
      LOG_INFO("[pcm-linux] CID {:x} received ifName {} link up:{} without ip addr, delete conn", conn_id_, ev.if_name,
               ev.Text());
      DeleteLinuxPconn(ev.if_name);
      return {};
    }
    LOG_INFO("[pcm-linux] CID {:x} received ifName {} link up:{}", conn_id_, ev.if_name, ev.Text());
    auto [changed, create] = CheckInterfaceStatus(ev.if_name, ev.ip_addr);
    if (changed) {
      LOG_WARN("[pcm-linux] CID {:x} pconn triggerred by ifName {} already used, but the addr has changed, should "
               "delete it first, then create with new addr {}",
               conn_id_, ev.if_name, ev.ip_addr->to_string());
      // The old entry has to go first: it is found by interface name, and creating the new socket
      // overwrites the address stored under that name.
      DeleteLinuxPconn(ev.if_name);
      if (auto r = CreateLinuxPconn(ev); !r) return r;
    } else if (!create) {
      LOG_INFO("[pcm-linux] CID {:x} pconn triggerred by ifName {} already exist, do nothing", conn_id_, ev.if_name);
      return {};
    } else {
      LOG_INFO("[pcm-linux] CID {:x} pconn triggerred by ifName {} with addr {}", conn_id_, ev.if_name,
               ev.ip_addr->to_string());
      if (auto r = CreateLinuxPconn(ev); !r) return r;
    }
  } else {
    LOG_INFO("[pcm-linux] CID {:x} received ifName {} link down:{}", conn_id_, ev.if_name, ev.Text());
    DeleteLinuxPconn(ev.if_name);
  }
  LOG_INFO("[pcm-linux] CID {:x} update pconn localAddrs:{}", conn_id_, AddrsText());
  return {};
}

std::pair<bool, bool> PconnManager::CheckInterfaceStatus(const std::string& if_name,
                                                         const std::optional<asio::ip::address_v4>& ip) {
  auto it = network_addrs_.find(if_name);
  if (it == network_addrs_.end()) return {false, true};
  const std::string used_ip = it->second.substr(0, it->second.find(':'));
  if (!IsIfAddrExist(if_name, used_ip)) return {true, true};
  const std::string ev_ip = ip ? ip->to_string() : std::string("<nil>");
  if (ev_ip != used_ip)
    LOG_WARN("[pcm-linux] CID {:x} pconn triggerred by ifName {} with secondary addr {}, current used addr {}",
             conn_id_, if_name, ev_ip, used_ip);
  return {false, false};
}

// Failures count as "not there", so an interface that cannot be queried makes the caller replace
// its socket. A malformed entry ends the search even if the address would follow it.
bool PconnManager::IsIfAddrExist(const std::string& if_name, const std::string& ip_text) {
  auto iface = net_.InterfaceByName(if_name);
  if (!iface) {
    LOG_ERROR("[pcm-linux] CID {:x} get ifname {} err: {}", conn_id_, if_name, iface.error().message());
    return false;
  }
  auto addrs = net_.Addrs(*iface);
  if (!addrs) {
    LOG_ERROR("[pcm-linux] CID {:x} get ifname {} addrs err: {}", conn_id_, if_name, addrs.error().message());
    return false;
  }
  for (const auto& a : *addrs) {
    if (!a.IsNetwork()) {
      LOG_ERROR("[pcm-linux] CID {:x} parse ifname {} addr {} err: {}", conn_id_, if_name, common::net::IpText(a.ip),
                "invalid CIDR address");
      return false;
    }
    if (common::net::IpText(a.ip) == ip_text) return true;
  }
  return false;
}

// Forgets the address but leaves the socket open in pconns_. The signal leads to the session's
// path pass, which first forbids sending on the affected paths and then calls ClosePconn.
void PconnManager::DeleteLinuxPconn(const std::string& if_name) {
  auto it = network_addrs_.find(if_name);
  if (it == network_addrs_.end()) return;
  // A copy, since the map entry is erased below.
  const std::string text = it->second;
  auto pos = std::find_if(local_addrs_.begin(), local_addrs_.end(), [&](const Endpoint& e) { return e.ToString() == text; });
  if (pos == local_addrs_.end()) return;
  LOG_INFO("[pcm-linux] CID {:x} found ifName {} localAddr {}", conn_id_, if_name, text);
  if (pconns_.count(text))
    LOG_INFO("[pcm-linux] CID {:x} will close pconn triggerred by ifName {} addr {}", conn_id_, if_name, text);
  else
    LOG_WARN("[pcm-linux] CID {:x} skip close pconn triggerred by ifName {} addr {} which not found", conn_id_, if_name,
             text);
  network_addrs_.erase(it);
  local_addrs_.erase(pos);
  LOG_INFO("[pcm-linux] CID {:x} notify changePaths when delete pconn from ifName {}", conn_id_, if_name);
  NotifyChangePaths(
      fmt::format("[pcm-linux] CID {:x} notify changePaths failed when delete pconn from ifName {}", conn_id_, if_name));
}

// The any socket is kept in any_ and not in this map, so looking up its address gives null.
UdpSocketPtr PconnManager::Lookup(const std::string& local_text) const {
  auto it = pconns_.find(local_text);
  return it == pconns_.end() ? nullptr : it->second;
}

// Closing ends the reader's pending wait; Listen holds its own reference to the socket, then calls
// this again and finds nothing. Unknown addresses are ignored for that reason.
void PconnManager::ClosePconn(const std::string& local_text) {
  auto it = pconns_.find(local_text);
  if (it == pconns_.end()) return;
  LOG_INFO("[pcm-linux] CID {:x} closed pconn {}", conn_id_, local_text);
  asio::error_code ec;
  it->second->close(ec);
  pconns_.erase(it);
}

// Runs once, from Run or from the destructor. closing_ is set here too, because Run can leave its
// loop on a wait error without CloseConns having been called, and readers ending now must not
// schedule a new socket.
void PconnManager::ClosePconns() {
  if (closed_) return;
  std::string names = "map[";
  for (const auto& [k, v] : pconns_) names += k + " ";
  LOG_INFO("[pcm-linux] CID {:x} close pconns {}]", conn_id_, names);
  closing_ = true;
  asio::error_code ec;
  // Closes the sockets directly, as ClosePconn would erase from the map during the iteration.
  for (auto& [k, s] : pconns_) s->close(ec);
  pconns_.clear();
  if (any_) any_->close(ec);
  received_.Close();  // ends readers waiting for room
  if (monitor_) monitor_->Stop();
  network_events_.Close();
  closed_ = true;
}

}  // namespace rodudo
