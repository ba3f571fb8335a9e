// lwIP's options define TCP_MSS, which the system's TCP header also defines: include lwIP first,
// keep what is needed of its options, and drop the name.
extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcpip.h"
#include "lwip/timeouts.h"
}
namespace {
constexpr size_t kSendQueueLen = TCP_SND_QUEUELEN;
constexpr size_t kWindowUpdateThreshold = TCP_WND_UPDATE_THRESHOLD;
// Bytes a connection may have queued and unacknowledged: the library starts each connection at
// its build-time TCP_SND_BUF (64 KiB) but also bounds the queue by TCP_SND_QUEUELEN segments,
// which hold about four times that in full segments; eight are kept for small writes.
constexpr uint32_t kSendBuffer = (TCP_SND_QUEUELEN - 8) * TCP_MSS;
static_assert(kSendBuffer > TCP_SND_BUF);
// Room kept in a segment handed to a segmenting link for the IP and TCP headers and the
// library's own header space in front of its buffers (a buffer's total length is 16 bits).
constexpr size_t kSegmentHeadroom = 256;
// How often the NAT ports of closed connections are checked for release.
constexpr u32_t kSweepIntervalMs = 250;
}
#undef TCP_MSS

#include "tunstack/core/lwip/stack.h"
#include "tunstack/core/nat/ack.h"
#include "tunstack/core/nat/reset.h"
#include "tunstack/log/log.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

namespace tunstack::core::lwip {

namespace {

std::atomic<bool> g_running{false};

void StartCoreOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> done;
    tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &done);
    done.get_future().wait();
  });
}

struct CoreLock {
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

ip4_addr_t Addr(const std::array<uint8_t, 4>& a) {
  ip4_addr_t r;
  IP4_ADDR(&r, a[0], a[1], a[2], a[3]);
  return r;
}

// Arms `timer` for the deadline `d` (zero: none).
void Arm(asio::steady_timer& timer, ::common::TimePoint d) {
  if (::common::IsZero(d)) {
    timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    auto wait = d - ::common::MonoTime::now();
    timer.expires_after(wait.count() > 0 ? std::chrono::duration_cast<asio::steady_timer::duration>(wait)
                                         : asio::steady_timer::duration::zero());
  }
}

bool Passed(::common::TimePoint d) { return !::common::IsZero(d) && ::common::MonoTime::now() >= d; }

}  // namespace

// A pbuf over an inbound packet's own bytes: the core reads the segment in place (no copy into
// a buffer of its own), and a connection takes the bytes over as one chunk when the segment
// reaches it whole (TakeChunk).
struct PacketPbuf : pbuf_custom {
  std::vector<uint8_t> bytes;

  static void Free(::pbuf* p) { delete static_cast<PacketPbuf*>(reinterpret_cast<pbuf_custom*>(p)); }
  // A pbuf for `packet` (at most 0xFFFF bytes), or null.
  static ::pbuf* Make(std::vector<uint8_t> packet) {
    auto* pp = new PacketPbuf();
    pp->bytes = std::move(packet);
    pp->custom_free_function = &PacketPbuf::Free;
    const auto len = static_cast<u16_t>(pp->bytes.size());
    ::pbuf* p = pbuf_alloced_custom(PBUF_RAW, len, PBUF_REF, pp, pp->bytes.data(), len);
    if (p == nullptr) delete pp;
    return p;
  }
};

// Received bytes [begin, end) of `bytes`.
struct Chunk {
  std::vector<uint8_t> bytes;
  size_t begin = 0;
  size_t end = 0;
  size_t size() const { return end - begin; }
};

// The bytes of a received pbuf chain: moved out of the packet when the chain is one whole
// PacketPbuf nobody else holds, else copied.
static Chunk TakeChunk(pbuf* p) {
  if (p->next == nullptr && p->ref == 1 && (p->flags & PBUF_FLAG_IS_CUSTOM) != 0 &&
      reinterpret_cast<pbuf_custom*>(p)->custom_free_function == &PacketPbuf::Free) {
    auto* pp = static_cast<PacketPbuf*>(reinterpret_cast<pbuf_custom*>(p));
    const auto begin = static_cast<size_t>(static_cast<const uint8_t*>(p->payload) - pp->bytes.data());
    if (begin + p->len <= pp->bytes.size()) return Chunk{std::move(pp->bytes), begin, begin + p->len};
  }
  Chunk c{std::vector<uint8_t>(p->tot_len), 0, p->tot_len};
  pbuf_copy_partial(p, c.bytes.data(), p->tot_len, 0);
  return c;
}

struct Stack::Impl {
  netif nif{};
  tcp_pcb* listener = nullptr;
};

struct Stack::Counters {
  std::atomic<uint64_t> packets_in{0}, invalid{0}, tcp_in{0}, tcp_out{0}, tcp_resets{0}, tcp_accepted{0},
      udp_in{0}, udp_opened{0}, udp_refused{0}, udp_dropped{0}, echo_replies{0}, echo_limited{0},
      outbound_dropped{0};
};

int SendQueueBytes() { return static_cast<int>(kSendBuffer); }

