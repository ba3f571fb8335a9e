// The user-space TCP core: one lwIP instance per process behind the address shim (core/nat).
//
// Inbound TCP packets (IPv4 and IPv6) of the device pass the shim, which rewrites every new flow to
// (fake peer : NAT port) -> (interface : listener); the core's one listening pcb accepts it, the
// shim's Accept maps the peer port back to (client, destination) and the connection is handed to
// the mirror tunnel as a StreamConn. The core's output passes the shim back to the device.
// UDP and echo requests never reach the core: the shim opens a flow per (client, destination)
// pair and hands it to the mirror tunnel, and answers echo requests itself within the ICMP rate
// limit. Everything else is dropped and counted.
//
// Threads: lwIP runs its own thread (tcpip_init, for its timers); every touch of the core holds
// its lock. The device's dispatch thread feeds the core a batch of packets per hold of the lock and
// hands the core's answers to the link in one go. lwIP's
// callbacks only queue bytes and post wake-ups to the connections' strand: they never wait for
// a reader or a writer. Connections belong to the strand given by Executor().
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "common/error.h"
#include "tunstack/core/adapter/adapter.h"
#include "tunstack/core/device/device.h"
#include "tunstack/core/nat/datagram.h"
#include "tunstack/core/nat/fragments.h"
#include "tunstack/core/nat/tcp_nat.h"
#include "tunstack/core/nat/udp_flows.h"
#include "tunstack/engine/mirror/tunnel.h"

