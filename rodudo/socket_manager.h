// The socket manager of a multipath session: the any socket (path 0) and one UDP socket per
// eligible interface bound to its IPv4 address, a batched reader per socket, and the interface
// events of the network monitor that open, replace and forget those sockets. After every change
// of its address list it signals the path manager (`ChangePaths`).
//
// Everything runs on the session strand (D4): the manager's event loop, the readers and the
// monitor. A reader takes what waits in batches (UdpBatchReader: recvmmsg with coalescing on, runs
// cut back into datagrams) after an async wait, hands each batch to the receiver in one call (or
// queues its datagrams when no receiver is set), and lets the strand run between batches. Nothing
// blocks; a full receive queue makes readers wait asynchronously, and closing the manager ends
// those waits. The system calls go through PconnOps so tests can fail them.
#pragma once

#include <sys/socket.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/async/channel.h"
#include "common/clock.h"
#include "common/conn/conn.h"
#include "common/error.h"
#include "common/net/net_system.h"
#include "rodudo/buffer_pool.h"
#include "rodudo/network_monitor.h"
#include "rodudo/udp_conn.h"

namespace rodudo {

using UdpSocketPtr = std::shared_ptr<asio::ip::udp::socket>;

// The system calls of the socket manager. Each returns the call's result or its error.
class PconnOps {
 public:
  virtual ~PconnOps() = default;
  // A non-blocking, close-on-exec IPv4 UDP socket.
  [[nodiscard]] virtual common::Result<int> OpenUdp4() = 0;
  // SO_RCVBUFFORCE (receive) or SO_SNDBUFFORCE; needs CAP_NET_ADMIN.
  [[nodiscard]] virtual common::Result<void> SetForcedBuffer(int fd, bool receive, int bytes) = 0;
  [[nodiscard]] virtual common::Result<void> Bind(int fd, const common::conn::Endpoint& local) = 0;
  // recvmmsg without waiting: the number of messages, or -errno.
  virtual int RecvMmsg(int fd, std::span<mmsghdr> msgs) = 0;
  // The route socket of the network monitor (groups 0x111).
  [[nodiscard]] virtual common::Result<int> OpenLinkEvents() = 0;
  static PconnOps& System();
};

// One received datagram; the receiver owns `data` (a pool buffer) from then on.
struct ReceivedRawPacket {
  UdpSocketPtr rcv_pconn;
  common::conn::Endpoint local_addr;
  common::conn::Endpoint remote_addr;
  ByteBuffer data;
  common::TimePoint rcv_time;
};

// The datagrams of one read of a socket; valid only during the receiver's call.
struct ReceivedBatch {
  const UdpBatchReader& reader;  // Data(i) and From(i) for i < count
  size_t count;
  const UdpSocketPtr& rcv_pconn;
  common::conn::Endpoint local_addr;
  common::TimePoint rcv_time;
};
// Takes a reader's batch on the strand; it must copy what it keeps and never waits.
using BatchReceiver = std::function<void(const ReceivedBatch&)>;

// The queue from the readers to the session's receive loop. Strand-confined. Readers wait for
// room; Close wakes every waiter, pushers then give up.
class RawPacketQueue {
 public:
  RawPacketQueue(asio::any_io_executor executor, size_t capacity);
  // Appends without waiting; false when full or closed (the packet is left in `p`).
  bool TryPush(ReceivedRawPacket& p);
  // Waits for room; false (the packet dropped) once the queue is closed.
  asio::awaitable<bool> Push(ReceivedRawPacket p);
  std::optional<ReceivedRawPacket> TryTake();
  // Returns once a packet waits or the queue is closed.
  asio::awaitable<void> WaitReady();
  void Close();
  bool Closed() const { return closed_; }
  size_t Size() const { return items_.size(); }
  size_t Capacity() const { return capacity_; }
  size_t BlockedPushers() const { return blocked_; }

 private:
  size_t capacity_;
  std::deque<ReceivedRawPacket> items_;
  asio::steady_timer room_;   // never expires; cancelled to wake pushers
  asio::steady_timer ready_;  // never expires; cancelled to wake the receiver
  bool closed_ = false;
  size_t blocked_ = 0;
};

struct PconnManagerOptions {
  // The keys of AggregatedIfaces; empty: eligibility by name pattern.
  std::vector<std::string> multipath_if_names;
  // The pause between the down and up events of a socket re-creation (and of a failed reader's
  // replacement).
  common::Duration recreate_pause = std::chrono::seconds(1);
  // Reads the environment variable named like an interface (its start-up port).
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

// What the socket manager dropped or failed at, for the statistics.
struct PconnCounts {
  uint64_t datagrams = 0;            // handed to the receiver or the receive queue
  uint64_t dropped_closed = 0;       // read after the receive queue closed
  uint64_t read_errors = 0;          // readers ended by a read error
  uint64_t buffer_option_errors = 0; // forced buffers refused (no CAP_NET_ADMIN)
  uint64_t open_errors = 0;          // sockets that could not be opened or bound
  uint64_t event_queue_full = 0;     // re-creation events dropped
  uint64_t change_paths_full = 0;    // changePaths signals dropped
  uint64_t ignored_events = 0;       // events of interfaces that take no part
};

class PconnManager {
 public:
  static constexpr int kForcedBufferBytes = 8388608;
  static constexpr size_t kReceiveQueue = 8192;
  static constexpr size_t kEventQueue = 16;
  static constexpr size_t kChangePathsQueue = 16;

