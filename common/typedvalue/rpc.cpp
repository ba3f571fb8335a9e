/*
 * Runs remote calls over a stream connection, as client and as server. Each request or response is
 * a header value followed by one body value, encoded into one buffer and queued for a single
 * writing task. When reading, a ValueReader collects bytes until a value and its definitions are
 * complete, then decodes it. Encoder and decoder keep state for the whole connection, so values
 * must be processed in stream order, unwanted bodies included. The client matches responses by
 * sequence number, since the server runs handlers concurrently and may answer out of order.
 */
#include "common/typedvalue/rpc.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <limits>
#include <utility>
#include <vector>

#include "common/async/channel.h"
#include "common/async/wait.h"
#include "common/typedvalue/encoder.h"

namespace common::typedvalue {

namespace {

// Also the slack that ValueReader::Append allows on top of its message bound.
constexpr size_t kReadChunk = 4096;
constexpr size_t kQueuedWrites = 4096;

// One direction of writing: the connection's encoder and a queue of encoded messages that one
// task writes in order. Encoding happens when a message is queued, so definitions go out before
// the values that need them.
struct Outgoing {
  explicit Outgoing(std::shared_ptr<conn::StreamConn> c) : conn(std::move(c)) {}
  std::shared_ptr<conn::StreamConn> conn;
  Encoder encoder;
  async::BoundedChannel<Buffer> queue{kQueuedWrites};

