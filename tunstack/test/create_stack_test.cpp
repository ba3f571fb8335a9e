/*
 * Checks the stack's options and then a running stack. Each option is first applied to a recorder
 * that keeps values as text and can refuse one setter; the real CoreSettings is then asked which
 * values it accepts and which of them it reports as having no effect. The last test builds a stack
 * on a link that drops its output, puts one UDP packet in and looks at the flow handed to the
 * handler. There the io_context runs on its own thread while the test thread injects and waits, so
 * the handler passes its result through a mutex and a condition variable.
 */
#include "tunstack/core/stack.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <map>
#include <optional>
#include <thread>

#include "tunstack/core/nat/datagram.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tunstack::core {
namespace {

using option::BufferRange;
using option::Option;

// Records what options set; the setter named in `refuse` fails with "refused".
class RecordingSettings final : public option::StackSettings {
 public:
  // Compared with the setter names passed to Note, such as "ttl4"; left empty it matches none, so
  // every setter succeeds.
  std::string refuse;
  std::map<std::string, std::string> set;  // setter -> last value as text

  ::common::Result<void> SetDefaultTTL4(uint8_t v) override { return Note("ttl4", std::to_string(v)); }
  ::common::Result<void> SetDefaultTTL6(uint8_t v) override { return Note("ttl6", std::to_string(v)); }
  ::common::Result<void> SetForwarding4(bool v) override { return Note("forwarding4", v ? "on" : "off"); }
  ::common::Result<void> SetForwarding6(bool v) override { return Note("forwarding6", v ? "on" : "off"); }
  // This setter returns nothing, so a refusal is dropped here and the option still succeeds; the
  // table therefore expects an empty error for both ICMP options.
  void SetICMPBurst(int v) override { (void)Note("icmp burst", std::to_string(v)); }
  // The fraction is cut off for the text, so a limit of 1000.0 is kept as "1000".
  void SetICMPLimit(double v) override { (void)Note("icmp limit", std::to_string(static_cast<int>(v))); }
  ::common::Result<void> SetTCPSendBufferRange(BufferRange r) override { return Note("send", Range(r)); }
  ::common::Result<void> SetTCPReceiveBufferRange(BufferRange r) override { return Note("receive", Range(r)); }
  ::common::Result<void> SetTCPCongestionControl(const std::string& v) override { return Note("cc", v); }
  ::common::Result<void> SetTCPDelay(bool v) override { return Note("delay", v ? "on" : "off"); }
  ::common::Result<void> SetTCPModerateReceiveBuffer(bool v) override { return Note("moderate", v ? "on" : "off"); }
  ::common::Result<void> SetTCPSACK(bool v) override { return Note("sack", v ? "on" : "off"); }
  ::common::Result<void> SetTCPRecovery(int32_t v) override { return Note("recovery", std::to_string(v)); }

