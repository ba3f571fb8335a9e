// The SOCKS5 server (RFC 1928 with the username/password sub-negotiation of RFC 1929): CONNECT
// and UDP ASSOCIATE on one address, TCP and UDP on the same port; every flow goes to a Handler.
//
//  - CONNECT is answered after the dial: success with the connection's local address, or reply
//    code 1, 3, 4 or 5 when the dial fails; then the flow pipe joins the two connections.
//  - The UDP relay takes datagrams only from client IP addresses that hold an open UDP
//    ASSOCIATE connection (which passed authentication when one is required); one relay entry
//    and one packet connection per client source, ended after `relay_timeout` without traffic.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/conn/conn.h"
#include "common/error.h"
#include "mpcore/socks5/addr.h"
#include "mpcore/socks5/handler.h"
#include "mpcore/tunnel/pipe.h"

namespace mpcore::socks5 {

struct Auth {
  std::string User;
  std::string Pass;
  bool Verify(std::string_view user, std::string_view pass) const { return user == User && pass == Pass; }
};

struct ServerOptions {
  common::Duration relay_timeout = std::chrono::seconds(60);  // idle end of a UDP relay entry
  size_t max_relay_entries = 4096;                             // client sources relayed at once
  common::Duration handshake_timeout = std::chrono::seconds(10);  // greeting to request; a silent client is closed
  tunnel::PipeOptions pipe;
};

struct ServerCounters {
  uint64_t handshakes_failed = 0;
  uint64_t udp_malformed = 0;
  uint64_t udp_unassociated = 0;  // datagrams from sources without an open association
  uint64_t udp_over_limit = 0;
};

class Server {
 public:
  // Listens for TCP on `listen` ("127.0.0.1:18080", port 0 for any) and for UDP on the same
  // address and port, and serves until Close. Runs on `executor` (one strand); `handler` must
  // outlive the server and its flows. Fails with the listen error; nothing stays open then.
  static Result<std::unique_ptr<Server>> New(asio::any_io_executor executor, const std::string& listen,
                                             std::optional<Auth> auth, Handler& handler, ServerOptions options = {});
  ~Server();

  // The address both sockets listen on.
  Endpoint ListenAddr() const;
  // Closes both sockets, resets the clients of open flows and ends every UDP relay entry.
  // Idempotent. The close runs on the server's strand, at once when it is idle, else after what
  // waits there.
  void Close();
  // Close, returning once the close has run and every task of the server has ended (a dial
  // still in progress is waited for up to `bound`): a stopping process that ends right after
  // still resets the clients of open flows (an end of stream would pass them for complete), and
  // leaves no task suspended on a loop that is about to stop.
  asio::awaitable<void> Shutdown(common::Duration bound = std::chrono::seconds(2));
  const ServerCounters& counters() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace mpcore::socks5
