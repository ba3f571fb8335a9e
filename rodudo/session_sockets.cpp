#include "rodudo/session_sockets.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.h"
#include "rodudo/session.h"
#include "rodudo/session_paths.h"

// g++ 12 reports the coroutine frames' sized operator delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace rodudo {

common::Result<std::shared_ptr<SessionSockets>> SessionSockets::Open(asio::any_io_executor strand,
                                                                     uint64_t conn_id, const Config& config,
                                                                     UdpSocketPtr any,
                                                                     const common::net::NetSystem& net) {
  PconnManagerOptions o;
  for (const auto& [name, attrs] : config.AggregatedIfaces) o.multipath_if_names.push_back(name);
  auto s = std::make_shared<SessionSockets>(strand, conn_id, std::move(o), net);
  // The readers end before Pump lets go of the holder, so the receiver never outlives it.
  s->manager_.SetReceiver([raw = s.get()](const ReceivedBatch& b) { raw->Hand(b); });
  if (auto r = s->manager_.Setup(std::move(any)); !r) return std::unexpected(r.error());
  asio::co_spawn(strand, [s]() -> asio::awaitable<void> { co_await s->Pump(); }, asio::detached);
  asio::co_spawn(strand, [s]() -> asio::awaitable<void> { co_await s->FollowChanges(); }, asio::detached);
  return s;
}

SessionSockets::SessionSockets(asio::any_io_executor strand, uint64_t conn_id, PconnManagerOptions options,
                               const common::net::NetSystem& net)
    : strand_(strand), manager_(strand, conn_id, std::move(options), pool_, common::DefaultClock(),
                                PconnOps::System(), net) {}

void SessionSockets::Attach(const std::shared_ptr<Session>& session) {
  asio::post(strand_, [self = shared_from_this(), weak = std::weak_ptr<Session>(session)] { self->session_ = weak; });
}

void SessionSockets::Hand(const ReceivedBatch& b) {
  // Datagrams that reach no running session (between a version negotiation's two sessions, or
  // after the end) are dropped.
  const auto s = session_.lock();
  if (!s || s->Ended()) return;
  s->DeliverBatch(b.reader, b.count, b.rcv_time);
}

asio::awaitable<void> SessionSockets::Pump() {
  RawPacketQueue& q = manager_.Received();
  for (;;) {
    co_await q.WaitReady();
    while (auto p = q.TryTake()) {
      // Datagrams that reach no running session (between a version negotiation's two sessions,
      // or after the end) are dropped.
      if (auto s = session_.lock(); s && !s->Ended()) (void)s->DeliverCopy(p->data, p->remote_addr, p->rcv_time);
      pool_.Put(std::move(p->data));
    }
    if (q.Closed()) break;
  }
  manager_.ChangePaths().Close();  // ends FollowChanges
  co_await manager_.WaitClosed();
}

asio::awaitable<void> SessionSockets::FollowChanges() {
  auto& changes = manager_.ChangePaths();
  for (;;) {
    auto [ec] = co_await changes.AsyncWaitReady(asio::experimental::as_tuple(asio::use_awaitable));
    bool changed = false;
    while (changes.TryTake()) changed = true;
    // Every signal asks for the same full pass: one pass for all that waited.
    if (changed) {
      if (auto s = session_.lock()) s->LocalAddrsChanged();
    }
    if (ec || changes.Closed()) break;
  }
}

void Session::LocalAddrsChanged() {
  if (close_requested_ || ended_) return;
  create_paths_due_ = true;
  Wake();
}

void Session::RunPathManagerOnSockets(common::TimePoint now) {
  PconnManager& m = sockets_->Manager();
  const std::vector<Endpoint> locals = m.LocalAddrs();
  const auto existing = [this] {
    std::vector<ExistingPath> out;
    for (const auto& [id, p] : paths_) {
      if (id != 0) out.push_back({id, p->LocalAddr(), p->RemoteAddr()});
    }
    return out;
  };
  const auto has_socket = [&m](const Endpoint& local) { return m.Lookup(local.ToString()) != nullptr; };
  for (const PathPlan& plan : path_manager_->CreatePaths(locals, existing(), has_socket, now)) {
    auto conn = std::make_unique<UdpConn>(m.Lookup(plan.local.ToString()), std::vector<Endpoint>{plan.remote},
                                          plan.remote);
    SessionPath& p = AddPath(plan.id, std::move(conn), plan.priority, plan.nic, plan.redundant, plan.line_type);
    p.Health().last_reconnect_time = plan.last_reconnect_time;
  }
  // The paths of an address the manager no longer holds: no more sending, their socket closed,
  // and the path closed (the gateway gets CLOSE_PATH once its task has ended).
  // Several paths share a socket: their addresses are read before the first one closes it. Paths
  // already closing are left to end.
  std::map<protocol::PathID, std::string> closed;
  std::vector<ExistingPath> now_existing = existing();
  std::erase_if(now_existing, [this](const ExistingPath& e) {
    const SessionPath* p = FindPath(e.id);
    return p == nullptr || p->State() == HealthState::kClosing;
  });
  for (uint8_t id : path_manager_->UnavailablePaths(locals, now_existing)) {
    for (const ExistingPath& e : now_existing) {
      if (e.id == id) closed[id] = e.local.ToString();
    }
  }
  for (const auto& [id, local] : closed) {
    path_set_->SetPathSendingForbidden(id, now);
    m.ClosePconn(local);
    if (auto r = path_set_->ClosePath(id, true, true, now); !r) LOG_INFO("{}", r.error().message());
  }
  if (!closed.empty()) {
    std::string text = "map[";
    for (const auto& [id, local] : closed) text += fmt::format("{}{}:{}", text.size() > 4 ? " " : "", id, local);
    LOG_INFO("CID {:x} end check paths, closed paths: {}]", cid_, text);
  }
}

}  // namespace rodudo