 private:
  // Written as min/default/max: {4096, 65536, 4194304} becomes "4096/65536/4194304".
  static std::string Range(BufferRange r) {
    return std::to_string(r.min) + "/" + std::to_string(r.def) + "/" + std::to_string(r.max);
  }
  ::common::Result<void> Note(const std::string& what, std::string v) {
    // A refused setter leaves no entry in the map, so the map shows exactly which settings went
    // through.
    if (what == refuse) return ::common::Fail("refused");
    set[what] = std::move(v);
    return {};
  }
};

// Applies the option and gives its error text; an empty string means success, which lets the
// tables hold both outcomes in one column.
std::string ErrorOf(const Option& o, RecordingSettings& s) {
  auto r = o(s);
  return r ? "" : r.error().message();
}

TEST(CreateStackTest, EachOptionSetsItsSettingAndWrapsTheStacksRefusal) {
  struct Case {
    const char* name;
    Option option;
    // Compared with the recorder's whole map, so an option that touches a further setting fails
    // its case as well.
    std::map<std::string, std::string> sets;
    // The setter refused, and the option's error then.
    std::vector<std::pair<std::string, std::string>> refusals;
  };
  // The single-size buffer options change just the default of the range: 65536 arrives as
  // 4096/65536/4194304. The TTL and forwarding options call two setters, so they have two
  // refusals, each with its own text.
  const Case cases[] = {
      {"WithDefaultTTL", option::WithDefaultTTL(33), {{"ttl4", "33"}, {"ttl6", "33"}},
       {{"ttl4", "set ipv4 default TTL: refused"}, {"ttl6", "set ipv6 default TTL: refused"}}},
      {"WithForwarding", option::WithForwarding(false), {{"forwarding4", "off"}, {"forwarding6", "off"}},
       {{"forwarding4", "set ipv4 forwarding: refused"}, {"forwarding6", "set ipv6 forwarding: refused"}}},
      {"WithICMPBurst", option::WithICMPBurst(7), {{"icmp burst", "7"}}, {{"icmp burst", ""}}},
      {"WithICMPLimit", option::WithICMPLimit(20), {{"icmp limit", "20"}}, {{"icmp limit", ""}}},
      {"WithTCPSendBufferSizeRange", option::WithTCPSendBufferSizeRange(1, 2, 3), {{"send", "1/2/3"}},
       {{"send", "set TCP send buffer size range: refused"}}},
      {"WithTCPReceiveBufferSizeRange", option::WithTCPReceiveBufferSizeRange(4, 5, 6), {{"receive", "4/5/6"}},
       {{"receive", "set TCP receive buffer size range: refused"}}},
      {"WithTCPSendBufferSize", option::WithTCPSendBufferSize(65536), {{"send", "4096/65536/4194304"}},
       {{"send", "set TCP send buffer size range: refused"}}},
      {"WithTCPReceiveBufferSize", option::WithTCPReceiveBufferSize(262144), {{"receive", "4096/262144/4194304"}},
       {{"receive", "set TCP receive buffer size range: refused"}}},
      {"WithTCPCongestionControl", option::WithTCPCongestionControl("cubic"), {{"cc", "cubic"}},
       {{"cc", "set TCP congestion control algorithm: refused"}}},
      {"WithTCPDelay", option::WithTCPDelay(true), {{"delay", "on"}}, {{"delay", "set TCP delay: refused"}}},
      {"WithTCPModerateReceiveBuffer", option::WithTCPModerateReceiveBuffer(true), {{"moderate", "on"}},
       {{"moderate", "set TCP moderate receive buffer: refused"}}},
      {"WithTCPSACKEnabled", option::WithTCPSACKEnabled(false), {{"sack", "off"}},
       {{"sack", "set TCP SACK: refused"}}},
      {"WithTCPRecovery", option::WithTCPRecovery(4), {{"recovery", "4"}},
       {{"recovery", "set TCP Recovery: refused"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSettings s;
    EXPECT_EQ(ErrorOf(c.option, s), "");
    EXPECT_EQ(s.set, c.sets);
    for (const auto& [setter, error] : c.refusals) {
      // A fresh recorder for each refusal, so that one setter at a time fails. With "ttl6"
      // refused, the IPv4 setter has to succeed first for the IPv6 text to come back.
      RecordingSettings refusing;
      refusing.refuse = setter;
      EXPECT_EQ(ErrorOf(c.option, refusing), error) << setter;
    }
  }
}

// Compares the full set of defaults, so a default that is added, dropped or changed has to be
// changed here too.
TEST(CreateStackTest, TheDefaultsAndTheirFirstRefusal) {
  RecordingSettings s;
  ASSERT_EQ(ErrorOf(option::WithDefault(), s), "");
  EXPECT_EQ(s.set, (std::map<std::string, std::string>{
                       {"ttl4", "64"},           {"ttl6", "64"},           {"forwarding4", "on"},
                       {"forwarding6", "on"},    {"icmp burst", "50"},     {"icmp limit", "1000"},
                       {"send", "4096/1048576/4194304"}, {"receive", "4096/1048576/4194304"},
                       {"cc", "reno"},           {"delay", "off"},         {"moderate", "off"},
                       {"sack", "on"},           {"recovery", "1"}}));
  // The list stops at its first error: what comes after the congestion control stays unset.
  RecordingSettings refusing;
  refusing.refuse = "cc";
  EXPECT_EQ(ErrorOf(option::WithDefault(), refusing), "set TCP congestion control algorithm: refused");
  EXPECT_TRUE(refusing.set.contains("receive"));
  EXPECT_FALSE(refusing.set.contains("delay"));
}

// Runs options against the real CoreSettings, whose own message must follow the option's prefix. A
// range needs min <= default <= max and a minimum above 0: 8 << 20 is 8388608, above the fixed
// maximum of 4194304. TTL 0 would be refused for both families, but the error names IPv4 because
// that setter's refusal ends the option.
TEST(CreateStackTest, TheCoreRefusesWhatItCannotRunWithTheOptionsText) {
  struct Case {
    const char* name;
    Option option;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"reno", option::WithTCPCongestionControl("reno"), ""},
      {"any other congestion control", option::WithTCPCongestionControl("cubic"),
       "set TCP congestion control algorithm: unknown congestion control algorithm \"cubic\" (only \"reno\")"},
      {"a default below the minimum", option::WithTCPSendBufferSizeRange(8192, 4096, 65536),
       "set TCP send buffer size range: invalid buffer size range: min 8192, default 4096, max 65536"},
      {"a default above the maximum", option::WithTCPReceiveBufferSize(8 << 20),
       "set TCP receive buffer size range: invalid buffer size range: min 4096, default 8388608, max 4194304"},
      {"no minimum", option::WithTCPReceiveBufferSizeRange(0, 0, 0),
       "set TCP receive buffer size range: invalid buffer size range: min 0, default 0, max 0"},
      {"TTL 0", option::WithDefaultTTL(0), "set ipv4 default TTL: invalid TTL 0"},
      {"unknown recovery flags", option::WithTCPRecovery(8), "set TCP Recovery: invalid recovery flags 8"},
      {"RACK", option::WithTCPRecovery(1), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreSettings s;
    auto r = c.option(s);
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
  }
}

TEST(CreateStackTest, SettingsWithoutEffectNameTheCoresFigureOnce) {
  CoreSettings defaults;
  ASSERT_TRUE(option::WithDefault()(defaults));
  // Asked from the library rather than written out, so the expected text follows the queue size
  // the core is built with.
  const std::string queue = std::to_string(lwip::SendQueueBytes());
  EXPECT_EQ(defaults.WithoutEffect(),
            (std::vector<std::string>{
                "TCP send buffer of 1048576 bytes (a connection queues up to " + queue + " bytes)",
                "TCP receive buffer of 1048576 bytes as the window (the announced window is 131072 bytes; the "
                "connection holds 1048576 bytes for its reader)",
                "TCP SACK (the core recovers losses with NewReno only)",
                "TCP recovery flags 1 (RACK; the core recovers losses with NewReno only)"}));
  EXPECT_EQ(defaults.Core().receive_buffer_bytes, 1048576u);
  EXPECT_EQ(defaults.Core().ttl, 64);
  // The sense is turned round on the way: the defaults switch TCP delay off, which the core's
  // configuration holds as no_delay on.
  EXPECT_TRUE(defaults.Core().no_delay);
  EXPECT_EQ(defaults.Core().icmp_burst, 50);

  // The daemon's options after the defaults: auto-tuning on and a 256 KiB receive buffer.
  CoreSettings daemon;
  // Options apply in order and a later one replaces what the defaults set. SACK off, recovery
  // flags 0 and a send buffer equal to the core's queue remove three of the four lines above;
  // auto-tuning adds one. The receive line stays, as 262144 is still more than the 131072-byte
  // window.
  for (const auto& o : {option::WithDefault(), option::WithTCPModerateReceiveBuffer(true),
                        option::WithTCPReceiveBufferSize(262144), option::WithTCPSACKEnabled(false),
                        option::WithTCPRecovery(0), option::WithTCPSendBufferSize(lwip::SendQueueBytes())}) {
    ASSERT_TRUE(o(daemon));
  }
  EXPECT_EQ(daemon.ReceiveBufferRange(), (BufferRange{4096, 262144, 4194304}));
  EXPECT_EQ(daemon.Core().receive_buffer_bytes, 262144u);
  EXPECT_EQ(daemon.WithoutEffect(),
            (std::vector<std::string>{
                "TCP receive buffer of 262144 bytes as the window (the announced window is 131072 bytes; the "
                "connection holds 262144 bytes for its reader)",
                "TCP receive buffer auto-tuning (the announced window stays 131072 bytes)"}));

  // The text belongs to this test alone, so the first call returns it in full; the second finds it
  // already logged and returns nothing.
  const std::vector<std::string> texts = {"a test setting " + std::to_string(::getpid())};
  EXPECT_EQ(LogWithoutEffectOnce(texts), texts);
  EXPECT_TRUE(LogWithoutEffectOnce(texts).empty()) << "logged once per process";
}

// A link whose outbound packets are dropped.
class NullLink final : public device::LinkEndpoint {
 public:
  uint32_t MTU() const override { return 1500; }
  void Attach(device::NetworkDispatcher* d) override { dispatcher = d; }
  bool IsAttached() const override { return dispatcher != nullptr; }
  ::common::Result<void> WritePacket(std::vector<uint8_t>) override { return {}; }
  void Wait() override {}
  // Atomic because the test thread reads it while the io_context runs on another thread; null
  // means not attached.
  std::atomic<device::NetworkDispatcher*> dispatcher{nullptr};
};

// Keeps the identities of the connections handed over.
class RecordingHandler final : public adapter::TransportHandler {
 public:
  void HandleTCP(std::unique_ptr<adapter::TCPConn> c) override {
    // Read before the move: inside the call to Keep the arguments have no fixed order, and the
    // connection could already be moved from when its ID is asked for.
    const auto id = c->ID();
    Keep(id, std::move(c), nullptr);
  }
  void HandleUDP(std::unique_ptr<adapter::UDPConn> c) override {
    const auto id = c->ID();
    Keep(id, nullptr, std::move(c));
  }
  // Blocks the calling thread until a UDP flow has been handed over, and gives nullopt after 10
  // seconds without one. The predicate also covers a flow that arrived before the wait began.
  std::optional<adapter::ConnID> WaitUDP() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !udp_ids.empty(); })) return std::nullopt;
    return udp_ids.front();
  }
  std::vector<adapter::ConnID> udp_ids;
  // Owns the UDP connections, so that they stay open after HandleUDP returns and until the test
  // clears the list.
  std::vector<std::unique_ptr<adapter::UDPConn>> udp;

