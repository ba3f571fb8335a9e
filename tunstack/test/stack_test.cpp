// The user-space stack over a scripted link: packets are handed to it as the device would, and
// what it writes back is read from the link. Far ends are in-memory pipes of a test dialer.
#include "tunstack/core/lwip/stack.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include "common/conn/pipe.h"
#include "mpcore/common/rawtcpip/checksum.h"
#include "mpcore/common/rawtcpip/packet.h"
#include "tunstack/core/nat/datagram.h"
#include "tunstack/test/fragment_packets.h"
#include "tunstack/log/log.h"
#include "tunstack/proxy/proxy.h"
#include "tunstack/tunnel/statistic/statistic.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tunstack::core::lwip {
namespace {

using namespace std::chrono_literals;
using ::common::conn::Endpoint;
using ::common::conn::PacketConn;
using ::common::conn::StreamConn;
namespace raw = mpcore::rawtcpip;

Endpoint Ep(const char* ip, uint16_t port) { return Endpoint(asio::ip::make_address(ip), port); }

// A link whose outbound packets the test takes.
class ScriptedLink final : public device::LinkEndpoint {
 public:
  uint32_t MTU() const override { return mtu; }
  uint32_t mtu = 1500;
  void Attach(device::NetworkDispatcher* d) override { attached_ = d != nullptr; }
  bool IsAttached() const override { return attached_; }
  ::common::Result<void> WritePacket(std::vector<uint8_t> packet) override {
    std::lock_guard lock(mu_);
    out_.push_back(std::move(packet));
    cv_.notify_all();
    return {};
  }
  void Wait() override {}
  // With `segmentation_limit` above 0 the link takes large TCP packets to segment; it records
  // each such packet's segment size.
  size_t SegmentationLimit() const override { return segmentation_limit; }
  ::common::Result<void> WriteSegmented(std::vector<uint8_t> packet, uint16_t segment_size) override {
    {
      std::lock_guard lock(mu_);
      segment_sizes.push_back({packet.size(), segment_size});
    }
    return WritePacket(std::move(packet));
  }
  size_t segmentation_limit = 0;
  std::vector<std::pair<size_t, uint16_t>> segment_sizes;  // under mu_: (packet size, segment size)
  std::vector<std::pair<size_t, uint16_t>> SegmentSizes() {
    std::lock_guard lock(mu_);
    return segment_sizes;
  }

  // Every packet written so far and not yet taken.
  std::vector<std::vector<uint8_t>> TakeAll() {
    std::lock_guard lock(mu_);
    std::vector<std::vector<uint8_t>> all(std::make_move_iterator(out_.begin()), std::make_move_iterator(out_.end()));
    out_.clear();
    return all;
  }

  // The next written packet that `match` accepts (earlier ones are dropped), or none within `limit`.
  std::optional<std::vector<uint8_t>> Next(const std::function<bool(const std::vector<uint8_t>&)>& match,
                                           std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (!out_.empty()) {
        auto p = std::move(out_.front());
        out_.pop_front();
        if (match(p)) return p;
      }
      if (cv_.wait_until(lock, until) == std::cv_status::timeout && out_.empty()) return std::nullopt;
    }
  }

 private:
  std::atomic<bool> attached_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> out_;
};

// Dials in-memory far ends and keeps their other ends for the test.
class PipeDialer final : public proxy::Dialer {
 public:
  explicit PipeDialer(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<proxy::StreamResult> DialContext(::common::async::CancelToken,
                                                   const metadata::Metadata& m) override {
    if (refuse) {
      Keep(m, nullptr, nullptr);
      co_return proxy::StreamResult(::common::Fail("connection refused"));
    }
    auto [near, far] = ::common::conn::StreamPipe(ex_, 64 * 1024, Ep("10.0.0.9", 4000), *m.TCPAddr());
    Keep(m, std::move(far), nullptr);
    co_return std::move(near);
  }
  asio::awaitable<proxy::PacketResult> DialUDP(const metadata::Metadata& m) override {
    auto [near, far] = ::common::conn::PacketPipe(ex_, Ep("10.0.0.9", 4001), *m.UDPAddr());
    Keep(m, nullptr, std::move(far));
    co_return std::move(near);
  }
  std::atomic<bool> refuse{false};  // TCP dials fail
  size_t Dials() {
    std::lock_guard lock(mu_);
    return dials.size();
  }
  // Waits for the n-th dial (from 1).
  bool WaitDials(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return dials.size() >= n; });
  }

  std::mutex mu_;
  std::vector<metadata::Metadata> dials;
  std::vector<std::unique_ptr<StreamConn>> tcp_far;
  std::vector<std::unique_ptr<PacketConn>> udp_far;

 private:
  void Keep(const metadata::Metadata& m, std::unique_ptr<StreamConn> t, std::unique_ptr<PacketConn> u) {
    std::lock_guard lock(mu_);
    dials.push_back(m);
    if (t) tcp_far.push_back(std::move(t));
    if (u) udp_far.push_back(std::move(u));
    cv_.notify_all();
  }
  std::condition_variable cv_;
  asio::any_io_executor ex_;
};

