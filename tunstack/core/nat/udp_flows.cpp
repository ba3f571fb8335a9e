/*
 * Turns datagrams into per-flow packet connections and writes the replies back out as packets.
 * Deliver finds or creates a UdpFlowState under mu_, queues the payload there, and either wakes
 * the reader or hands a new UdpFlowConn to the handler. The connection and the flow table share
 * that state: its own mutex guards the queue and the ended flag, while its timer serves as the
 * reader's wake-up signal. queued_bytes_ follows the payload bytes across all queues, so whatever
 * pops or clears a queue must subtract what it removed. The code here never holds mu_ and a flow's
 * mutex together.
 */
#include "tunstack/core/nat/udp_flows.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <deque>

#include "tunstack/core/nat/datagram.h"

namespace tunstack::core::nat {

using ::common::conn::Endpoint;

namespace {

// A zero deadline means none, so the timer is set to the far end of its clock and only a cancel
// ends the wait. A deadline already past gives a zero wait, not a negative one.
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

// The datagrams of one flow waiting for its connection's reader.
class UdpFlowState : public std::enable_shared_from_this<UdpFlowState> {
 public:
  explicit UdpFlowState(const asio::any_io_executor& executor) : timer(executor) {}

  // Any thread: the reader looks again.
  void Wake() {
    // The timer is touched on its executor, hence the post, and the captured shared pointer keeps
    // the state alive until the cancel has run.
    asio::post(timer.get_executor(), [self = shared_from_this()] { self->timer.cancel(); });
  }

  std::mutex mu;
  std::deque<std::vector<uint8_t>> queue;  // under mu
  bool ended = false;                      // under mu: the flows or the connection were closed
  asio::steady_timer timer;                // on the executor
};

class UdpFlowConn final : public ::common::conn::PacketConn {
 public:
  UdpFlowConn(std::shared_ptr<UdpFlows> flows, std::shared_ptr<UdpFlowState> state, UdpFlows::Key key,
              Endpoint client, Endpoint destination)
      : flows_(std::move(flows)), s_(std::move(state)), key_(key), client_(std::move(client)),
        destination_(std::move(destination)) {}
  ~UdpFlowConn() override { Close(); }

