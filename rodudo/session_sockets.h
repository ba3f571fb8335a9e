// The socket manager of a client session dialled with `MultipathOptions::socket_manager`: the any
// socket (path 0) and one socket per eligible interface, followed through the network monitor.
// `SessionSockets` owns the manager, hands every batch the readers take straight to the session
// that is current (a version negotiation starts a new session on the
// same sockets), and passes the manager's change signal on as a path manager pass.
//
// Everything runs on the session's strand. The holder lives as long as the session or its own
// tasks need it: the tasks end once the manager has closed (the session closes it when its loop
// ends) and every reader and the monitor have stopped.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>

#include "common/error.h"
#include "common/net/net_system.h"
#include "rodudo/buffer_pool.h"
#include "rodudo/config.h"
#include "rodudo/socket_manager.h"

namespace rodudo {

class Session;

class SessionSockets : public std::enable_shared_from_this<SessionSockets> {
 public:
  // Makes the manager on `strand` with the interface names of `config.AggregatedIfaces` and sets
  // it up: `any` becomes its any socket (null: it opens one on 0.0.0.0:0). `net` must outlive it.
  // Errors: the manager's set-up error ("listen udp 0.0.0.0:0: ...").
  [[nodiscard]] static common::Result<std::shared_ptr<SessionSockets>> Open(
      asio::any_io_executor strand, uint64_t conn_id, const Config& config, UdpSocketPtr any,
      const common::net::NetSystem& net);

  SessionSockets(asio::any_io_executor strand, uint64_t conn_id, PconnManagerOptions options,
                 const common::net::NetSystem& net);
  SessionSockets(const SessionSockets&) = delete;
  SessionSockets& operator=(const SessionSockets&) = delete;

  PconnManager& Manager() { return manager_; }
  // Makes `session` the receiver of datagrams and change signals (posted to the strand, so it
  // takes effect before anything the session starts afterwards).
  void Attach(const std::shared_ptr<Session>& session);

 private:
  // The manager's receiver: every datagram of the batch to the current session.
  void Hand(const ReceivedBatch& b);
  // Ends once the manager's receive queue has closed, then waits for its readers.
  asio::awaitable<void> Pump();
  asio::awaitable<void> FollowChanges();

  asio::any_io_executor strand_;
  PacketBufferPool pool_{256};
  PconnManager manager_;
  std::weak_ptr<Session> session_;
};

}  // namespace rodudo
