#include "mpcore/proxy/packet_conn.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "common/async/test/run.h"
#include "mpcore/proxy/address.h"
#include "mpcore/proxy/settings.h"
#include "mpcore/proxy/test/test_connections.h"

namespace mpcore::proxy {
namespace {

using namespace std::chrono_literals;
using common::async::testing::RunCo;
using testing::Bytes;
using testing::Ep;
using testing::Recorder;
using testing::RecordingConnection;
using testing::Step;

std::span<const uint8_t> S(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class PacketConnTest : public ::testing::Test {
 protected:
  // Batching limits, the block switch and the sniffing queue are process-wide. They are reset
  // before a test too, since tests outside this fixture change them as well.
  void SetUp() override {
    SetUdpBatching({});
    SetBlockPrivate(true);
    ResetDNSSniffForTest();
  }
  void TearDown() override {
    SetUdpBatching({});
    SetBlockPrivate(true);
    ResetDNSSniffForTest();
  }
};

// Device and gateway ends of one relayed UDP flow over a stream or a datagram flow, plain or
// obfuscated.
struct Flow {
  std::unique_ptr<PacketConn> device;
  std::unique_ptr<PacketConn> gateway;
  // Borrowed from the connection that gateway owns, so it is valid only as long as gateway lives.
  InboundConn* inbound = nullptr;
};

Flow MakeFlow(asio::io_context& io, ConnType type, const std::string& sign, bool obfuscate,
              const common::conn::Endpoint& dst) {
  std::unique_ptr<transport::Connection> dev, gw;
  if (type == ConnType::kStream) {
    auto [a, b] = common::conn::StreamPipe(io.get_executor(), 1 << 20);
    dev = std::make_unique<testing::PipeConnection>(std::move(a));
    gw = std::make_unique<testing::PipeConnection>(std::move(b));
  } else {
    auto [a, b] = common::conn::MessagePipe(io.get_executor());
    dev = std::make_unique<testing::FlowConnection>(std::move(a));
    gw = std::make_unique<testing::FlowConnection>(std::move(b));
  }
  Flow f;
  InboundOptions in_opts{.connType = type};
  PacketConnOptions gw_opts;
  if (obfuscate) {
    auto d = DialEncryptPacket(dst, std::move(dev), type == ConnType::kDatagram, S(sign));
    EXPECT_TRUE(d.has_value());
    f.device = std::move(d->conn);
    // The gateway decodes what the device obfuscated and obfuscates what it sends back.
    auto decode = [sign](ipcidr::IP& ip) -> common::Result<void> {
      // Masking twice restores the address, so the gateway decodes with the function the device
      // encoded with. The sign is captured by value because the decoder is kept by the connection
      // and outlives this call. The result is four bytes long, so len is set to match.
      auto clear = EncryptIPv4(ip.span(), S(sign));
      if (!clear) return common::Fail(clear.error());
      std::copy(clear->begin(), clear->end(), ip.bytes.begin());
      ip.len = 4;
      return {};
    };
    in_opts.decoder = decode;
    auto inbound = std::make_unique<InboundConn>(std::move(gw), in_opts);
    // Taken before the move below, which leaves the unique_ptr empty.
    f.inbound = inbound.get();
    f.gateway = std::make_unique<PacketEncryptConn>(type, std::move(inbound), std::vector<uint8_t>(sign.begin(), sign.end()));
  } else {
    // dst is given twice: the Target goes to the connection that writes the stream header, and the
    // last argument of PacketConn is the destination that Write uses when the caller names none.
    auto out = std::make_unique<OutboundConn>(std::move(dev), Target{Network::kUdp, dst}, type);
    f.device = std::make_unique<PacketConn>(type, std::move(out), dst);
    auto inbound = std::make_unique<InboundConn>(std::move(gw), in_opts);
    f.inbound = inbound.get();
    f.gateway = std::make_unique<PacketConn>(type, std::move(inbound));
  }
  return f;
}

TEST_F(PacketConnTest, FramesCrossIntactInEveryForm) {
  struct Case {
    const char* name;
    ConnType type;
    bool obfuscate;
  };
  const Case cases[] = {
      {"stream", ConnType::kStream, false},
      {"datagram flow", ConnType::kDatagram, false},
      {"stream, obfuscated", ConnType::kStream, true},
      {"datagram flow, obfuscated", ConnType::kDatagram, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const auto dst = Ep("198.51.100.7", 5353);
    Flow f = MakeFlow(io, c.type, "sign", c.obfuscate, dst);
    std::vector<Bytes> sent;
    // The sizes cover an empty datagram, which must arrive as a frame of its own, and the largest
    // payload of 65514 bytes. The 3-byte frame after it shows that the stream is still cut at the
    // right place.
    for (size_t n : {1ul, 0ul, 1400ul, 65514ul, 3ul}) {
      Bytes p(n);
      // The pattern depends on the length, so a mix-up between frames shows: for n = 3 the bytes
      // are 3, 2, 1.
      for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i ^ n);
      sent.push_back(p);
    }
    RunCo(io, [&]() -> asio::awaitable<int> {
      // These writes finish before the first read starts, so the pipe has to hold them. The
      // payloads add up to 66918 bytes and the five heads to 55, well below the 1 << 20 passed to
      // StreamPipe. A failed write turns into 999999, which no payload size equals.
      for (const auto& p : sent) EXPECT_EQ((co_await f.device->Write(p)).value_or(999999), p.size());
      // WriteTo overrides the default destination for this frame alone, and the gateway must
      // report that other address.
      EXPECT_EQ((co_await f.device->WriteTo(sent[2], Ep("192.0.2.99", 7))).value_or(0), 1400u);
      // Larger than the biggest payload, so no read ends with a short buffer.
      Bytes buf(65514 + 64);
      for (const auto& p : sent) {
        auto r = co_await f.gateway->ReadFrom(buf);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
        // The ASSERT macros use a plain return, which a coroutine does not allow, so the failure
        // path is written out.
        if (!r) co_return 1;
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(r->bytes)), p);
        EXPECT_EQ(r->from, dst);
      }
      auto other = co_await f.gateway->ReadFrom(buf);
      EXPECT_EQ(other.value().from, Ep("192.0.2.99", 7));
      // Replies carry the source address.
      EXPECT_TRUE((co_await f.gateway->WriteTo(sent[2], dst)).has_value());
      auto back = co_await f.device->ReadFrom(buf);
      EXPECT_TRUE(back.has_value());
      if (!back) co_return 1;
      EXPECT_EQ(back->bytes, 1400u);
      EXPECT_EQ(back->from, dst);
      co_return 0;
    }());
    if (c.type == ConnType::kStream) {
      EXPECT_TRUE(f.inbound->header_parsed());
      // 3 is the UDP command byte of the stream header.
      EXPECT_EQ(f.inbound->command(), 3);
      if (!c.obfuscate) {
        EXPECT_EQ(f.inbound->target().endpoint, dst);
      }
    }
    f.device->Close();
    f.device->Close();  // a second Close does not fail
  }
}

TEST_F(PacketConnTest, TheFirstStreamWriteCarriesTheHeader) {
  asio::io_context io;
  auto rec = std::make_shared<Recorder>();
  const auto dst = Ep("2001:db8::1", 53);
  auto out = std::make_unique<OutboundConn>(std::make_unique<RecordingConnection>(rec), Target{Network::kUdp, dst},
                                            ConnType::kStream);
  PacketConn pc(ConnType::kStream, std::move(out), dst);
  (void)Step(io, pc.Write(Bytes{1, 2, 3}));
  // One Write gives two connection writes: the 24-byte IPv6 header and then the frame of 23 head
  // bytes and 3 payload bytes.
  ASSERT_EQ(rec->writes.size(), 2u);
  EXPECT_EQ(rec->writes[0].size(), 24u);
  EXPECT_EQ(rec->writes[0][1], 3);
  EXPECT_EQ(rec->writes[1].size(), 23u + 3u);
}

// The daemon's batching (8 frames, 9000 bytes, 10 ms) on an injected clock and ticker.
TEST_F(PacketConnTest, BatchingTimeline) {
  // Both classes go through the same timeline, because masking the address must change neither the
  // frame sizes nor the flush rules.
  for (bool obfuscate : {false, true}) {
    SCOPED_TRACE(obfuscate ? "PacketEncryptConn" : "PacketConn");
    SetUdpBatching({.MaxDist = 8, .Timeout = 10ms, .MaxSndBuffer = 9000});
    asio::io_context io;
    common::ManualClock clock;
    auto ticks = std::make_shared<common::async::BoundedChannel<int>>(100);
    // The factory stands in for the real timer and checks that the flush task asks for a period
    // equal to Timeout.
    PacketConnOptions opts{.clock = &clock, .ticker = [ticks](asio::any_io_executor, common::Duration period) {
                             EXPECT_EQ(period, 10ms);
                             return std::make_unique<testing::ManualTicker>(ticks);
                           }};
    auto rec = std::make_shared<Recorder>();
    const auto dst = Ep("192.0.2.5", 9);
    auto out = std::make_unique<OutboundConn>(std::make_unique<RecordingConnection>(rec), Target{Network::kUdp, dst},
                                              ConnType::kStream);
    std::unique_ptr<PacketConn> pc =
        obfuscate ? std::make_unique<PacketEncryptConn>(ConnType::kStream, std::move(out), Bytes{'k'}, dst, opts)
                  : std::make_unique<PacketConn>(ConnType::kStream, std::move(out), dst, opts);
    // The outer value() requires that the write has completed, as a batched write must return
    // without waiting for its flush. An error inside becomes 0 bytes.
    auto write = [&](size_t n) { return Step(io, pc->Write(Bytes(n, 0x11))).value().value_or(0); };
    auto tick = [&] {
      // The flush task has to run between the tick and the next check, so the context is settled
      // here.
      ticks->TryOffer(1);
      testing::Settle(io);
    };
    // Counts flushes rather than datagrams: a batch of eight adds one. Call it only after the
    // first write, since with nothing recorded the subtraction would wrap round.
    auto frames = [&] { return rec->writes.size() - 1; };  // the header is the first write

    // The first write goes out at once: the last flush is the zero time.
    EXPECT_EQ(write(100), 100u);
    EXPECT_EQ(frames(), 1u);
    EXPECT_TRUE(pc->FlushTaskRunning());
    // Seven more within 10 ms wait; the 8th waiting frame flushes all eight.
    for (int i = 0; i < 7; ++i) {
      clock.Advance(1ms);
      write(100);
    }
    EXPECT_EQ(frames(), 1u);
    // The last of the seven was written 7 ms after the flush, so neither the age limit of 10 ms
    // nor the limit of 8 frames is reached.
    EXPECT_EQ(pc->PendingFrames(), 7u);
    write(100);
    EXPECT_EQ(frames(), 2u);
    // A batch leaves as a single write of 8 frames, each with 11 head bytes and 100 payload bytes,
    // 888 in all.
    EXPECT_EQ(rec->writes.back().size(), 8u * 111u);
    // The write that brings the buffer to 9000 bytes flushes.
    write(4400);
    // Head bytes count towards the limit: 4400 + 11 = 4411 bytes wait, below 9000.
    EXPECT_EQ(frames(), 2u);
    write(4589);  // 4411 + 4600 = 9011
    EXPECT_EQ(frames(), 3u);
    // A write more than 10 ms after the last flush goes out at once.
    clock.Advance(11ms);
    write(10);
    EXPECT_EQ(frames(), 4u);
    // A frame left alone: the task flushes it once it is more than 20 ms past the last flush.
    clock.Advance(1ms);
    // This frame is 1 ms past the last flush and no later write follows to push it out, so the
    // flush task has to send it. The task waits for twice the timeout, while a write needs just
    // one.
    write(10);
    EXPECT_EQ(frames(), 4u);
    clock.Advance(9ms);
    tick();  // 10 ms after the flush
    EXPECT_EQ(frames(), 4u);
    clock.Advance(10ms);
    tick();  // 20 ms: not more than twice the timeout yet
    EXPECT_EQ(frames(), 4u);
    clock.Advance(1ms);
    tick();
    EXPECT_EQ(frames(), 5u);
    EXPECT_EQ(pc->PendingBytes(), 0u);
    pc->Close();
    // Close asks the flush task to stop, but the task has to run once more before it can end.
    testing::Settle(io);
    EXPECT_FALSE(pc->FlushTaskRunning());
    EXPECT_EQ(rec->closes, 1);
    if (obfuscate) {
      // Every frame carries the obfuscated address.
      auto enc = EncryptIPv4(ipcidr::ParseIP("192.0.2.5")->span(), Bytes{'k'});
      // Byte 0 of a frame is the address type and bytes 1 to 4 are the address. writes[1] is the
      // first frame, after the header.
      EXPECT_EQ(Bytes(rec->writes[1].begin() + 1, rec->writes[1].begin() + 5), Bytes(enc->begin(), enc->end()));
    }
  }
}

TEST_F(PacketConnTest, OtherBatchingRules) {
  struct Case {
    const char* name;
    ConnType type;
    UdpBatching limits;
    // The header is not counted in this number.
    size_t writes_after_three;  // flushes after three frames 1 ns apart
    bool task;
  };
  // Three different reasons give the same count. By default one waiting frame already reaches
  // MaxDist 1. With Timeout 0 a frame is too old after 1 ns, although 8 frames and 9000 bytes are
  // far away. On a datagram flow the limits do not apply, as a message carries one frame.
  const Case cases[] = {
      {"defaults: every frame at once", ConnType::kStream, {}, 3, false},
      {"Timeout 0: every frame by the age rule", ConnType::kStream, {.MaxDist = 8, .MaxSndBuffer = 9000}, 3, false},
      {"datagram flow: one message per frame", ConnType::kDatagram, {.MaxDist = 8, .Timeout = 10ms, .MaxSndBuffer = 9000}, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUdpBatching(c.limits);
    asio::io_context io;
    common::ManualClock clock;
    auto rec = std::make_shared<Recorder>();
    const auto dst = Ep("192.0.2.5", 9);
    auto out = std::make_unique<OutboundConn>(std::make_unique<RecordingConnection>(rec), Target{Network::kUdp, dst}, c.type);
    PacketConn pc(c.type, std::move(out), dst, PacketConnOptions{.clock = &clock});
    for (int i = 0; i < 3; ++i) {
      // Time must move between writes, or the age would stay 0 and not exceed a Timeout of 0.
      clock.Advance(1ns);
      (void)Step(io, pc.Write(Bytes(5)));
    }
    const size_t header = c.type == ConnType::kStream ? 1 : 0;
    EXPECT_EQ(rec->writes.size() - header, c.writes_after_three);
    EXPECT_EQ(pc.FlushTaskRunning(), c.task);
    if (c.type == ConnType::kDatagram) {
      // The first message is already a frame, 11 head bytes and 5 payload bytes, with no header
      // before it.
      EXPECT_EQ(rec->writes[0].size(), 16u);
    }
  }
}

TEST_F(PacketConnTest, WriteFailuresKeepTheBuffer) {
  // The frame and byte limits are far out of reach here, so only the age of more than 1 ms can
  // cause a flush.
  SetUdpBatching({.MaxDist = 100, .Timeout = 1ms, .MaxSndBuffer = 100000});
  asio::io_context io;
  common::ManualClock clock;
  auto ticks = std::make_shared<common::async::BoundedChannel<int>>(1);
  auto rec = std::make_shared<Recorder>();
  const auto dst = Ep("192.0.2.5", 9);
  auto out = std::make_unique<OutboundConn>(std::make_unique<RecordingConnection>(rec), Target{Network::kUdp, dst},
                                            ConnType::kStream);
  PacketConn pc(ConnType::kStream, std::move(out), dst,
                PacketConnOptions{.clock = &clock, .ticker = [ticks](asio::any_io_executor, common::Duration) {
                                    return std::make_unique<testing::ManualTicker>(ticks);
                                  }});
  (void)Step(io, pc.Write(Bytes(5)));  // flushed: the first write
  ASSERT_EQ(rec->writes.size(), 2u);
  (void)Step(io, pc.Write(Bytes(5)));
  // The clock has not moved since the first flush, so this frame waits: 11 + 5 = 16 bytes.
  const size_t pending = pc.PendingBytes();
  EXPECT_EQ(pending, 16u);
  // Refused frames leave the buffer alone.
  auto big = Step(io, pc.Write(Bytes(65515)));
  EXPECT_EQ(big->error().message(), "payload length too large");
  EXPECT_EQ(pc.PendingBytes(), pending);
  auto v6 = Step(io, pc.WriteTo(Bytes(1), Ep("2001:db8::5", 1)));
  EXPECT_TRUE(v6->has_value());  // plain connections carry IPv6
  const size_t with_v6 = pc.PendingBytes();
  // An IPv6 frame with one payload byte adds 23 + 1 = 24, which makes 40 bytes waiting.
  EXPECT_EQ(with_v6, pending + 24);
  rec->fail_writes = true;
  // 2 ms is past the timeout, so the next write tries to flush and meets the failing connection.
  clock.Advance(2ms);
  auto failed = Step(io, pc.Write(Bytes(5)));
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error().message(), "broken pipe");
  // The frame whose write failed stays queued behind the older ones: 40 + 16 = 56 bytes. A caller
  // that sends the same datagram again would therefore queue it twice.
  EXPECT_EQ(pc.PendingBytes(), with_v6 + 16);
  rec->fail_writes = false;
  (void)Step(io, pc.Write(Bytes(5)));
  // The clock stands still, yet this write flushes, because the failed attempt did not count as
  // the last flush. The 56 kept bytes and 16 new ones leave as one write of 72.
  EXPECT_EQ(rec->writes.back().size(), with_v6 + 32);
  EXPECT_EQ(pc.PendingBytes(), 0u);

  // The obfuscating connection refuses IPv6 and leaves its buffer as it was.
  auto rec2 = std::make_shared<Recorder>();
  auto d = DialEncryptPacket(Ep("192.0.2.5", 9), std::make_unique<RecordingConnection>(rec2), false, S("s"));
  ASSERT_TRUE(d.has_value());
  auto r = Step(io, d->conn->WriteTo(Bytes(1), Ep("2001:db8::5", 1)));
  EXPECT_EQ(r->error().message(), "invalid ipv4 address");
  // The address is refused before anything is sent, so not even the stream header has gone out.
  EXPECT_TRUE(rec2->writes.empty());
  auto dial6 = DialEncryptPacket(Ep("2001:db8::5", 1), std::make_unique<RecordingConnection>(rec2), false, S("s"));
  ASSERT_FALSE(dial6.has_value());
  EXPECT_EQ(dial6.error().message(), "invalid ipv4 address");
}

// Frames as the gateway sends them, read by the device.
Bytes Frame(Bytes addr, uint16_t port, size_t len, Bytes crlf = {0x0D, 0x0A}) {
  // The type byte follows from the address size, 4 bytes for IPv4 and otherwise IPv6. len is both
  // the announced length and the number of 0x42 bytes that follow, and must fit in 16 bits. A
  // wrong end mark can be passed in crlf.
  Bytes b = {static_cast<uint8_t>(addr.size() == 4 ? 1 : 4)};
  b.insert(b.end(), addr.begin(), addr.end());
  b.insert(b.end(), {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), static_cast<uint8_t>(len >> 8),
                     static_cast<uint8_t>(len)});
  b.insert(b.end(), crlf.begin(), crlf.end());
  b.insert(b.end(), len, 0x42);
  return b;
}

