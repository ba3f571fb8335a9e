// Flow dispatch: for every captured flow, decide how it leaves the device -- through the
// edge-gateway plug-in, directly from a socket bound to an interface, or relayed to the gateway
// over a pooled multipath session of the flow's speed mode -- and wrap the result so that it
// remembers its speed mode and whether it went direct.
//
// Decision order: edge-gateway plug-in; the direct switch or the Direct speed mode (for UDP also
// DNS to port 53 with DNSDirect); a second-tier match; relay over the session pool.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/conn/conn.h"
#include "common/error.h"
#include "mpcore/multipath/flow_conn.h"
#include "mpcore/multipath/t2_lists.h"
#include "mpcore/rule/rules.h"

namespace mpcore::multipath {

// The switches the dispatch reads on every flow.
struct DispatchSettings {
  bool Rimgate = false;
  bool TcpDirect = false;
  bool UdpDirect = false;
  bool DNSDirect = false;
  bool EnableDatagram = false;
  bool EnablePriority = false;
};

// What the dispatch needs from the client instance: its state and the ways out. Implemented by
// the instance; tests hand in a fake.
class FlowEnv {
 public:
  virtual ~FlowEnv() = default;
  virtual bool Running() const = 0;
  virtual DispatchSettings Settings() const = 0;
  virtual std::shared_ptr<const FlowSwitches> Switches() const = 0;
  virtual const rule::RuleTables& Rules() const = 0;
  // The second-tier lists, or null before they are built.
  virtual T2Lists* T2() = 0;

  // The system resolver (for flows that go direct or through the edge gateway).
  virtual asio::awaitable<common::Result<std::vector<asio::ip::address>>> SystemResolve(const std::string& name) = 0;
  // "Control.LookupIP" on the gateway's control channel, bounded in time by the implementation.
  virtual asio::awaitable<common::Result<std::vector<asio::ip::address>>> GatewayLookup(const std::string& name) = 0;

  virtual asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> RimgateDial(
      const common::conn::Endpoint& to) = 0;
  virtual asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> RimgateListenUDP() = 0;
  virtual asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> DirectDialTCP(
      const common::conn::Endpoint& to) = 0;
  virtual common::Result<std::unique_ptr<common::conn::PacketConn>> BindListenUDP() = 0;

  // A relayed TCP flow: a stream of a pooled session of `mode`, its relay header to `to` already
  // written. `flow` is the captured flow (its source and the name it asked for are logged).
  virtual asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> RelayTCP(
      rule::SpeedMode mode, const common::conn::Endpoint& to, bool priority, const rule::Metadata& flow) = 0;
  // A relayed UDP flow over a datagram flow (`datagram`) or a stream of a pooled session of `mode`.
  virtual asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> RelayUDP(
      rule::SpeedMode mode, const common::conn::Endpoint& to, bool datagram, bool priority,
      const rule::Metadata& flow) = 0;
  // One line to the monitoring platform.
  virtual void SendTelvaneMsg(const std::string& text) = 0;
};

// The flow's speed mode: a UDP flow to a probe address is matched in the SYSTEM table (its Type
// is set to 1); no rule gives Global, actions 1-4 are the speed mode, any other action Global,
// and a rule with Bypass gives Direct whatever its action.
rule::SpeedMode GetFlowSpeedMode(const rule::RuleTables& rules, rule::Metadata& metadata);

// "instance not started" unless the instance runs. A TCP flow to a host name (DstType 3) is
// resolved by the gateway when relayed, by the system resolver when it goes direct or through
// the edge gateway; an answer without an address fails the flow.
asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Dial(FlowEnv& env,
                                                                               rule::Metadata metadata);
// UDP flows need an address destination (Protocol 17 and 4 or 16 DstIP bytes); names are not
// resolved. With the edge gateway on, its socket is returned unwrapped.
asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> DialUDP(FlowEnv& env,
                                                                                  rule::Metadata metadata);

}  // namespace mpcore::multipath
