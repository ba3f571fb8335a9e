/*
 * Carries UDP packets as addressed frames over a relay connection, gathering writes into batches
 * and reading streams ahead. WriteTo and the Watch task share the waiting bytes in Core and take
 * turns through a lock that is only a flag plus a list of parked waiters, so both must run on the
 * same executor. Reading does not take that lock: the stream steps hand their state to each other
 * through Core fields, which allows one reader at a time. Watch and the frame readers hold Core by
 * shared pointer, so it outlives a PacketConn destroyed while they are suspended.
 */
#include "mpcore/proxy/packet_conn.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "common/async/waiters.h"
#include "common/async/wait.h"
#include "common/log.h"
#include "mpcore/common/bytespool/bytespool.h"
#include "mpcore/common/sniff/sniff.h"
#include "mpcore/proxy/address.h"
#include "mpcore/proxy/settings.h"

namespace mpcore::proxy {

using common::Error;
using common::Fail;
using common::Result;
using common::conn::Endpoint;
using common::conn::PacketRead;

namespace {

// Waits made with this token return their error code as a value instead of throwing, so a
// cancelled timer or park simply resumes its coroutine.
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);
// Read-ahead of the stream form: frame heads are parsed from here.
constexpr int64_t kReadAheadBytes = 4096;

class Steady final : public FlushTicker {
 public:
  Steady(asio::any_io_executor ex, common::Duration period) : timer_(ex), period_(period) {}
  asio::awaitable<bool> Next() override {
    // Tested before arming the timer: a Stop that came between two ticks had no wait to cancel,
    // and a new wait would run its whole period.
    if (stopped_) co_return false;
    timer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(period_));
    co_await timer_.async_wait(kTok);
    co_return !stopped_;
  }
  void Stop() override {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  common::Duration period_;
  bool stopped_ = false;
};

// Offers the name and addresses of a DNS reply to the sniffing queue; never waits.
void SniffDns(std::span<const uint8_t> payload) {
  auto reply = sniff::SniffDNSReply(payload);
  if (!reply || reply->name.empty() || reply->ips.empty()) return;
  DnsSniffData rec{std::move(reply->name), std::move(reply->ips)};
  if (DnsSniffDataChan().TryOffer(rec) == common::async::OfferResult::kFull) {
    LOG_WARN("DnsSniffDataChan is full");
  }
}

}  // namespace

std::unique_ptr<FlushTicker> SteadyTicker(asio::any_io_executor ex, common::Duration period) {
  return std::make_unique<Steady>(ex, period);
}

struct PacketConn::Core {
  ConnType type;
  std::unique_ptr<RelayConn> conn;
  std::optional<Endpoint> default_target;
  PacketConnOptions opts;
  std::optional<std::vector<uint8_t>> sign;
  AddressDecoder decoder;  // opts.decoder, or the sign's decoding

  // Guarded by the lock below.
  common::TimePoint last_sent{};
  // Frames appended since the last complete flush. A failed flush leaves it unchanged even if some
  // bytes went out, so a count that has reached MaxDist makes the next WriteTo try again.
  int curr_count = 0;
  std::vector<uint8_t> snd;

  bool locked = false;
  common::async::detail::WaiterList lock_waiters;
  // Set by the first WriteTo and not reset, so at most one flush task is started per connection.
  bool once = false;
  bool closed = false;
  bool watch_running = false;
  std::unique_ptr<FlushTicker> ticker;

  // Stream form read-ahead: bytes [rpos, rend) of rbuf are read but not yet taken.
  bytespool::Buffer rbuf;
  size_t rpos = 0;
  size_t rend = 0;

  // What the stream reader keeps between its steps (so that its coroutine frames stay small).
  std::optional<Error> read_end;    // why no more bytes come
  std::optional<Error> read_error;  // the error of the frame being read
  // Filled by TakeBuffered and read by ReadRest and Finish; valid until the next frame is taken.
  struct Taken {
    FrameHead head;
    size_t have = 0;  // payload bytes already copied to the caller
  } taken;
  // kPartial means the head and the buffered part of the payload are already consumed, so ReadRest
  // has to fetch the remainder before another frame can be parsed.
  enum class Take : uint8_t { kDone, kPartial, kNeedMore, kError };
  // Takes the next frame from the read-ahead buffer into `buf` when its head is there.
  Take TakeBuffered(std::span<uint8_t> buf, bool relay_checks);
  void Filled(const Result<size_t>& r, bool count);
  Result<PacketRead> Finish(std::span<uint8_t> buf, bool relay_checks);
  Result<PacketRead> TakeMessage(std::span<uint8_t> buf, size_t size, bool relay_checks);