TEST_F(PacketConnTest, ReadErrors) {
  const Bytes pub = {8, 8, 8, 8};
  Bytes f65515 = Frame(pub, 53, 0);
  // Announces 65515 bytes and carries none: the length must be refused from the head, without
  // waiting for a payload.
  f65515[7] = 0xFF;
  f65515[8] = 0xEB;
  const Bytes good = Frame(pub, 53, 3);
  struct Case {
    const char* name;
    ConnType type;
    std::vector<Bytes> chunks;   // what the relay connection delivers
    size_t buf;
    std::vector<std::string> results;  // one per ReadFrom: "ok <len>" or the error text
  };
  const Case cases[] = {
      {"two frames then the plain end", ConnType::kStream, {testing::Concat({good, Frame(pub, 1, 65514)})}, 65514,
       {"ok 3", "ok 65514", "EOF"}},
      {"end inside a frame", ConnType::kStream, {Bytes(good.begin(), good.begin() + 6)}, 100, {"read port failed: unexpected EOF"}},
      {"end inside a payload", ConnType::kStream, {Bytes(good.begin(), good.end() - 1)}, 100,
       {"read payload failed: unexpected EOF"}},
      {"frame split across reads", ConnType::kStream, {Bytes(good.begin(), good.begin() + 4), Bytes(good.begin() + 4, good.end())},
       100, {"ok 3", "EOF"}},
      {"65515", ConnType::kStream, {f65515}, 100, {"payload length too large"}},
      {"wrong end mark", ConnType::kStream, {Frame(pub, 53, 1, {0x0A, 0x0D})}, 100,
       {"read crlf failed: end mark is [10 13], not CR LF"}},
      {"blocked source", ConnType::kStream, {Frame({10, 1, 2, 3}, 53, 1)}, 100, {"blocked ip: [10 1 2 3]"}},
      {"unknown type", ConnType::kStream, {Bytes{3, 1, 2}}, 100, {"unsupport address type"}},
      {"payload longer than the buffer, then a larger one", ConnType::kStream, {good}, 2, {"short buffer", "ok 3"}},
      {"datagram: payload cut", ConnType::kDatagram, {Bytes(good.begin(), good.end() - 1)}, 100,
       {"read payload failed: unexpected EOF"}},
      {"datagram: head cut", ConnType::kDatagram, {Bytes(good.begin(), good.begin() + 3)}, 100,
       {"read ipv4 failed: unexpected EOF"}},
      {"datagram: one frame per message", ConnType::kDatagram, {good, Frame(pub, 9, 0)}, 100, {"ok 3", "ok 0", "EOF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto rec = std::make_shared<Recorder>();
    for (const auto& ch : c.chunks) rec->reads.push_back(ch);
    auto out = std::make_unique<OutboundConn>(std::make_unique<RecordingConnection>(rec),
                                              Target{Network::kUdp, Ep("8.8.8.8", 53)}, c.type);
    PacketConn pc(c.type, std::move(out));
    size_t buf_size = c.buf;
    for (const auto& want : c.results) {
      Bytes buf(buf_size);
      auto r = Step(io, pc.ReadFrom(buf)).value();
      const std::string got = r ? "ok " + std::to_string(r->bytes) : r.error().message();
      EXPECT_EQ(got, want);
      if (r && r->bytes > 0) {
        // The buffer starts out zeroed, so 0x42 in the last position shows that the payload was
        // copied to its end.
        EXPECT_EQ(buf[r->bytes - 1], 0x42);
      }
      // A read into too small a buffer must not lose the frame. With room for 2 bytes the 3-byte
      // payload is refused, and the retry with 100 gets the same frame.
      if (!r && got == "short buffer") buf_size = 100;
    }
  }
}

TEST_F(PacketConnTest, ObfuscatedReadsTestTheDecodedAddress) {
  const std::string sign = "gw-sign";
  auto obf = [&](const char* ip) {
    auto e = EncryptIPv4(ipcidr::ParseIP(ip)->span(), S(sign));
    return Bytes(e->begin(), e->end());
  };
  // Obfuscated bytes that read as 10.x.x.x: the mask XOR 10.0.0.x.
  const Bytes mask = obf("0.0.0.0");
  const Bytes looks_private = {10, 0, 0, 1};
  Bytes clear_of_looks_private(4);
  for (int i = 0; i < 4; ++i) clear_of_looks_private[i] = looks_private[i] ^ mask[i];
  struct Case {
    const char* name;
    Bytes frame;
    std::string result;
  };
  // The decoded address depends on the mask and may itself land in a blocked range. The check at
  // the end runs only when it does not.
  const bool public_clear = !IsBlockedIP(clear_of_looks_private);
  const Case cases[] = {
      {"decoded 10.1.2.3 is refused", Frame(obf("10.1.2.3"), 53, 1), "blocked ip: [10 1 2 3]"},
      {"IPv6 frame", Frame(Bytes(16, 0x20), 53, 1), "invalid ipv4 address"},
      {"public source", Frame(obf("9.9.9.9"), 53, 1), "blocked ip: [9 9 9 9]"},
      {"public source 8.8.4.4", Frame(obf("8.8.4.4"), 53, 1), "ok 8.8.4.4:53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto rec = std::make_shared<Recorder>();
    rec->reads.push_back(c.frame);
    PacketEncryptConn pc(ConnType::kStream,
                         std::make_unique<OutboundConn>(std::make_unique<RecordingConnection>(rec),
                                                        Target{Network::kUdp, Ep("8.8.8.8", 53)}, ConnType::kStream),
                         Bytes(sign.begin(), sign.end()));
    Bytes buf(100);
    auto r = Step(io, pc.ReadFrom(buf)).value();
    EXPECT_EQ(r ? "ok " + r->from.ToString() : r.error().message(), c.result);
  }
  if (public_clear) {
    asio::io_context io;
    auto rec = std::make_shared<Recorder>();
    // On the wire this source reads as 10.0.0.1. It must be accepted, because only the decoded
    // address counts.
    rec->reads.push_back(Frame(looks_private, 53, 1));
    PacketEncryptConn pc(ConnType::kStream,
                         std::make_unique<OutboundConn>(std::make_unique<RecordingConnection>(rec),
                                                        Target{Network::kUdp, Ep("8.8.8.8", 53)}, ConnType::kStream),
                         Bytes(sign.begin(), sign.end()));
    Bytes buf(100);
    auto r = Step(io, pc.ReadFrom(buf)).value();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->from.address.to_v4().to_bytes()[0], clear_of_looks_private[0]);
  }
}

TEST_F(PacketConnTest, ReadPacketSkipsTheBlockedTest) {
  asio::io_context io;
  auto rec = std::make_shared<Recorder>();
  // The block switch is on from SetUp, and ReadPacket must still deliver the frame from 10.1.2.3.
  // The second frame has a wrong end mark, which shows that the other head checks remain in force.
  rec->reads.push_back(testing::Concat({Frame({10, 1, 2, 3}, 53, 3), Frame({8, 8, 8, 8}, 5, 1, {0x00, 0x00})}));
  PacketConn pc(ConnType::kStream, std::make_unique<OutboundConn>(std::make_unique<RecordingConnection>(rec),
                                                                  Target{Network::kUdp, Ep("8.8.8.8", 53)},
                                                                  ConnType::kStream));
  auto p = Step(io, pc.ReadPacket()).value();
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->payload, Bytes(3, 0x42));
  EXPECT_EQ(p->from, Ep("10.1.2.3", 53));
  auto bad = Step(io, pc.ReadPacket()).value();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().substr(0, 17), "read crlf failed:");
}