// A TCP segment with valid checksums (IPv4 or IPv6 by the addresses).
std::vector<uint8_t> Segment(const Endpoint& src, const Endpoint& dst, uint32_t seq, uint32_t ack, uint8_t flags,
                             std::string_view data = {}) {
  const bool v6 = src.address.is_v6();
  const size_t hl = v6 ? 40 : 20;
  std::vector<uint8_t> p(hl + 20 + data.size(), 0);
  if (v6) {
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>((20 + data.size()) >> 8);
    p[5] = static_cast<uint8_t>(20 + data.size());
    p[6] = 6;
    p[7] = 64;
    auto s = src.address.to_v6().to_bytes();
    auto d = dst.address.to_v6().to_bytes();
    std::memcpy(&p[8], s.data(), 16);
    std::memcpy(&p[24], d.data(), 16);
  } else {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 6;
    auto s = src.address.to_v4().to_bytes();
    auto d = dst.address.to_v4().to_bytes();
    std::memcpy(&p[12], s.data(), 4);
    std::memcpy(&p[16], d.data(), 4);
  }
  uint8_t* t = &p[hl];
  auto put16 = [](uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
  };
  auto put32 = [&](uint8_t* at, uint32_t v) {
    put16(at, static_cast<uint16_t>(v >> 16));
    put16(at + 2, static_cast<uint16_t>(v));
  };
  put16(t, src.port);
  put16(t + 2, dst.port);
  put32(t + 4, seq);
  put32(t + 8, ack);
  t[12] = 5 << 4;
  t[13] = flags;
  put16(t + 14, 65535);
  if (!data.empty()) std::memcpy(t + 20, data.data(), data.size());
  if (v6) {
    raw::IPv6Packet ip(p);
    raw::TCPPacket(ip.Payload()).ResetChecksum(ip.PseudoSum());
  } else {
    raw::IPv4Packet ip(p);
    ip.ResetChecksum();
    raw::TCPPacket(ip.Payload()).ResetChecksum(ip.PseudoSum());
  }
  return p;
}

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

struct Seg {
  Endpoint src, dst;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  size_t data = 0;
  bool checksum_ok = false;
  uint16_t window = 0;  // the header's field
};

std::optional<Seg> ReadSegment(const std::vector<uint8_t>& p) {
  auto info = nat::ReadPacket(p);
  if (!info || info->protocol != 6) return std::nullopt;
  const uint8_t* t = p.data() + info->transport_offset;
  auto get32 = [](const uint8_t* a) {
    return static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 | static_cast<uint32_t>(a[2]) << 8 |
           a[3];
  };
  Seg s{info->source, info->destination, get32(t + 4), get32(t + 8), t[13], info->transport_len - (t[12] >> 4) * 4u};
  s.window = static_cast<uint16_t>(t[14] << 8 | t[15]);
  auto copy = p;
  uint32_t pseudo = info->version == 6 ? raw::IPv6Packet(copy).PseudoSum() : raw::IPv4Packet(copy).PseudoSum();
  s.checksum_ok = raw::Checksum(pseudo, std::span(copy).subspan(info->transport_offset, info->transport_len)) ==
                  std::array<uint8_t, 2>{0, 0};
  return s;
}

// `p` (a segment without options) with the window-scale option `shift`, checksums redone.
std::vector<uint8_t> WithWindowScale(std::vector<uint8_t> p, uint8_t shift) {
  const bool v6 = (p[0] >> 4) == 6;
  const size_t hl = v6 ? 40 : 20;
  const uint8_t option[4] = {1, 3, 3, shift};  // no-op, then kind 3 of length 3
  p.insert(p.begin() + static_cast<std::ptrdiff_t>(hl + 20), option, option + 4);
  p[hl + 12] = 6 << 4;
  if (v6) {
    raw::IPv6Packet ip(p);
    ip.SetPayloadLength(static_cast<uint16_t>(p.size() - 40));
    raw::TCPPacket(ip.Payload()).ResetChecksum(ip.PseudoSum());
  } else {
    raw::IPv4Packet ip(p);
    ip.SetTotalLength(static_cast<uint16_t>(p.size()));
    ip.ResetChecksum();
    raw::TCPPacket(ip.Payload()).ResetChecksum(ip.PseudoSum());
  }
  return p;
}