 private:
  // Stores UDP flows only; a TCP connection is destroyed when its parameter goes out of scope.
  // Both kinds wake the waiter, whose predicate sends it back to sleep if no UDP flow is there.
  void Keep(adapter::ConnID id, std::unique_ptr<adapter::TCPConn>, std::unique_ptr<adapter::UDPConn> u) {
    std::lock_guard lock(mu_);
    if (u) {
      udp_ids.push_back(id);
      udp.push_back(std::move(u));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST(CreateStackTest, AStackIsBuiltOnTheLinkAndHandsFlowsOverWithTheirIdentity) {
  asio::io_context io;
  // Keeps io.run() from returning while the context has nothing to do, as is the case before the
  // stack exists.
  auto work = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  NullLink link;
  RecordingHandler handler;
  {
    // The same link and handler serve the next, successful call, so a refused build must leave no
    // trace on them.
    auto refused = CreateStack(io.get_executor(), StackConfig{&link, &handler, {option::WithTCPCongestionControl("bbr")}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "set TCP congestion control algorithm: unknown congestion control algorithm \"bbr\" (only \"reno\")");
    EXPECT_FALSE(link.IsAttached()) << "no stack, nothing attached";
  }
  auto stack = CreateStack(io.get_executor(), StackConfig{&link, &handler, {}});
  ASSERT_TRUE(stack) << stack.error().message();
  ASSERT_TRUE(link.IsAttached());
  const ::common::conn::Endpoint client(asio::ip::make_address("10.0.0.5"), 5353);
  const ::common::conn::Endpoint dest(asio::ip::make_address("192.0.2.1"), 53);
  const uint8_t q[] = {'q'};
  link.dispatcher.load()->DeliverNetworkPacket(device::kIPv4Protocol, *nat::BuildUdp(client, dest, q, 64, 0));
  auto id = handler.WaitUDP();
  ASSERT_TRUE(id);
  // The fields run local port, local address, remote port, remote address. The stack stands in for
  // the destination, so 53 is the local port and the client's 5353 the remote one.
  EXPECT_EQ(*id, (adapter::ConnID{53, dest.address, 5353, client.address})) << "local: the destination; remote: the client";
  (*stack)->Close();
  // The connections are dropped while the io thread still runs, so work they post can be carried
  // out. Only then is the guard released, which lets run() return once nothing is left, and the
  // join keeps the context, link and handler alive until that thread has ended.
  handler.udp.clear();
  work.reset();
  t.join();
}

}  // namespace
}  // namespace tunstack::core
