/*
 * Joins two connection ends in memory through a pair of shared queues, one per direction, and
 * converts endpoints to and from socket addresses. An end is a side number plus a shared pointer:
 * side i appends to dir[i] and takes from dir[1 - i], so one end's output is the other's input.
 * Reads and writes are loops that test closure, queue and deadline afresh, do what they can, and
 * otherwise park in WaitOn. Code that changes a queue or a flag must wake the waiters it affects,
 * or the other side sleeps on. No lock guards the queues, hence the single executor.
 */
#include "common/conn/pipe.h"

#include <netinet/in.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <vector>

#include "common/async/waiters.h"
#include "common/conn/deadline.h"

namespace common::conn {
namespace {

using namespace asio::experimental::awaitable_operators;
// as_tuple turns an error code into a returned value instead of an exception. WaitOn depends on
// this: `||` takes a side that throws for a failure and keeps waiting for the other, so a timer
// wait aborted by DeadlineTimer::Set would otherwise not end the wait.
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

// One direction of a pipe: what waits to be read, and who waits on it.
template <typename Buffer>
struct Direction {
  Buffer items;
  // Items queued before this was set stay readable; a read reports end of input only once `items`
  // is empty.
  bool write_closed = false;  // the writer ended this direction
  // Writes into this direction fail from then on, even when there is room.
  bool reader_gone = false;   // the reading end was closed
  async::detail::WaiterList readers;
  async::detail::WaiterList writers;
};

// Closes one end of a pipe given the direction it writes (`out`) and the one it reads (`in`):
// its writing ends, its peer's writes fail, and every waiter of both directions wakes to see it.
template <typename Buffer>
void CloseEnd(Direction<Buffer>& out, Direction<Buffer>& in) {
  out.write_closed = true;
  in.reader_gone = true;
  // A close can end four kinds of pending call: this end's reads (in.readers) and writes
  // (out.writers), and the peer's reads (out.readers) and writes (in.writers). The flags are set
  // first so that a woken loop finds them.
  for (auto* d : {&out, &in}) {
    d->readers.WakeAll();
    d->writers.WakeAll();
  }
}

// Waits until `list` is woken or `deadline` passes or changes.
asio::awaitable<void> WaitOn(async::detail::WaiterList& list, DeadlineTimer& deadline) {
  // Which side finished is not reported. Callers loop and test every condition again, so a wake
  // that brings them nothing just parks them once more.
  co_await (async::detail::AsyncPark(list, [] { return false; }, kTok) || deadline.Wait(kTok));
}

// ---- byte streams ----

struct StreamShared {
  explicit StreamShared(size_t cap) : capacity(cap) {}
  size_t capacity;
  Direction<std::deque<uint8_t>> dir[2];  // dir[i]: written by end i, read by end 1-i
};

// A read and a write may be pending together, as each uses its own direction and its own deadline
// timer.
class StreamEnd final : public StreamConn {
 public:
  StreamEnd(asio::any_io_executor ex, std::shared_ptr<StreamShared> s, int side, Endpoint local, Endpoint remote)
      : s_(std::move(s)), side_(side), rd_(ex), wd_(ex), local_(local), remote_(remote) {}
  // Dropping an end counts as closing it, so the peer meets end of input or a broken pipe instead
  // of waiting on nobody.
  ~StreamEnd() override { Close(); }

  // Returns what is queued, up to the buffer's size, without waiting to fill it: 223 queued bytes
  // and a 777-byte buffer give 223. Queued bytes are tried before end of input and before the
  // deadline, so neither hides data that has already arrived.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto& in = s_->dir[1 - side_];
    for (;;) {
      if (closed_) co_return Fail(ClosedConnection());
      // An empty buffer gets 0 at once, so such a read tells nothing about end of input or the
      // deadline.
      if (buf.empty()) co_return size_t{0};
      if (!in.items.empty()) {
        const size_t n = std::min(buf.size(), in.items.size());
        std::copy_n(in.items.begin(), n, buf.begin());
        in.items.erase(in.items.begin(), in.items.begin() + static_cast<std::ptrdiff_t>(n));
        in.writers.WakeAll();
        co_return n;
      }
      if (in.write_closed) co_return Fail(Error::EndOfInput());
      if (rd_.Passed()) co_return Fail(DeadlineExceeded());
      co_await WaitOn(in.readers, rd_);
    }
  }

