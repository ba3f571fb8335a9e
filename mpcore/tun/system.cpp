/*
 * Runs the capture stack around the packet processor. The read loop writes rewritten packets back
 * to the device and passes UDP to one relay per source; the kernel's listeners accept the
 * redirected TCP connections, which are piped to connections dialled by the handler. The read loop
 * and the accept side meet in the NAT table, where the peer port of an accepted socket leads back
 * to the real endpoints. The coroutines share State, run on one strand instead of locking, and
 * each hold a reference to it, so they may outlive the System object. New checks the options, and
 * Start must bind the listeners before packets are read.
 */
#include "mpcore/tun/system.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <list>
#include <unordered_map>

#include "common/async/cancel.h"
#include "common/async/channel.h"
#include "common/log.h"
#include "mpcore/tun/udp_reply.h"
#include "mpcore/tunnel/socket_conn.h"

namespace mpcore::tun {

namespace {
// Makes an awaited operation return its error code as a value. A cancelled timer or accept would
// otherwise throw and leave the loop by exception.
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);
// Datagrams one source may have waiting; the byte limit below spans all sources.
constexpr size_t kUdpQueue = 64;
// Datagrams of all entries waiting for their packet connection, in bytes.
constexpr size_t kUdpQueuedBytesMax = 16u << 20;
// Packets the read loop handles in a row before it lets the other tasks of its event loop (the
// flows' pipes, the sessions behind them) run: a device that always has a packet ready would
// otherwise hold the loop.
constexpr int kPacketsPerTurn = 64;

// The kernel normally lets a socket bind only to an address of this host, so a successful bind is
// the answer. Port 0 avoids a clash with a port in use, and a failure of any kind counts as not
// local.
bool BindTest(const asio::ip::address& a) {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  asio::error_code ec;
  s.open(a.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (!ec) s.bind(asio::ip::udp::endpoint(a, 0), ec);
  return !ec;
}

rule::Metadata MetadataOf(const Endpoint& src, const Endpoint& dst, rule::IPProto proto) {
  rule::Metadata m;
  m.SrcIP = AddressBytes(src.address);
  m.SrcPort = src.port;
  m.DstIP = AddressBytes(dst.address);
  m.DstPort = dst.port;
  m.Protocol = proto;
  return m;
}

// Owns its bytes, because the processor's spans end with the next packet. The destination is kept
// per datagram since one source may write to many.
struct UdpDatagramCopy {
  std::vector<uint8_t> data;
  Endpoint to;
};

// Shared by the map and the relay coroutine. `conn` does not own: the connection lives in
// RunUdpEntry, which clears the pointer before it goes away.
struct UdpEntry {
  UdpEntry() : queue(kUdpQueue) {}
  common::async::BoundedChannel<UdpDatagramCopy> queue;
  common::conn::PacketConn* conn = nullptr;  // set once dialled
};

// An accepted connection, from its acceptance (remote set once dialled) to its end.
struct Flow {
  // Both pointers refer to objects owned by ServeFlow, which takes the entry off the list before
  // they are destroyed.
  tunnel::TcpConn* origin = nullptr;
  common::conn::StreamConn* remote = nullptr;
};

// Whether `pkt` (an IP packet) is a TCP segment with the reset flag.
bool IsTcpReset(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return false;
  size_t l4 = 0;
  if ((pkt[0] >> 4) == 4) {
    if (pkt.size() < 20 || pkt[9] != 6) return false;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20, which puts the TCP flags at
    // byte 33.
    l4 = static_cast<size_t>(pkt[0] & 0x0f) * 4;
  } else if ((pkt[0] >> 4) == 6) {
    if (pkt.size() < 40 || pkt[6] != 6) return false;
    l4 = 40;
  } else {
    return false;
  }
  // The flags are byte 13 of the TCP header, so 14 bytes must be present; 0x04 is the reset bit.
  return pkt.size() >= l4 + 14 && (pkt[l4 + 13] & 0x04) != 0;
}
}  // namespace

// Member order matters: `tcp_nat` and `fragments` are built from `options`, and `processor` keeps
// references to both, so it has to come after them.
struct System::State : std::enable_shared_from_this<System::State> {
  State(asio::any_io_executor ex, StackOptions o)
      : strand(ex), options(std::move(o)), tcp_nat(options.TCPTimeout), fragments(options.Fragments),
        processor(StackAddrs{}, tcp_nat, fragments), listener4(strand), listener6(strand),
        tcp_sweep(strand), frag_sweep(strand) {}

  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> AcceptLoop(asio::ip::tcp::acceptor& acceptor);
  asio::awaitable<void> ServeFlow(asio::ip::tcp::socket socket);
  void HandleUdp(const UdpDatagram& d);
  asio::awaitable<void> RunUdpEntry(Endpoint source, Endpoint first_dst, bool v6, std::array<uint8_t, 8> first8,
                                    std::shared_ptr<UdpEntry> entry);
  asio::awaitable<void> SweepLoop(asio::steady_timer& timer, common::Duration period, bool tcp);
  void DoClose(bool reset);
  void DrainResets(size_t resets, common::Duration bound);
  bool OwnPrefix(const asio::ip::address& a) const;

