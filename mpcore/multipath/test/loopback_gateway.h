// A gateway on 127.0.0.1 for tests and benchmarks of the client over real sessions: a rodudo
// listener with a test PKI's chain, whose sessions' streams are served by the relay server with
// the control service (token "device-token") as control hook, and each datagram flow is one relayed
// UDP flow; TCP and UDP targets are reached on 127.0.0.1 at their port (testing::LoopbackOutbound).
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <memory>
#include <vector>

#include "common/testing/pki.h"
#include "mpcore/control/service.h"
#include "mpcore/multipath/session_conn.h"
#include "mpcore/multipath/session_pool.h"
#include "mpcore/multipath/test/test_gateway.h"
#include "mpcore/proxy/relay_server.h"
#include "rodudo/internal/crypto/cert_chain.h"
#include "rodudo/listener.h"

namespace mpcore::multipath::testing {

// The gateway: a listener whose sessions' streams go to the relay server.
class LoopbackGateway {
 public:
  // Accepted sessions are kept in `held`: a server session must outlive the tasks of its send
  // queue, which the listener does not wait for when it drops an ended session.
  LoopbackGateway(asio::io_context& io, const common::testing::TestPki& pki,
                  std::vector<rodudo::SessionPtr>& held, uint16_t port = 0)
      : held_(held), control_(Config()), relay_(Options()) {
    auto chain = rodudo::crypto::NewStaticCertChain(pki.Chain(), pki.leaf.key_pem);
    EXPECT_TRUE(chain.has_value());
    auto socket = std::make_shared<asio::ip::udp::socket>(io);
    socket->open(asio::ip::udp::v4());
    socket->bind({asio::ip::make_address("127.0.0.1"), port});
    auto l = rodudo::Listener::Listen(io.get_executor(), {socket}, *chain, &config_);
    EXPECT_TRUE(l.has_value());
    listener_ = *l;
    asio::co_spawn(io, AcceptLoop(), asio::detached);
  }
  static control::ControlConfig Config() {
    control::ControlConfig c;
    c.tokens = {"device-token"};
    return c;
  }
  proxy::RelayServerOptions Options() {
    proxy::RelayServerOptions o;
    o.getProxies = [this](uint64_t) { return outbound; };
    o.controlHook = [this](uint64_t id,
                           std::shared_ptr<common::conn::StreamConn> c) -> asio::awaitable<void> {
      ++control_streams_;
      co_await control_.Serve(id, std::move(c));
    };
    return o;
  }
  std::string Address() const { return listener_->LocalAddr().ToString(); }
  uint16_t Port() const { return listener_->LocalAddr().port; }
  asio::awaitable<void> Close() {
    control_.Shutdown();
    co_await listener_->Close();
  }
  control::ControlService& control() { return control_; }
  int sessions() const { return sessions_; }
  int control_streams() const { return control_streams_; }
  int flows() const { return flows_; }

 private:
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto s = co_await listener_->Accept();
      if (!s) co_return;
      ++sessions_;
      held_.push_back(*s);
      asio::co_spawn((*s)->Executor(), Serve(*s), asio::detached);
      asio::co_spawn((*s)->Executor(), ServeFlows(*s), asio::detached);
    }
  }
  asio::awaitable<void> Serve(rodudo::SessionPtr s) {
    for (;;) {
      auto st = co_await s->AcceptStream();
      if (!st) co_return;
      asio::co_spawn(s->Executor(),
                     relay_.HandleConn(std::make_unique<StrandStream>(s, *st), s->ConnectionID(),
                                       proxy::ConnType::kStream, {}),
                     asio::detached);
    }
  }

  // Each datagram flow is one relayed UDP flow, without a relay header.
  asio::awaitable<void> ServeFlows(rodudo::SessionPtr s) {
    for (;;) {
      auto f = co_await s->AcceptDatagramFlow();
      if (!f) co_return;
      ++flows_;
      PooledConn pc;
      pc.cid = s->ConnectionID();
      pc.datagram = std::make_unique<StrandFlow>(s, *f);
      asio::co_spawn(s->Executor(),
                     relay_.HandleConn(std::make_unique<PooledConnection>(std::move(pc)), s->ConnectionID(),
                                       proxy::ConnType::kDatagram, {}),
                     asio::detached);
    }
  }

  std::vector<rodudo::SessionPtr>& held_;
  rodudo::Config config_;
  std::shared_ptr<LoopbackOutbound> outbound = std::make_shared<LoopbackOutbound>();
  control::ControlService control_;
  proxy::RelayServer relay_;
  std::shared_ptr<rodudo::Listener> listener_;
  // Read by tests from other threads than the gateway's.
  std::atomic<int> sessions_{0};
  std::atomic<int> control_streams_{0};
  std::atomic<int> flows_{0};
};

}  // namespace mpcore::multipath::testing