  // `pool`, `ops`, `net` and `clock` must outlive the manager; `executor` is the session strand.
  // Destroy the manager only after CloseConns and WaitClosed (or once its executor has stopped):
  // its readers and monitor run as coroutines on the strand until then.
  PconnManager(asio::any_io_executor executor, uint64_t conn_id, PconnManagerOptions options, PacketBufferPool& pool,
               const common::Clock& clock = common::DefaultClock(), PconnOps& ops = PconnOps::System(),
               const common::net::NetSystem& net = common::net::SystemNet());
  ~PconnManager();
  PconnManager(const PconnManager&) = delete;
  PconnManager& operator=(const PconnManager&) = delete;

  // Adopts `any` as the any socket, or opens one on 0.0.0.0:0 with forced buffers. Errors: "listen
  // udp <local>: <cause>". Then starts the manager (readers, start-up sockets, monitor, events).
  [[nodiscard]] common::Result<void> Setup(UdpSocketPtr any = nullptr);

  // Asks the manager to close every socket (the client's closeConns); the rest happens on the
  // strand. `WaitClosed` returns when every reader and the monitor have ended.
  void CloseConns();
  asio::awaitable<void> WaitClosed();

  // Session side. With a receiver set (before Setup), readers hand it every batch and leave the
  // receive queue empty; the queue still closes with the manager.
  void SetReceiver(BatchReceiver receiver) { receiver_ = std::move(receiver); }
  RawPacketQueue& Received() { return received_; }
  common::async::BoundedChannel<int>& ChangePaths() { return change_paths_; }
  common::async::BoundedChannel<LinuxNetworkEvent>& NetworkEvents() { return network_events_; }
  UdpSocketPtr Any() const { return any_; }
  // The local addresses of the interface sockets, in opening order.
  std::vector<common::conn::Endpoint> LocalAddrs() const { return local_addrs_; }
  std::map<std::string, std::string> NetworkAddrs() const { return network_addrs_; }
  // The interface socket registered under "ip:port", or null.
  UdpSocketPtr Lookup(const std::string& local_text) const;
  // Closes and forgets one interface socket (the path manager, or a reader that failed).
  void ClosePconn(const std::string& local_text);
  // Re-creates the socket of a path: a down event, then after the pause an up event, for
  // `if_name` and the IP of `local`. Errors: "recreate pconn with empty ifName", "recreate pconn
  // local addr has no IP", "recreate pconn send delete event failed".
  [[nodiscard]] common::Result<void> RecreatePconn(uint8_t path_id, const std::string& if_name,
                                                 const common::conn::Endpoint& local);

  bool Closed() const { return closed_; }
  size_t ActiveReaders() const { return readers_; }
  const PconnCounts& Counts() const { return counts_; }
  const MonitorCounts* MonitorStats() const { return monitor_ ? &monitor_->Counts() : nullptr; }

  // Opens an IPv4 UDP socket with forced 8 MiB buffers bound to `local` (network "udp*" only).
  [[nodiscard]] common::Result<UdpSocketPtr> ListenUDP(const std::string& network, const common::conn::Endpoint& local);

 private:
  asio::awaitable<void> Run();
  asio::awaitable<void> Listen(UdpSocketPtr socket);
  // Queues the first `count` datagrams of `reader` (waiting for room while the queue is full).
  asio::awaitable<void> Queue(const UdpBatchReader& reader, size_t count, const UdpSocketPtr& socket,
                              const common::conn::Endpoint& local);
  asio::awaitable<void> DelayedUp(LinuxNetworkEvent ev);
  common::Result<void> CreatePconns();
  common::Result<common::conn::Endpoint> CreatePconn(const asio::ip::address_v4& ip, uint16_t port);
  common::Result<void> CreateLinuxPconn(const LinuxNetworkEvent& ev);
  common::Result<void> UpdateLinuxPconn(const LinuxNetworkEvent& ev);
  void DeleteLinuxPconn(const std::string& if_name);
  std::pair<bool, bool> CheckInterfaceStatus(const std::string& if_name, const std::optional<asio::ip::address_v4>& ip);
  bool IsIfAddrExist(const std::string& if_name, const std::string& ip_text);
  void ClosePconns();
  void StartReader(UdpSocketPtr socket);
  void NotifyChangePaths(const std::string& full_log);
  void WakeClosedWaiters();
  std::string AddrsText() const;

  asio::any_io_executor executor_;
  uint64_t conn_id_;
  PconnManagerOptions options_;
  PacketBufferPool& pool_;
  const common::Clock& clock_;
  PconnOps& ops_;
  const common::net::NetSystem& net_;

  std::map<std::string, UdpSocketPtr> pconns_;
  UdpSocketPtr any_;
  std::vector<common::conn::Endpoint> local_addrs_;
  std::map<std::string, std::string> network_addrs_;
  RawPacketQueue received_;
  BatchReceiver receiver_;
  common::async::BoundedChannel<int> change_paths_{kChangePathsQueue};
  common::async::BoundedChannel<LinuxNetworkEvent> network_events_{kEventQueue};
  std::unique_ptr<NetworkMonitor> monitor_;
  asio::steady_timer all_ended_;  // never expires; cancelled when a reader or the monitor ends
  size_t readers_ = 0;
  bool monitor_running_ = false;
  bool closing_ = false;
  bool closed_ = false;
  PconnCounts counts_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rodudo