  asio::any_io_executor strand;
  StackOptions options;
  StackAddrs addrs;
  TCPNat tcp_nat;
  FragmentCache fragments;
  PacketProcessor processor;
  asio::ip::tcp::acceptor listener4, listener6;
  asio::steady_timer tcp_sweep, frag_sweep;
  common::async::CancelToken cancel;
  bool closed = false;
  StackCounters counters;
  // The warning of a datagram dropped at the UDP source bound: one a second at most, with the
  // count of the drops since the last one, so a flood of new sources cannot flood the log.
  common::TimePoint next_bound_warning{};
  uint64_t bound_drops_unlogged = 0;
  std::unordered_map<FlowKey, std::shared_ptr<UdpEntry>, FlowKeyHash> udp;
  std::list<Flow> flows;
  // Sum of the payload bytes in all entries' queues. HandleUdp adds on a successful offer; the
  // relay subtracts on taking a datagram out or on draining the queue.
  size_t udp_queued_bytes = 0;
};

constexpr common::Duration kBoundWarningPeriod = std::chrono::seconds(1);

// Fills in defaults and derives the addresses without opening a socket. The first prefix of each
// family supplies the addresses; the others still count in OwnPrefix.
common::Result<std::unique_ptr<System>> System::New(asio::any_io_executor executor, StackOptions o) {
  if (!o.Tun) return common::Fail("missing tun device");
  if (o.Handler == nullptr) return common::Fail("missing handler");
  if (o.MTU <= 0) o.MTU = 1500;
  if (o.UDPTimeout <= common::Duration::zero()) o.UDPTimeout = std::chrono::seconds(30);
  // Must follow the UDP default: with neither timeout set, both become 30 seconds.
  if (o.TCPTimeout <= common::Duration::zero()) o.TCPTimeout = o.UDPTimeout;
  if (o.FragmentSweep <= common::Duration::zero()) o.FragmentSweep = std::chrono::seconds(1);
  if (!o.IsLocalAddress) o.IsLocalAddress = BindTest;
  StackAddrs a;
  if (!o.Inet4Prefixes.empty()) {
    const Prefix& p = o.Inet4Prefixes.front();
    if (!p.address.is_v4()) return common::Fail("invalid IPv4 prefix " + p.ToString());
    a.broadcast = BroadcastAddr(p);
    // The stack needs two addresses, one for the listener and the next one to stand in for
    // clients. A /32 has only one, whereas a /30 starting from host 1 gives hosts 1 and 2.
    if (p.bits == 32) return common::Fail("need one more IPv4 address in first prefix for system stack");
    a.has4 = true;
    a.inet4_server = p.address.to_v4();
    a.inet4_address = NextAddress(p.address).to_v4();
  }
  if (!o.Inet6Prefixes.empty()) {
    const Prefix& p = o.Inet6Prefixes.front();
    if (!p.address.is_v6()) return common::Fail("invalid IPv6 prefix " + p.ToString());
    if (p.bits == 128) return common::Fail("need one more IPv6 address in first prefix for system stack");
    a.has6 = true;
    a.inet6_server = p.address.to_v6();
    a.inet6_address = NextAddress(p.address).to_v6();
  }
  if (!a.has4 && !a.has6) return common::Fail("missing interface address");
  // The options are moved away here, so everything read from them has to be done before this line.
  // The ports in `a` are still 0 until Start.
  auto s = std::make_shared<State>(asio::make_strand(executor), std::move(o));
  s->addrs = a;
  return std::unique_ptr<System>(new System(s));
}

// Only posts the close and does not wait for it; the posted handler keeps State alive until it has
// run.
System::~System() { Close(); }

const StackAddrs& System::Addrs() const { return s_->addrs; }
TCPNat& System::TcpNat() { return s_->tcp_nat; }

StackCounters System::Counters() const {
  StackCounters c = s_->counters;
  c.packets = s_->processor.counters();
  return c;
}

common::Result<void> System::Start() {
  auto& s = *s_;
  // Binds to port 0 so that the kernel picks a free port, then returns the port it chose.
  auto listen = [](asio::ip::tcp::acceptor& acc, const asio::ip::address& addr) -> common::Result<uint16_t> {
    asio::error_code ec;
    const asio::ip::tcp::endpoint ep(addr, 0);
    acc.open(ep.protocol(), ec);
    // Keeps the IPv6 listener from also taking IPv4 connections, which have a listener of their
    // own.
    if (!ec && addr.is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acc.close(ec);
      return common::Fail(tunnel::SystemError("listen tcp " + Endpoint(addr, 0).ToString(), ec));
    }
    return acc.local_endpoint().port();
  };
  if (s.addrs.has4) {
    auto p = listen(s.listener4, s.addrs.inet4_server);
    if (!p) return common::Fail(p.error());
    s.addrs.tcp_port = *p;
  }
  if (s.addrs.has6) {
    auto p = listen(s.listener6, s.addrs.inet6_server);
    if (!p) {
      // A failed start leaves no listener behind. Closing the IPv4 one does nothing if it was not
      // opened.
      asio::error_code ec;
      s.listener4.close(ec);
      return common::Fail(p.error());
    }
    s.addrs.tcp_port6 = *p;
  }
  // The processor works on its own copy, so the ports have to be handed over now, before ReadLoop
  // starts; otherwise it would redirect segments to port 0.
  s.processor.addrs() = s.addrs;
  auto self = s_;
  if (s.addrs.has4) asio::co_spawn(s.strand, [self] { return self->AcceptLoop(self->listener4); }, asio::detached);
  if (s.addrs.has6) asio::co_spawn(s.strand, [self] { return self->AcceptLoop(self->listener6); }, asio::detached);
  asio::co_spawn(s.strand, [self] { return self->SweepLoop(self->tcp_sweep, self->options.TCPTimeout, true); },
                 asio::detached);
  asio::co_spawn(s.strand, [self] { return self->SweepLoop(self->frag_sweep, self->options.FragmentSweep, false); },
                 asio::detached);
  asio::co_spawn(s.strand, [self] { return self->ReadLoop(); }, asio::detached);
  return {};
}

// Runs the close on the strand, so it cannot overlap the coroutines. It returns before the close
// has happened, and calling it again has no effect.
void System::Close() {
  asio::post(s_->strand, [s = s_] { s->DoClose(false); });
}

// Works on State directly and blocks for up to about `bound`, so the caller must make sure that
// nothing else runs on the strand meanwhile.
void System::CloseWithResets(common::Duration bound) {
  size_t open = 0;
  // Read before DoClose sets the flag. After an earlier close no resets are expected, and the
  // count stays 0.
  if (!s_->closed) open = s_->flows.size();
  s_->DoClose(true);
  s_->DrainResets(open, bound);
}

void System::State::DrainResets(size_t resets, common::Duration bound) {
  // The kernel answers each reset socket (and any late segment of its client) with a reset
  // through the device; forward those while the device still exists. Without a reset seen for
  // every connection the wait runs to `bound`; after that a short quiet spell ends it.
  constexpr auto kQuiet = std::chrono::milliseconds(20);
  auto tun = options.Tun;
  const size_t hb = tun->HeaderBytes();
  const size_t room = hb > 0 ? std::max<size_t>(options.MTU, 65535) : static_cast<size_t>(options.MTU);
  std::vector<uint8_t> buf(hb + room);
  const auto end = common::MonoTime::now() + bound;
  size_t seen = 0;
  for (;;) {
    const auto now = common::MonoTime::now();
    if (now >= end) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    // While resets are missing, a read may wait for all the time left; once they have been seen,
    // for 20 ms at most. With three expected, the first empty read after the third ends the loop.
    auto n = tun->ReadWithin(buf, seen >= resets ? std::min<std::chrono::milliseconds>(left, kQuiet) : left);
    if (!n) break;
    if (*n == 0) {
      if (seen >= resets) break;
      continue;
    }
    if (*n < hb + 20) continue;
    const auto pkt = std::span<uint8_t>(buf.data() + hb, *n - hb);
    const bool partial = hb > 0 && (buf[0] & kVnetNeedsCsum) != 0;
    UdpDatagram d;
    // The kernel's reset still carries the listener's address and the NAT port, so it must be
    // translated before the client can match it to its connection. UDP is discarded during the
    // drain.
    if (processor.Process(pkt, common::MonoTime::now(), &d, partial) != Verdict::kWriteBack) continue;
    if (IsTcpReset(pkt)) ++seen;
    if (auto w = tun->WriteNow(std::span<const uint8_t>(buf.data(), *n)); !w) {
      LOG_TRACE("failed to write to tun: {}", w.error().message());
      break;
    }
  }
  LOG_INFO("[Stack] closed: {} TCP connections reset, {} resets forwarded", resets, seen);
}

// Wakes the waiting coroutines but erases nothing: each relay and flow removes its own entry when
// it resumes, so the loops here iterate over unchanged containers. The read loop is not stopped
// here; it goes on until the device fails, so closing segments can still pass.
void System::State::DoClose(bool reset) {
  if (closed) return;
  // Set before anything is woken, because the resumed coroutines test it to tell a close from an
  // ordinary event.
  closed = true;
  cancel.Cancel();
  asio::error_code ec;
  listener4.close(ec);
  listener6.close(ec);
  tcp_sweep.cancel();
  frag_sweep.cancel();
  for (auto& f : flows) {
    if (reset) {
      f.origin->Abort();
    } else {
      f.origin->Close();
    }
    // Null while the dial is running; the cancelled token ends that dial instead.
    if (f.remote) f.remote->Close();
  }
  for (auto& [k, e] : udp) {
    e->queue.Close();
    if (e->conn) e->conn->Close();
  }
}

bool System::State::OwnPrefix(const asio::ip::address& a) const {
  const auto& list = a.is_v4() ? options.Inet4Prefixes : options.Inet6Prefixes;
  for (const auto& p : list) {
    if (p.Contains(a)) return true;
  }
  return false;
}

asio::awaitable<void> System::State::SweepLoop(asio::steady_timer& timer, common::Duration period, bool tcp) {
  auto self = shared_from_this();
  while (!closed) {
    timer.expires_after(period);
    (void)co_await timer.async_wait(kTok);
    // DoClose cancels the timer and the wait's error is ignored, so the flag tells a close from an
    // elapsed period.
    if (closed) break;
    const auto now = common::MonoTime::now();
    if (tcp) {
      tcp_nat.CheckTimeout(now);
    } else {
      fragments.Cleanup(now);
    }
  }
}

// One buffer serves all packets. This works because each packet is written out or copied by
// HandleUdp before the next read begins.
asio::awaitable<void> System::State::ReadLoop() {
  auto self = shared_from_this();
  auto tun = options.Tun;
  const size_t hb = tun->HeaderBytes();
  // With offloads a TCP packet may be a segment of up to 64 KiB.
  const size_t room = hb > 0 ? std::max<size_t>(options.MTU, 65535) : static_cast<size_t>(options.MTU);
  std::vector<uint8_t> buf(hb + room);
  for (int turn = 1;; ++turn) {
    // Posting puts this coroutine behind the handlers already queued on the strand. Since `turn`
    // starts at 1, the first pause comes after 63 packets, the later ones after 64 each.
    if (turn % kPacketsPerTurn == 0) co_await asio::post(strand, asio::use_awaitable);
    auto n = co_await tun->Read(buf);
    if (!n) {
      LOG_ERROR("failed to read from tun: {}", n.error().message());
      break;
    }
    // Besides skipping packets too short for an IP header, this keeps the subtraction of `hb`
    // below from wrapping around.
    if (*n < hb + 20) continue;
    const auto pkt = std::span<uint8_t>(buf.data() + hb, *n - hb);
    const bool partial = hb > 0 && (buf[0] & kVnetNeedsCsum) != 0;
    UdpDatagram d;
    switch (processor.Process(pkt, common::MonoTime::now(), &d, partial)) {
      case Verdict::kWriteBack: {
        // The device header goes back as it was read, which fits because the rewrite keeps the
        // packet's length.
        auto w = co_await tun->Write(std::span<const uint8_t>(buf.data(), *n));
        if (!w) {
          LOG_TRACE("failed to write to tun: {}", w.error().message());
          co_return;
        }
        break;
      }
      case Verdict::kUdp:
        if (!closed) HandleUdp(d);
        break;
      case Verdict::kDrop:
        break;
    }
  }
}

void System::State::HandleUdp(const UdpDatagram& d) {
  // The destination is left empty in the key, so all datagrams of one source share a relay
  // wherever they go.
  const auto key = FlowKey::From(d.source, Endpoint{});
  auto it = udp.find(key);
  if (it == udp.end()) {
    // Applies to new sources only; those already in the map go on at the bound.
    if (udp.size() >= options.MaxUDPSources) {
      ++counters.udp_sources_dropped;
      const auto now = common::MonoTime::now();
      // With 500 drops within one second, the first is logged and 499 are counted; the next
      // warning after that second reports the 499 and starts again from 0.
      if (now < next_bound_warning) {
        ++bound_drops_unlogged;
        return;
      }
      next_bound_warning = now + kBoundWarningPeriod;
      LOG_WARN("[UDP] {} <-> {}: {} UDP sources relayed already, datagram dropped ({} more since the last warning)",
               d.source.ToString(), d.destination.ToString(), udp.size(), std::exchange(bound_drops_unlogged, 0));
      return;
    }
    auto entry = std::make_shared<UdpEntry>();
    // Entered before the dial has finished, so that further datagrams of this source queue up here
    // instead of starting a second relay.
    it = udp.emplace(key, entry).first;
    // The start of the IPv6 header is saved now for building replies, since the packet itself is
    // gone by then.
    std::array<uint8_t, 8> first8{};
    if (d.v6 && d.packet.size() >= 8) std::copy_n(d.packet.begin(), 8, first8.begin());
    auto self = shared_from_this();
    asio::co_spawn(strand, [self, src = d.source, dst = d.destination, v6 = d.v6, first8, entry] {
      return self->RunUdpEntry(src, dst, v6, first8, entry);
    }, asio::detached);
  }
  if (udp_queued_bytes + d.payload.size() > kUdpQueuedBytesMax) {
    LOG_DEBUG("[UDP] {}: queues full, datagram dropped", d.source.ToString());
    return;
  }
  UdpDatagramCopy c{std::vector<uint8_t>(d.payload.begin(), d.payload.end()), d.destination};
  // The offer does not wait, so a slow dial or a full queue costs datagrams of this source and
  // does not hold up the read loop.
  if (it->second->queue.TryOffer(c) != common::async::OfferResult::kOk) {
    LOG_DEBUG("[UDP] {}: queue full, datagram dropped", d.source.ToString());
    return;
  }
  udp_queued_bytes += d.payload.size();
}

asio::awaitable<void> System::State::RunUdpEntry(Endpoint source, Endpoint first_dst, bool v6,
                                                 std::array<uint8_t, 8> first8, std::shared_ptr<UdpEntry> entry) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  const auto key = FlowKey::From(source, Endpoint{});
  auto remove = [&] {
    // The entry is compared as well as the key, so a newer relay for the same source is not
    // removed by mistake.
    if (auto it = udp.find(key); it != udp.end() && it->second == entry) udp.erase(it);
    // Closed before draining, so nothing can be added afterwards and the bytes given back match
    // what was queued.
    entry->queue.Close();
    while (auto d = entry->queue.TryTake()) udp_queued_bytes -= d->data.size();
  };
  // This token is never cancelled, so a close does not cut the dial short; the `closed` test after
  // it deals with that case.
  const common::async::CancelToken background;
  // The dial names the first destination only. Later ones are passed with each WriteTo.
  auto md = MetadataOf(source, first_dst, rule::IPProto::kUdp);
  auto conn = co_await options.Handler->DialUDP(background, md);
  if (!conn) {
    if (!v6) LOG_ERROR("[UDP] {} <-> {}: {}", source.ToString(), first_dst.ToString(), conn.error().message());
    remove();
    co_return;
  }
  if (!v6) LOG_INFO("[UDP] {} <-> {}", source.ToString(), first_dst.ToString());
  common::conn::PacketConn& pc = **conn;
  entry->conn = &pc;
  // A close during the dial found no connection to shut, so it is done here. The queue is closed
  // already, and both loops below then end.
  if (closed) pc.Close();
  const auto timeout = options.UDPTimeout;
  // The read deadline serves as the idle timer: a datagram sent or received moves it on, and when
  // it passes, the read fails and the relay ends.
  pc.SetReadDeadline(common::MonoTime::now() + timeout);
  auto tun = options.Tun;