std::string FormatStackStats(const StackStats& s) {
  std::string out = "{";
  auto add = [&out](const char* name, uint64_t v) {
    if (out.size() > 1) out += ' ';
    out += name;
    out += ':';
    out += std::to_string(v);
  };
  add("PacketsIn", s.PacketsIn);
  add("InvalidPackets", s.InvalidPackets);
  add("TCPSegmentsIn", s.TCPSegmentsIn);
  add("TCPSegmentsOut", s.TCPSegmentsOut);
  add("TCPResets", s.TCPResets);
  add("TCPAccepted", s.TCPAccepted);
  add("TCPFlows", s.TCPFlows);
  add("TCPPending", s.TCPPending);
  add("UDPDatagramsIn", s.UDPDatagramsIn);
  add("UDPDatagramsOut", s.UDPDatagramsOut);
  add("UDPFlowsOpened", s.UDPFlowsOpened);
  add("UDPFlowsRefused", s.UDPFlowsRefused);
  add("UDPDropped", s.UDPDropped);
  add("UDPFlows", s.UDPFlows);
  add("EchoReplies", s.EchoReplies);
  add("EchoRateLimited", s.EchoRateLimited);
  add("FragmentsHeld", s.FragmentsHeld);
  add("DatagramsReassembled", s.DatagramsReassembled);
  add("FragmentsDropped", s.FragmentsDropped);
  add("FragmentListsLost", s.FragmentListsLost);
  add("FragmentsRefused", s.FragmentsRefused);
  add("OutboundDropped", s.OutboundDropped);
  return out + "}";
}

// One accepted connection: its pcb (under the core's lock) and the bytes lwIP has handed over.
class ConnState : public std::enable_shared_from_this<ConnState> {
 public:
  ConnState(Stack* stack, tcp_pcb* pcb, nat::FlowId id)
      : stack_(stack), pcb_(pcb), id_(std::move(id)), nat_port_(pcb->remote_port),
        recv_limit_(stack->config_.receive_buffer_bytes),
        read_timer_(stack->strand_), write_timer_(stack->strand_) {}

  // lwIP callbacks (core lock held, lwIP's thread). They never wait.
  static err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* s = static_cast<ConnState*>(arg);
    size_t credit = 0;
    {
      std::lock_guard lock(s->mu_);
      if (p == nullptr) {
        s->eof_ = true;
      } else {
        Chunk chunk = TakeChunk(p);
        s->recv_bytes_ += chunk.size();
        s->recv_.push_back(std::move(chunk));
        // While the connection's own buffer has room the window reopens at once; beyond it the
        // reader gives the window back as it takes the bytes.
        if (s->recv_bytes_ <= s->recv_limit_) {
          credit = p->tot_len;
        } else {
          s->withheld_ += p->tot_len;
        }
      }
    }
    if (p != nullptr) pbuf_free(p);
    Recved(pcb, credit);
    s->WakeRead();
    return ERR_OK;
  }
  // Core lock held: opens the window by `n` bytes, up to MaxWindow. The library's own window
  // update stops at its build-time 64 KiB; with window scaling (a shift of 1 in this build) the
  // header carries twice that, so the window is kept here.
  static void Recved(tcp_pcb* pcb, size_t n) {
    const tcpwnd_size_t max = MaxWindow(pcb);
    pcb->rcv_wnd = static_cast<tcpwnd_size_t>(std::min<size_t>(size_t{pcb->rcv_wnd} + n, max));
    if (tcp_update_rcv_ann_wnd(pcb) >= kWindowUpdateThreshold) {
      tcp_ack_now(pcb);
      tcp_output(pcb);
    }
  }
  // The largest window the connection's header can announce.
  static tcpwnd_size_t MaxWindow(const tcp_pcb* pcb) {
    if ((pcb->flags & TF_WND_SCALE) == 0) return 0xFFFF;
    return static_cast<tcpwnd_size_t>(0xFFFFu << pcb->rcv_scale);
  }
  static err_t OnSent(void* arg, tcp_pcb*, u16_t) {
    static_cast<ConnState*>(arg)->WakeWrite();
    return ERR_OK;
  }
  static void OnErr(void* arg, err_t err) {
    // The pcb is already freed.
    auto self = static_cast<ConnState*>(arg)->shared_from_this();
    {
      std::lock_guard lock(self->mu_);
      self->error_ = err == ERR_RST ? ::common::Error("connection reset by peer") : ::common::Error("connection aborted");
    }
    self->pcb_ = nullptr;
    self->Detach();
    self->WakeRead();
    self->WakeWrite();
  }

  // Core lock held: forgets the pcb's callbacks, leaves the stack's set and frees the NAT port,
  // or with `pcb_lives` (the core goes on sending and acknowledging after a close) has the stack
  // free it once the core has let the pcb go.
  void Detach(bool pcb_lives = false) {
    if (stack_ == nullptr) return;
    if (pcb_ != nullptr) {
      tcp_arg(pcb_, nullptr);
      tcp_recv(pcb_, nullptr);
      tcp_sent(pcb_, nullptr);
      tcp_err(pcb_, nullptr);
    }
    if (pcb_lives) {
      stack_->ReleaseWhenGone(nat_port_);
    } else {
      stack_->ReleasePort(nat_port_);
    }
    auto self = shared_from_this();
    stack_->conns_.erase(self);
    stack_ = nullptr;
  }

  // Core lock held: the stack stops; the connection is aborted.
  void Abort() {
    if (tcp_pcb* pcb = pcb_; pcb != nullptr) {
      tcp_arg(pcb, nullptr);
      tcp_recv(pcb, nullptr);
      tcp_sent(pcb, nullptr);
      tcp_err(pcb, nullptr);
      pcb_ = nullptr;
      // The reset reaches the client through the NAT entry: the port is freed after it.
      tcp_abort(pcb);
    }
    Detach();
    {
      std::lock_guard lock(mu_);
      if (!error_) error_ = ::common::Error("connection aborted");
    }
    WakeRead();
    WakeWrite();
  }

  // Any thread: the reader (writer) looks again. One wake-up at a time is in flight.
  void WakeRead() {
    if (read_wake_.exchange(true)) return;
    asio::post(read_timer_.get_executor(), [self = shared_from_this()] {
      self->read_wake_ = false;
      self->read_timer_.cancel();
    });
  }
  void WakeWrite() {
    if (write_wake_.exchange(true)) return;
    asio::post(write_timer_.get_executor(), [self = shared_from_this()] {
      self->write_wake_ = false;
      self->write_timer_.cancel();
    });
  }

  Stack* stack_;     // under the core's lock; null once detached
  tcp_pcb* pcb_;     // under the core's lock; null once gone
  nat::FlowId id_;
  uint16_t nat_port_;
  std::mutex mu_;
  const size_t recv_limit_;               // bytes held before the window waits for the reader
  std::deque<Chunk> recv_;                // under mu_: received chunks in order
  size_t recv_bytes_ = 0;                 // under mu_: unread bytes in recv_
  size_t withheld_ = 0;                   // under mu_: received bytes whose window is not back
  bool eof_ = false;                      // under mu_
  std::atomic<bool> read_wake_{false};
  std::atomic<bool> write_wake_{false};
  std::optional<::common::Error> error_;    // under mu_
  // On the strand:
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  ::common::TimePoint read_deadline_{};
  ::common::TimePoint write_deadline_{};
  bool closed_ = false;
};

