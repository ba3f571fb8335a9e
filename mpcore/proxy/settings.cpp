/*
 * Keeps the relay settings in process-wide atomics and owns the queue of sniffed DNS records. Each
 * batching limit is a separate atomic, so a reader running beside SetUdpBatching may see a new
 * MaxDist with an old Timeout.
 */
#include "mpcore/proxy/settings.h"

namespace mpcore::proxy {
namespace {

std::atomic<int> g_max_dist{1};
std::atomic<int64_t> g_timeout_ns{0};
std::atomic<int> g_max_snd_buffer{0};
std::atomic<bool> g_block_private{true};
std::atomic<bool> g_dns_sniff{false};

}  // namespace

void SetUdpBatching(const UdpBatching& l) {
  g_max_dist.store(l.MaxDist, std::memory_order_relaxed);
  g_timeout_ns.store(l.Timeout.count(), std::memory_order_relaxed);
  g_max_snd_buffer.store(l.MaxSndBuffer, std::memory_order_relaxed);
}

UdpBatching GetUdpBatching() {
  return UdpBatching{g_max_dist.load(std::memory_order_relaxed),
                     common::Duration(g_timeout_ns.load(std::memory_order_relaxed)),
                     g_max_snd_buffer.load(std::memory_order_relaxed)};
}

void SetBlockPrivate(bool on) { g_block_private.store(on, std::memory_order_relaxed); }
bool BlockPrivate() { return g_block_private.load(std::memory_order_relaxed); }

common::async::BoundedChannel<DnsSniffData>& DnsSniffDataChan() {
  static common::async::BoundedChannel<DnsSniffData> chan(kDnsSniffQueueSlots);
  return chan;
}

common::async::BoundedChannel<DnsSniffData>& StartDNSSniff() {
  auto& chan = DnsSniffDataChan();
  // The queue is built before this release store, so a thread that sees the switch on through the
  // acquire load also sees the finished queue.
  g_dns_sniff.store(true, std::memory_order_release);
  return chan;
}

bool DNSSniffEnabled() { return g_dns_sniff.load(std::memory_order_acquire); }

void ResetDNSSniffForTest() {
  g_dns_sniff.store(false, std::memory_order_release);
  // The switch goes off first, so code that tests it stops offering records while the queue is
  // drained.
  while (DnsSniffDataChan().TryTake()) {
  }
}

}  // namespace mpcore::proxy