  // The lambdas are named because their coroutines reach the captures through the lambda objects,
  // which must live until both have ended.
  auto forward = [&]() -> asio::awaitable<void> {
    while (auto d = co_await entry->queue.Receive()) {
      udp_queued_bytes -= d->data.size();
      auto w = co_await pc.WriteTo(d->data, d->to);
      if (!w) {
        ++counters.udp_write_errors;
        LOG_ERROR("UDP NAT write error: {}", w.error().message());
        // One failed write does not end the relay, but it does not extend the deadline either.
        continue;
      }
      pc.SetReadDeadline(common::MonoTime::now() + timeout);
    }
  };
  auto replies = [&]() -> asio::awaitable<void> {
    const size_t hb = tun->HeaderBytes();  // a zero device header: nothing to complete
    std::vector<uint8_t> buf(hb + 65535);
    const auto ip = std::span<uint8_t>(buf).subspan(hb);
    const size_t head = v6 ? kIPv6UdpHeaders : kIPv4UdpHeaders;
    for (;;) {
      // The payload is read in behind space for the headers, so the reply is completed in place
      // without moving it.
      auto r = co_await pc.ReadFrom(ip.subspan(head));
      if (!r) break;
      pc.SetReadDeadline(common::MonoTime::now() + timeout);
      const auto n = v6 ? BuildIPv6UdpReply(ip, first8, r->from, source, r->bytes)
                        : BuildIPv4UdpReply(ip, r->from, source, r->bytes);
      if (!n) continue;
      auto w = co_await tun->Write(std::span<const uint8_t>(buf.data(), hb + *n));
      if (!w) LOG_TRACE("failed to write to tun: {}", w.error().message());
    }
    // Closing the queue here is what makes `forward` return; without it the wait for both loops
    // would not end. It also lets the source's next datagram start a new relay.
    remove();
    pc.Close();
  };
  co_await (forward() && replies());
  entry->conn = nullptr;
}

