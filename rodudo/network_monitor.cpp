/*
 * Turns kernel link and address notifications into interface events for one connection. Run waits
 * on the route socket and drains it. Each parsed message only says which interface to look at:
 * GetNetworkEvent reads that interface afresh, and Notify filters by name and offers the event to
 * the queue without waiting. After lost messages, HandleOverrun feeds the same two steps from a
 * full interface listing. The index table is filled before the first read and refreshed on each
 * lookup, because a removed interface can no longer be asked for its name.
 */
#include "rodudo/network_monitor.h"

#include <net/if.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.h"

namespace rodudo {
namespace {

using common::net::InterfaceAddr;
using common::net::Ipv4Bytes;

// Matched anywhere in the name, not just at its start, so "rmnet_data0" passes through "rmnet" and
// "veth3" through "eth".
constexpr std::string_view kEligible[] = {"eth", "rmnet", "ccmni", "wlan", "lte", "brwan", "wwan", "usb"};

std::optional<asio::ip::address_v4> V4Of(const InterfaceAddr& a) {
  Ipv4Bytes v4;
  // An address that ToIpv4 cannot convert gives no value, which lets callers skip it without an
  // error.
  if (!common::net::ToIpv4(a.ip, &v4)) return std::nullopt;
  return asio::ip::address_v4(v4);
}

}  // namespace

std::string LinuxNetworkEvent::Text() const {
  return "{" + if_name + " " + std::to_string(if_type) + " " + (link_up ? "true" : "false") + " " +
         (ip_addr ? ip_addr->to_string() : std::string("<nil>")) + "}";
}

bool JoinAggregation(std::string_view name, std::span<const std::string> configured) {
  // An empty list selects the built-in substrings. With "eth0" configured, "eth0.100" is refused,
  // although it would pass with nothing configured.
  if (configured.empty()) {
    for (std::string_view k : kEligible)
      if (name.find(k) != std::string_view::npos) return true;
    return false;
  }
  for (const auto& c : configured)
    if (c == name) return true;
  return false;
}

void InterfaceIndexTable::Set(int index, std::string name) {
  std::lock_guard lock(mu_);
  // Overwrites an older name, so a renamed interface or a reused index reports its latest name.
  names_[index] = std::move(name);
}
std::optional<std::string> InterfaceIndexTable::Get(int index) const {
  std::lock_guard lock(mu_);
  auto it = names_.find(index);
  if (it == names_.end()) return std::nullopt;
  // Returns a copy made under the lock, since another thread may erase the entry right after.
  return it->second;
}
void InterfaceIndexTable::Erase(int index) {
  std::lock_guard lock(mu_);
  names_.erase(index);
}
void InterfaceIndexTable::Fill(const common::net::NetSystem& net) {
  auto all = net.Interfaces();
  if (!all) return;
  // Set takes the lock for each entry. Holding mu_ around this loop would deadlock, as std::mutex
  // is not recursive. Entries absent from the listing are kept.
  for (const auto& i : *all) Set(i.index, i.name);
}
InterfaceIndexTable& InterfaceIndexTable::Process() {
  static InterfaceIndexTable table;
  return table;
}

common::Result<LinuxNetworkEvent> GetNetworkEvent(const common::net::LinkMessage& msg,
                                                  const common::net::NetSystem& net, InterfaceIndexTable& table) {
  // Other types give an event with an empty name, which Notify drops without counting it.
  if (msg.type != common::net::kNewLink && msg.type != common::net::kNewAddr && msg.type != common::net::kDelAddr)
    return LinuxNetworkEvent{};
  auto iface = net.InterfaceByIndex(msg.index);
  if (!iface) {
    LOG_ERROR("get interface by index {} err: {}", msg.index, iface.error().message());
    // The name is given out once. If index 7 was "wlan0", the first failed lookup yields {wlan0 0
    // false <nil>}; a second one finds no entry and returns the lookup error.
    if (auto name = table.Get(msg.index)) {
      table.Erase(msg.index);
      LOG_ERROR("delete {}", *name);
      return LinuxNetworkEvent{.if_name = *name, .if_type = 0, .link_up = false, .ip_addr = std::nullopt};
    }
    return common::Fail(iface.error());
  }
  // Stored before the addresses are read, so the name is known even if that read fails.
  table.Set(iface->index, iface->name);
  auto addrs = net.Addrs(*iface);
  if (!addrs) {
    LOG_ERROR("get interface addrs by index {} err: {}", msg.index, addrs.error().message());
    return common::Fail(addrs.error());
  }
  // IFF_UP is the administrative state; carrier, which Linux shows as IFF_RUNNING, is not looked
  // at.
  LinuxNetworkEvent ev{.if_name = iface->name, .if_type = 0, .link_up = (iface->flags & IFF_UP) != 0};
  for (const auto& a : *addrs) {
    if (auto v4 = V4Of(a)) {
      ev.ip_addr = v4;
      ev.if_type = 2;
    }
  }
  return ev;
}

std::string GetIPInterface(const asio::ip::address& ip, const common::net::NetSystem& net) {
  auto all = net.Interfaces();
  if (!all) {
    LOG_WARN("list interface fail: {}", all.error().message());
    return "unknown";
  }
  for (const auto& i : *all) {
    auto addrs = net.Addrs(i);
    if (!addrs) {
      LOG_WARN("list interface addr fail: {}", addrs.error().message());
      // One unreadable interface does not end the search; the address may sit on a later one.
      continue;
    }
    for (const auto& a : *addrs) {
      // The length tells the family, and the size checks also keep the indexing here and
      // std::equal below within a.ip.
      if (a.ip.size() == 4 && ip.is_v4() && ip.to_v4().to_bytes() == Ipv4Bytes{a.ip[0], a.ip[1], a.ip[2], a.ip[3]})
        return i.name;
      if (a.ip.size() == 16 && ip.is_v6()) {
        // to_bytes leaves out the scope id, so a link-local address present on two interfaces
        // gives the first one listed.
        auto b = ip.to_v6().to_bytes();
        if (std::equal(b.begin(), b.end(), a.ip.begin())) return i.name;
      }
    }
  }
  return "unknown";
}

NetworkMonitor::NetworkMonitor(asio::any_io_executor executor, int fd, uint64_t conn_id,
                               std::vector<std::string> if_names,
                               common::async::BoundedChannel<LinuxNetworkEvent>& events,
                               const common::net::NetSystem& net, InterfaceIndexTable& table)
    : descriptor_(executor),
      conn_id_(conn_id),
      if_names_(std::move(if_names)),
      events_(events),
      net_(net),
      table_(table) {
  asio::error_code ec;
  descriptor_.assign(fd, ec);
  // A failed assign leaves fd unowned, so it is closed here. Setting stopped_ makes a later Run
  // skip its loop.
  if (ec) {
    ::close(fd);
    stopped_ = true;
    LOG_INFO("[pcm-linux] CID {:x} start network monitor err: {}", conn_id_, ec.message());
  }
  table_.Fill(net_);
}

NetworkMonitor::~NetworkMonitor() { Stop(); }

void NetworkMonitor::Stop() {
  // Set before the close, which cancels a pending wait: Run then sees the flag when it resumes.
  // Repeated calls are harmless because close reports through ec instead of throwing.
  stopped_ = true;
  asio::error_code ec;
  descriptor_.close(ec);
}

void NetworkMonitor::Notify(const LinuxNetworkEvent& ev) {
  if (ev.if_name.empty()) return;
  if (!JoinAggregation(ev.if_name, if_names_)) {
    ++counts_.not_eligible;
    return;
  }
  LOG_DEBUG("[pcm-linux] Notify network monitor event {} to CID {:x}", ev.Text(), conn_id_);
  // The offer gets its own copy, so ev is still intact for the warning below.
  LinuxNetworkEvent copy = ev;
  // Any result but kOk drops the event for good and counts as queue_full; there is no retry.
  if (events_.TryOffer(copy) != common::async::OfferResult::kOk) {
    ++counts_.queue_full;
    LOG_WARN("[pcm-linux] Notify network monitor event {} to CID {:x} failed", ev.Text(), conn_id_);
    return;
  }
  ++counts_.posted;
}

void NetworkMonitor::HandleDatagram(std::span<const uint8_t> datagram) {
  ++counts_.datagrams;
  // Starts from zero for each datagram, so its values can be added to the running totals.
  common::net::LinkParseCounts pc;
  const auto msgs = common::net::ParseLinkMessages(datagram, pc);
  counts_.skipped_types += pc.skipped_types;
  counts_.short_heads += pc.short_heads;
  counts_.malformed += pc.malformed;
  if (pc.short_heads) LOG_ERROR("parse IfInfomsg err: message too short ({} dropped)", pc.short_heads);
  if (pc.malformed) LOG_INFO("[pcm-linux] CID {:x} read network monitor msg err: parse: bad message length", conn_id_);
  for (const auto& m : msgs) {
    auto ev = GetNetworkEvent(m, net_, table_);
    if (!ev) {
      ++counts_.event_errors;
      // A message that fails is counted and the rest of the datagram is still handled.
      continue;
    }
    Notify(*ev);
  }
}

void NetworkMonitor::HandleOverrun() {
  ++counts_.overruns;
  auto all = net_.Interfaces();
  if (!all) {
    ++counts_.event_errors;
    LOG_INFO("[pcm-linux] CID {:x} read network monitor msg err: {}", conn_id_, all.error().message());
    return;
  }
  for (const auto& i : *all) {
    // Checked ahead of the lookup, so other interfaces cost no address read and do not raise
    // not_eligible.
    if (!JoinAggregation(i.name, if_names_)) continue;
    // A made-up kNewLink message passes the type check in GetNetworkEvent and takes the normal
    // path.
    auto ev = GetNetworkEvent({common::net::kNewLink, i.index}, net_, table_);
    if (!ev) {
      ++counts_.event_errors;
      continue;
    }
    Notify(*ev);
  }
}

asio::awaitable<void> NetworkMonitor::Run() {
  LOG_INFO("[pcm-linux] CID {:x} start network monitor", conn_id_);
  while (!stopped_) {
    // as_tuple delivers the error as a value, so a cancelled wait does not throw out of the
    // coroutine.
    auto [ec] = co_await descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::experimental::as_tuple(asio::use_awaitable));
    // Tested before ec, so the cancellation caused by Stop is not logged as a wait error.
    if (stopped_) break;
    if (ec) {
      LOG_INFO("[pcm-linux] CID {:x} network monitor epoll wait err:{}", conn_id_, ec.message());
      break;
    }
    // Reads until the socket is empty. This relies on a non-blocking descriptor; a blocking one
    // would hold up the strand here.
    for (;;) {
      common::Error err;
      const auto st = common::net::ReadLinkDatagram(descriptor_.native_handle(), buf_, &err);
      if (st == common::net::LinkReadStatus::kWouldBlock) break;
      if (st == common::net::LinkReadStatus::kOverrun) {
        LOG_INFO("[pcm-linux] CID {:x} read network monitor msg err: {}", conn_id_, "read: no buffer space available");
        HandleOverrun();
        // Datagrams may still be queued after an overrun, so the drain goes on.
        continue;
      }
      if (st == common::net::LinkReadStatus::kError) {
        ++counts_.read_errors;
        LOG_INFO("[pcm-linux] CID {:x} read network monitor msg err: {}", conn_id_, err.message());
        // Leaves only the drain loop; the outer loop waits for the socket again.
        break;
      }
      HandleDatagram(buf_);
    }
  }
  LOG_INFO("[pcm-linux] CID {:x} stop network monitor due to recevied pcm closed signal", conn_id_);
  // Also reached after a wait error, where nothing has closed the descriptor yet.
  Stop();
}

}  // namespace rodudo