// An echo request with a valid checksum.
std::vector<uint8_t> EchoRequest(const Endpoint& src, const Endpoint& dst, uint16_t seq) {
  std::vector<uint8_t> body{0, 0, 0, 0, 0x12, 0x34, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 'p', 'i'};
  auto p = nat::BuildUdp(src, dst, body, 64, 0);  // the IP header is what matters; transport rewritten below
  const bool v6 = src.address.is_v6();
  const size_t hl = v6 ? 40 : 20;
  p->erase(p->begin() + static_cast<std::ptrdiff_t>(hl), p->begin() + static_cast<std::ptrdiff_t>(hl + 8));
  auto& b = *p;
  if (v6) {
    b[5] = static_cast<uint8_t>(body.size());
    b[6] = 58;
    b[hl] = 128;
    raw::IPv6Packet ip(b);
    raw::ICMPv6Packet(ip.Payload()).ResetChecksum(ip.PseudoSum());
  } else {
    b[3] = static_cast<uint8_t>(b.size());
    b[9] = 1;
    b[hl] = 8;
    raw::IPv4Packet ip(b);
    ip.ResetChecksum();
    raw::ICMPPacket(ip.Payload()).ResetChecksum();
  }
  return b;
}

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dialer_ = std::make_shared<PipeDialer>(io_.get_executor());
    proxy::SetDialer(dialer_);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (stack_) stack_->Close();
    stack_.reset();
    // Far ends close on the io thread.
    Await([this]() -> asio::awaitable<int> {
      std::lock_guard lock(dialer_->mu_);
      for (auto& c : dialer_->tcp_far) c->Close();
      for (auto& c : dialer_->udp_far) c->Close();
      co_return 0;
    });
    work_.reset();
    thread_.join();
    proxy::SetDialer(std::make_shared<proxy::Base>());
  }

  void Start(StackConfig config = {}, tunnel::TunnelOptions options = {}) {
    auto s = Stack::New(io_.get_executor(), link_, options, config);
    ASSERT_TRUE(s) << s.error().message();
    stack_ = std::move(*s);
  }
  void Deliver(std::vector<uint8_t> p) {
    const uint16_t proto = (p[0] >> 4) == 6 ? device::kIPv6Protocol : device::kIPv4Protocol;
    stack_->DeliverNetworkPacket(proto, std::move(p));
  }

  // Runs `f` on the io thread and waits for its result.
  template <typename F>
  typename std::invoke_result_t<F>::value_type Await(F f) {
    using T = typename std::invoke_result_t<F>::value_type;
    std::promise<T> p;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { p.set_value(co_await f()); }, asio::detached);
    return p.get_future().get();
  }

  PacketConn& UdpFar(size_t i) {
    std::lock_guard lock(dialer_->mu_);
    return *dialer_->udp_far.at(i);
  }
  StreamConn& TcpFar(size_t i) {
    std::lock_guard lock(dialer_->mu_);
    return *dialer_->tcp_far.at(i);
  }
  // A datagram the far end reads within a few seconds, as text.
  std::string FarRead(PacketConn& far) {
    return Await([&]() -> asio::awaitable<std::string> {
      std::vector<uint8_t> buf(65535);
      far.SetReadDeadline(::common::MonoTime::now() + 10s);
      auto r = co_await far.ReadFrom(buf);
      co_return r ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->bytes))
                  : "error: " + r.error().message();
    });
  }

  // Opens a TCP connection from `client` to `dest` and returns the client's next sequence
  // number and the stack's. With `window_scale` the SYN offers that shift.
  std::pair<uint32_t, uint32_t> Handshake(const Endpoint& client, const Endpoint& dest,
                                          std::optional<uint8_t> window_scale = std::nullopt) {
    auto syn = Segment(client, dest, 1000, 0, kSyn);
    Deliver(window_scale ? WithWindowScale(std::move(syn), *window_scale) : std::move(syn));
    auto synack = link_.Next([](const auto& p) {
      auto s = ReadSegment(p);
      return s && (s->flags & (kSyn | kAck)) == (kSyn | kAck);
    });
    EXPECT_TRUE(synack);
    if (!synack) return {0, 0};
    auto s = *ReadSegment(*synack);
    EXPECT_EQ(s.src, dest) << "answered from the destination";
    EXPECT_EQ(s.dst, client);
    EXPECT_EQ(s.ack, 1001u);
    EXPECT_TRUE(s.checksum_ok);
    Deliver(Segment(client, dest, 1001, s.seq + 1, kAck));
    return {1001, s.seq + 1};
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  ScriptedLink link_;
  std::shared_ptr<PipeDialer> dialer_;
  std::unique_ptr<Stack> stack_;
};

bool IsUdp(const std::vector<uint8_t>& p) {
  auto i = nat::ReadPacket(p);
  return i && i->protocol == 17;
}

