/*
 * Checks which way out the dispatch picks for a captured flow, and in which order it asks for name
 * lookups, sockets and relays. A fake environment records each request as a line of text and
 * answers at once, so a table row is a setup, a flow and the expected lines. RunCase drives a row
 * through Dial or DialUDP and also checks the error, the reported speed mode and the direct mark.
 * The later tests check what the relay step is handed and how FlowHandler treats cancelled flows.
 */
#include "mpcore/multipath/dispatch.h"
#include "mpcore/multipath/adapters.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "common/conn/pipe.h"

namespace mpcore::multipath {
namespace {

using common::conn::Endpoint;
using rule::SpeedMode;

// With these switches off, a flow goes direct only through what a row sets: the settings, a rule
// or the second-tier lists.
struct NoSwitches final : FlowSwitches {
  bool TcpDirect() const override { return false; }
  bool UdpDirect() const override { return false; }
  bool Mpm() const override { return false; }
};

// Records which way each flow left; every way out succeeds unless told otherwise.
class FakeEnv final : public FlowEnv {
 public:
  explicit FakeEnv(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  bool running = true;
  DispatchSettings settings;
  rule::RuleTables rules;
  // Unset means that T2() returns null, so the dispatch runs without second-tier lists.
  std::optional<T2Lists> t2;
  // The two resolvers answer with different addresses, so the address in a later call line shows
  // which of them was used.
  std::vector<asio::ip::address> system_answer{asio::ip::make_address("198.51.100.1")};
  std::vector<asio::ip::address> gateway_answer{asio::ip::make_address("203.0.113.9")};
  bool relay_fails = false;
  std::vector<std::string> calls;
  // Kept apart from `calls`, so a row can demand that a failure sends exactly one line and a
  // success none.
  std::vector<std::string> telvane;
  std::vector<std::string> flows;  // source and destination of each relayed flow, as captured

  bool Running() const override { return running; }
  DispatchSettings Settings() const override { return settings; }
  std::shared_ptr<const FlowSwitches> Switches() const override { return std::make_shared<NoSwitches>(); }
  const rule::RuleTables& Rules() const override { return rules; }
  T2Lists* T2() override { return t2 ? &*t2 : nullptr; }

  asio::awaitable<common::Result<std::vector<asio::ip::address>>> SystemResolve(const std::string& name) override {
    calls.push_back("resolve " + name);
    co_return system_answer;
  }
  asio::awaitable<common::Result<std::vector<asio::ip::address>>> GatewayLookup(const std::string& name) override {
    calls.push_back("lookup " + name);
    co_return gateway_answer;
  }
  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> RimgateDial(const Endpoint& to) override {
    calls.push_back("rimgate " + to.ToString());
    co_return Stream();
  }
  asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> RimgateListenUDP() override {
    calls.push_back("rimgate udp");
    co_return Packet();
  }
  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> DirectDialTCP(const Endpoint& to) override {
    calls.push_back("direct " + to.ToString());
    co_return Stream();
  }
  common::Result<std::unique_ptr<common::conn::PacketConn>> BindListenUDP() override {
    calls.push_back("direct udp");
    return Packet();
  }
  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> RelayTCP(
      SpeedMode mode, const Endpoint& to, bool priority, const rule::Metadata& flow) override {
    // Recorded before the failure check, so a relay that fails still shows up as having been
    // tried.
    calls.push_back(fmt::format("relay {} {}{}", rule::String(mode), to.ToString(), priority ? " priority" : ""));
    flows.push_back(flow.SourceAddress() + " " + flow.DestinationAddress());
    if (relay_fails) co_return common::Fail("gateway unreachable");
    co_return Stream();
  }
  asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> RelayUDP(
      SpeedMode mode, const Endpoint& to, bool datagram, bool, const rule::Metadata& flow) override {
    calls.push_back(fmt::format("relay {} {} {}", rule::String(mode), to.ToString(), datagram ? "datagram" : "stream"));
    flows.push_back(flow.SourceAddress() + " " + flow.DestinationAddress());
    if (relay_fails) co_return common::Fail("no datagram flow");
    co_return Packet();
  }
  void SendTelvaneMsg(const std::string& text) override { telvane.push_back(text); }

 private:
  // The other end of the pipe is dropped at once. That is enough here, because the tests look at
  // the type and marks of the result and transfer no data.
  std::unique_ptr<common::conn::StreamConn> Stream() { return common::conn::StreamPipe(ex_).first; }
  std::unique_ptr<common::conn::PacketConn> Packet() {
    return common::conn::PacketPipe(ex_, Endpoint(), Endpoint()).first;
  }
  asio::any_io_executor ex_;
};

rule::Metadata Flow(rule::IPProto proto, std::vector<uint8_t> dst, uint16_t port,
                    rule::DstKind kind = rule::DstKind::kIPv4) {
  rule::Metadata m;
  m.Protocol = proto;
  m.DstType = kind;
  m.SrcIP = {10, 0, 0, 2};
  m.SrcPort = 40000;
  m.DstIP = std::move(dst);
  m.DstPort = port;
  return m;
}

std::vector<uint8_t> Name(std::string_view n) { return {n.begin(), n.end()}; }

// `dst` may be a single address or a prefix. The defaults give a custom rule without bypass.
rule::NativeRule Rule(std::string dst, rule::NativeRuleAction action, bool bypass = false,
                      rule::NativeRuleType type = rule::NativeRuleType::kCustom) {
  rule::NativeRule r;
  r.Type = type;
  r.Key.DstIPCIDR = std::move(dst);
  r.Action = action;
  r.Bypass = bypass;
  return r;
}

struct Case {
  std::string name;
  std::function<void(FakeEnv&)> setup;
  rule::Metadata flow;
  std::vector<std::string> calls;  // the ways out asked, in order
  std::string error;               // empty: success
  // Checked only when the dial succeeds and returns a wrapped connection; failing rows can leave
  // it at its default.
  SpeedMode mode = SpeedMode::kGlobal;
  // What the wrapper reports, not the way taken: a flow sent direct by the second-tier lists keeps
  // false.
  bool direct = false;
  // False only for the UDP socket of the rimgate way, which is handed back as it is.
  bool wrapped = true;
  std::vector<std::string> telvane = {};
};

const std::vector<uint8_t> kDst{192, 0, 2, 1};
using A = rule::NativeRuleAction;
using P = rule::IPProto;

// Runs one row on a fresh loop and environment, so no rule, setting or recorded call leaks into
// the next.
void RunCase(const Case& c, bool udp) {
  SCOPED_TRACE(c.name);
  asio::io_context ctx;
  FakeEnv env(ctx.get_executor());
  c.setup(env);
  bool done = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    std::string error;
    if (!udp) {
      auto r = co_await Dial(env, c.flow);
      if (!r) {
        error = r.error().message();
      } else if (auto* w = dynamic_cast<Conn*>(r->get())) {
        // Reached only when the cast finds the dispatch's own wrapper; a bare connection lands in
        // the last branch and fails the row unless it expects one.
        EXPECT_EQ(w->speed_mode(), c.mode);
        EXPECT_EQ(w->direct(), c.direct);
      } else {
        EXPECT_FALSE(c.wrapped);
      }
    } else {
      auto r = co_await DialUDP(env, c.flow);
      if (!r) {
        error = r.error().message();
      } else if (auto* w = dynamic_cast<PacketConn*>(r->get())) {
        EXPECT_TRUE(c.wrapped);
        EXPECT_EQ(w->speed_mode(), c.mode);
        EXPECT_EQ(w->direct(), c.direct);
      } else {
        EXPECT_FALSE(c.wrapped);
      }
    }
    EXPECT_EQ(error, c.error);
    done = true;
  }, asio::detached);
  ctx.run();
  // Exceptions are lost in the detached completion, so without this check a coroutine that threw
  // could pass in a row that expects no calls.
  EXPECT_TRUE(done);
  EXPECT_EQ(env.calls, c.calls);
  EXPECT_EQ(env.telvane, c.telvane);
}

// Second-tier lists, switched on. Without arguments they whitelist no address, so every flow goes
// direct. The prefixes must parse, because the result is dereferenced unchecked.
T2Lists T2(std::vector<std::string> white = {}, std::vector<std::string> white_suffix = {}) {
  T2Config cfg;
  cfg.T2Acc = true;
  cfg.T2AccIPPrefixWhitelist = std::move(white);
  cfg.T2AccDomainSuffixWhitelist = std::move(white_suffix);
  return *T2Lists::New(cfg);
}

TEST(DispatchTest, TcpDecisionOrder) {
  const auto tcp = Flow(P::kTcp, kDst, 443);
  const auto named = Flow(P::kTcp, Name("www.example.com"), 443, rule::DstKind::kName);
  const std::vector<Case> cases = {
      {"not started", [](FakeEnv& e) { e.running = false; }, tcp, {}, "instance not started"},
      {"no rule: relayed Global", [](FakeEnv&) {}, tcp, {"relay Global 192.0.2.1:443"}, ""},
      {"Bonding rule, priority on", [](FakeEnv& e) {
         e.rules.AddRules(std::vector{Rule("192.0.2.0/24", A::kBonding)});
         e.settings.EnablePriority = true;
       }, tcp, {"relay Bonding 192.0.2.1:443 priority"}, "", SpeedMode::kBonding},
      {"rimgate first, even before the direct switch", [](FakeEnv& e) {
         // All three reasons apply at once. The rimgate way wins over the direct switch, yet the
         // rule still decides the reported mode.
         e.settings.Rimgate = true;
         e.settings.TcpDirect = true;
         e.rules.AddRules(std::vector{Rule("192.0.2.0/24", A::kBonding)});
       }, tcp, {"rimgate 192.0.2.1:443"}, "", SpeedMode::kBonding, false},
      {"rimgate resolves names with the system", [](FakeEnv& e) { e.settings.Rimgate = true; }, named,
       {"resolve www.example.com", "rimgate 198.51.100.1:443"}, ""},
      {"direct switch", [](FakeEnv& e) { e.settings.TcpDirect = true; }, tcp, {"direct 192.0.2.1:443"}, "",
       SpeedMode::kGlobal, true},
      {"Bypass gives Direct whatever the action", [](FakeEnv& e) {
         // Bypass replaces the mode by kDirect, whereas the direct switch leaves the mode as
         // classified and only sets the mark.
         e.rules.AddRules(std::vector{Rule("192.0.2.1", A::kBonding, true)});
       }, tcp, {"direct 192.0.2.1:443"}, "", SpeedMode::kDirect, true},
      {"action 7 relays as Global", [](FakeEnv& e) {
         // The cast puts a raw number in the rule; such a flow must still be relayed and report
         // kGlobal, as if no rule matched.
         e.rules.AddRules(std::vector{Rule("192.0.2.1", static_cast<A>(7))});
       }, tcp, {"relay Global 192.0.2.1:443"}, ""},
      {"direct names go to the system resolver", [](FakeEnv& e) { e.settings.TcpDirect = true; }, named,
       {"resolve www.example.com", "direct 198.51.100.1:443"}, "", SpeedMode::kGlobal, true},
      {"relayed names go to the gateway", [](FakeEnv&) {}, named,
       {"lookup www.example.com", "relay Global 203.0.113.9:443"}, ""},
      {"gateway answer without address", [](FakeEnv& e) { e.gateway_answer.clear(); }, named,
       {"lookup www.example.com"}, "lookup www.example.com: no address in the gateway's answer"},
      {"T2 on with empty lists: direct, not marked direct", [](FakeEnv& e) { e.t2 = T2(); }, tcp,
       {"direct 192.0.2.1:443"}, ""},
      {"T2 whitelist relays", [](FakeEnv& e) { e.t2 = T2({"192.0.2.0/24"}); }, tcp, {"relay Global 192.0.2.1:443"}, ""},
      {"T2 learns the gateway's answer", [](FakeEnv& e) { e.t2 = T2({}, {"example.com"}); }, named,
       {"lookup www.example.com", "relay Global 203.0.113.9:443"}, ""},
      {"pool failure: one monitoring line", [](FakeEnv& e) { e.relay_fails = true; }, tcp,
       {"relay Global 192.0.2.1:443"}, "gateway unreachable", SpeedMode::kGlobal, false, true,
       {"TCP-ACC dial error: gateway unreachable"}},
      {"no destination address", [](FakeEnv&) {}, Flow(P::kTcp, {}, 443), {}, "tcp flow without a destination address"},
  };
  for (const auto& c : cases) RunCase(c, false);
}

TEST(DispatchTest, UdpDecisionOrder) {
  const auto udp = Flow(P::kUdp, kDst, 5000);
  const auto dns = Flow(P::kUdp, kDst, 53);
  // 2001:db8::1 has no IPv4 form, whereas the mapped address below ends in 192, 0, 2, 1 and does.
  // On the direct way the first is refused and the second gets a socket. The refused rows expect
  // no calls, so the check must come before the bind.
  auto udp6 = Flow(P::kUdp, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5000, rule::DstKind::kIPv6);
  auto mapped = Flow(P::kUdp, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, 5000, rule::DstKind::kIPv6);
  const std::vector<Case> cases = {
      {"not started", [](FakeEnv& e) { e.running = false; }, udp, {}, "instance not started"},
      {"no UDP destination", [](FakeEnv&) {}, Flow(P::kTcp, kDst, 5000), {}, "udp flow without a destination address"},
      {"rimgate socket, unwrapped", [](FakeEnv& e) {
         e.settings.Rimgate = true;
         e.settings.UdpDirect = true;
       }, udp, {"rimgate udp"}, "", SpeedMode::kGlobal, false, false},
      {"direct switch", [](FakeEnv& e) { e.settings.UdpDirect = true; }, udp, {"direct udp"}, "", SpeedMode::kGlobal, true},
      {"DNSDirect sends port 53 direct whatever the rule", [](FakeEnv& e) {
         // The rule is still applied: the flow leaves direct but reports the rule's mode,
         // kBonding.
         e.settings.DNSDirect = true;
         e.rules.AddRules(std::vector{Rule("192.0.2.1", A::kBonding)});
       }, dns, {"direct udp"}, "", SpeedMode::kBonding, true},
      {"DNSDirect off: port 53 relayed", [](FakeEnv&) {}, dns, {"relay Global 192.0.2.1:53 stream"}, ""},
      {"probe address uses the SYSTEM table", [](FakeEnv& e) {
         // Both lines are needed. The next row has the same SYSTEM rule without the probe address,
         // and its flow is relayed as Global.
         e.rules.AddRules(std::vector{Rule("192.0.2.1", A::kRedundant, false, rule::NativeRuleType::kSystem)});
         e.rules.AddProbeAddrs(std::vector<std::string>{"192.0.2.1:5000"});
       }, udp, {"relay Redundant 192.0.2.1:5000 stream"}, "", SpeedMode::kRedundant},
      {"SYSTEM rule ignored for other flows", [](FakeEnv& e) {
         e.rules.AddRules(std::vector{Rule("192.0.2.1", A::kRedundant, false, rule::NativeRuleType::kSystem)});
       }, udp, {"relay Global 192.0.2.1:5000 stream"}, ""},
      {"T2 match: direct socket, not marked direct", [](FakeEnv& e) { e.t2 = T2(); }, udp, {"direct udp"}, ""},
      {"direct IPv6 destination refused at the dial", [](FakeEnv& e) { e.settings.UdpDirect = true; }, udp6, {},
       "[UDP-Direct] [2001:db8::1]:5000 has no IPv4 form"},
      {"T2 match to an IPv6 destination refused at the dial", [](FakeEnv& e) { e.t2 = T2(); }, udp6, {},
       "[UDP-Direct] [2001:db8::1]:5000 has no IPv4 form"},
      {"direct IPv4-mapped destination", [](FakeEnv& e) { e.settings.UdpDirect = true; }, mapped, {"direct udp"}, "",
       SpeedMode::kGlobal, true},
      {"relayed IPv6 destination", [](FakeEnv&) {}, udp6, {"relay Global [2001:db8::1]:5000 stream"}, ""},
      {"datagram flows, no fallback to streams", [](FakeEnv& e) {
         // The single expected call line shows that a failed datagram relay is not tried again as
         // a stream.
         e.settings.EnableDatagram = true;
         e.relay_fails = true;
       }, udp, {"relay Global 192.0.2.1:5000 datagram"}, "no datagram flow", SpeedMode::kGlobal, false, true,
       {"UDP-ACC dial error: no datagram flow"}},
  };
  for (const auto& c : cases) RunCase(c, true);
}

// The relay step gets the captured flow itself: its source and the name it asked for, not the
// address the name resolved to.
TEST(DispatchTest, RelayedFlowsCarryTheCapturedFlow) {
  struct FlowCase {
    const char* name;
    rule::Metadata flow;
    bool udp;
    std::string want;
  };
  const std::vector<FlowCase> cases = {
      {"TCP by name", Flow(P::kTcp, Name("www.example.com"), 443, rule::DstKind::kName), false,
       "10.0.0.2:40000 www.example.com:443"},
      {"TCP by address", Flow(P::kTcp, kDst, 443), false, "10.0.0.2:40000 192.0.2.1:443"},
      {"UDP", Flow(P::kUdp, kDst, 5000), true, "10.0.0.2:40000 192.0.2.1:5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    FakeEnv env(ctx.get_executor());
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      if (c.udp) {
        EXPECT_TRUE((co_await DialUDP(env, c.flow)).has_value());
      } else {
        EXPECT_TRUE((co_await Dial(env, c.flow)).has_value());
      }
    }, asio::detached);
    ctx.run();
    EXPECT_EQ(env.flows, std::vector<std::string>{c.want});
  }
}

}  // namespace
}  // namespace mpcore::multipath