namespace tunstack::core::lwip {

struct StackConfig {
  std::array<uint8_t, 4> interface_ip{10, 255, 255, 1};
  std::array<uint8_t, 4> fake_peer_ip{10, 255, 255, 2};
  // The IPv6 pair, in one /64 (the core routes the fake peer on link).
  std::array<uint8_t, 16> interface_ip6{0xfd, 0x00, 0x0a, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::array<uint8_t, 16> fake_peer_ip6{0xfd, 0x00, 0x0a, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  uint16_t listener_port = 1;
  size_t max_pending = 2048;  // flows not yet accepted; resets beyond
  // Keep-alive of every connection (idle, interval, probes).
  std::chrono::seconds keepalive_idle{60};
  std::chrono::seconds keepalive_interval{30};
  uint32_t keepalive_count = 9;
  uint8_t ttl = 64;
  bool no_delay = true;  // Nagle off
  // Received bytes a connection holds for its reader; while below it the core's window (64 KiB,
  // fixed in the library) reopens as segments arrive, without waiting for the reader.
  size_t receive_buffer_bytes = 1 << 20;
  // UDP flows open at once; datagrams of a new pair beyond it are dropped.
  size_t max_udp_flows = 4096;
  // Echo replies: a bucket of `icmp_burst` refilled at `icmp_limit` per second.
  int icmp_burst = 50;
  double icmp_limit = 1000;
};

// The shim's counters since the stack started.
struct StackStats {
  uint64_t PacketsIn = 0;         // packets the device delivered
  uint64_t InvalidPackets = 0;    // malformed or of an unserved protocol
  uint64_t TCPSegmentsIn = 0;     // passed to the core
  uint64_t TCPSegmentsOut = 0;    // the core's segments sent to the device
  uint64_t TCPResets = 0;         // refused segments answered with a reset
  uint64_t TCPAccepted = 0;       // connections handed to the tunnel
  uint64_t TCPFlows = 0;          // connections now open in the shim
  uint64_t TCPPending = 0;        // requests not yet accepted
  uint64_t UDPDatagramsIn = 0;    // queued to a flow
  uint64_t UDPDatagramsOut = 0;   // replies sent to clients
  uint64_t UDPFlowsOpened = 0;
  uint64_t UDPFlowsRefused = 0;   // beyond max_udp_flows
  uint64_t UDPDropped = 0;        // a flow's queue full
  uint64_t UDPFlows = 0;          // flows now open
  uint64_t EchoReplies = 0;
  uint64_t EchoRateLimited = 0;   // requests not answered for the rate limit
  uint64_t FragmentsHeld = 0;        // IPv4 UDP fragments held for reassembly
  uint64_t DatagramsReassembled = 0; // made whole and delivered as one datagram
  uint64_t FragmentsDropped = 0;     // refused by the cache (overlap, duplicate, too large)
  uint64_t FragmentListsLost = 0;    // datagrams never made whole (aged out, room made)
  uint64_t FragmentsRefused = 0;     // IPv4 fragments of TCP or ICMP, and every IPv6 fragment
  uint64_t OutboundDropped = 0;   // packets the device's queue refused
};

// The bytes one connection may queue to send (fixed when the library was built).
int SendQueueBytes();

// "{PacketsIn:12 InvalidPackets:0 ...}": every counter with its name, in declaration order.
std::string FormatStackStats(const StackStats& s);

class ConnState;

class Stack final : public device::NetworkDispatcher {
 public:
  // Creates the interface and its listener and attaches to `link`. Only one stack may live in a
  // process at a time ("user-space stack already running" otherwise). Every accepted connection
  // goes to `tunnel`, which must run on Executor() (see MakeTunnel).
  // With `handler` the connections go to it instead (it must outlive the stack).
  [[nodiscard]] static common::Result<std::unique_ptr<Stack>> New(asio::any_io_executor executor,
                                                                   device::LinkEndpoint& link,
                                                                   tunnel::TunnelOptions options,
                                                                   StackConfig config = {},
                                                                   adapter::TransportHandler* handler = nullptr);
  ~Stack() override;

  // Aborts every connection, detaches from the link and removes the interface. Idempotent.
  void Close();

  // The strand of the connections.
  asio::any_io_executor Executor() const { return strand_; }

  void DeliverNetworkPacket(uint16_t protocol, std::vector<uint8_t> packet) override;
  // The batch is handled under one hold of the core's lock; the core's answers to it leave in
  // one hand-over to the link, acknowledgements that a later one of the batch makes redundant
  // left out (nat::Supersedes).
  void DeliverNetworkPackets(std::span<device::InboundPacket> batch) override;

  // The shim's counts (flows, not yet accepted), read under the core's lock.
  size_t Flows();
  size_t Pending();
  StackStats Stats();

 private:
  friend class ConnState;
  friend struct StackCallbacks;
  Stack(asio::any_io_executor executor, device::LinkEndpoint& link, tunnel::TunnelOptions options,
        StackConfig config, adapter::TransportHandler* handler);
  // Core lock held.
  void DeliverTCP(std::vector<uint8_t> packet);
  // Core lock held: frees `nat_port` once the core has freed the closed connection's pcb.
  void ReleaseWhenGone(uint16_t nat_port);
  void ReleasePort(uint16_t nat_port);
  void ArmSweep();
  void DeliverOne(std::vector<uint8_t> packet);
  // Core lock held: a fragment's part of DeliverOne; the whole datagram when it completes one.
  std::optional<std::vector<uint8_t>> Reassemble(std::span<const uint8_t> packet);

  asio::strand<asio::any_io_executor> strand_;
  device::LinkEndpoint& link_;
  StackConfig config_;
  engine::mirror::Tunnel tunnel_;
  adapter::TransportHandler& handler_;  // tunnel_ unless another was given
  nat::TcpNat nat_;  // under the core's lock
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::set<std::shared_ptr<ConnState>> conns_;  // under the core's lock
  bool closed_ = false;                         // under the core's lock
  bool stopping_ = false;                       // under the core's lock: Close resets the connections
  std::vector<uint16_t> closing_ports_;         // under the core's lock: see ReleaseWhenGone
  bool sweep_armed_ = false;                    // under the core's lock
  // Under the core's lock: the client's MSS of connections whose segments the link cuts, by NAT
  // port (see device::LinkEndpoint::SegmentationLimit).
  std::unordered_map<uint16_t, uint16_t> segment_sizes_;
  // While a batch is handled (under the core's lock): the core's packets to send after it.
  std::vector<std::vector<uint8_t>>* batch_out_ = nullptr;
  nat::Reassembler fragments_;                  // under the core's lock
  ::common::TimePoint fragment_log_at_{};       // under the core's lock: the last refusal line
  uint64_t fragment_log_count_ = 0;             // under the core's lock: refusals it reported
  std::shared_ptr<nat::UdpFlows> udp_;
  std::mutex shim_mu_;                          // UDP and echo delivery against Close
  bool shim_closed_ = false;                    // under shim_mu_
  nat::TokenBucket echo_limit_;                 // under shim_mu_
  struct Counters;
  std::unique_ptr<Counters> counters_;
};

}  // namespace tunstack::core::lwip