Bytes DnsReply(const char* name, std::initializer_list<Bytes> addrs) {
  // A DNS header of 12 bytes: an id, the flags 0x8180 for a reply without error, one question and
  // the number of answers, which must fit in one byte here.
  Bytes m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, static_cast<uint8_t>(addrs.size()), 0, 0, 0, 0};
  std::string_view n = name;
  while (!n.empty()) {
    // The name is written as labels with a length in front: a.example becomes 1, a, 7, example,
    // and the zero byte added after the loop ends it.
    const size_t dot = n.find('.');
    const auto label = n.substr(0, dot);
    m.push_back(static_cast<uint8_t>(label.size()));
    m.insert(m.end(), label.begin(), label.end());
    n = dot == std::string_view::npos ? std::string_view{} : n.substr(dot + 1);
  }
  m.insert(m.end(), {0, 0, 1, 0, 1});
  for (const auto& a : addrs) {
    // 0xC0 12 is a compression pointer to offset 12, where the question's name starts right after
    // the header. Then come type 1 (A) or 28 (AAAA), class 1, a lifetime of 60 seconds and the
    // address length.
    m.insert(m.end(), {0xC0, 12, 0, static_cast<uint8_t>(a.size() == 4 ? 1 : 28), 0, 1, 0, 0, 0, 60, 0,
                       static_cast<uint8_t>(a.size())});
    m.insert(m.end(), a.begin(), a.end());
  }
  return m;
}

