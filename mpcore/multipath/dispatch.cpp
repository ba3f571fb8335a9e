/*
 * Turns the metadata of one captured flow into an open connection. Dial and DialUDP first get the
 * speed mode from the rules, then go through the ways out in a fixed order and wrap what they open
 * in Conn or PacketConn. They reach the instance through FlowEnv, and take its settings once per
 * flow, so a switch that changes halfway does not split the decision. The `direct` flag given to a
 * wrapper is what the switch is later compared with; it does not say what kind of socket is
 * inside.
 */
#include "mpcore/multipath/dispatch.h"

// g++ 12 reports the frames of these coroutines as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "common/log.h"
#include "mpcore/common/ipcidr/prefix.h"

namespace mpcore::multipath {

namespace {

using common::conn::Endpoint;

// Goes by length alone: the bytes 10, 0, 0, 2 become an IPv4 address, 16 bytes an IPv6 one, any
// other length nothing. A host name of four characters would also pass, so Dial checks DstType
// first.
std::optional<asio::ip::address> AddressOf(const std::vector<uint8_t>& b) {
  if (b.size() == 4) return asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    asio::ip::address_v6::bytes_type v6;
    std::copy(b.begin(), b.end(), v6.begin());
    return asio::ip::address_v6(v6);
  }
  return std::nullopt;
}

// The reverse of AddressOf. An IPv4-mapped IPv6 address keeps its 16 bytes and is not shortened to
// 4.
std::vector<uint8_t> BytesOf(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

common::Error NotStarted() { return common::Error("instance not started"); }

}  // namespace

rule::SpeedMode GetFlowSpeedMode(const rule::RuleTables& rules, rule::Metadata& md) {
  if (md.Protocol == rule::IPProto::kUdp) {
    // The probe table is searched by text, address and port joined by a colon, so its entries must
    // be written the same way.
    const std::string probe = fmt::format("{}:{}", ipcidr::IPString(md.DstIP), md.DstPort);
    if (rules.MatchProbeAddrs(probe)) md.Type = rule::NativeRuleType::kSystem;
  }
  rule::SpeedMode mode = rule::SpeedMode::kGlobal;
  // Bypass is tested before the action, so a bypass rule whose action would give another mode
  // still yields Direct.
  if (auto m = rules.MatchRule(md)) mode = m->Bypass ? rule::SpeedMode::kDirect : rule::ToSpeedMode(m->Action);
  LOG_DEBUG("flow metadata {} use {} SpeedMode", md.String(), rule::String(mode));
  return mode;
}

// `md` is taken by value: the coroutine keeps its own copy across its waits, and the change of
// Type in GetFlowSpeedMode does not reach the caller.
asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Dial(FlowEnv& env, rule::Metadata md) {
  if (!env.Running()) co_return common::Fail(NotStarted());
  const auto mode = GetFlowSpeedMode(env.Rules(), md);
  const auto s = env.Settings();
  const bool is_name = md.DstType == rule::DstKind::kName;
  // For a name flow, DstIP carries the characters of the host name rather than address bytes.
  const std::string name(md.DstIP.begin(), md.DstIP.end());

  // The destination as the system resolver (or the metadata) gives it.
  auto system_dest = [&]() -> asio::awaitable<common::Result<Endpoint>> {
    if (!is_name) {
      auto a = AddressOf(md.DstIP);
      if (!a) co_return common::Fail("tcp flow without a destination address");
      co_return Endpoint(*a, md.DstPort);
    }
    auto r = co_await env.SystemResolve(name);
    if (!r) co_return common::Fail(r.error());
    if (r->empty()) co_return common::Fail(fmt::format("lookup {}: no address", name));
    co_return Endpoint(r->front(), md.DstPort);
  };

  if (s.Rimgate) {
    auto to = co_await system_dest();
    if (!to) co_return common::Fail(to.error());
    auto c = co_await env.RimgateDial(*to);
    if (!c) co_return common::Fail(c.error());
    co_return std::make_unique<Conn>(mode, false, env.Switches(), std::move(*c));
  }
  // A flow in Direct mode skips this block even with the switch off, and with the switch on no
  // mode enters it.
  if (!s.TcpDirect && mode != rule::SpeedMode::kDirect) {
    Endpoint to;
    if (is_name) {
      auto answer = co_await env.GatewayLookup(name);
      if (!answer) co_return common::Fail(answer.error());
      if (T2Lists* t2 = env.T2()) {
        std::vector<std::vector<uint8_t>> addrs;
        for (const auto& a : *answer) addrs.push_back(BytesOf(a));
        // The lists learn the answer before Match is asked below, so that what it adds can already
        // count for this same flow.
        t2->Update(name, addrs);
      }
      if (answer->empty()) co_return common::Fail(fmt::format("lookup {}: no address in the gateway's answer", name));
      to = Endpoint(answer->front(), md.DstPort);
    } else {
      auto a = AddressOf(md.DstIP);
      if (!a) co_return common::Fail("tcp flow without a destination address");
      to = Endpoint(*a, md.DstPort);
    }
    if (T2Lists* t2 = env.T2(); t2 && t2->Match(BytesOf(to.address))) {
      auto c = co_await env.DirectDialTCP(to);
      if (!c) co_return common::Fail(c.error());
      // The socket is direct but the flag is false: the TCP switch was off when this way was
      // chosen, and true would make Conn::Check end a Global flow on its first Read or Write.
      co_return std::make_unique<Conn>(mode, false, env.Switches(), std::move(*c));
    }
    auto c = co_await env.RelayTCP(mode, to, s.EnablePriority, md);
    if (!c) {
      env.SendTelvaneMsg(fmt::format("TCP-ACC dial error: {}", c.error().message()));
      co_return common::Fail(c.error());
    }
    co_return std::make_unique<Conn>(mode, false, env.Switches(), std::move(*c));
  }
  auto to = co_await system_dest();
  if (!to) co_return common::Fail(to.error());
  auto c = co_await env.DirectDialTCP(*to);
  if (!c) co_return common::Fail(c.error());
  co_return std::make_unique<Conn>(mode, true, env.Switches(), std::move(*c));
}

asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> DialUDP(FlowEnv& env,
                                                                                  rule::Metadata md) {
  if (!env.Running()) co_return common::Fail(NotStarted());
  const auto mode = GetFlowSpeedMode(env.Rules(), md);
  const auto s = env.Settings();
  auto dst = md.UDPAddr();
  if (!dst) co_return common::Fail("udp flow without a destination address");
  if (s.Rimgate) co_return co_await env.RimgateListenUDP();
  // Direct UDP sockets are IPv4 sockets: a destination without an IPv4 form is refused here,
  // not by the flow's first write.
  const auto& a = dst->address;
  // The order of the two tests matters: to_v6 throws on an IPv4 address, and the short circuit
  // keeps it from being called on one.
  const bool v4 = a.is_v4() || a.to_v6().is_v4_mapped();
  const auto direct_udp = [&]() -> common::Result<std::unique_ptr<common::conn::PacketConn>> {
    if (!v4) return common::Fail(fmt::format("[UDP-Direct] {} has no IPv4 form", dst->ToString()));
    return env.BindListenUDP();
  };
  if (s.UdpDirect || (s.DNSDirect && dst->port == 53) || mode == rule::SpeedMode::kDirect) {
    auto p = direct_udp();
    // With UdpDirect off, a Global flow to port 53 under DNSDirect gives `by_switch` false; the
    // same flow with UdpDirect on gives true and ends when the switch is turned off.
    if (!p) co_return common::Fail(p.error());
    // Sent direct by DNSDirect alone, the flow does not follow the UDP switch.
    const bool by_switch = s.UdpDirect || mode == rule::SpeedMode::kDirect;
    co_return std::make_unique<PacketConn>(mode, true, env.Switches(), std::move(*p), by_switch);
  }
  if (T2Lists* t2 = env.T2(); t2 && t2->Match(md.DstIP)) {
    auto p = direct_udp();
    if (!p) co_return common::Fail(p.error());
    // Marked not direct for the same reason as second-tier TCP flows: UdpDirect is off here, and
    // the flag has to agree with it.
    co_return std::make_unique<PacketConn>(mode, false, env.Switches(), std::move(*p));
  }
  auto p = co_await env.RelayUDP(mode, *dst, s.EnableDatagram, s.EnablePriority, md);
  if (!p) {
    env.SendTelvaneMsg(fmt::format("UDP-ACC dial error: {}", p.error().message()));
    co_return common::Fail(p.error());
  }
  co_return std::make_unique<PacketConn>(mode, false, env.Switches(), std::move(*p));
}

}  // namespace mpcore::multipath