  ~Core() {
    if (!rbuf.empty()) bytespool::Free(std::move(rbuf));
  }

  // Wakes all waiters, not one: each tests the flag again, the first to run takes the lock and the
  // others park again.
  void Unlock() {
    locked = false;
    lock_waiters.WakeAll();
  }

  // The write of a flush: through the relay connection while it has a header to send, then
  // straight to the pooled connection, counted by the relay connection.
  asio::awaitable<common::conn::WriteResult> FlushWrite() {
    if (conn->HeaderPending()) co_return co_await conn->Write(snd);
    auto w = co_await conn->pooled().Write(snd);
    conn->AddSent(w.bytes);
    co_return w;
  }

  // Takes stock of a flush's write. On failure the written part leaves the buffer and the rest
  // waits for the next flush.
  void Flushed(const common::conn::WriteResult& w) {
    if (!w.ok()) {
      // With 300 bytes waiting and 120 written, 180 stay. They may begin in the middle of a frame,
      // which is right for a stream: the next flush continues at the exact byte where this one
      // stopped. The minimum keeps the erase in range whatever count the write reports.
      snd.erase(snd.begin(), snd.begin() + static_cast<std::ptrdiff_t>(std::min(w.bytes, snd.size())));
      return;
    }
    snd.clear();
    curr_count = 0;
    // Moves only on a complete flush, so after a failure the age limits in WriteTo and Watch keep
    // counting from the last success.
    last_sent = opts.clock->Now();
  }
};

PacketConn::PacketConn(ConnType type, std::unique_ptr<RelayConn> conn,
                       std::optional<Endpoint> default_target, PacketConnOptions options)
    : core_(std::make_shared<Core>()) {
  core_->type = type;
  core_->conn = std::move(conn);
  core_->default_target = default_target;
  core_->opts = std::move(options);
  core_->decoder = core_->opts.decoder;
}

PacketConn::~PacketConn() { Close(); }

void PacketConn::SetSign(std::vector<uint8_t> sign) {
  core_->sign = std::move(sign);
  // A plain pointer, because the decoder is stored inside Core: capturing the shared pointer would
  // make Core own itself and never be freed.
  Core* c = core_.get();
  core_->decoder = [c](ipcidr::IP& ip) -> Result<void> {
    // Decoding relies on EncryptIPv4 turning the bytes that EncryptHook produced at the sender
    // back into the clear address.
    auto clear = EncryptIPv4(ip.span(), *c->sign);
    if (!clear) return Fail(clear.error());
    ip = ipcidr::IP{};
    std::copy(clear->begin(), clear->end(), ip.bytes.begin());
    ip.len = 4;
    return {};
  };
}

