/*
 * Keeps a list of live sessions per speed mode and turns each request into a stream or datagram
 * flow on one of them. A request sweeps out ended sessions, picks an index at random, and either
 * opens on the session found there or dials a new one, with requests of the same mode waiting for
 * that dial. The rule tables are updated as sessions enter the list or are dropped from it one by
 * one. A Stop during a dial is noticed through a counter compared after each suspension.
 */
#include "mpcore/multipath/session_pool.h"

// g++ 12 reports the frames of these coroutines as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <charconv>

#include "common/log.h"

namespace mpcore::multipath {

using rule::SpeedMode;

// Modes outside the three cases return early with the base untouched, so path creation and the RTT
// check are forced on only for those three. Bonding with priority, for example, gets scheduler 200
// and keeps the base's datagram setting.
SessionModeSettings SettingsForMode(const SessionModeSettings& base, SpeedMode mode, bool priority) {
  SessionModeSettings s = base;
  switch (mode) {
    case SpeedMode::kBonding:
      s.SchMode = priority ? 200 : 0;
      break;
    case SpeedMode::kFastSwitching:
      s.SchMode = priority ? 201 : 6;
      s.EnableEnhancedDatagram = false;
      break;
    case SpeedMode::kRedundant:
      s.SchMode = 255;
      s.EnableEnhancedDatagram = false;
      break;
    default:
      return s;
  }
  s.CreatePaths = true;
  s.CheckLatestRTT = true;
  return s;
}

// The dialer and rule tables are held by reference and must outlive the pool. An equal seed
// repeats the same sequence of picks.
SessionPool::SessionPool(asio::any_io_executor ex, SessionPoolConfig config, SessionDialer& dialer,
                         rule::RuleTables& rules)
    : ex_(std::move(ex)), config_(std::move(config)), dialer_(dialer), rules_(rules), rng_(config_.Seed) {}

common::Result<std::unique_ptr<SessionPool>> SessionPool::New(asio::any_io_executor ex, SessionPoolConfig config,
                                                              SessionDialer& dialer, rule::RuleTables& rules) {
  // A value below 1 would give the random pick in Open an invalid range, such as 0 to -1.
  if (config.SessionNum < 1) return common::Fail("SessionNum must be at least 1");
  if (config.MultipathServer.empty()) return common::Fail("no gateway address");
  return std::unique_ptr<SessionPool>(new SessionPool(std::move(ex), std::move(config), dialer, rules));
}

// Ended sessions leave the list before the first suspension, so other requests running meanwhile
// neither see them nor sweep them twice.
asio::awaitable<void> SessionPool::Sweep() {
  std::vector<Entry> dead;
  std::erase_if(sessions_, [&](const Entry& e) {
    if (e.session->Active()) return false;
    dead.push_back(e);
    return true;
  });
  for (auto& e : dead) {
    // Opening a stream on an ended session is how its error is obtained for on_error.
    auto r = co_await e.session->OpenStream();
    if (!r && on_error) on_error(r.error());
    rules_.RemoveSessionFromRule(e.mode, e.session->ConnectionID());
    e.session->Close("close inactive connection");
  }
}

// The session is taken by value, so this coroutine keeps it alive across its suspensions. Any type
// other than 1 opens a stream, which is why Open checks the type first.
asio::awaitable<common::Result<PooledConn>> SessionPool::OpenOn(std::shared_ptr<PooledSession> s, int conn_type) {
  PooledConn c;
  c.cid = s->ConnectionID();
  if (!s->Active()) co_return common::Fail("session is closed");
  if (conn_type == 1) {
    auto d = co_await s->OpenDatagram();
    if (!d) co_return common::Fail(d.error());
    c.datagram = std::move(*d);
  } else {
    auto st = co_await s->OpenStream();
    if (!st) co_return common::Fail(st.error());
    c.stream = std::move(*st);
  }
  co_return c;
}

asio::awaitable<common::Result<PooledConn>> SessionPool::Open(SpeedMode mode, int conn_type, bool priority) {
  if (conn_type != 0 && conn_type != 1) co_return common::Fail("invalid connection type");
  for (;;) {
    co_await Sweep();
    std::vector<std::shared_ptr<PooledSession>> selected;
    for (const auto& e : sessions_) {
      if (e.mode == mode && e.session->Active()) selected.push_back(e.session);
    }
    // The range is SessionNum, not the number of live sessions, so the pool fills up gradually:
    // with SessionNum 4 and one live session, index 0 reuses it and 1 to 3 lead to a dial. If more
    // sessions are live than SessionNum, only the newest ones can be picked.
    std::uniform_int_distribution<int> pick(0, config_.SessionNum - 1);
    const int i = pick(rng_);
    if (static_cast<size_t>(i) < selected.size()) {
      auto s = selected[static_cast<size_t>(i)];
      LOG_DEBUG("[MpCore] reuse {} SpeedMode connection index {} CID {:x}", rule::String(mode), i, s->ConnectionID());
      auto c = co_await OpenOn(s, conn_type);
      if (c) co_return c;
      LOG_DEBUG("[MpCore] {} SpeedMode CID {:x} {} failed: {}", rule::String(mode), s->ConnectionID(),
                conn_type == 1 ? "openDatagram" : "openStream", c.error().message());
      // The failed open may mean the session has ended, so it is swept before dialing. A session
      // that is still active stays listed.
      co_await Sweep();
    }
    // One dial in flight per speed mode: later requests wait for it and pick again.
    if (auto it = dialing_.find(mode); it != dialing_.end()) {
      // The copy keeps the timer alive after the dialing request erases its entry. The wait ends
      // by cancellation, which as_tuple returns as a value instead of throwing.
      auto timer = it->second;
      co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    auto timer = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
    dialing_[mode] = timer;
    // The requests waiting on this dial wake only once its session is pooled or the attempt has
    // failed: woken while the new session still opens its first stream, they would find neither
    // a pooled session nor a dial and each dial one more.
    auto c = co_await DialAndPool(mode, conn_type, priority);
    // The entry must be gone when the waiters look again: a new wait on this timer, which never
    // expires by itself, would have nobody left to cancel it.
    dialing_.erase(mode);
    timer->cancel();
    co_return c;
  }
}

asio::awaitable<common::Result<PooledConn>> SessionPool::DialAndPool(SpeedMode mode, int conn_type, bool priority) {
  // Taken before the first suspension, so a Stop at any later point makes the two values differ.
  const uint64_t generation = generation_;
  std::string servers;
  for (const auto& a : config_.MultipathServer) servers += (servers.empty() ? "" : " ") + a;
  LOG_INFO("[MpCore] Dial to [{}] for {} SpeedMode, EnablePriority:{}", servers, rule::String(mode), priority);
  auto s = co_await dialer_.DialMultiAddrs(config_.MultipathServer, SettingsForMode(config_.Base, mode, priority));
  if (!s) {
    LOG_ERROR("[MpCore] {} SpeedMode create new connection failed: {}", rule::String(mode), s.error().message());
    co_return common::Fail(s.error());
  }
  LOG_INFO("[MpCore] {} SpeedMode create new connection ok, CID {:x}", rule::String(mode), (*s)->ConnectionID());
  // A Stop while the dial or the first open was under way closes the new session.
  const auto stopped = [&] {
    if (generation == generation_) return false;
    (*s)->Close("close normally");
    return true;
  };
  if (stopped()) co_return common::Fail("session pool stopped");
  auto c = co_await OpenOn(*s, conn_type);
  if (stopped()) co_return common::Fail("session pool stopped");
  // A live new session that cannot give what was asked (no datagram flows, say) is not kept:
  // every such request would dial and pool another one, and only the newest is picked again.
  if (!c && (*s)->Active()) {
    LOG_DEBUG("[MpCore] {} SpeedMode new CID {:x} {} failed, not kept: {}", rule::String(mode),
              (*s)->ConnectionID(), conn_type == 1 ? "openDatagram" : "openStream", c.error().message());
    (*s)->Close("close normally");
    co_return c;
  }
  // Applied before the session is listed, since SetLocalAddrs reaches only sessions already in the
  // list.
  if (local_addrs_) (*s)->SetLocalAddrs(*local_addrs_);
  // Insertion at the front keeps the list newest first, which Newest and the index pick rely on. A
  // session that ended during its first open also gets here, and the next sweep removes it and
  // reports its error.
  sessions_.insert(sessions_.begin(), Entry{mode, *s});
  rules_.InsertSession2Rule(mode, (*s)->ConnectionID());
  if (mode != SpeedMode::kGlobal && on_new_session) on_new_session(mode, *s);
  co_return c;
}

void SessionPool::Stop() {
  LOG_INFO("[MpCore] stop client");
  // Sessions still being dialed are not in the list yet; the changed counter makes DialAndPool
  // close them.
  ++generation_;
  for (auto& e : sessions_) e.session->Close("close normally");
  if (!sessions_.empty()) LOG_INFO("[MpCore] delete session");
  sessions_.clear();
}

void SessionPool::SetLocalAddrs(std::vector<asio::ip::address> ips) {
  for (const auto& e : sessions_) {
    if (e.session->Active()) e.session->SetLocalAddrs(ips);
  }
  // Stored last because the loop still needs the list, and kept for sessions pooled later.
  local_addrs_ = std::move(ips);
}

bool LocalAddrFollower::Refresh() {
  auto now = read_();
  if (now == last_) return false;
  const auto text = [](const std::vector<asio::ip::address>& ips) {
    std::string out;
    for (const auto& ip : ips) out += (out.empty() ? "" : " ") + ip.to_string();
    return "[" + out + "]";
  };
  LOG_INFO("[MpCore] local addresses now {} (were {})", text(now), text(last_));
  // Copied before the list is moved into the pool, so the next call compares against what was
  // handed over.
  last_ = now;
  pool_.SetLocalAddrs(std::move(now));
  return true;
}

std::shared_ptr<PooledSession> SessionPool::Find(uint64_t cid) const {
  for (const auto& e : sessions_) {
    if (e.session->ConnectionID() == cid) return e.session;
  }
  return nullptr;
}

void SessionPool::CloseSession(uint64_t cid, const std::string& reason) {
  std::erase_if(sessions_, [&](const Entry& e) {
    if (e.session->ConnectionID() != cid) return false;
    // The entry's mode is needed to find the session in the rule tables, so this happens before
    // the entry is erased.
    rules_.RemoveSessionFromRule(e.mode, cid);
    e.session->Close(reason);
    return true;
  });
}

asio::awaitable<std::string> SessionPool::Dump(std::string kind, std::string cid) const {
  std::optional<uint64_t> only;
  if (!cid.empty()) {
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(cid.data(), cid.data() + cid.size(), v, 16);
    // The whole text must parse: "1f" selects 31, while "1fz" counts as 0 although its start is
    // valid.
    if (ec != std::errc() || ptr != cid.data() + cid.size()) v = 0;
    only = v;
  }
  // The list as it is now: the tables are read on each session's own executor, and the pool may
  // change meanwhile.
  const std::vector<Entry> listed = sessions_;
  std::string out;
  for (const auto& e : listed) {
    if (only && e.session->ConnectionID() != *only) continue;
    if (kind == "CID") {
      out += fmt::format("{:<16} : {:x}\n", rule::String(e.mode), e.session->ConnectionID());
      continue;
    }
    if (kind != "stream") out += co_await e.session->ExportPathInfos();
    if (kind != "path") out += co_await e.session->ExportStreamInfos();
  }
  co_return out;
}

}  // namespace mpcore::multipath
