// The network monitor of a socket manager: follows the kernel's link and address events on a
// route socket and turns each into a LinuxNetworkEvent that describes the interface as it is now,
// posted to the socket manager's event queue when the interface is eligible.
//
// Runs on the session strand: the route socket is read with an async wait, never a poll loop.
// Every message that yields no event is counted (see MonitorCounts).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/channel.h"
#include "common/error.h"
#include "common/net/link_events.h"
#include "common/net/net_system.h"

namespace rodudo {

// One interface event. An empty `if_name` means "no usable event".
struct LinuxNetworkEvent {
  std::string if_name;
  int if_type = 0;  // 2 when the event carries an IPv4 address, else 0; only logged
  bool link_up = false;
  std::optional<asio::ip::address_v4> ip_addr;

  // "{eth0 2 true 10.0.0.1}", "{eth0 0 false <nil>}".
  std::string Text() const;
  bool operator==(const LinuxNetworkEvent&) const = default;
};

// Interface eligibility: with no configured names, a name containing one of eth, rmnet, ccmni,
// wlan, lte, brwan, wwan, usb; otherwise exactly one of the configured names.
bool JoinAggregation(std::string_view name, std::span<const std::string> configured);

// Process-wide map from interface index to name, shared by every monitor; it names interfaces
// that have vanished. Safe from any thread.
class InterfaceIndexTable {
 public:
  void Set(int index, std::string name);
  std::optional<std::string> Get(int index) const;
  void Erase(int index);
  void Fill(const common::net::NetSystem& net);  // a failed listing is ignored
  static InterfaceIndexTable& Process();

 private:
  mutable std::mutex mu_;
  std::map<int, std::string> names_;
};

// The event for one message: the interface's state now, whatever the message says. A vanished
// interface the table knows gives {name, 0, down, none} and leaves the table; one it does not
// know gives the lookup error. The last IPv4 address of the interface wins; IPv6 never counts.
[[nodiscard]] common::Result<LinuxNetworkEvent> GetNetworkEvent(const common::net::LinkMessage& msg,
                                                                const common::net::NetSystem& net,
                                                                InterfaceIndexTable& table);

// The name of the interface holding `ip`, or "unknown".
std::string GetIPInterface(const asio::ip::address& ip, const common::net::NetSystem& net);

// What the monitor dropped or could not read, for the statistics.
struct MonitorCounts {
  uint64_t datagrams = 0;
  uint64_t read_errors = 0;
  uint64_t overruns = 0;        // ENOBUFS: events lost in the kernel, every interface re-read
  uint64_t skipped_types = 0;   // messages of other types
  uint64_t short_heads = 0;     // handled messages too short for their head
  uint64_t malformed = 0;       // datagrams whose rest was dropped at a bad length
  uint64_t event_errors = 0;    // interface lookups or address reads that failed
  uint64_t not_eligible = 0;    // events for interfaces that take no part
  uint64_t queue_full = 0;      // events dropped because the queue was full
  uint64_t posted = 0;
};

class NetworkMonitor {
 public:
  // Takes ownership of the route socket `fd` (non-blocking). `events` (the socket manager's queue),
  // `net` and `table` must outlive the monitor.
  NetworkMonitor(asio::any_io_executor executor, int fd, uint64_t conn_id, std::vector<std::string> if_names,
                 common::async::BoundedChannel<LinuxNetworkEvent>& events, const common::net::NetSystem& net,
                 InterfaceIndexTable& table = InterfaceIndexTable::Process());
  ~NetworkMonitor();

  // Reads the route socket until Stop. Logs its start and stop as the socket manager does.
  asio::awaitable<void> Run();
  // Ends Run at its next wake-up and closes the route socket. Strand only.
  void Stop();

  // One datagram of the route socket: every handled message is turned into an event and posted.
  void HandleDatagram(std::span<const uint8_t> datagram);
  // The kernel dropped events: a fresh event for every eligible interface.
  void HandleOverrun();
  const MonitorCounts& Counts() const { return counts_; }

 private:
  void Notify(const LinuxNetworkEvent& ev);

  asio::posix::stream_descriptor descriptor_;
  uint64_t conn_id_;
  std::vector<std::string> if_names_;
  common::async::BoundedChannel<LinuxNetworkEvent>& events_;
  const common::net::NetSystem& net_;
  InterfaceIndexTable& table_;
  MonitorCounts counts_;
  std::vector<uint8_t> buf_;
  bool stopped_ = false;
};

}  // namespace rodudo