  asio::awaitable<::common::Result<::common::conn::PacketRead>> ReadFrom(std::span<uint8_t> buf) override {
    using R = ::common::Result<::common::conn::PacketRead>;
    // The result of the wait is ignored: expiry, a new datagram, a changed deadline and a close
    // all just restart the loop, which works out from the state what happened.
    for (;;) {
      if (closed_) co_return R(::common::Fail(::common::conn::ClosedConnection()));
      {
        std::lock_guard lock(s_->mu);
        if (!s_->queue.empty()) {
          auto& d = s_->queue.front();
          // Returns before the pop, so the datagram stays at the front and a later read with a
          // larger buffer can still take it.
          if (d.size() > buf.size()) co_return R(::common::Fail("short buffer"));
          // Saved now because pop_front destroys the datagram that d refers to. An empty datagram
          // is a valid read of size 0.
          const size_t n = d.size();
          if (n > 0) std::memcpy(buf.data(), d.data(), n);
          s_->queue.pop_front();
          flows_->queued_bytes_.fetch_sub(n);
          co_return ::common::conn::PacketRead{n, client_};
        }
        if (s_->ended) co_return R(::common::Fail(::common::conn::ClosedConnection()));
      }
      // Checked after the queue, so a waiting datagram is still delivered once the deadline has
      // passed.
      if (Passed(read_deadline_)) co_return R(::common::Fail(::common::conn::DeadlineExceeded()));
      Arm(s_->timer, read_deadline_);
      co_await s_->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  // Every reply goes to the flow's client, from its destination.
  asio::awaitable<::common::Result<size_t>> WriteTo(std::span<const uint8_t> packet, Endpoint) override {
    using R = ::common::Result<size_t>;
    if (closed_) co_return R(::common::Fail(::common::conn::ClosedConnection()));
    if (Passed(write_deadline_)) co_return R(::common::Fail(::common::conn::DeadlineExceeded()));
    if (!flows_->Send(destination_, client_, packet)) {
      std::lock_guard lock(s_->mu);
      if (s_->ended) co_return R(::common::Fail(::common::conn::ClosedConnection()));
      co_return R(::common::Fail("message too long"));
    }
    co_return packet.size();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // Leaves the table first, so later datagrams of the pair open a new flow. A Deliver that
    // already holds this state finds ended set below and drops its datagram.
    flows_->Remove(key_, s_.get());
    {
      std::lock_guard lock(s_->mu);
      s_->ended = true;
      size_t left = 0;
      for (const auto& d : s_->queue) left += d.size();
      s_->queue.clear();
      flows_->queued_bytes_.fetch_sub(left);
    }
    s_->timer.cancel();
  }

  void SetReadDeadline(::common::TimePoint d) override {
    read_deadline_ = d;
    // Wakes a waiting read so that it arms the timer again with the new deadline. The write
    // deadline needs no such step, because WriteTo never suspends.
    s_->timer.cancel();
  }
  void SetWriteDeadline(::common::TimePoint d) override { write_deadline_ = d; }
  Endpoint LocalAddr() const override { return destination_; }

 private:
  std::shared_ptr<UdpFlows> flows_;
  std::shared_ptr<UdpFlowState> s_;
  UdpFlows::Key key_;
  Endpoint client_;
  Endpoint destination_;
  ::common::TimePoint read_deadline_{};
  ::common::TimePoint write_deadline_{};
  bool closed_ = false;
};

// Deliver uses shared_from_this to give each connection a share in the table, so the object must
// be owned by a shared_ptr from the start; the private constructor ensures this.
std::shared_ptr<UdpFlows> UdpFlows::New(asio::any_io_executor executor, UdpFlowsConfig config, Output output,
                                        Handler handler) {
  return std::shared_ptr<UdpFlows>(new UdpFlows(std::move(executor), config, std::move(output), std::move(handler)));
}

size_t UdpFlows::KeyHash::operator()(const Key& k) const {
  uint64_t h = 1469598103934665603ULL;
  for (auto b : k) h = (h ^ b) * 1099511628211ULL;
  return static_cast<size_t>(h);
}

// Each endpoint takes 18 bytes: a 16-byte address, then the port with its high byte first, so port
// 5353 (0x14E9) is stored as 14 E9. IPv4 is mapped into IPv6, so an IPv4 address and its mapped
// form give the same key.
UdpFlows::Key UdpFlows::MakeKey(const Endpoint& client, const Endpoint& destination) {
  Key k{};
  auto put = [&k](size_t at, const Endpoint& e) {
    auto a = e.address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, e.address.to_v4())
                               : e.address.to_v6();
    auto b = a.to_bytes();
    std::memcpy(&k[at], b.data(), 16);
    k[at + 16] = static_cast<uint8_t>(e.port >> 8);
    k[at + 17] = static_cast<uint8_t>(e.port);
  };
  put(0, client);
  put(18, destination);
  return k;
}

UdpFlows::Delivery UdpFlows::Deliver(const Endpoint& client, const Endpoint& destination,
                                     std::span<const uint8_t> payload) {
  const Key key = MakeKey(client, destination);
  if (queued_bytes_.load() + payload.size() > config_.max_queued_bytes) return Delivery::kDropped;
  std::shared_ptr<UdpFlowState> state;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Delivery::kDropped;
    if (auto it = flows_.find(key); it != flows_.end()) {
      state = it->second;
    } else {
      if (flows_.size() >= config_.max_flows) return Delivery::kRefused;
      state = std::make_shared<UdpFlowState>(executor_);
      // Queued before the state enters the map, so the datagram that opens the flow stays ahead of
      // any that another thread adds. No other thread can reach the state yet, so its own mutex is
      // not needed.
      state->queue.emplace_back(payload.begin(), payload.end());
      queued_bytes_.fetch_add(payload.size());
      flows_.emplace(key, state);
      state.reset();  // a new flow: handed over below, outside the lock
    }
  }
  if (state == nullptr) {
    std::shared_ptr<UdpFlowState> fresh;
    {
      std::lock_guard lock(mu_);
      auto it = flows_.find(key);
      if (it == flows_.end()) return Delivery::kDropped;  // closed meanwhile
      fresh = it->second;
    }
    // Called with no lock held, since the handler may write to or close the connection straight
    // away and both take mu_. If it discards the connection, the destructor closes the flow.
    handler_(std::make_unique<UdpFlowConn>(shared_from_this(), std::move(fresh), key, client, destination), client,
             destination);
    return Delivery::kOpened;
  }
  {
    std::lock_guard lock(state->mu);
    if (state->ended || state->queue.size() >= config_.queue_datagrams) return Delivery::kDropped;
    state->queue.emplace_back(payload.begin(), payload.end());
    queued_bytes_.fetch_add(payload.size());
  }
  state->Wake();
  return Delivery::kQueued;
}

void UdpFlows::Close() {
  std::unordered_map<Key, std::shared_ptr<UdpFlowState>, KeyHash> flows;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Taking the whole map out lets the flows be ended without holding mu_. A connection closed
    // later finds no entry to remove and an empty queue, so its bytes are not subtracted twice.
    flows.swap(flows_);
  }
  for (auto& [key, state] : flows) {
    {
      std::lock_guard lock(state->mu);
      state->ended = true;
      size_t left = 0;
      for (const auto& d : state->queue) left += d.size();
      state->queue.clear();
      queued_bytes_.fetch_sub(left);
    }
    state->Wake();
  }
}

size_t UdpFlows::Flows() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}

void UdpFlows::Remove(const Key& key, const UdpFlowState* state) {
  std::lock_guard lock(mu_);
  // The pointer comparison lets a connection remove only its own state, not another stored under
  // the same pair.
  if (auto it = flows_.find(key); it != flows_.end() && it->second.get() == state) flows_.erase(it);
}

bool UdpFlows::Send(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> payload) {
  auto packet = BuildUdp(from, to, payload, config_.ttl, ident_.fetch_add(1));
  if (!packet) return false;
  // output_ runs under mu_, so once Close has returned no further reply is sent. It must therefore
  // not call back into a method that takes mu_, which would deadlock. A false result from output_
  // only leaves replies_sent_ unchanged; the write still counts as done.
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // A full outbound queue loses the datagram, as a congested link would.
  if (output_(std::move(*packet))) replies_sent_.fetch_add(1);
  return true;
}

}  // namespace tunstack::core::nat