TEST_F(StackTest, UdpFlowsBothFamilies) {
  Start();
  struct Case {
    const char* name;
    Endpoint client, dest;
    size_t size;
  };
  const Case cases[] = {
      {"ipv4", Ep("10.0.0.5", 5353), Ep("192.0.2.1", 53), 40},
      {"ipv6", Ep("fd00::5", 5353), Ep("2001:db8::1", 53), 40},
      // The largest datagram one IPv4 packet holds arrives whole.
      {"largest ipv4 datagram", Ep("10.0.0.5", 6000), Ep("192.0.2.1", 9), nat::kMaxUdpPayload4},
  };
  size_t flow = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload(c.size, 'q');
    payload[0] = static_cast<char>('a' + flow);
    Deliver(*nat::BuildUdp(c.client, c.dest, std::span(reinterpret_cast<const uint8_t*>(payload.data()),
                                                        payload.size()), 64, 1));
    ASSERT_TRUE(dialer_->WaitDials(flow + 1));
    {
      std::lock_guard lock(dialer_->mu_);
      EXPECT_EQ(dialer_->dials[flow].network, metadata::Network::kUDP);
      EXPECT_EQ(dialer_->dials[flow].SourceAddress(), c.client.ToString());
      EXPECT_EQ(dialer_->dials[flow].DestinationAddress(), c.dest.ToString());
    }
    EXPECT_EQ(FarRead(UdpFar(flow)), payload);
    // A second datagram of the pair goes to the same flow.
    Deliver(*nat::BuildUdp(c.client, c.dest, std::span(reinterpret_cast<const uint8_t*>("again"), 5), 64, 2));
    EXPECT_EQ(FarRead(UdpFar(flow)), "again");
    EXPECT_EQ(dialer_->Dials(), flow + 1);

    // The reply leaves from the destination to the client with valid checksums.
    auto& far = UdpFar(flow);
    auto written = Await([&]() -> asio::awaitable<bool> {
      std::string reply = "reply";
      auto w = co_await far.WriteTo(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()),
                                    Ep("10.0.0.9", 4001));
      co_return w.has_value();
    });
    ASSERT_TRUE(written);
    auto out = link_.Next(IsUdp);
    ASSERT_TRUE(out);
    auto info = nat::ReadPacket(*out);
    EXPECT_EQ(info->source, c.dest);
    EXPECT_EQ(info->destination, c.client);
    auto body = nat::UdpPayload(*out, *info);
    EXPECT_EQ(std::string(body.begin(), body.end()), "reply");
    auto copy = *out;
    uint32_t pseudo = info->version == 6 ? raw::IPv6Packet(copy).PseudoSum() : raw::IPv4Packet(copy).PseudoSum();
    EXPECT_EQ(raw::Checksum(pseudo, std::span(copy).subspan(info->transport_offset, info->transport_len)),
              (std::array<uint8_t, 2>{0, 0}));
    ++flow;
  }
  // The last reply is counted right after the link took it.
  for (int i = 0; i < 100 && stack_->Stats().UDPDatagramsOut < 3; ++i) std::this_thread::sleep_for(20ms);
  auto stats = stack_->Stats();
  EXPECT_EQ(stats.UDPFlowsOpened, 3u);
  EXPECT_EQ(stats.UDPDatagramsIn, 6u);
  EXPECT_EQ(stats.UDPDatagramsOut, 3u);
  EXPECT_EQ(stats.UDPFlows, 3u);
}

using tunstack::testing::Fragments;

TEST_F(StackTest, FragmentedClientDatagramsReachTheFlowWhole) {
  Start();
  std::string payload(8000, 0);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  auto frags = Fragments(*nat::BuildUdp(Ep("10.0.0.5", 5000), Ep("192.0.2.1", 9),
                                        std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
                                        64, 77),
                         1280);
  ASSERT_EQ(frags.size(), 7u);
  std::swap(frags.front(), frags.back());  // the last fragment first
  for (auto& f : frags) Deliver(std::move(f));
  ASSERT_TRUE(dialer_->WaitDials(1));
  EXPECT_EQ(FarRead(UdpFar(0)), payload);
  // An IPv6 fragment is refused and counted, never delivered.
  auto v6 = *nat::BuildUdp(Ep("fd00::5", 5000), Ep("2001:db8::1", 9),
                           std::span(reinterpret_cast<const uint8_t*>("x"), 1), 64, 0);
  v6[6] = 44;
  std::vector<std::pair<log::Level, std::string>> lines;
  std::mutex mu;
  log::SetWriterForTest([&](log::Level l, std::string_view t) {
    std::lock_guard lock(mu);
    lines.emplace_back(l, std::string(t));
  });
  Deliver(v6);
  Deliver(std::move(v6));  // within 10 s of the first: counted, no second line
  log::SetWriterForTest({});
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(lines, (std::vector<std::pair<log::Level, std::string>>{
                         {log::Level::kWarning,
                          "[STACK] fragments not delivered: 1 IPv6, 0 IPv4 of TCP or ICMP, 0 IPv4 UDP refused"}}));
  }
  auto stats = stack_->Stats();
  EXPECT_EQ(stats.FragmentsHeld, 6u);
  EXPECT_EQ(stats.DatagramsReassembled, 1u);
  EXPECT_EQ(stats.FragmentsRefused, 2u);
  EXPECT_EQ(stats.InvalidPackets, 0u);
  EXPECT_EQ(stats.UDPDatagramsIn, 1u);
  EXPECT_EQ(dialer_->Dials(), 1u);
}