  // Header and body share one buffer and one queue entry, so no other message can come between
  // them. Nothing suspends between encoding and queueing, which keeps the queue in the order the
  // encoder saw the values, as its once-only definitions require.
  Result<void> Send(const TypeRef& headerType, const Value& header, const TypeRef& bodyType, const Value& body) {
    Buffer out;
    if (auto r = encoder.Encode(headerType, header, out); !r) return r;
    if (auto r = encoder.Encode(bodyType, body, out); !r) return r;
    switch (queue.TryOffer(out)) {
      case async::OfferResult::kOk:
        return {};
      case async::OfferResult::kFull:
        return Fail("rpc: too many queued messages");
      case async::OfferResult::kClosed:
        return Fail("rpc: connection closed", ErrorKind::kClosed);
    }
    return {};
  }
};

// Writes the queued messages until the queue is closed and drained or a write fails; then
// closes the connection.
asio::awaitable<void> WriteLoop(std::shared_ptr<Outgoing> out) {
  while (auto msg = co_await out->queue.Receive()) {
    auto r = co_await out->conn->Write(*msg);
    if (!r.ok()) break;
  }
  // After a failed write this makes later Sends report a closed connection instead of filling a
  // queue that nobody drains.
  out->queue.Close();
  out->conn->Close();
}

// Reads one value (or skips it when `type` is null) from `conn` through `reader`.
asio::awaitable<Result<Value>> ReadValue(conn::StreamConn& conn, ValueReader& reader, const TypeRef& type) {
  std::vector<uint8_t> chunk(kReadChunk);
  for (;;) {
    // The buffer is tried before the connection, because an earlier read may have brought in more
    // than one value; reading first could wait for bytes that are already here.
    if (type) {
      auto v = reader.Next(type);
      if (!v) co_return std::unexpected(v.error());
      if (*v) co_return std::move(**v);
    } else {
      auto s = reader.SkipNext();
      if (!s) co_return std::unexpected(s.error());
      if (*s) co_return Value{};
    }
    auto n = co_await conn.Read(chunk);
    if (!n) co_return std::unexpected(n.error());
    if (auto a = reader.Append(std::span(chunk).first(*n)); !a) co_return std::unexpected(a.error());
  }
}

}  // namespace

const TypeRef& RequestHeaderType() {
  static const TypeRef t = Type::Record("RpcRequest", {{"Method", Type::String()}, {"Seq", Type::Uint()}});
  return t;
}
const TypeRef& ResponseHeaderType() {
  static const TypeRef t = Type::Record(
      "RpcResponse", {{"Method", Type::String()}, {"Seq", Type::Uint()}, {"Error", Type::String()}});
  return t;
}
// Stands in as the body where there is no reply value, since the reader expects a body after every
// header.
const TypeRef& EmptyType() {
  static const TypeRef t = Type::Record("RpcEmpty", {});
  return t;
}

Limits RpcLimits() {
  Limits l;
  l.maxMessageBytes = 64 * 1024;
  // One decoder serves the whole connection however long it lives, so the total is left unbounded
  // and the limits per message do the work.
  l.maxStreamBytes = std::numeric_limits<size_t>::max();
  l.maxTypes = 128;
  l.maxCount = 4096;
  l.maxValues = 1 << 16;
  l.maxNameBytes = 256;
  return l;
}

// ---- ValueReader ----

ValueReader::ValueReader(Limits limits) : limits_(limits), decoder_(limits) {}

Result<void> ValueReader::Append(std::span<const uint8_t> bytes) {
  // A value with its definitions never needs more than a few messages of the largest size.
  const size_t bound = 4 * limits_.maxMessageBytes + kReadChunk;
  // Counts everything buffered, including values that follow the current one. With the limits of
  // RpcLimits the bound is 4 * 65536 + 4096 = 266240 bytes. A refused chunk is not added.
  if (buf_.size() + bytes.size() > bound) return Fail("rpc: value too large");
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return {};
}

// Returns the size of the first value message together with the definitions before it, or nothing
// while bytes are lacking. With a 20-byte definition and an 8-byte value buffered it returns 28;
// with only part of the value there, it returns empty. The decoder is not touched, so asking again
// after each Append is harmless.
Result<std::optional<size_t>> ValueReader::Complete() const {
  size_t off = 0;
  for (;;) {
    const auto rest = std::span(buf_).subspan(off);
    auto size = Decoder::NextMessageSize(rest, limits_);
    if (!size) return std::unexpected(size.error());
    if (!*size) return std::optional<size_t>{};
    Reader r(rest.first(**size));
    // Reads past the length prefix to reach the type id; the length itself was already used by
    // NextMessageSize.
    if (auto len = r.Uint(); !len) return std::unexpected(len.error());
    auto id = r.Int();
    if (!id) return std::unexpected(id.error());
    off += **size;
    // A positive id marks a value, which ends the search; a negative one is a definition, so the
    // loop goes on to the next message.
    if (*id > 0) return std::optional<size_t>{off};
    if (*id == 0) return Fail("rpc: message with type id 0");
  }
}

Result<std::optional<Value>> ValueReader::Next(const TypeRef& type) {
  auto size = Complete();
  if (!size) return std::unexpected(size.error());
  if (!*size) return std::optional<Value>{};
  auto d = decoder_.Decode(std::span(buf_).first(**size), type);
  if (!d) return std::unexpected(d.error());
  // Bytes are dropped only after a successful decode. The callers here treat a decode error as the
  // end of the connection and do not try again.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(**size));
  return std::optional<Value>{std::move(d->value)};
}

Result<bool> ValueReader::SkipNext() {
  auto size = Complete();
  if (!size) return std::unexpected(size.error());
  if (!*size) return false;
  // The bytes go through the decoder instead of just being erased, because they may hold
  // definitions that the peer will not send again.
  auto d = decoder_.Skip(std::span(buf_).first(**size));
  if (!d) return std::unexpected(d.error());
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(**size));
  return true;
}

RequestHeader ToRequestHeader(const Value& v) {
  // The indexes follow the field order of RequestHeaderType, so `v` must have been decoded with
  // that type and both must change together.
  const auto& f = v.As<Value::List>();
  return {f[0].As<std::string>(), f[1].As<uint64_t>()};
}

// ---- client ----

using Slot = async::BoundedChannel<Result<Value>>;

// Shared by the client, its read loop and each running Call, so it stays alive while any of them
// is suspended, even after the RpcClient is gone.
struct RpcClient::State {
  State(asio::any_io_executor e, std::shared_ptr<conn::StreamConn> c, Limits l)
      : ex(std::move(e)), out(std::make_shared<Outgoing>(std::move(c))), reader(l) {}

  struct Call {
    // When null, the response body is skipped and the caller receives an empty Value.
    TypeRef reply;
    std::shared_ptr<Slot> slot;
  };

  // Fails every pending call and later calls with `err`; closes the connection.
  void Fail(const Error& err) {
    // The first error is kept: when Close makes the read loop fail afterwards, callers still see
    // the closing error.
    if (!failure) failure = err;
    // The table is emptied before the calls are told, so that a call erasing its own entry cannot
    // disturb the loop.
    auto calls = std::move(pending);
    pending.clear();
    for (auto& [seq, call] : calls) call.slot->TryOffer(Result<Value>(std::unexpected(*failure)));
    out->queue.Close();
    out->conn->Close();
  }