namespace {

class LwipConn final : public ::common::conn::StreamConn {
 public:
  explicit LwipConn(std::shared_ptr<ConnState> s) : s_(std::move(s)) {}
  ~LwipConn() override { Close(); }

  asio::awaitable<::common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      if (s_->closed_) co_return ::common::Fail(::common::conn::ClosedConnection());
      size_t n = 0;
      size_t credit = 0;
      {
        std::lock_guard lock(s_->mu_);
        if (s_->recv_bytes_ > 0) {
          while (n < buf.size() && !s_->recv_.empty()) {
            auto& front = s_->recv_.front();
            const size_t take = std::min(buf.size() - n, front.size());
            std::memcpy(buf.data() + n, front.bytes.data() + front.begin, take);
            n += take;
            front.begin += take;
            if (front.size() == 0) s_->recv_.pop_front();
          }
          s_->recv_bytes_ -= n;
          if (s_->withheld_ > 0 && s_->recv_bytes_ <= s_->recv_limit_) std::swap(credit, s_->withheld_);
        } else if (s_->eof_) {
          co_return ::common::Fail(::common::Error::EndOfInput());
        } else if (s_->error_) {
          co_return ::common::Fail(*s_->error_);
        }
      }
      if (n > 0) {
        if (credit > 0) {
          CoreLock core;
          if (s_->pcb_ != nullptr) ConnState::Recved(s_->pcb_, credit);
        }
        co_return n;
      }
      if (Passed(s_->read_deadline_)) co_return ::common::Fail(::common::conn::DeadlineExceeded());
      Arm(s_->read_timer_, s_->read_deadline_);
      co_await s_->read_timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<::common::conn::WriteResult> Write(std::span<const uint8_t> buf) override {
    size_t sent = 0;
    while (sent < buf.size()) {
      if (s_->closed_) co_return ::common::conn::WriteResult{sent, ::common::conn::ClosedConnection()};
      if (Passed(s_->write_deadline_)) co_return ::common::conn::WriteResult{sent, ::common::conn::DeadlineExceeded()};
      bool progress = false;
      {
        CoreLock core;
        if (s_->pcb_ == nullptr) {
          std::lock_guard lock(s_->mu_);
          co_return ::common::conn::WriteResult{sent, s_->error_.value_or(::common::Error("connection aborted"))};
        }
        size_t n = std::min<size_t>({buf.size() - sent, tcp_sndbuf(s_->pcb_), 0xFFFF});
        if (n > 0 && tcp_sndqueuelen(s_->pcb_) < kSendQueueLen) {
          err_t e = tcp_write(s_->pcb_, buf.data() + sent, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
          if (e == ERR_OK) {
            sent += n;
            progress = true;
            tcp_output(s_->pcb_);
          } else if (e != ERR_MEM) {
            co_return ::common::conn::WriteResult{sent, ::common::Error("write: lwip error " + std::to_string(e))};
          }
        }
      }
      if (progress) continue;
      Arm(s_->write_timer_, s_->write_deadline_);
      co_await s_->write_timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    co_return ::common::conn::WriteResult{sent, std::nullopt};
  }

  void Close() override {
    if (s_->closed_) return;
    s_->closed_ = true;
    {
      CoreLock core;
      tcp_pcb* pcb = s_->pcb_;
      // Queued data and the FIN still leave after the close, and the client's answers to them
      // must still find the flow: its NAT port stays until the core frees the pcb.
      s_->Detach(/*pcb_lives=*/pcb != nullptr);
      s_->pcb_ = nullptr;
      if (pcb != nullptr) {
        // The core resets rather than ends a connection whose window is not at the library's
        // maximum, taking that for received bytes the reader never took. The window kept here is
        // larger; at its full size every byte was taken, so it is shown as the library's.
        if (pcb->rcv_wnd == ConnState::MaxWindow(pcb)) pcb->rcv_wnd = TCP_WND_MAX(pcb);
        if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
      }
    }
    s_->read_timer_.cancel();
    s_->write_timer_.cancel();
  }

  ::common::Result<void> CloseWrite() override {
    CoreLock core;
    if (s_->pcb_ == nullptr) return ::common::Fail(::common::conn::ClosedConnection());
    if (tcp_shutdown(s_->pcb_, 0, 1) != ERR_OK) return ::common::Fail("shutdown failed");
    return {};
  }

  void SetReadDeadline(::common::TimePoint d) override {
    s_->read_deadline_ = d;
    s_->read_timer_.cancel();
  }
  void SetWriteDeadline(::common::TimePoint d) override {
    s_->write_deadline_ = d;
    s_->write_timer_.cancel();
  }
  ::common::conn::Endpoint LocalAddr() const override { return s_->id_.destination; }
  ::common::conn::Endpoint RemoteAddr() const override { return s_->id_.client; }

 private:
  std::shared_ptr<ConnState> s_;
};

}  // namespace

struct StackCallbacks {
  // lwIP's thread, core lock held: releases the NAT ports of closed connections whose pcb the
  // core has freed; a pcb in TIME_WAIT has delivered everything and is freed here at once.
  static void Sweep(void* arg) {
    auto* stack = static_cast<Stack*>(arg);
    stack->sweep_armed_ = false;
    if (stack->closed_) return;
    std::vector<uint16_t> open;
    std::vector<tcp_pcb*> waiting;
    const uint16_t listener = stack->config_.listener_port;
    for (uint16_t port : stack->closing_ports_) {
      auto find = [&](tcp_pcb* list) {
        for (tcp_pcb* p = list; p != nullptr; p = p->next) {
          if (p->local_port == listener && p->remote_port == port) return p;
        }
        return static_cast<tcp_pcb*>(nullptr);
      };
      if (find(tcp_active_pcbs) != nullptr) {
        open.push_back(port);
        continue;
      }
      if (tcp_pcb* tw = find(tcp_tw_pcbs)) waiting.push_back(tw);
      stack->ReleasePort(port);
    }
    for (tcp_pcb* p : waiting) tcp_abort(p);
    stack->closing_ports_ = std::move(open);
    stack->ArmSweep();
  }