  // Finishes when all of `buf` is queued or an error stops it; the byte count covers what was
  // queued by then, which is not taken back. With capacity 1000, a 1500-byte write queues 1000 and
  // parks; after the reader takes 600 it queues the last 500. `buf` is a view and must stay valid
  // until completion.
  asio::awaitable<WriteResult> Write(std::span<const uint8_t> buf) override {
    auto& out = s_->dir[side_];
    size_t done = 0;
    for (;;) {
      if (closed_) co_return WriteResult{done, ClosedConnection()};
      if (out.write_closed) co_return WriteResult{done, Error("write after close", ErrorKind::kClosed)};
      if (out.reader_gone) co_return WriteResult{done, Error("broken pipe", ErrorKind::kClosed)};
      // Tested before the deadline, so a write whose last byte went in succeeds even if the
      // deadline has passed since.
      if (done == buf.size()) co_return WriteResult{done, std::nullopt};
      if (wd_.Passed()) co_return WriteResult{done, DeadlineExceeded()};
      // The min keeps this unsigned subtraction from wrapping below zero.
      const size_t room = s_->capacity - std::min(s_->capacity, out.items.size());
      if (room > 0) {
        const size_t n = std::min(room, buf.size() - done);
        out.items.insert(out.items.end(), buf.begin() + static_cast<std::ptrdiff_t>(done),
                         buf.begin() + static_cast<std::ptrdiff_t>(done + n));
        done += n;
        out.readers.WakeAll();
        continue;
      }
      co_await WaitOn(out.writers, wd_);
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    CloseEnd(s_->dir[side_], s_->dir[1 - side_]);
  }

  // Ends the outgoing direction only; reads on this end go on. A repeated call succeeds until
  // Close, after which it fails. Waking the writers lets a pending Write on this end stop with
  // "write after close".
  Result<void> CloseWrite() override {
    if (closed_) return Fail(ClosedConnection());
    auto& out = s_->dir[side_];
    out.write_closed = true;
    out.readers.WakeAll();
    out.writers.WakeAll();
    return {};
  }

  void SetReadDeadline(TimePoint t) override { rd_.Set(t); }
  void SetWriteDeadline(TimePoint t) override { wd_.Set(t); }
  Endpoint LocalAddr() const override { return local_; }
  Endpoint RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<StreamShared> s_;
  int side_;
  bool closed_ = false;
  DeadlineTimer rd_, wd_;
  Endpoint local_, remote_;
};

// ---- whole messages, with or without addresses ----

struct Packet {
  std::vector<uint8_t> data;
  Endpoint from;
};

struct PacketShared {
  explicit PacketShared(size_t cap) : capacity(cap) {}
  // Counts packets, not bytes, whatever their size.
  size_t capacity;
  Direction<std::deque<Packet>> dir[2];
};

// The shared half of MessagePipe and PacketPipe ends.
class PacketEndCore {
 public:
  PacketEndCore(asio::any_io_executor ex, std::shared_ptr<PacketShared> s, int side, Endpoint local)
      : s_(std::move(s)), side_(side), rd_(ex), wd_(ex), local_(local) {}

  // Takes one packet per call. If the buffer is too small the packet stays at the front, so the
  // caller can retry with a larger one.
  asio::awaitable<Result<PacketRead>> Read(std::span<uint8_t> buf) {
    auto& in = s_->dir[1 - side_];
    for (;;) {
      if (closed_) co_return Fail(ClosedConnection());
      if (!in.items.empty()) {
        Packet& p = in.items.front();
        if (p.data.size() > buf.size()) co_return Fail("short buffer");
        std::copy(p.data.begin(), p.data.end(), buf.begin());
        // Built before pop_front, because `p` refers to the element that is about to be destroyed.
        PacketRead r{p.data.size(), p.from};
        in.items.pop_front();
        in.writers.WakeAll();
        co_return r;
      }
      if (in.write_closed) co_return Fail(Error::EndOfInput());
      if (rd_.Passed()) co_return Fail(DeadlineExceeded());
      co_await WaitOn(in.readers, rd_);
    }
  }

  // Queues all of `data` as one packet or nothing, so there is no partial count. The deadline is
  // tested before the room: once it has passed, a write fails even if a slot is free.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) {
    auto& out = s_->dir[side_];
    for (;;) {
      if (closed_) co_return Fail(ClosedConnection());
      if (out.reader_gone) co_return Fail(Error("broken pipe", ErrorKind::kClosed));
      if (wd_.Passed()) co_return Fail(DeadlineExceeded());
      if (out.items.size() < s_->capacity) {
        out.items.push_back(Packet{std::vector<uint8_t>(data.begin(), data.end()), local_});
        out.readers.WakeAll();
        co_return data.size();
      }
      co_await WaitOn(out.writers, wd_);
    }
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    CloseEnd(s_->dir[side_], s_->dir[1 - side_]);
  }

  DeadlineTimer& rd() { return rd_; }
  DeadlineTimer& wd() { return wd_; }
  Endpoint local() const { return local_; }