asio::awaitable<void> System::State::AcceptLoop(asio::ip::tcp::acceptor& acceptor) {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kTok);
    if (ec) {
      LOG_WARN("[Stack] accept error: {}", ec.message());
      // An error that leaves the acceptor open concerns a single attempt, and accepting goes on. A
      // closed or cancelled acceptor ends the loop.
      if (closed || !acceptor.is_open() || ec == asio::error::operation_aborted) {
        LOG_WARN("[Stack] exit acceptLoop");
        co_return;
      }
      continue;
    }
    asio::co_spawn(strand, [self, s = std::move(sock)]() mutable { return self->ServeFlow(std::move(s)); },
                   asio::detached);
  }
}

asio::awaitable<void> System::State::ServeFlow(asio::ip::tcp::socket socket) {
  auto self = shared_from_this();
  auto origin = std::make_unique<tunnel::TcpConn>(std::move(socket));
  // The processor put the NAT port in place of the client's port, so the peer port of the socket
  // is the key to the session.
  const uint16_t port = origin->RemoteAddr().port;
  const auto now = common::MonoTime::now();
  const TCPSession* s = tcp_nat.LookupBack(port, now);
  if (s == nullptr) {
    LOG_TRACE("unknown session with port {}", port);
    origin->Close();
    co_return;
  }
  // Copied because the pointer leads into the NAT table, which other coroutines may change while
  // this one waits.
  const Endpoint src = s->Source;
  Endpoint dst = s->Destination;
  // Paired with a Release on each way out below; a new early return needs one too.
  tcp_nat.Hold(port, now);
  if (OwnPrefix(dst.address)) {
    // A flow to the stack's own addresses is for this host's loopback, and only its own clients
    // may reach that.
    if (!options.IsLocalAddress(src.address)) {
      ++counters.own_prefix_refused;
      LOG_WARN("[Stack] {} <--> {}: a flow to the stack's own prefix from another host, closed", src.ToString(),
               dst.ToString());
      origin->Close();
      tcp_nat.Release(port, common::MonoTime::now());
      co_return;
    }
    // Only the address is replaced: a flow to port 8080 of the stack's address is dialled as
    // loopback port 8080.
    dst.address = src.address.is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                                      : asio::ip::address(asio::ip::address_v6::loopback());
  }
  LOG_INFO("[TCP] {} <--> {}", src.ToString(), dst.ToString());
  ++counters.flows;
  // Listed from here on, so a close while the dial runs resets this client too.
  auto it = flows.insert(flows.end(), Flow{origin.get(), nullptr});
  auto md = MetadataOf(src, dst, rule::IPProto::kTcp);
  auto remote = co_await options.Handler->Dial(cancel, md);
  // The dial can succeed although the stack closed meanwhile. DoClose did not see the new
  // connection, so the flow ends here instead of being piped.
  if (!remote || closed) {
    if (!remote) LOG_ERROR("failed to dial: {}", remote.error().message());
    origin->Close();
    flows.erase(it);
    tcp_nat.Release(port, common::MonoTime::now());
    co_return;
  }
  // From here on a close reaches both ends, which is what brings the pipe to an end.
  it->remote = remote->get();
  co_await tunnel::Pipe(*origin, **remote, options.Pipe);
  // Erased before the two connections are destroyed, so DoClose cannot meet dangling pointers. The
  // iterator stays valid because a list keeps it while other flows come and go.
  flows.erase(it);
  tcp_nat.Release(port, common::MonoTime::now());
}

}  // namespace mpcore::tun
