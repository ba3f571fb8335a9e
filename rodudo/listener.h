// The server role: UDP sockets sharing one table from connection ID to session. A
// version-flagged packet with a new connection ID and a supported version makes a session (path
// 0 on the receiving socket, the server handshake); Accept yields sessions whose handshake has
// completed. Sessions and handshakes in progress are bounded; the excess is dropped and counted.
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
#include "rodudo/session.h"

namespace rodudo {

struct ListenerOptions {
  size_t max_sessions = 1000;
  size_t max_handshakes = 100;
  size_t max_accept_queue = 100;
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
  // Packets dropped because of a bound (sessions, handshakes, accept queue), or unusable.
  uint64_t Dropped() const { return dropped_; }

  Listener(asio::any_io_executor executor, std::vector<std::shared_ptr<asio::ip::udp::socket>> sockets,
           std::shared_ptr<handshake::ServerConfig> scfg, Config config, ListenerOptions options);

 private:
  asio::awaitable<void> ReadLoop(std::shared_ptr<asio::ip::udp::socket> socket);
  void HandleDatagram(const std::shared_ptr<asio::ip::udp::socket>& socket, SessionEvent ev);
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
  uint64_t dropped_ = 0;
};

}  // namespace rodudo