  asio::any_io_executor ex;
  std::shared_ptr<Outgoing> out;
  ValueReader reader;
  std::map<uint64_t, Call> pending;
  uint64_t nextSeq = 0;
  std::optional<Error> failure;
};

namespace {

asio::awaitable<void> ClientReadLoop(std::shared_ptr<RpcClient::State> s) {
  for (;;) {
    auto h = co_await ReadValue(*s->out->conn, s->reader, ResponseHeaderType());
    if (!h) {
      s->Fail(h.error().Wrap("rpc connection failed"));
      co_return;
    }
    // `f` and `err` refer into `h`, which lives in the coroutine frame until the end of this round
    // and so stays valid across the wait for the body.
    const auto& f = h->As<Value::List>();
    const uint64_t seq = f[1].As<uint64_t>();
    const std::string& err = f[2].As<std::string>();
    auto it = s->pending.find(seq);
    // The body is read even for an abandoned or failed call, so the stream stays in step.
    const bool decode = it != s->pending.end() && err.empty() && it->second.reply;
    // Left null, it makes ReadValue skip the body.
    TypeRef bodyType;
    if (decode) bodyType = it->second.reply;
    auto body = co_await ReadValue(*s->out->conn, s->reader, bodyType);
    if (!body) {
      s->Fail(body.error().Wrap("rpc connection failed"));
      co_return;
    }
    // Reading may have waited; the call may have been abandoned meanwhile.
    it = s->pending.find(seq);
    if (it == s->pending.end()) continue;
    // Copied first, because erasing the entry destroys the Call that holds the pointer. Erasing
    // before offering also means that a slot gets at most one result.
    auto slot = it->second.slot;
    s->pending.erase(it);
    if (!err.empty()) {
      slot->TryOffer(Result<Value>(std::unexpected(Error(err))));
    } else {
      slot->TryOffer(Result<Value>(std::move(*body)));
    }
  }
}

}  // namespace

RpcClient::RpcClient(asio::any_io_executor ex, std::unique_ptr<conn::StreamConn> conn, Limits limits)
    : state_(std::make_shared<State>(ex, std::shared_ptr<conn::StreamConn>(std::move(conn)), limits)) {
  // The tasks hold shared state and not `this`, so the client may be destroyed while they are
  // still suspended.
  asio::co_spawn(ex, WriteLoop(state_->out), asio::detached);
  asio::co_spawn(ex, ClientReadLoop(state_), asio::detached);
}

RpcClient::~RpcClient() { Close(); }

// Pending calls end with this error; after an earlier failure they and later calls keep seeing
// that one.
void RpcClient::Close() { state_->Fail(Error("rpc client closed", ErrorKind::kClosed)); }

std::optional<Error> RpcClient::Failure() const { return state_->failure; }

size_t RpcClient::Pending() const { return state_->pending.size(); }

// The reference parameters and `method` must stay valid until the coroutine has started and sent
// the request; nothing after the first suspension uses them. A connection failure reaches the
// caller through the slot like a response, while a timeout ends this call alone and leaves the
// connection open.
asio::awaitable<Result<Value>> RpcClient::Call(std::string_view method, const TypeRef& argsType, const Value& args,
                                               const TypeRef& replyType, TimePoint deadline) {
  auto s = state_;
  if (s->failure) co_return std::unexpected(*s->failure);
  const uint64_t seq = s->nextSeq++;
  const Value header(Value::List{Value(std::string(method)), Value(seq)});
  // Room for one result is enough, and lets the sender deliver it without waiting for this call to
  // resume.
  auto slot = std::make_shared<Slot>(1);
  s->pending.emplace(seq, State::Call{replyType, slot});
  // Whatever way this call ends, it leaves the table; a response that comes later is dropped.
  struct Leave {
    std::shared_ptr<State> s;
    uint64_t seq;
    ~Leave() { s->pending.erase(seq); }
  } leave{s, seq};

  if (auto r = s->out->Send(RequestHeaderType(), header, argsType, args); !r) {
    co_return std::unexpected(r.error().Wrap("rpc call " + std::string(method)));
  }
  async::DeadlineSignal timer(co_await asio::this_coro::executor);
  timer.Arm(deadline);
  auto w = co_await async::WaitAny(*slot, &timer);
  if (w.reason == async::WakeReason::kItem) co_return std::move(*w.item);
  co_return std::unexpected(Error::Timeout("rpc call timeout"));
}