TEST_F(StackTest, RefusedRequestsAreStackDebugLines) {
  // Debug lines are not written at the component's level; the event feed sees them.
  Start(StackConfig{.max_pending = 0, .max_udp_flows = 0});
  auto [id, events] = log::Events().Subscribe(64);
  Deliver(Segment(Ep("10.0.0.5", 40000), Ep("192.0.2.1", 80), 1000, 0, kSyn));
  auto rst = link_.Next([](const auto& p) {
    auto s = ReadSegment(p);
    return s && (s->flags & kRst) != 0;
  });
  EXPECT_TRUE(rst) << "the request is answered with a reset";
  Deliver(*nat::BuildUdp(Ep("fd00::5", 5353), Ep("2001:db8::1", 53),
                         std::span(reinterpret_cast<const uint8_t*>("q"), 1), 64, 0));
  std::vector<std::string> stack_lines;
  while (auto e = events->TryPop()) {
    if (e->message.rfind("[STACK] ", 0) == 0) {
      EXPECT_EQ(e->level, log::Level::kDebug) << e->message;
      stack_lines.push_back(e->message);
    }
  }
  log::Events().Unsubscribe(id);
  EXPECT_EQ(stack_lines, (std::vector<std::string>{
                             "[STACK] forward tcp request: 10.0.0.5:40000->192.0.2.1:80: connection limit reached",
                             "[STACK] forward udp request: fd00::5:5353->2001:db8::1:53: too many flows"}));
}

TEST_F(StackTest, UdpFlowLimitAndIdleEnd) {
  Start(StackConfig{.max_udp_flows = 1}, tunnel::TunnelOptions{.udp_timeout = 300ms});
  auto send = [&](uint16_t port) {
    Deliver(*nat::BuildUdp(Ep("10.0.0.5", port), Ep("192.0.2.1", 53),
                           std::span(reinterpret_cast<const uint8_t*>("x"), 1), 64, 0));
  };
  send(1000);
  ASSERT_TRUE(dialer_->WaitDials(1));
  send(1001);  // a second pair beyond the limit
  EXPECT_EQ(stack_->Stats().UDPFlowsRefused, 1u);
  EXPECT_EQ(dialer_->Dials(), 1u);
  // With no datagram either way the flow ends, and its slot serves a new pair.
  for (int i = 0; i < 200 && stack_->Stats().UDPFlows != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stack_->Stats().UDPFlows, 0u);
  send(1001);
  EXPECT_TRUE(dialer_->WaitDials(2));
}

TEST_F(StackTest, CloseEndsUdpFlows) {
  Start();
  Deliver(*nat::BuildUdp(Ep("10.0.0.5", 7000), Ep("192.0.2.1", 53),
                         std::span(reinterpret_cast<const uint8_t*>("x"), 1), 64, 0));
  ASSERT_TRUE(dialer_->WaitDials(1));
  EXPECT_EQ(FarRead(UdpFar(0)), "x");
  stack_->Close();
  // The flow's relay ends and closes the far end, whose reads then fail.
  auto r = FarRead(UdpFar(0));
  EXPECT_EQ(r.rfind("error: ", 0), 0u) << r;
  EXPECT_NE(r, "error: deadline exceeded");
  Deliver(*nat::BuildUdp(Ep("10.0.0.5", 7001), Ep("192.0.2.1", 53),
                         std::span(reinterpret_cast<const uint8_t*>("y"), 1), 64, 0));
  EXPECT_EQ(dialer_->Dials(), 1u) << "no flow opens after the stop";
}

TEST_F(StackTest, EchoRepliesWithinTheRateLimit) {
  Start(StackConfig{.icmp_burst = 3, .icmp_limit = 0});
  struct Case {
    const char* name;
    Endpoint client, dest;
    bool corrupt;
    bool answered;
  };
  const Case cases[] = {
      {"ipv4", Ep("10.0.0.5", 0), Ep("198.51.100.7", 0), false, true},
      {"ipv6", Ep("fd00::5", 0), Ep("2001:db8::7", 0), false, true},
      {"bad checksum", Ep("10.0.0.5", 0), Ep("198.51.100.7", 0), true, false},
      {"third reply", Ep("10.0.0.5", 0), Ep("198.51.100.8", 0), false, true},
      {"beyond the burst", Ep("10.0.0.5", 0), Ep("198.51.100.9", 0), false, false},
  };
  uint16_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = EchoRequest(c.client, c.dest, ++seq);
    if (c.corrupt) req.back() ^= 0xFF;
    Deliver(req);
    auto reply = link_.Next([](const auto&) { return true; }, c.answered ? 10s : 300ms);
    ASSERT_EQ(reply.has_value(), c.answered);
    if (!reply) continue;
    auto info = nat::ReadPacket(*reply);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->source.address, c.dest.address);
    EXPECT_EQ(info->destination.address, c.client.address);
    auto icmp = std::span(*reply).subspan(info->transport_offset, info->transport_len);
    EXPECT_EQ(icmp[0], info->version == 6 ? 129 : 0);
    EXPECT_EQ(icmp[7], seq & 0xFF) << "the sequence is kept";
    uint32_t pseudo = info->version == 6 ? raw::IPv6Packet(*reply).PseudoSum() : 0;
    EXPECT_EQ(raw::Checksum(pseudo, icmp), (std::array<uint8_t, 2>{0, 0}));
  }
  auto stats = stack_->Stats();
  EXPECT_EQ(stats.EchoReplies, 3u);
  EXPECT_EQ(stats.EchoRateLimited, 1u);
  EXPECT_EQ(stats.InvalidPackets, 1u);
}

