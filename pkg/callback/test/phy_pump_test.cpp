/*
 * Runs the interface pump against a recording `send` and compares the exact sequence of events the
 * core would get. Most pump tests drive it through a `CallbackStore`, which queues the events and
 * supplies the master name, then wait for a final "stop" before looking at the record. The record
 * is shared between the pump's thread and the test, so it is read and emptied under `mu_`. The
 * address lookup is tested apart from the pump, with a fake network.
 */
#include "pkg/callback/phy_pump.h"

#include <gtest/gtest.h>

#include "pkg/callback/callback_store.h"

namespace pkg::callback {
namespace {

using namespace std::chrono_literals;

struct Sent {
  std::string ifname;
  bool master;
  bool status;
  std::string ip;
  bool operator==(const Sent&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Sent& s) {
  return o << "{" << s.ifname << " master=" << s.master << " status=" << s.status << " " << s.ip << "}";
}

// Each test makes its pump as a local, so the pump is destroyed, and thereby stopped, before the
// fixture members its callbacks use.
class PhyPumpTest : public ::testing::Test {
 protected:
  // Three names have an address, and any other fails the lookup as an IPv6-only interface would.
  // lte0 is the one whose link is down. Two tries 1 ms apart keep the failing cases quick.
  PhyPumpDeps Deps() {
    return PhyPumpDeps{
        .send = [this](const model::MetricPhyEvent& e) -> common::Result<void> {
          std::lock_guard l(mu_);
          if (fail_) return common::Fail("metric service maybe not running");
          sent_.push_back({e.IfName, e.IsMaster, e.Status, e.IP});
          return {};
        },
        .interfaces = [this] { return common::Result<std::vector<std::string>>(entries_); },
        .ip_of = [](const std::string& n) -> common::Result<std::string> {
          if (n == "wan0") return std::string("192.0.2.10");
          if (n == "wan1") return std::string("198.51.100.7");
          if (n == "lte0") return std::string("203.0.113.5");
          return common::Fail("empty ip of interface");
        },
        .link_up = [](const std::string& n) { return n != "lte0"; },
        .master = [this] { return store_.GetMasterInterface(); },
        .tries = 2,
        .retry = 1ms,
    };
  }
  // Empties the record too, so each check sees just the events sent since the previous call.
  std::vector<Sent> TakeSent() {
    std::lock_guard l(mu_);
    return std::exchange(sent_, {});
  }
  // Queues a "stop" and waits for it: everything queued before it has been applied then.
  void Drain() {
    ASSERT_TRUE(store_.WaitFinished(store_.SetPhyEvent({.Action = "stop"}, 1s), 20s));
  }

  std::mutex mu_;
  bool fail_ = false;
  std::vector<Sent> sent_;
  // The number after the colon is the priority and the lower one goes first: wan1 before wan0,
  // unless a master is set. v6only0 has no address in `Deps` and must never show up in the record.
  std::vector<std::string> entries_ = {"wan0:2", "wan1:1", "v6only0:3"};
  CallbackStore store_{{.file = "/nonexistent/mp_callback.json"}};
};

TEST_F(PhyPumpTest, StartSendsByPriorityMasterFirstAndNewMasterResends) {
  PhyPump pump(Deps());
  store_.AttachPhyPump(&pump);
  pump.Start();

  // Had this call sent anything, the comparison below would find more than four events.
  ASSERT_TRUE(store_.SetMasterInterface("wan0"));  // no events yet: only stored
  store_.SetPhyEvent({.Action = "start"}, 1s);
  ASSERT_TRUE(store_.WaitFinished(store_.SetPhyEvent({.Action = "stop"}, 1s), 20s));
  // Master first, then by priority; the interface without IPv4 is left out; stop turns both off.
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{"wan0", true, true, "192.0.2.10"},
                                           {"wan1", false, true, "198.51.100.7"},
                                           {"wan0", true, false, "192.0.2.10"},
                                           {"wan1", false, false, "198.51.100.7"}}));
  EXPECT_TRUE(pump.Active().empty());
}