  // The interface's IPv4 MTU is raised for a segmenting link, so the core would offer clients
  // an MSS above the device's MTU: a SYN's MSS option is lowered to the device's MTU less 40.
  static void ClampSynMss(std::span<uint8_t> p, uint32_t mtu) {
    if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6 || mtu <= 40) return;
    const size_t ip_len = static_cast<size_t>(p[0] & 0x0F) * 4;
    if (p.size() < ip_len + 20 || (p[ip_len + 13] & 0x02) == 0) return;
    const size_t tcp_len = static_cast<size_t>(p[ip_len + 12] >> 4) * 4;
    if (tcp_len < 20 || p.size() < ip_len + tcp_len) return;
    const auto limit = static_cast<uint16_t>(std::min<uint32_t>(mtu - 40, 0xFFFF));
    uint8_t* t = p.data() + ip_len;
    for (size_t i = 20; i < tcp_len;) {
      const uint8_t kind = t[i];
      if (kind == 0) return;
      if (kind == 1) {
        ++i;
        continue;
      }
      if (i + 1 >= tcp_len || t[i + 1] < 2 || i + t[i + 1] > tcp_len) return;
      // The MSS option sits at an even offset in the headers lwIP writes (its first option).
      if (kind == 2 && t[i + 1] == 4 && i % 2 == 0) {
        const auto old = static_cast<uint16_t>(t[i + 2] << 8 | t[i + 3]);
        if (old <= limit) return;
        t[i + 2] = static_cast<uint8_t>(limit >> 8);
        t[i + 3] = static_cast<uint8_t>(limit);
        // The checksum moves by the changed word (RFC 1624).
        const auto c = static_cast<uint16_t>(t[16] << 8 | t[17]);
        uint32_t sum = static_cast<uint16_t>(~c) + static_cast<uint16_t>(~old) + limit;
        sum = (sum & 0xFFFF) + (sum >> 16);
        sum = (sum & 0xFFFF) + (sum >> 16);
        const auto n = static_cast<uint16_t>(~sum);
        t[16] = static_cast<uint8_t>(n >> 8);
        t[17] = static_cast<uint8_t>(n);
        return;
      }
      i += t[i + 1];
    }
  }