namespace mpcore::multipath {
namespace {

// Three flows go through one handler: a live one, one with a cancelled token and one after the
// environment has stopped.
TEST(FlowHandlerTest, CallsTheDispatchUnlessCancelled) {
  asio::io_context ctx;
  FakeEnv env(ctx.get_executor());
  FlowHandler handler(env);
  std::vector<std::string> errors;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    const common::async::CancelToken live;
    const auto flow = Flow(P::kUdp, kDst, 5000);
    auto u = co_await handler.DialUDP(live, flow);
    EXPECT_TRUE(u.has_value());
    const common::async::CancelToken gone;
    gone.Cancel();
    // The environment is still running here, so the error can come only from the token.
    auto t = co_await handler.Dial(gone, Flow(P::kTcp, kDst, 80));
    if (!t) errors.push_back(t.error().message());
    // Changed after the handler was built; the next dial must see it, so the state has to be read
    // for each flow.
    env.running = false;
    auto n = co_await handler.Dial(live, Flow(P::kTcp, kDst, 80));
    if (!n) errors.push_back(n.error().message());
  }, asio::detached);
  ctx.run();
  // Only the first flow may leave a line; the other two must end before any lookup, socket or
  // relay is requested.
  EXPECT_EQ(env.calls, (std::vector<std::string>{"relay Global 192.0.2.1:5000 stream"}));
  EXPECT_EQ(errors, (std::vector<std::string>{"dial canceled", "instance not started"}));
}

}  // namespace
}  // namespace mpcore::multipath