asio::awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> payload, Endpoint to) {
  Core& c = *core_;
  if (c.closed) co_return Fail(common::conn::ClosedConnection());
  // Read afresh for each call, so changed limits apply from the next write on; a running flush
  // task keeps the period it was started with.
  const UdpBatching limits = GetUdpBatching();
  if (!c.once) {
    c.once = true;
    if (c.type != ConnType::kDatagram && limits.Timeout.count() > 0) {
      // The flush task runs on the writer's own executor, which is what lets the lock be a plain
      // bool.
      const auto ex = co_await asio::this_coro::executor;
      c.ticker = c.opts.ticker(ex, limits.Timeout);
      c.watch_running = true;
      asio::co_spawn(ex, Watch(core_, limits.Timeout), asio::detached);
    }
  }
  while (c.locked) co_await common::async::detail::AsyncPark(c.lock_waiters, [&c] { return !c.locked; }, kTok);
  // Tested again because Close may have run while this call was parked. Nothing suspends between
  // the end of the wait and taking the lock, so two woken writers cannot both get it.
  if (c.closed) co_return Fail(common::conn::ClosedConnection());
  c.locked = true;
  // Releases the lock on every way out, including the error returns below and an exception from
  // the write.
  struct Unlocker {
    Core& c;
    ~Unlocker() { c.Unlock(); }
  } unlock{c};

  ipcidr::IP addr = AddressBytes(to.address);
  if (c.sign) {
    auto enc = EncryptHook(addr.span(), *c.sign);
    if (!enc) co_return Fail(enc.error());
    addr = ipcidr::IP{};
    std::copy(enc->begin(), enc->end(), addr.bytes.begin());
    addr.len = 4;
  }
  if (auto a = AppendFrame(c.snd, addr, to.port, payload); !a) co_return Fail(a.error());
  if (to.port == 53 && DNSSniffEnabled()) SniffDns(payload);
  ++c.curr_count;

  const common::TimePoint now = c.opts.clock->Now();
  // A 53-byte payload to an IPv4 address makes a 64-byte frame (11 bytes of head). With
  // MaxSndBuffer at 1000, fifteen frames (960 bytes) wait and the sixteenth (1024) flushes, unless
  // count or age does so earlier. The max keeps a negative limit from becoming a huge size_t; zero
  // or less flushes every write.
  const bool flush = c.type == ConnType::kDatagram || c.snd.size() >= static_cast<size_t>(std::max(0, limits.MaxSndBuffer)) ||
                     c.curr_count >= limits.MaxDist || now - c.last_sent > limits.Timeout;
  if (flush) {
    common::conn::WriteResult w;
    if (c.conn->HeaderPending()) {
      w = co_await c.conn->Write(c.snd);
    } else {
      w = co_await c.conn->pooled().Write(c.snd);
      c.conn->AddSent(w.bytes);
    }
    c.Flushed(w);
    // The unwritten part of this frame is still queued at this point, so a caller that sends the
    // same packet again queues it twice.
    if (!w.ok()) co_return Fail(*w.error);
  }
  // Success means the frame was accepted; its bytes may still be waiting for a flush.
  co_return payload.size();
}

asio::awaitable<void> PacketConn::Watch(std::shared_ptr<Core> core, common::Duration period) {
  Core& c = *core;
  for (;;) {
    // Close wakes this wait and the task leaves even while a writer holds the lock. WriteTo tests
    // only the flag, so it notices the close after the lock is released.
    while (c.locked && !c.closed) {
      co_await common::async::detail::AsyncPark(c.lock_waiters, [&c] { return !c.locked; }, kTok);
    }
    if (c.closed) break;
    c.locked = true;
    bool failed = false;
    // Age counts from the last complete flush, not from when a frame was queued. With a 5 ms
    // period, a flush at 100 and a frame at 103, the check at 110 sees exactly 10 and waits; the
    // one at 115 writes.
    if (!c.snd.empty() && c.opts.clock->Now() - c.last_sent > 2 * period) {
      auto w = co_await c.FlushWrite();
      c.Flushed(w);
      failed = !w.ok();
    }
    // Released before waiting for the tick, so writers are not held up for a whole period.
    c.Unlock();
    // A failed write ends the task for good, since `once` stays set; the remaining bytes then
    // depend on a later WriteTo.
    if (failed || c.closed) break;
    if (!co_await c.ticker->Next()) break;
  }
  c.watch_running = false;
}

asio::awaitable<Result<PacketRead>> PacketConn::ReadFrom(std::span<uint8_t> buf) {
  return ReadFrame(buf, /*relay_checks=*/true);
}

asio::awaitable<Result<PacketConn::Packet>> PacketConn::ReadPacket() {
  bytespool::Lease lease(kMaxPayloadBytes);
  auto r = co_await ReadFrame(std::span<uint8_t>(lease.data(), kMaxPayloadBytes), /*relay_checks=*/false);
  if (!r) co_return Fail(r.error());
  co_return Packet{std::vector<uint8_t>(lease.data(), lease.data() + r->bytes), r->from};
}

asio::awaitable<Result<PacketRead>> PacketConn::ReadFrame(std::span<uint8_t> buf, bool relay_checks) {
  if (core_->type == ConnType::kDatagram) return ReadDatagram(core_, buf, relay_checks);
  return ReadStream(core_, buf, relay_checks);
}

// `relay_checks`: the blocked-address test and DNS sniffing.
asio::awaitable<Result<PacketRead>> PacketConn::ReadDatagram(std::shared_ptr<Core> core, std::span<uint8_t> buf,
                                                             bool relay_checks) {
  Core& c = *core;
  // The whole message lands in the caller's buffer, head included, so the buffer needs 11 bytes
  // beyond the payload for IPv4 and 23 for IPv6.
  auto r = co_await c.conn->pooled().Read(buf);
  if (!r) co_return Fail(r.error());
  c.conn->AddRecv(*r);
  co_return c.TakeMessage(buf, *r, relay_checks);
}