TEST_F(StackTest, TcpOverIpv6) {
  Start();
  const Endpoint client = Ep("fd00::5", 40000), dest = Ep("2001:db8::1", 443);
  auto [cseq, sseq] = Handshake(client, dest);
  Deliver(Segment(client, dest, cseq, sseq, kAck, "hello"));
  ASSERT_TRUE(dialer_->WaitDials(1));
  {
    std::lock_guard lock(dialer_->mu_);
    EXPECT_EQ(dialer_->dials[0].DestinationAddress(), "[2001:db8::1]:443");
    EXPECT_EQ(dialer_->dials[0].SourceAddress(), "[fd00::5]:40000");
  }
  auto got = Await([this]() -> asio::awaitable<std::string> {
    auto& far = TcpFar(0);
    std::vector<uint8_t> buf(64);
    far.SetReadDeadline(::common::MonoTime::now() + 10s);
    auto r = co_await far.Read(buf);
    co_return r ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r)) : r.error().message();
  });
  EXPECT_EQ(got, "hello");
  // The far end's reply reaches the client from the destination.
  Await([this]() -> asio::awaitable<int> {
    std::string reply = "world";
    co_await TcpFar(0).Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    co_return 0;
  });
  auto data = link_.Next([](const auto& p) {
    auto s = ReadSegment(p);
    return s && s->data > 0;
  });
  ASSERT_TRUE(data);
  auto s = *ReadSegment(*data);
  EXPECT_EQ(s.src, dest);
  EXPECT_EQ(s.dst, client);
  EXPECT_EQ(s.data, 5u);
  EXPECT_TRUE(s.checksum_ok);
  EXPECT_EQ(stack_->Stats().TCPAccepted, 1u);
}

TEST_F(StackTest, VanishedClientIsEndedByKeepAlive) {
  Start(StackConfig{.keepalive_idle = 1s, .keepalive_interval = 1s, .keepalive_count = 2});
  const Endpoint client = Ep("10.0.0.5", 40001), dest = Ep("192.0.2.1", 80);
  auto [cseq, sseq] = Handshake(client, dest);
  ASSERT_TRUE(dialer_->WaitDials(1));
  // The client answers nothing from here on: probes (seq one below the next) come, then a reset.
  auto probe = link_.Next([&](const auto& p) {
    auto s = ReadSegment(p);
    return s && s->dst == client && s->seq == sseq - 1 && (s->flags & kRst) == 0;
  });
  EXPECT_TRUE(probe) << "a keep-alive probe after the idle time";
  auto rst = link_.Next([&](const auto& p) {
    auto s = ReadSegment(p);
    return s && s->dst == client && (s->flags & kRst) != 0;
  }, 20s);
  EXPECT_TRUE(rst) << "the connection is reset after the unanswered probes";
  // The relay sees the origin fail and closes the far end.
  auto r = Await([this]() -> asio::awaitable<std::string> {
    std::vector<uint8_t> buf(16);
    TcpFar(0).SetReadDeadline(::common::MonoTime::now() + 10s);
    auto x = co_await TcpFar(0).Read(buf);
    co_return x ? std::string("data") : x.error().message();
  });
  EXPECT_NE(r, "data");
  EXPECT_NE(r, "deadline exceeded");
  for (int i = 0; i < 100 && stack_->Stats().TCPFlows != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stack_->Stats().TCPFlows, 0u);
  (void)cseq;
  (void)kFin;
}

// A batch of segments is answered by one acknowledgement, the window is the largest the header
// can announce (above the library's 64 KiB), and duplicate acknowledgements all leave.
TEST_F(StackTest, BatchIsAnsweredOnceWithTheWholeWindow) {
  Start();
  const Endpoint client = Ep("10.0.0.5", 40100), dest = Ep("192.0.2.1", 80);
  Deliver(WithWindowScale(Segment(client, dest, 1000, 0, kSyn), 7));
  auto synack = link_.Next([](const auto& p) {
    auto s = ReadSegment(p);
    return s && (s->flags & (kSyn | kAck)) == (kSyn | kAck);
  });
  ASSERT_TRUE(synack);
  const uint32_t sseq = ReadSegment(*synack)->seq + 1;
  auto to_client_ack = [&](const std::vector<uint8_t>& p) {
    auto s = ReadSegment(p);
    return s && s->dst == client && s->flags == kAck && s->data == 0;
  };
  Deliver(Segment(client, dest, 1001, sseq, kAck));
  // Once accepted, the connection announces the whole window (the shift is 1 in this build).
  auto opened = link_.Next(to_client_ack);
  ASSERT_TRUE(opened);
  EXPECT_EQ(ReadSegment(*opened)->window * 2u, 2u * 65535);
  ASSERT_TRUE(dialer_->WaitDials(1));

  struct Step {
    const char* name;
    std::vector<uint32_t> seqs;  // 1000 bytes each
    std::vector<uint32_t> acks;  // the acknowledgements sent for the batch
  } steps[] = {
      {"in order: one acknowledgement for eight segments", {1001, 2001, 3001, 4001, 5001, 6001, 7001, 8001}, {9001}},
      {"after a gap: every duplicate leaves", {10001, 11001}, {9001, 9001}},
      // The first in-order segment's acknowledgement waits for a second (delayed acknowledgement).
      {"gap filled", {9001, 12001}, {13001}},
  };
  std::string sent;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    std::vector<device::InboundPacket> batch;
    for (uint32_t seq : st.seqs) {
      std::string data(1000, static_cast<char>('a' + (seq / 1000) % 26));
      batch.push_back({device::kIPv4Protocol, Segment(client, dest, seq, sseq, kAck, data)});
    }
    stack_->DeliverNetworkPackets(batch);
    std::vector<uint32_t> acks;
    for (const auto& p : link_.TakeAll()) {
      if (to_client_ack(p)) acks.push_back(ReadSegment(p)->ack);
    }
    EXPECT_EQ(acks, st.acks);
  }
  for (uint32_t seq = 1001; seq < 13001; seq += 1000) sent += std::string(1000, static_cast<char>('a' + (seq / 1000) % 26));
  // The relay reads the bytes in order.
  auto got = Await([this, n = sent.size()]() -> asio::awaitable<std::string> {
    std::string all;
    std::vector<uint8_t> buf(4096);
    TcpFar(0).SetReadDeadline(::common::MonoTime::now() + 10s);
    while (all.size() < n) {
      auto r = co_await TcpFar(0).Read(buf);
      if (!r) co_return all + " error: " + r.error().message();
      all.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    co_return all;
  });
  EXPECT_EQ(got, sent);
}