 private:
  std::shared_ptr<PacketShared> s_;
  int side_;
  bool closed_ = false;
  DeadlineTimer rd_, wd_;
  Endpoint local_;
};

class MessageEnd final : public MessageConn {
 public:
  template <typename... A>
  explicit MessageEnd(A&&... a) : core_(std::forward<A>(a)...) {}
  ~MessageEnd() override { core_.Close(); }
  asio::awaitable<Result<size_t>> ReadMessage(std::span<uint8_t> buf) override {
    auto r = co_await core_.Read(buf);
    if (!r) co_return Fail(r.error());
    co_return r->bytes;
  }
  asio::awaitable<Result<size_t>> WriteMessage(std::span<const uint8_t> msg) override {
    // Returns before the core is reached, so an empty message is never queued. PacketEnd has no
    // such test, and its empty packets do take a slot.
    if (msg.empty()) co_return size_t{0};
    co_return co_await core_.Write(msg);
  }
  void Close() override { core_.Close(); }
  void SetReadDeadline(TimePoint t) override { core_.rd().Set(t); }
  void SetWriteDeadline(TimePoint t) override { core_.wd().Set(t); }

 private:
  PacketEndCore core_;
};

class PacketEnd final : public PacketConn {
 public:
  template <typename... A>
  explicit PacketEnd(A&&... a) : core_(std::forward<A>(a)...) {}
  ~PacketEnd() override { core_.Close(); }
  asio::awaitable<Result<PacketRead>> ReadFrom(std::span<uint8_t> buf) override { return core_.Read(buf); }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> p, Endpoint) override {
    return core_.Write(p);
  }
  void Close() override { core_.Close(); }
  void SetReadDeadline(TimePoint t) override { core_.rd().Set(t); }
  void SetWriteDeadline(TimePoint t) override { core_.wd().Set(t); }
  Endpoint LocalAddr() const override { return core_.local(); }

 private:
  PacketEndCore core_;
};

}  // namespace

// Returns the address length for the family written, as socket calls want it beside the pointer.
// The address bytes are already in network order, so only the port is converted.
socklen_t ToSockaddr(const Endpoint& e, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (e.address.is_v4()) {
    auto& sa = reinterpret_cast<sockaddr_in&>(ss);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(e.port);
    const auto b = e.address.to_v4().to_bytes();
    std::memcpy(&sa.sin_addr, b.data(), b.size());
    return sizeof(sockaddr_in);
  }
  auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(e.port);
  const auto b = e.address.to_v6().to_bytes();
  std::memcpy(&sa.sin6_addr, b.data(), b.size());
  return sizeof(sockaddr_in6);
}

// The family field picks the layout to read; a family other than IPv4 or IPv6 gives a default
// Endpoint, not an error.
Endpoint FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sa = reinterpret_cast<const sockaddr_in&>(ss);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &sa.sin_addr, b.size());
    return Endpoint(asio::ip::address_v4(b), ntohs(sa.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sa = reinterpret_cast<const sockaddr_in6&>(ss);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &sa.sin6_addr, b.size());
    return Endpoint(asio::ip::address_v6(b), ntohs(sa.sin6_port));
  }
  return {};
}

std::string Endpoint::ToString() const {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

Error DeadlineExceeded() { return Error("deadline exceeded", ErrorKind::kTimeout); }
Error ClosedConnection() { return Error("use of closed connection", ErrorKind::kClosed); }

// The ends share `s`, which lives until both are gone. Their addresses are crossed, so one's local
// is the other's remote. Capacity 0 becomes 1, since without any room a write could only wait for
// a deadline or a close.
ConnPair<StreamConn> StreamPipe(asio::any_io_executor ex, size_t capacity, Endpoint a, Endpoint b) {
  auto s = std::make_shared<StreamShared>(capacity == 0 ? 1 : capacity);
  return {std::make_unique<StreamEnd>(ex, s, 0, a, b), std::make_unique<StreamEnd>(ex, s, 1, b, a)};
}

ConnPair<MessageConn> MessagePipe(asio::any_io_executor ex, size_t capacity) {
  auto s = std::make_shared<PacketShared>(capacity == 0 ? 1 : capacity);
  return {std::make_unique<MessageEnd>(ex, s, 0, Endpoint{}), std::make_unique<MessageEnd>(ex, s, 1, Endpoint{})};
}

// Each end is given only its own address; a reader learns the peer's from the `from` field of a
// packet.
ConnPair<PacketConn> PacketPipe(asio::any_io_executor ex, Endpoint a, Endpoint b, size_t capacity) {
  auto s = std::make_shared<PacketShared>(capacity == 0 ? 1 : capacity);
  return {std::make_unique<PacketEnd>(ex, s, 0, a), std::make_unique<PacketEnd>(ex, s, 1, b)};
}

}  // namespace common::conn