// Each case checks the events of one start: who leads, who is flagged master, and which link state
// is sent.
TEST_F(PhyPumpTest, MasterTable) {
  struct Case {
    const char* name;
    std::string master;
    std::vector<std::string> entries;
    std::vector<Sent> want;
  };
  const Case cases[] = {
      {"no master: lowest priority first",
       "",
       {"wan0:2", "wan1:1"},
       {{"wan1", true, true, "198.51.100.7"}, {"wan0", false, true, "192.0.2.10"}}},
      {"master not configured: order stays",
       "eth9",
       {"wan0:2", "wan1:1"},
       {{"wan1", true, true, "198.51.100.7"}, {"wan0", false, true, "192.0.2.10"}}},
      {"link state carried",
       "lte0",
       {"wan0:1", "lte0:2"},
       {{"lte0", true, false, "203.0.113.5"}, {"wan0", false, true, "192.0.2.10"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A store of its own keeps the master of one case from reaching the next; `d.master` is
    // pointed at it in place of the fixture's store.
    CallbackStore store({.file = "/nonexistent/mp_callback.json"});
    if (!c.master.empty()) {
      ASSERT_TRUE(store.SetMasterInterface(c.master));
    }
    entries_ = c.entries;
    PhyPumpDeps d = Deps();
    d.master = [&store] { return store.GetMasterInterface(); };
    PhyPump pump(d);
    store.AttachPhyPump(&pump);
    pump.Start();
    store.SetPhyEvent({.Action = "start"}, 1s);
    ASSERT_TRUE(store.WaitFinished(store.SetPhyEvent({.Action = "stop"}, 1s), 20s));
    auto sent = TakeSent();
    // The closing "stop" adds off events: two on and two off make four, cut to the two wanted.
    // Taking the smaller size avoids padding a short record with blank entries.
    sent.resize(std::min(sent.size(), c.want.size()));
    EXPECT_EQ(sent, c.want);
  }
}

// Before the change wan1 leads with priority 1, so its off event still carries the master flag.
// Off events come in name order, since `active_` is a map; the fresh ones then start with wan0.
TEST_F(PhyPumpTest, NewMasterWhileRunningTurnsOffAndResends) {
  PhyPump pump(Deps());
  store_.AttachPhyPump(&pump);
  pump.Start();
  store_.SetPhyEvent({.Action = "start"}, 1s);
  // A second start while the first is active: off events, then the same again.
  store_.SetAccEvent({.Action = "del_all"}, 1s);  // no acceleration pump: dropped
  Drain();
  TakeSent();
  store_.SetPhyEvent({.Action = "start"}, 1s);
  // Wait until the start is applied: the next SetMasterInterface must see active events.
  for (int i = 0; i < 2000 && pump.Active().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pump.Active().size(), 2U);
  TakeSent();
  ASSERT_TRUE(store_.SetMasterInterface("wan0"));
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{"wan0", false, false, "192.0.2.10"},
                                           {"wan1", true, false, "198.51.100.7"},
                                           {"wan0", true, true, "192.0.2.10"},
                                           {"wan1", false, true, "198.51.100.7"}}));
  {
    std::lock_guard l(mu_);
    fail_ = true;
  }
  // The failing off events are merely logged; the error comes from the first fresh send and
  // reaches the caller without a retry.
  auto r = store_.SetMasterInterface("wan1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to restart physical metric: set metric phy event fail: metric service maybe not running");
}

TEST_F(PhyPumpTest, FailingStopIsHandled) {
  PhyPump pump(Deps());
  pump.Start();
  store_.AttachPhyPump(&pump);
  {
    std::lock_guard l(mu_);
    fail_ = true;
  }
  store_.SetPhyEvent({.Action = "start"}, 1s);  // fails twice and is dropped
  // No send succeeded, so nothing is active and the "stop" has no off event to send. It is handled
  // although `fail_` is still set.
  ASSERT_TRUE(store_.WaitFinished(store_.SetPhyEvent({.Action = "stop"}, 1s), 20s));
  EXPECT_TRUE(pump.Active().empty());
}

// Lists eth0 alone and returns the same `addrs` for whichever interface is asked about.
class FakeNet final : public common::net::NetSystem {
 public:
  std::vector<common::net::InterfaceAddr> addrs;
  common::Result<std::vector<common::net::NetInterface>> Interfaces() const override {
    return std::vector<common::net::NetInterface>{{.name = "eth0", .index = 2}};
  }
  common::Result<std::vector<common::net::InterfaceAddr>> Addrs(
      const common::net::NetInterface&) const override {
    return addrs;
  }
  common::Result<std::vector<common::net::RouteInfo>> RoutesTo(const common::net::Ipv4Bytes&) const override {
    return std::vector<common::net::RouteInfo>{};
  }
};

TEST(IpOfInterface, Table) {
  const common::net::IpBytes v6(16, 0x20);
  common::net::IpBytes mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10;
  mapped[15] = 9;
  struct Case {
    const char* name;
    std::string ifname;
    std::vector<common::net::InterfaceAddr> addrs;
    std::string want;  // address, or the error text
    bool ok;
  } cases[] = {
      {"first IPv4", "eth0", {{v6, 64}, {{192, 0, 2, 1}, 24}, {{192, 0, 2, 2}, 24}}, "192.0.2.1", true},
      {"mapped IPv6", "eth0", {{mapped, 128}}, "10.0.0.9", true},
      {"only IPv6", "eth0", {{v6, 64}}, "empty ip of interface", false},
      {"no address", "eth0", {}, "empty addr of interface", false},
      {"bad entry", "eth0", {{{1, 2, 3}, 8}}, "unkown addr type:<nil>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNet net;
    net.addrs = c.addrs;
    auto r = IpOfInterface(net, c.ifname);
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(r ? *r : r.error().message(), c.want);
  }
  FakeNet net;
  auto missing = IpOfInterface(net, "gone0");
  ASSERT_FALSE(missing);
  // `rfind` with position 0 tests for a prefix; the reason after it comes from the network layer
  // and is left open.
  EXPECT_EQ(missing.error().message().rfind("get ifname gone0 err: ", 0), 0U);
}

}  // namespace
}  // namespace pkg::callback