Result<PacketRead> PacketConn::Core::TakeMessage(std::span<uint8_t> buf, size_t size, bool relay_checks) {
  const std::span<const uint8_t> msg(buf.data(), size);
  // A message has no continuation, so passing an end reason turns a short head into an error
  // instead of kNeedMore, and `h.error` is set whenever the status is not kDone.
  const Error eof = Error::EndOfInput();
  const HeadResult h = ParseFrameHead(msg, &eof, decoder ? &decoder : nullptr, true, relay_checks);
  if (h.status != HeadStatus::kDone) return Fail(*h.error);
  const size_t len = h.head.length;
  const size_t have = msg.size() - h.head.size;
  if (have < len) {
    return Fail(Error(have == 0 ? "EOF" : "unexpected EOF", common::ErrorKind::kEndOfInput).Wrap("read payload failed"));
  }
  // Source and target overlap when the payload is longer than the head, hence memmove. The address
  // and port were copied into `h` before the head is overwritten.
  std::memmove(buf.data(), buf.data() + h.head.size, len);
  if (relay_checks && h.head.port == 53 && DNSSniffEnabled()) SniffDns(buf.first(len));
  return PacketRead{len, Endpoint(ToAddress(h.head.addr), h.head.port)};
}

PacketConn::Core::Take PacketConn::Core::TakeBuffered(std::span<uint8_t> buf, bool relay_checks) {
  const HeadResult h = ParseFrameHead(std::span<const uint8_t>(rbuf).subspan(rpos, rend - rpos),
                                      read_end ? &*read_end : nullptr, decoder ? &decoder : nullptr, true, relay_checks);
  if (h.status == HeadStatus::kError) {
    read_error = *h.error;
    return Take::kError;
  }
  if (h.status == HeadStatus::kNeedMore) {
    // Moves the incomplete head to the front so the next read has room: with rpos 4090 and rend
    // 4096, six bytes move and 4090 become free. Otherwise a full buffer would leave an empty span
    // to read into.
    if (rpos > 0) {
      std::memmove(rbuf.data(), rbuf.data() + rpos, rend - rpos);
      rend -= rpos;
      rpos = 0;
    }
    return Take::kNeedMore;
  }
  const size_t len = h.head.length;
  // Tested before rpos advances, so the frame stays in the buffer and a later call with a larger
  // one can still take it.
  if (len > buf.size()) {
    read_error = Error("short buffer");
    return Take::kError;
  }
  rpos += h.head.size;
  // For a 1000-byte payload with 400 bytes buffered, 400 are copied and the result is kPartial.
  // Bytes beyond the payload belong to the next frame and stay.
  const size_t have = std::min(len, rend - rpos);
  std::memcpy(buf.data(), rbuf.data() + rpos, have);
  rpos += have;
  taken = {h.head, have};
  return have < len ? Take::kPartial : Take::kDone;
}

Result<PacketRead> PacketConn::Core::Finish(std::span<uint8_t> buf, bool relay_checks) {
  const size_t len = taken.head.length;
  if (relay_checks && taken.head.port == 53 && DNSSniffEnabled()) SniffDns(buf.first(len));
  return PacketRead{len, Endpoint(ToAddress(taken.head.addr), taken.head.port)};
}

asio::awaitable<Result<PacketRead>> PacketConn::ReadStream(std::shared_ptr<Core> core, std::span<uint8_t> buf,
                                                           bool relay_checks) {
  Core& c = *core;
  if (c.rbuf.empty()) c.rbuf = bytespool::Alloc(kReadAheadBytes);
  // Forgets the reason of the previous call, so a read that ended on a deadline can be followed by
  // another that continues from the bytes still buffered.
  c.read_end.reset();
  for (;;) {
    switch (c.TakeBuffered(buf, relay_checks)) {
      case Core::Take::kDone: co_return c.Finish(buf, relay_checks);
      case Core::Take::kPartial: co_return co_await ReadRest(core, buf, relay_checks);
      case Core::Take::kError: co_return Fail(std::move(*c.read_error));
      case Core::Take::kNeedMore: break;
    }
    // Through the relay connection while its header is to be read (it counts then), else
    // straight from the pooled connection.
    const auto space = std::span<uint8_t>(c.rbuf).subspan(c.rend);
    if (c.conn->HeaderPending()) {
      c.Filled(co_await c.conn->Read(space), false);
    } else {
      c.Filled(co_await c.conn->pooled().Read(space), true);
    }
  }
}

