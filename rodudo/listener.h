// The server role: UDP sockets sharing one table from connection ID to session. A
// version-flagged packet with a new connection ID and a supported version makes a session (path
// 0 on the receiving socket, the server handshake); Accept yields sessions whose handshake has
// completed. A version-flagged packet with a version we do not speak gets a version negotiation
// packet; a packet without the version flag for an unknown connection ID gets a public reset,
// rate-limited and never longer than the packet that caused it. Sessions and handshakes in
// progress are bounded; the excess is dropped and counted.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/async/waiters.h"
#include "rodudo/internal/crypto/cert_chain.h"
#include "rodudo/internal/handshake/server_config.h"
#include "rodudo/server_replies.h"
#include "rodudo/session.h"

namespace rodudo {

struct ListenerOptions {
  size_t max_sessions = 1000;
  size_t max_handshakes = 100;
  size_t max_accept_queue = 100;
  // Public resets for unknown connection IDs: at most this many at once, refilled per second.
  double public_reset_burst = 50;
  double public_resets_per_second = 50;
  // When set, the listener also speaks the TLS variant (version 101) and presents these
  // certificates in its handshakes.
  std::optional<crypto::TLSConfig> tls_variant;
};

// What the listener did with the datagrams it read. All but the two replies count as dropped.
struct ListenerCounters {
  uint64_t unparsable = 0;          // no public header, a reset, or no connection ID
  uint64_t session_limit = 0;       // a new connection while max_sessions are open
  uint64_t handshake_limit = 0;     // a new connection while max_handshakes are in progress
  uint64_t accept_queue_full = 0;   // a completed handshake while max_accept_queue wait (closed)
  uint64_t session_failed = 0;      // the session could not be set up
  uint64_t version_negotiations = 0;
  uint64_t public_resets = 0;
  uint64_t resets_too_short = 0;    // unknown connection, packet shorter than a reset
  uint64_t resets_rate_limited = 0; // unknown connection, over the reset rate

  uint64_t Dropped() const {
    return unparsable + session_limit + handshake_limit + accept_queue_full + session_failed + resets_too_short +
           resets_rate_limited;
  }
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Listens on the given bound sockets with the certificate chain `chain`. `config` is the
  // sessions' configuration (AcceptCookie decides on source-address tokens; none accepts a
  // token only for the client's own address).
  [[nodiscard]] static common::Result<std::shared_ptr<Listener>> Listen(
      asio::any_io_executor executor, std::vector<std::shared_ptr<asio::ip::udp::socket>> sockets,
      std::shared_ptr<crypto::CertChain> chain, const Config* config, ListenerOptions options = {});

  // The next session whose handshake completed; "server closed" after Close.
  asio::awaitable<common::Result<SessionPtr>> Accept();
  // Stops reading and closes every session (code 16) and the sockets.
  asio::awaitable<void> Close();

  Endpoint LocalAddr(size_t socket = 0) const;
  size_t Sessions() const { return sessions_.size(); }
  // Packets dropped because of a bound (sessions, handshakes, accept queue), unusable, or
  // unanswered; the counters read on the listener's strand (or after Close).
  uint64_t Dropped() const { return counters_.Dropped(); }
  const ListenerCounters& Counters() const { return counters_; }

  // Handles `data` as if socket `socket` had read it from `from`, on the listener's strand;
  // what the reading tasks do for every datagram. Out-of-range socket indexes are ignored.
  void Receive(size_t socket, std::vector<uint8_t> data, Endpoint from);

  Listener(asio::any_io_executor executor, std::vector<std::shared_ptr<asio::ip::udp::socket>> sockets,
           std::shared_ptr<handshake::ServerConfig> scfg, Config config, ListenerOptions options);

 private:
  asio::awaitable<void> ReadLoop(std::shared_ptr<asio::ip::udp::socket> socket);
  void HandleDatagram(const std::shared_ptr<asio::ip::udp::socket>& socket, SessionEvent ev);
  // The versions the listener speaks (101 too when the TLS variant is offered).
  const std::vector<protocol::VersionNumber>& Versions() const;
  void Reply(const std::shared_ptr<asio::ip::udp::socket>& socket, std::span<const uint8_t> packet,
             const Endpoint& to);
  SessionPtr NewSession(const std::shared_ptr<asio::ip::udp::socket>& socket, protocol::ConnectionID cid,
                        protocol::VersionNumber version, const Endpoint& from);

  asio::any_io_executor base_;
  asio::any_io_executor strand_;
  std::vector<std::shared_ptr<asio::ip::udp::socket>> sockets_;
  std::shared_ptr<handshake::ServerConfig> scfg_;
  Config config_;
  ListenerOptions options_;
  std::unordered_map<protocol::ConnectionID, SessionPtr> sessions_;
  size_t handshaking_ = 0;
  std::deque<SessionPtr> accept_queue_;
  common::async::detail::WaiterList accept_waiters_;
  bool closed_ = false;
  PublicResetLimiter reset_limiter_;
  ListenerCounters counters_;
};

}  // namespace rodudo