  // For a core's packet (before the shim's rewrite) carrying more TCP payload than its
  // connection's MSS toward the client: that MSS; else 0.
  static uint16_t SegmentSizeFor(const Stack& stack, std::span<const uint8_t> p) {
    if (p.size() < 40) return 0;
    size_t ip_len;
    if ((p[0] >> 4) == 4) {
      ip_len = static_cast<size_t>(p[0] & 0x0F) * 4;
      if (p[9] != 6) return 0;
    } else if ((p[0] >> 4) == 6) {
      ip_len = 40;
      if (p[6] != 6) return 0;
    } else {
      return 0;
    }
    if (p.size() < ip_len + 20) return 0;
    const size_t tcp_len = static_cast<size_t>(p[ip_len + 12] >> 4) * 4;
    const auto nat_port = static_cast<uint16_t>(p[ip_len + 2] << 8 | p[ip_len + 3]);
    auto it = stack.segment_sizes_.find(nat_port);
    if (it == stack.segment_sizes_.end() || p.size() < ip_len + tcp_len) return 0;
    return p.size() - ip_len - tcp_len > it->second ? it->second : 0;
  }

  static err_t Send(netif* nif, pbuf* p) {
    auto* stack = static_cast<Stack*>(nif->state);
    std::vector<uint8_t> packet(p->tot_len);
    pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
    if (stack->impl_->nif.mtu > stack->link_.MTU()) ClampSynMss(packet, stack->link_.MTU());
    const uint16_t segment_size = stack->segment_sizes_.empty() ? 0 : SegmentSizeFor(*stack, packet);
    if (stack->nat_.RewriteOutbound(packet) == nat::Verdict::kForward) {
      if (segment_size > 0) {
        // A segment larger than the client's MSS: the device cuts it. What the batch holds
        // leaves first.
        if (auto* out = stack->batch_out_; out != nullptr && !out->empty()) {
          const size_t queued = stack->link_.WritePackets(*out);
          if (queued < out->size()) {
            stack->counters_->outbound_dropped.fetch_add(out->size() - queued, std::memory_order_relaxed);
          }
          out->clear();
        }
        stack->counters_->tcp_out.fetch_add(1, std::memory_order_relaxed);
        if (!stack->link_.WriteSegmented(std::move(packet), segment_size)) {
          stack->counters_->outbound_dropped.fetch_add(1, std::memory_order_relaxed);
        }
        return ERR_OK;
      }
      if (auto* out = stack->batch_out_; out != nullptr) {
        // Sent after the batch; an acknowledgement made redundant by this one is not.
        if (!out->empty() && nat::Supersedes(packet, out->back())) {
          out->back() = std::move(packet);
        } else {
          stack->counters_->tcp_out.fetch_add(1, std::memory_order_relaxed);
          out->push_back(std::move(packet));
        }
        return ERR_OK;
      }
      stack->counters_->tcp_out.fetch_add(1, std::memory_order_relaxed);
      if (!stack->link_.WritePacket(std::move(packet))) {
        stack->counters_->outbound_dropped.fetch_add(1, std::memory_order_relaxed);
      }
    }
    return ERR_OK;
  }
  static err_t Output(netif* nif, pbuf* p, const ip4_addr_t*) { return Send(nif, p); }
  static err_t Output6(netif* nif, pbuf* p, const ip6_addr_t*) { return Send(nif, p); }
  static err_t Init(netif* nif) {
    auto* stack = static_cast<Stack*>(nif->state);
    nif->name[0] = 'u';
    nif->name[1] = 's';
    nif->output = Output;
    nif->output_ip6 = Output6;
    nif->mtu = static_cast<u16_t>(std::min<uint32_t>(stack->link_.MTU(), 0xFFFF));
    nif->mtu6 = nif->mtu;
    // A link that segments TCP takes IPv4 packets up to its limit: the core must not cut its
    // large segments into IP fragments at the device's MTU (a connection's MSS toward the client
    // still follows the device's MTU, see Accept). IPv6 keeps the device's MTU.
    if (const size_t limit = stack->link_.SegmentationLimit(); limit > nif->mtu) {
      nif->mtu = static_cast<u16_t>(std::min<size_t>(limit, 0xFFFF));
    }
    return ERR_OK;
  }
  static err_t Accept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* stack = static_cast<Stack*>(arg);
    if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
    auto id = stack->nat_.Accept(pcb->remote_port);
    if (!id || stack->closed_ || stack->stopping_) {
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    const adapter::ConnID conn_id{id->destination.port, id->destination.address, id->client.port, id->client.address};
    auto state = std::make_shared<ConnState>(stack, pcb, *id);
    tcp_arg(pcb, state.get());
    tcp_recv(pcb, &ConnState::OnRecv);
    tcp_sent(pcb, &ConnState::OnSent);
    tcp_err(pcb, &ConnState::OnErr);
    ip_set_option(pcb, SOF_KEEPALIVE);
    pcb->keep_idle = static_cast<u32_t>(stack->config_.keepalive_idle.count() * 1000);
    pcb->keep_intvl = static_cast<u32_t>(stack->config_.keepalive_interval.count() * 1000);
    pcb->keep_cnt = stack->config_.keepalive_count;
    pcb->ttl = stack->config_.ttl;
    if (stack->config_.no_delay) tcp_nagle_disable(pcb);
    // The largest window from the start (the core accepts with 64 KiB), and a larger send buffer.
    ConnState::Recved(pcb, ConnState::MaxWindow(pcb));
    pcb->snd_buf = kSendBuffer;
    // A link that segments TCP itself gets segments of up to 64 KiB: the core then handles one
    // segment (and the device one write) per many packets of the client's MSS.
    // IPv4 only so far: the kernel's cutting of IPv6 segments written to the device is not
    // covered by a test yet.
    if (const size_t limit = stack->link_.SegmentationLimit(); limit > 0 && pcb->mss > 0 && !IP_IS_V6_VAL(pcb->remote_ip)) {
      const size_t headers = 20 + 20;
      const size_t mtu = stack->link_.MTU();
      const u16_t mss = static_cast<u16_t>(mtu > headers ? std::min<size_t>(pcb->mss, mtu - headers) : pcb->mss);
      const size_t room = std::min<size_t>(limit, 0xFFFF) - kSegmentHeadroom;
      if (room / mss > 1) {
        stack->segment_sizes_[pcb->remote_port] = mss;
        pcb->mss = static_cast<u16_t>(room / mss * mss);
        // The core sends only whole segments within its congestion window, which it may have
        // sized from the client's MSS: at least two of the large ones.
        pcb->cwnd = std::max<tcpwnd_size_t>(pcb->cwnd, 2 * tcpwnd_size_t{pcb->mss});
      }
    }
    stack->conns_.insert(state);
    stack->counters_->tcp_accepted.fetch_add(1, std::memory_order_relaxed);
    stack->handler_.HandleTCP(adapter::NewTCPConn(std::make_unique<LwipConn>(state), conn_id));
    return ERR_OK;
  }
};

Stack::Stack(asio::any_io_executor executor, device::LinkEndpoint& link, tunnel::TunnelOptions options,
             StackConfig config, adapter::TransportHandler* handler)
    : strand_(asio::make_strand(executor)),
      link_(link),
      config_(config),
      tunnel_(strand_, options),
      handler_(handler != nullptr ? *handler : tunnel_),
      nat_(nat::NatConfig{.interface_ip = config.interface_ip,
                          .fake_peer_ip = config.fake_peer_ip,
                          .interface_ip6 = config.interface_ip6,
                          .fake_peer_ip6 = config.fake_peer_ip6,
                          .listener_port = config.listener_port,
                          .max_pending = config.max_pending}),
      impl_(std::make_unique<Impl>()),
      echo_limit_(config.icmp_burst, config.icmp_limit),
      counters_(std::make_unique<Counters>()) {
  udp_ = nat::UdpFlows::New(
      strand_, nat::UdpFlowsConfig{.max_flows = config.max_udp_flows, .ttl = config.ttl},
      [this](std::vector<uint8_t> packet) {
        if (link_.WritePacket(std::move(packet))) return true;
        counters_->outbound_dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
      },
      [this](std::unique_ptr<::common::conn::PacketConn> conn, ::common::conn::Endpoint client,
             ::common::conn::Endpoint destination) {
        handler_.HandleUDP(adapter::NewUDPConn(
            std::move(conn), adapter::ConnID{destination.port, destination.address, client.port, client.address}));
      });
}

::common::Result<std::unique_ptr<Stack>> Stack::New(asio::any_io_executor executor, device::LinkEndpoint& link,
                                                    tunnel::TunnelOptions options, StackConfig config,
                                                    adapter::TransportHandler* handler) {
  if (g_running.exchange(true)) return ::common::Fail("user-space stack already running");
  StartCoreOnce();
  std::unique_ptr<Stack> s(new Stack(std::move(executor), link, options, config, handler));
  {
    CoreLock core;
    ip4_addr_t ip = Addr(config.interface_ip);
    ip4_addr_t mask;
    IP4_ADDR(&mask, 255, 255, 255, 252);
    ip4_addr_t gw = Addr(config.fake_peer_ip);
    if (netif_add(&s->impl_->nif, &ip, &mask, &gw, s.get(), StackCallbacks::Init, ip_input) == nullptr) {
      g_running = false;
      return ::common::Fail("user-space stack: add interface failed");
    }
    ip6_addr_t ip6;
    std::memcpy(&ip6.addr, config.interface_ip6.data(), 16);
    ip6_addr_clear_zone(&ip6);
    netif_ip6_addr_set(&s->impl_->nif, 0, &ip6);
    netif_ip6_addr_set_state(&s->impl_->nif, 0, IP6_ADDR_PREFERRED);
    netif_set_default(&s->impl_->nif);
    netif_set_link_up(&s->impl_->nif);
    netif_set_up(&s->impl_->nif);
    // One listener for both families: the shim hands it only rewritten flows.
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (pcb != nullptr) ip_set_option(pcb, SOF_REUSEADDR);
    if (pcb == nullptr || tcp_bind(pcb, IP_ANY_TYPE, config.listener_port) != ERR_OK) {
      if (pcb != nullptr) tcp_abort(pcb);
      netif_remove(&s->impl_->nif);
      g_running = false;
      return ::common::Fail("user-space stack: listen failed");
    }
    tcp_pcb* l = tcp_listen(pcb);
    if (l == nullptr) {
      tcp_abort(pcb);
      netif_remove(&s->impl_->nif);
      g_running = false;
      return ::common::Fail("user-space stack: listen failed");
    }
    tcp_arg(l, s.get());
    tcp_accept(l, StackCallbacks::Accept);
    s->impl_->listener = l;
  }
  link.Attach(s.get());
  return s;
}

Stack::~Stack() { Close(); }

void Stack::Close() {
  size_t reset = 0;
  {
    CoreLock core;
    if (closed_ || stopping_) return;
    stopping_ = true;
    // Every connection still open ends with a reset towards its client while the link still
    // carries packets both ways: the resets go out, and a client's late segments are answered
    // with resets too.
    auto conns = conns_;
    reset = conns.size();
    for (auto& c : conns) c->Abort();
    conns_.clear();
  }
  if (reset > 0) {
    constexpr auto kResetBound = std::chrono::milliseconds(200);
    constexpr auto kQuiet = std::chrono::milliseconds(20);
    (void)link_.WaitSent(kResetBound);
    std::this_thread::sleep_for(kQuiet);
    (void)link_.WaitSent(kQuiet);
  }
  {
    CoreLock core;
    closed_ = true;
  }
  {
    std::lock_guard lock(shim_mu_);
    shim_closed_ = true;
  }
  udp_->Close();
  link_.Attach(nullptr);
  {
    CoreLock core;
    if (sweep_armed_) sys_untimeout(&StackCallbacks::Sweep, this);
    sweep_armed_ = false;
    auto conns = conns_;
    for (auto& c : conns) c->Abort();
    conns_.clear();
    if (impl_->listener != nullptr) {
      tcp_arg(impl_->listener, nullptr);
      tcp_accept(impl_->listener, nullptr);
      tcp_close(impl_->listener);
      impl_->listener = nullptr;
    }
    // Connections in TIME_WAIT would meet the next stack's flows on the same NAT ports (the
    // interface removal ends the others).
    std::vector<tcp_pcb*> waiting;
    for (tcp_pcb* p = tcp_tw_pcbs; p != nullptr; p = p->next) {
      if (p->local_port == config_.listener_port) waiting.push_back(p);
    }
    for (tcp_pcb* p : waiting) tcp_abort(p);
    netif_remove(&impl_->nif);
  }
  g_running = false;
}

void Stack::ReleasePort(uint16_t nat_port) {
  nat_.Release(nat_port);
  segment_sizes_.erase(nat_port);
}

void Stack::ReleaseWhenGone(uint16_t nat_port) {
  closing_ports_.push_back(nat_port);
  ArmSweep();
}

void Stack::ArmSweep() {
  if (sweep_armed_ || closed_ || closing_ports_.empty()) return;
  sweep_armed_ = true;
  sys_timeout(kSweepIntervalMs, &StackCallbacks::Sweep, this);
}

void Stack::DeliverNetworkPacket(uint16_t protocol, std::vector<uint8_t> packet) {
  device::InboundPacket one{protocol, std::move(packet)};
  DeliverNetworkPackets(std::span(&one, 1));
}

void Stack::DeliverNetworkPackets(std::span<device::InboundPacket> batch) {
  std::vector<std::vector<uint8_t>> out;
  {
    CoreLock core;
    batch_out_ = &out;
    for (auto& p : batch) DeliverOne(std::move(p.packet));
    batch_out_ = nullptr;
  }
  if (out.empty()) return;
  const size_t queued = link_.WritePackets(out);
  if (queued < out.size()) counters_->outbound_dropped.fetch_add(out.size() - queued, std::memory_order_relaxed);
}

std::optional<std::vector<uint8_t>> Stack::Reassemble(std::span<const uint8_t> packet) {
  const auto now = ::common::MonoTime::now();
  auto r = fragments_.Add(packet, now);
  if (r.verdict == nat::FragmentVerdict::kReassembled) return std::move(r.packet);
  if (r.verdict == nat::FragmentVerdict::kRefused || r.verdict == nat::FragmentVerdict::kDropped) {
    // One line per interval at most, with the totals so far.
    constexpr auto kLogEvery = std::chrono::seconds(10);
    const auto st = fragments_.Stats();
    const uint64_t refusals = st.refused4 + st.refused6 + st.dropped;
    if (refusals > fragment_log_count_ && (fragment_log_count_ == 0 || now - fragment_log_at_ >= kLogEvery)) {
      log::Emit(log::StackLevel::kWarning,
                fmt::format("fragments not delivered: {} IPv6, {} IPv4 of TCP or ICMP, {} IPv4 UDP refused",
                            st.refused6, st.refused4, st.dropped));
      fragment_log_at_ = now;
      fragment_log_count_ = refusals;
    }
  }
  return std::nullopt;
}

void Stack::DeliverOne(std::vector<uint8_t> packet) {
  counters_->packets_in.fetch_add(1, std::memory_order_relaxed);
  if (nat::IsFragment(packet)) {
    auto whole = Reassemble(packet);
    if (!whole) return;
    packet = std::move(*whole);
  }
  auto info = nat::ReadPacket(packet);
  if (!info) {
    counters_->invalid.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  switch (info->protocol) {
    case 6:
      DeliverTCP(std::move(packet));
      return;
    case 17: {
      std::lock_guard lock(shim_mu_);
      if (shim_closed_) return;
      switch (udp_->Deliver(info->source, info->destination, nat::UdpPayload(packet, *info))) {
        case nat::UdpFlows::Delivery::kOpened:
          counters_->udp_opened.fetch_add(1, std::memory_order_relaxed);
          [[fallthrough]];
        case nat::UdpFlows::Delivery::kQueued:
          counters_->udp_in.fetch_add(1, std::memory_order_relaxed);
          break;
        case nat::UdpFlows::Delivery::kRefused:
          counters_->udp_refused.fetch_add(1, std::memory_order_relaxed);
          log::Emit(log::StackLevel::kDebug,
                    fmt::format("forward udp request: {}:{}->{}:{}: too many flows", info->source.address.to_string(),
                                info->source.port, info->destination.address.to_string(), info->destination.port));
          break;
        case nat::UdpFlows::Delivery::kDropped:
          counters_->udp_dropped.fetch_add(1, std::memory_order_relaxed);
          break;
      }
      return;
    }
    case 1:
    case 58: {
      std::lock_guard lock(shim_mu_);
      if (shim_closed_) return;
      auto reply = nat::MakeEchoReply(packet, config_.ttl);
      if (!reply) {
        counters_->invalid.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (!echo_limit_.Allow(::common::MonoTime::now())) {
        counters_->echo_limited.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (link_.WritePacket(std::move(*reply))) {
        counters_->echo_replies.fetch_add(1, std::memory_order_relaxed);
      } else {
        counters_->outbound_dropped.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    }
    default:
      counters_->invalid.fetch_add(1, std::memory_order_relaxed);
      return;
  }
}

void Stack::DeliverTCP(std::vector<uint8_t> packet) {
  if (closed_) return;
  // The core's buffers hold at most 0xFFFF bytes; a longer packet would be cut.
  if (packet.size() > 0xFFFF) {
    counters_->invalid.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  switch (nat_.RewriteInbound(packet)) {
    case nat::Verdict::kForward:
      break;
    case nat::Verdict::kRefuse:
      // The packet is still as the client sent it: answer with a reset.
      // A connection request (SYN without ACK) the shim has no room for.
      if (auto info = nat::ReadPacket(packet);
          info && (packet[info->transport_offset + 13] & 0x12) == 0x02) {
        log::Emit(log::StackLevel::kDebug,
                  fmt::format("forward tcp request: {}:{}->{}:{}: connection limit reached",
                              info->source.address.to_string(), info->source.port,
                              info->destination.address.to_string(), info->destination.port));
      }
      if (auto rst = nat::MakeReset(packet)) {
        counters_->tcp_resets.fetch_add(1, std::memory_order_relaxed);
        (void)link_.WritePacket(std::move(*rst));
      }
      return;
    case nat::Verdict::kDrop:
      counters_->invalid.fetch_add(1, std::memory_order_relaxed);
      return;
  }
  pbuf* p = PacketPbuf::Make(std::move(packet));
  if (p == nullptr) return;
  counters_->tcp_in.fetch_add(1, std::memory_order_relaxed);
  if (impl_->nif.input(p, &impl_->nif) != ERR_OK) pbuf_free(p);
}

StackStats Stack::Stats() {
  StackStats s;
  const auto& c = *counters_;
  s.PacketsIn = c.packets_in.load();
  s.InvalidPackets = c.invalid.load();
  s.TCPSegmentsIn = c.tcp_in.load();
  s.TCPSegmentsOut = c.tcp_out.load();
  s.TCPResets = c.tcp_resets.load();
  s.TCPAccepted = c.tcp_accepted.load();
  {
    CoreLock core;
    s.TCPFlows = nat_.Flows();
    s.TCPPending = nat_.Pending();
  }
  s.UDPDatagramsIn = c.udp_in.load();
  s.UDPDatagramsOut = udp_->RepliesSent();
  s.UDPFlowsOpened = c.udp_opened.load();
  s.UDPFlowsRefused = c.udp_refused.load();
  s.UDPDropped = c.udp_dropped.load();
  s.UDPFlows = udp_->Flows();
  s.EchoReplies = c.echo_replies.load();
  s.EchoRateLimited = c.echo_limited.load();
  s.OutboundDropped = c.outbound_dropped.load();
  {
    CoreLock core;
    const auto f = fragments_.Stats();
    s.FragmentsHeld = f.held;
    s.DatagramsReassembled = f.reassembled;
    s.FragmentsDropped = f.dropped;
    s.FragmentListsLost = f.lists_lost;
    s.FragmentsRefused = f.refused4 + f.refused6;
  }
  return s;
}

size_t Stack::Flows() {
  CoreLock core;
  return nat_.Flows();
}

size_t Stack::Pending() {
  CoreLock core;
  return nat_.Pending();
}

}  // namespace tunstack::core::lwip
