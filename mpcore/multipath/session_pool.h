// The session pool: the multipath sessions to the gateway, sorted by the speed mode they serve,
// handing out streams and datagram flows of them. For every request the pool reuses one of the
// mode's live sessions, picked at random among up to SessionNum, or dials a new one.
//
// Threads: the pool belongs to one executor (a strand); call it from there. The session list is
// only read and changed between suspensions, so no lock is held across a dial; one dial is in
// flight per speed mode, and requests of that mode wait for it, then pick again.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/conn/conn.h"
#include "common/error.h"
#include "mpcore/rule/rules.h"

namespace mpcore::multipath {

// The session settings that depend on the speed mode (scheduler numbers as the session knows them).
struct SessionModeSettings {
  bool CreatePaths = true;
  bool CheckLatestRTT = false;
  int SchMode = 0;
  bool EnableEnhancedDatagram = false;
};

// Global and Direct keep `base`; Bonding, FastSwitching and Redundant create paths, check the
// latest RTT and use their scheduler (0 / 6 / 255; 200 / 201 / 255 with `priority`);
// FastSwitching and Redundant turn enhanced datagrams off.
SessionModeSettings SettingsForMode(const SessionModeSettings& base, rule::SpeedMode mode, bool priority);

// One multipath session as the pool uses it.
class PooledSession {
 public:
  virtual ~PooledSession() = default;
  virtual uint64_t ConnectionID() const = 0;
  // False once the session has ended.
  virtual bool Active() const = 0;
  virtual asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> OpenStream() = 0;
  virtual asio::awaitable<common::Result<std::unique_ptr<common::conn::MessageConn>>> OpenDatagram() = 0;
  virtual void Close(const std::string& reason) = 0;
  // The session's path and stream tables as operator text. Any executor.
  virtual asio::awaitable<std::string> ExportPathInfos() = 0;
  virtual asio::awaitable<std::string> ExportStreamInfos() = 0;
  // Paths in use; a session without path bookkeeping has one while it is active. Any executor.
  virtual asio::awaitable<int> EnabledPathCount() { co_return Active() ? 1 : 0; }
  // How long nothing has been received from the gateway; a session that does not track it
  // reports zero (it shows life). Any executor.
  virtual asio::awaitable<common::Duration> SilentFor() { co_return common::Duration::zero(); }
  // The client's local addresses now: paths from a gone address close, a new one gets paths.
  // Any executor; a session without per-address paths ignores it.
  virtual void SetLocalAddrs(std::vector<asio::ip::address> /*ips*/) {}
};

// Makes new sessions to all gateway addresses with the given settings.
class SessionDialer {
 public:
  virtual ~SessionDialer() = default;
  virtual asio::awaitable<common::Result<std::shared_ptr<PooledSession>>> DialMultiAddrs(
      const std::vector<std::string>& servers, const SessionModeSettings& settings) = 0;
};

// A stream (connType 0) or a datagram flow (1) of a pooled session.
struct PooledConn {
  uint64_t cid = 0;
  std::unique_ptr<common::conn::StreamConn> stream;
  std::unique_ptr<common::conn::MessageConn> datagram;
};

struct SessionPoolConfig {
  int SessionNum = 1;
  std::vector<std::string> MultipathServer;
  SessionModeSettings Base;
  uint64_t Seed = 0;  // of the random pick
};

class SessionPool {
 public:
  // Fails with "SessionNum must be at least 1" or "no gateway address".
  static common::Result<std::unique_ptr<SessionPool>> New(asio::any_io_executor ex, SessionPoolConfig config,
                                                          SessionDialer& dialer, rule::RuleTables& rules);

  // A stream or datagram flow of a session of `mode`. Errors: "invalid connection type", the
  // dialer's error unchanged, the open error of a new session (which stays pooled).
  asio::awaitable<common::Result<PooledConn>> Open(rule::SpeedMode mode, int conn_type, bool priority);

  // Closes every session ("close normally") and empties the pool. A dial in flight then ends
  // with its session closed and the error "session pool stopped".
  void Stop();
  // "CID": one line "%-16v : %x\n" per session, newest first; "path" / "stream": their tables;
  // any other kind both. A non-empty `cid` (hexadecimal; unreadable text counts as 0) keeps
  // only that session.
  // On the pool's executor.
  asio::awaitable<std::string> Dump(std::string kind, std::string cid) const;
  // Error of a dead session found by a sweep (its open error). New non-Global sessions go to
  // `on_new_session`.
  std::function<void(const common::Error&)> on_error;
  std::function<void(rule::SpeedMode, std::shared_ptr<PooledSession>)> on_new_session;

  // The newest listed session, or null.
  std::shared_ptr<PooledSession> Newest() const {
    return sessions_.empty() ? nullptr : sessions_.front().session;
  }
  // The listed session `cid`, or null.
  std::shared_ptr<PooledSession> Find(uint64_t cid) const;
  // Closes the session `cid` with `reason` and takes it off the list and the rule tables
  // (the control channel drops a session that no longer hears from the gateway).
  void CloseSession(uint64_t cid, const std::string& reason);

  size_t size() const { return sessions_.size(); }

  // The uplinks' addresses changed: every pooled session gets `ips`, and so does each session
  // pooled later (its dial may have read the addresses before the change).
  void SetLocalAddrs(std::vector<asio::ip::address> ips);

 private:
  struct Entry {
    rule::SpeedMode mode;
    std::shared_ptr<PooledSession> session;
  };
  SessionPool(asio::any_io_executor ex, SessionPoolConfig config, SessionDialer& dialer, rule::RuleTables& rules);
  asio::awaitable<void> Sweep();
  // Dials a session of `mode`, opens the request's connection on it and pools it (see Open).
  asio::awaitable<common::Result<PooledConn>> DialAndPool(rule::SpeedMode mode, int conn_type, bool priority);
  static asio::awaitable<common::Result<PooledConn>> OpenOn(std::shared_ptr<PooledSession> s, int conn_type);

  asio::any_io_executor ex_;
  SessionPoolConfig config_;
  SessionDialer& dialer_;
  rule::RuleTables& rules_;
  std::mt19937_64 rng_;
  std::vector<Entry> sessions_;  // newest first
  std::map<rule::SpeedMode, std::shared_ptr<asio::steady_timer>> dialing_;
  uint64_t generation_ = 0;  // counts Stop calls
  std::optional<std::vector<asio::ip::address>> local_addrs_;  // the last SetLocalAddrs
};

// Follows the uplinks' addresses for a pool: after link or address events, `Refresh` reads the
// addresses again and hands them to the pool's sessions when they differ from the last list.
class LocalAddrFollower {
 public:
  using Reader = std::function<std::vector<asio::ip::address>()>;
  // The first list is read here: the sessions dialled now already have it.
  LocalAddrFollower(Reader read, SessionPool& pool) : read_(std::move(read)), pool_(pool), last_(read_()) {}
  // True when the list changed and went to the pool.
  bool Refresh();

 private:
  Reader read_;
  SessionPool& pool_;
  std::vector<asio::ip::address> last_;
};

}  // namespace mpcore::multipath