// A packet longer than the core's 0xFFFF-byte buffers is dropped and counted, never cut to fit.
TEST_F(StackTest, PacketBeyondTheCoresBuffersIsDropped) {
  Start();
  const Endpoint client = Ep("10.0.0.5", 40200), dest = Ep("192.0.2.1", 80);
  auto syn = Segment(client, dest, 1000, 0, kSyn);
  syn.resize(0x10000 + 40, 0);  // trailing bytes beyond the IP length
  Deliver(syn);
  EXPECT_EQ(stack_->Stats().InvalidPackets, 1u);
  EXPECT_EQ(stack_->Stats().TCPSegmentsIn, 0u);
  EXPECT_EQ(stack_->Pending(), 0u) << "no NAT port is taken for it";
}

// The relay closes a connection while its reply and FIN are still unacknowledged: the client's
// acknowledgement still reaches the core (no reset), and the NAT port is freed only once the core
// has let the connection go.
TEST_F(StackTest, ClosedConnectionKeepsItsFlowUntilTheCoreIsDone) {
  Start();
  const size_t open_before = tunnel::statistic::DefaultManager().TakeSnapshot().connections.size();
  const Endpoint client = Ep("10.0.0.5", 40300), dest = Ep("192.0.2.1", 80);
  auto [cseq, sseq] = Handshake(client, dest);
  Deliver(Segment(client, dest, cseq, sseq, kAck | kFin, "req"));
  ASSERT_TRUE(dialer_->WaitDials(1));
  // The far end reads the request to its end, replies and ends its side.
  auto got = Await([this]() -> asio::awaitable<std::string> {
    auto& far = TcpFar(0);
    far.SetReadDeadline(::common::MonoTime::now() + 10s);
    std::string all;
    std::vector<uint8_t> buf(64);
    for (;;) {
      auto r = co_await far.Read(buf);
      if (!r) break;
      all.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    const std::string reply = "reply";
    auto w = co_await far.Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    if (w.error) co_return "write: " + w.error->message();
    if (!far.CloseWrite()) co_return std::string("close write failed");
    co_return all;
  });
  ASSERT_EQ(got, "req");
  auto fin = link_.Next([&](const auto& p) {
    auto s = ReadSegment(p);
    return s && s->dst == client && (s->flags & kFin) != 0;
  });
  ASSERT_TRUE(fin);
  const uint32_t fin_seq = ReadSegment(*fin)->seq;
  // The relay is over once the flow has left the statistics; it then closes the connection (a
  // turn of the connection's strand later it is surely closed).
  for (int i = 0; i < 200 && tunnel::statistic::DefaultManager().TakeSnapshot().connections.size() > open_before; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::promise<void> turned;
  asio::post(stack_->Executor(), [&] { turned.set_value(); });
  turned.get_future().wait();
  EXPECT_EQ(stack_->Flows(), 1u) << "the closed connection's flow stays while the core still needs it";

  Deliver(Segment(client, dest, cseq + 4, fin_seq + 1, kAck));
  EXPECT_EQ(stack_->Stats().TCPResets, 0u) << "the acknowledgement found its flow";
  for (int i = 0; i < 200 && stack_->Flows() != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stack_->Flows(), 0u) << "freed once the core let the connection go";
}

// A connection closed at once (its dial failed) ends with a FIN, not a reset: the window kept
// above the library's own does not read as bytes the reader never took.
TEST_F(StackTest, ConnectionClosedAtOnceEndsWithFin) {
  Start();
  dialer_->refuse = true;
  const Endpoint client = Ep("10.0.0.5", 40400), dest = Ep("192.0.2.1", 80);
  (void)Handshake(client, dest, /*window_scale=*/7);
  ASSERT_TRUE(dialer_->WaitDials(1));
  auto end = link_.Next([&](const auto& p) {
    auto s = ReadSegment(p);
    return s && s->dst == client && (s->flags & (kFin | kRst)) != 0;
  });
  ASSERT_TRUE(end);
  EXPECT_EQ(ReadSegment(*end)->flags & (kFin | kRst), kFin);
}

// Toward a link that segments TCP itself, a connection sends segments far above the client's
// MSS, each handed over with that MSS; the bytes arrive whole and in order.
TEST_F(StackTest, LargeSegmentsTowardASegmentingLink) {
  link_.segmentation_limit = 65535;
  Start();
  const Endpoint client = Ep("10.0.0.5", 40500), dest = Ep("192.0.2.1", 80);
  auto [cseq, sseq] = Handshake(client, dest, /*window_scale=*/7);
  ASSERT_TRUE(dialer_->WaitDials(1));
  std::string reply(200000, 0);
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + (i * 7) % 26);
  Await([&]() -> asio::awaitable<int> {
    auto w = co_await TcpFar(0).Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    co_return w.error ? 1 : 0;
  });
  std::string got;
  size_t largest = 0;
  uint32_t next = sseq;
  while (got.size() < reply.size()) {
    auto p = link_.Next([&](const auto& q) {
      auto s = ReadSegment(q);
      return s && s->dst == client && s->data > 0;
    });
    ASSERT_TRUE(p) << "got " << got.size();
    auto seg = *ReadSegment(*p);
    ASSERT_EQ(seg.seq, next);
    EXPECT_TRUE(seg.checksum_ok);
    largest = std::max(largest, seg.data);
    got.append(reinterpret_cast<const char*>(p->data() + p->size() - seg.data), seg.data);
    next += static_cast<uint32_t>(seg.data);
    // The client acknowledges everything so far with a large window.
    Deliver(Segment(client, dest, cseq, next, kAck));
  }
  EXPECT_EQ(got, reply);
  EXPECT_GT(largest, 30000u);
  auto sizes = link_.SegmentSizes();
  ASSERT_FALSE(sizes.empty());
  for (auto [size, mss] : sizes) {
    EXPECT_EQ(mss, 536u) << "the MSS of a client that offers none";
    EXPECT_GT(size, 40u + mss);
  }
}

// The MSS the stack offers clients follows the device's MTU, also when the interface takes
// larger packets for a segmenting link.
TEST_F(StackTest, SynAckOffersTheDevicesMss) {
  struct Case {
    const char* name;
    size_t segmentation_limit;
    uint32_t mtu;
    uint16_t mss;
  } cases[] = {
      {"plain link, small mtu", 0, 1400, 1360},
      {"segmenting link, small mtu", 65535, 1400, 1360},
      {"segmenting link, usual mtu", 65535, 1500, 1460},
  };
  uint16_t port = 40600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link_.segmentation_limit = c.segmentation_limit;
    link_.mtu = c.mtu;
    Start();
    const Endpoint client = Ep("10.0.0.5", ++port), dest = Ep("192.0.2.1", 80);
    Deliver(Segment(client, dest, 1000, 0, kSyn));
    auto synack = link_.Next([](const auto& p) {
      auto s = ReadSegment(p);
      return s && (s->flags & (kSyn | kAck)) == (kSyn | kAck);
    });
    ASSERT_TRUE(synack);
    EXPECT_TRUE(ReadSegment(*synack)->checksum_ok);
    const auto& p = *synack;
    ASSERT_GE((p[32] >> 4) * 4, 24) << "an MSS option";
    ASSERT_EQ(p[40], 2);
    EXPECT_EQ(p[42] << 8 | p[43], c.mss);
    stack_->Close();
    stack_.reset();
  }
}

TEST(StackStatsTest, EveryCounterWithItsName) {
  StackStats s;
  s.PacketsIn = 7;
  s.EchoRateLimited = 2;
  s.OutboundDropped = 1;
  const std::string text = FormatStackStats(s);
  EXPECT_EQ(text.rfind("{PacketsIn:7 InvalidPackets:0 ", 0), 0u) << text;
  EXPECT_NE(text.find(" EchoRateLimited:2 "), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 19), " OutboundDropped:1}") << text;
  for (const char* name : {"TCPSegmentsIn", "TCPSegmentsOut", "TCPResets", "TCPAccepted", "TCPFlows", "TCPPending",
                           "UDPDatagramsIn", "UDPDatagramsOut", "UDPFlowsOpened", "UDPFlowsRefused", "UDPDropped",
                           "UDPFlows", "EchoReplies", "FragmentsHeld", "DatagramsReassembled", "FragmentsDropped",
                           "FragmentListsLost", "FragmentsRefused"}) {
    EXPECT_NE(text.find(std::string(" ") + name + ":0"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace tunstack::core::lwip