// ---- server ----

void RpcServer::Register(std::string method, TypeRef argsType, TypeRef replyType, Handler handler) {
  // A second registration under the same name replaces the first. Register before serving: Serve
  // holds an iterator into the table while it waits for a request body.
  methods_[std::move(method)] = Method{std::move(argsType), std::move(replyType), std::move(handler)};
}

namespace {

// State shared by the read loop of a connection and its running handlers. The queue may close only
// when reading has ended and `running` is zero, so that a peer which stops sending still gets its
// outstanding replies.
struct Served {
  explicit Served(std::shared_ptr<conn::StreamConn> c) : out(std::make_shared<Outgoing>(std::move(c))) {}
  std::shared_ptr<Outgoing> out;
  size_t running = 0;
  bool readEnded = false;

  void Answer(const RequestHeader& h, const Result<Value>& result, const TypeRef& replyType) {
    const bool ok = result.has_value();
    // The client takes an empty Error text as success, so a handler's error needs a text to be
    // seen as one.
    const Value header(Value::List{Value(h.method), Value(h.seq), Value(ok ? std::string() : result.error().Text())});
    const TypeRef& bodyType = ok && replyType ? replyType : EmptyType();
    const Value body = ok && replyType ? *result : Value::Zero(*EmptyType());
    if (auto r = out->Send(ResponseHeaderType(), header, bodyType, body); !r && ok && replyType) {
      // A reply that does not fit its record is the handler's fault: answer with the error.
      const Value eh(Value::List{Value(h.method), Value(h.seq), Value(r.error().Text())});
      (void)out->Send(ResponseHeaderType(), eh, EmptyType(), Value::Zero(*EmptyType()));
    }
  }
  void Finished() {
    --running;
    if (readEnded && running == 0) out->queue.Close();
  }
};

asio::awaitable<void> RunCall(std::shared_ptr<Served> s, RequestHeader h, Value args, TypeRef replyType,
                              RpcServer::Handler handler) {
  // The destructor lowers the count even if the handler throws. On the normal path it runs after
  // Answer, so the reply is queued before the queue can close.
  struct Done {
    Served* s;
    ~Done() { s->Finished(); }
  } done{s.get()};
  auto result = co_await handler(std::move(args));
  s->Answer(h, result, replyType);
}

}  // namespace

// Reads requests one after another and starts a task for each known method, so a slow handler does
// not hold up the next request. It returns an error in every case; kEndOfInput is the ordinary end
// of the stream.
asio::awaitable<Result<void>> RpcServer::Serve(std::shared_ptr<conn::StreamConn> conn, Limits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<Served>(conn);
  asio::co_spawn(ex, WriteLoop(s->out), asio::detached);
  ValueReader reader(limits);
  Error ended;
  for (;;) {
    auto hv = co_await ReadValue(*conn, reader, RequestHeaderType());
    if (!hv) {
      ended = hv.error();
      break;
    }
    const RequestHeader h = ToRequestHeader(*hv);
    auto it = methods_.find(h.method);
    TypeRef argsType;
    if (it != methods_.end()) argsType = it->second.args;
    auto body = co_await ReadValue(*conn, reader, argsType);
    if (!body) {
      ended = body.error();
      break;
    }
    // Checked only after the body has been skipped, so the next read starts at a header.
    if (it == methods_.end()) {
      s->Answer(h, Fail("unknown method \"" + h.method + "\""), nullptr);
      continue;
    }
    // Raised before the task is spawned, so that the end of reading cannot find a zero count while
    // a call is about to start.
    ++s->running;
    asio::co_spawn(ex, RunCall(s, h, std::move(*body), it->second.reply, it->second.handler), asio::detached);
  }
  s->readEnded = true;
  // At the end of input, running handlers may still answer and the last one closes the queue in
  // Finished. After any other error the connection closes at once and their replies are lost.
  if (!ended.Is(ErrorKind::kEndOfInput)) {
    s->out->queue.Close();
    conn->Close();
  } else if (s->running == 0) {
    s->out->queue.Close();
  }
  co_return std::unexpected(ended);
}

}  // namespace common::typedvalue