TEST_F(PacketConnTest, DnsSniffing) {
  asio::io_context io;
  auto rec = std::make_shared<Recorder>();
  const auto dns = Ep("192.0.2.53", 53);
  PacketConn pc(ConnType::kDatagram,
                std::make_unique<OutboundConn>(std::make_unique<RecordingConnection>(rec), Target{Network::kUdp, dns},
                                               ConnType::kDatagram),
                dns);
  Bytes reply = DnsReply("a.example", {{192, 0, 2, 1}, {192, 0, 2, 2}});
  // Off: nothing is parsed.
  (void)Step(io, pc.Write(reply));
  // The datagram went to port 53 and would qualify, so the empty queue shows that the switch is
  // tested.
  EXPECT_EQ(DnsSniffDataChan().Size(), 0u);
  auto& chan = StartDNSSniff();
  EXPECT_EQ(chan.Capacity(), 100u);
  (void)Step(io, pc.Write(reply));
  // The record is taken after the caller's buffer is wiped, so it must hold copies of the name and
  // addresses.
  std::fill(reply.begin(), reply.end(), 0);  // the caller reuses its buffer
  auto rec1 = chan.TryTake();
  ASSERT_TRUE(rec1.has_value());
  EXPECT_EQ(rec1->Domain, "a.example");
  EXPECT_EQ(rec1->IPs, (std::vector<Bytes>{{192, 0, 2, 1}, {192, 0, 2, 2}}));
  // Not port 53, or no address: nothing offered.
  (void)Step(io, pc.WriteTo(DnsReply("b.example", {{1, 1, 1, 1}}), Ep("192.0.2.53", 54)));
  (void)Step(io, pc.Write(DnsReply("c.example", {})));
  EXPECT_EQ(chan.Size(), 0u);
  // A full queue drops the record and still delivers the datagram; reads sniff too.
  for (int i = 0; i < 100; ++i) chan.TryOffer(DnsSniffData{"x", {}});
  const size_t writes = rec->writes.size();
  auto w = Step(io, pc.Write(DnsReply("d.example", {{1, 2, 3, 4}})));
  EXPECT_TRUE(w->has_value());
  // Sniffing must not hold up traffic: with no free slot the write neither waits nor fails.
  EXPECT_EQ(rec->writes.size(), writes + 1);
  EXPECT_EQ(chan.Size(), 100u);
  // Empties the 100 filler records, or the next one would find no room. It also turns sniffing
  // off, hence the second start; chan still refers to the same static queue.
  ResetDNSSniffForTest();
  StartDNSSniff();
  Bytes frame = Frame({8, 8, 8, 8}, 53, 0);
  frame.resize(frame.size() - 0);
  const Bytes r = DnsReply("e.example", {Bytes(16, 0x20)});
  frame[7] = 0;
  // The reply is 12 + 10 + 5 + 28 = 55 bytes, so the length fits in the low byte and the high byte
  // stays 0.
  frame[8] = static_cast<uint8_t>(r.size());
  frame.insert(frame.end(), r.begin(), r.end());
  rec->reads.push_back(frame);
  Bytes buf(512);
  auto got = Step(io, pc.ReadFrom(buf)).value();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // On a read the source port decides: this frame comes from port 53, so its payload is offered to
  // the queue.
  auto rec2 = chan.TryTake();
  ASSERT_TRUE(rec2.has_value());
  EXPECT_EQ(rec2->Domain, "e.example");
  EXPECT_EQ(rec2->IPs, (std::vector<Bytes>{Bytes(16, 0x20)}));
}

}  // namespace
}  // namespace mpcore::proxy