void PacketConn::Core::Filled(const Result<size_t>& r, bool count) {
  if (!r) {
    // Only recorded here: the loop parses the buffer once more with this reason, which yields the
    // error naming the missing field and ends the loop.
    read_end = r.error();
    return;
  }
  if (count) conn->AddRecv(*r);
  rend += *r;
}

// The part of a payload that was not in the read-ahead buffer, straight into the caller's buffer.
asio::awaitable<Result<PacketRead>> PacketConn::ReadRest(std::shared_ptr<Core> core, std::span<uint8_t> buf,
                                                         bool relay_checks) {
  Core& c = *core;
  const size_t have = c.taken.have;
  auto r = co_await ReadFull(*c.conn, buf.subspan(have, c.taken.head.length - have));
  if (!r) {
    Error e = r.error();
    // ReadFull sees only the remainder and would report a plain end if nothing more came, although
    // part of the payload had already arrived.
    if (have > 0 && e.Is(common::ErrorKind::kEndOfInput)) e = Error("unexpected EOF", common::ErrorKind::kEndOfInput);
    co_return Fail(e.Wrap("read payload failed"));
  }
  co_return c.Finish(buf, relay_checks);
}

asio::awaitable<Result<size_t>> PacketConn::Write(std::span<const uint8_t> payload) {
  if (!core_->default_target) return NoTarget();
  return WriteTo(payload, *core_->default_target);
}

asio::awaitable<Result<size_t>> PacketConn::NoTarget() { co_return Fail("no default target"); }

asio::awaitable<Result<size_t>> PacketConn::Read(std::span<uint8_t> buf) {
  auto r = co_await ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  co_return r->bytes;
}

void PacketConn::Close() {
  Core& c = *core_;
  // Set before the ticker and waiters are woken, so whatever resumes finds the connection closed.
  // The ticker is absent until a stream write has started the flush task.
  c.closed = true;
  if (c.ticker) c.ticker->Stop();
  c.lock_waiters.WakeAll();
  c.conn->Close();
}

void PacketConn::SetReadDeadline(common::TimePoint t) { core_->conn->SetReadDeadline(t); }
void PacketConn::SetWriteDeadline(common::TimePoint t) { core_->conn->SetWriteDeadline(t); }
Endpoint PacketConn::LocalAddr() const { return core_->conn->LocalAddr(); }
Endpoint PacketConn::RemoteAddr() const { return core_->conn->RemoteAddr(); }
ConnType PacketConn::conn_type() const { return core_->type; }
RelayConn& PacketConn::relay() { return *core_->conn; }
size_t PacketConn::PendingFrames() const { return static_cast<size_t>(core_->curr_count); }
size_t PacketConn::PendingBytes() const { return core_->snd.size(); }
bool PacketConn::FlushTaskRunning() const { return core_->watch_running; }

PacketEncryptConn::PacketEncryptConn(ConnType type, std::unique_ptr<RelayConn> conn,
                                     std::vector<uint8_t> sign, std::optional<Endpoint> default_target,
                                     PacketConnOptions options)
    : PacketConn(type, std::move(conn), default_target, std::move(options)) {
  // Runs after the base constructor, so the sign's decoding replaces any decoder passed in the
  // options.
  SetSign(std::move(sign));
}

Result<EncryptDial> DialEncryptPacket(const Endpoint& dst, std::unique_ptr<transport::Connection> conn, bool datagram,
                                      std::span<const uint8_t> sign, PacketConnOptions options) {
  auto enc = EncryptHook(AddressBytes(dst.address).span(), sign);
  if (!enc) return Fail(enc.error());
  const Endpoint obfuscated(asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{(*enc)[0], (*enc)[1], (*enc)[2], (*enc)[3]}),
                            dst.port);
  const ConnType type = datagram ? ConnType::kDatagram : ConnType::kStream;
  auto relay = std::make_unique<OutboundConn>(std::move(conn), Target{Network::kUdp, obfuscated}, type);
  // Write sends to the clear destination, which WriteTo obfuscates once.
  auto pc = std::make_unique<PacketEncryptConn>(type, std::move(relay), std::vector<uint8_t>(sign.begin(), sign.end()),
                                                dst, std::move(options));
  return EncryptDial{std::move(pc), obfuscated};
}

}  // namespace mpcore::proxy
