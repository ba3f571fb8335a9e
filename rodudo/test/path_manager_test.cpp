/*
 * Checks how a PathManager turns local addresses and gateways into paths and decides which path
 * may be enabled. Setup supplies the gateways, and CreatePaths returns plans for address pairs
 * that have no path yet. The caller must hand live paths back as the existing list on the next
 * pass, because that list is what marks pairs and IDs as taken. Between calls the manager itself
 * carries the ID counter and the gateway lists, which address frames can extend. Time, socket
 * availability and interface names come from the helpers, so results don't depend on the machine.
 */
#include "rodudo/path_manager.h"

#include <gtest/gtest.h>

#include <set>

namespace rodudo {
namespace {

using namespace std::chrono_literals;
using common::Duration;
using common::TimePoint;
using common::conn::Endpoint;

// Set away from the clock's zero, so a last_reconnect_time equal to it can't be mistaken for a
// field left at its default.
const TimePoint kNow = TimePoint(1h);

Endpoint Ep(const char* ip, uint16_t port) { return Endpoint(asio::ip::make_address(ip), port); }

std::string NicOf(const asio::ip::address& a) {
  const std::string s = a.to_string();
  if (s.rfind("10.0.0.", 0) == 0) return "eth0";
  if (s.rfind("10.0.1.", 0) == 0) return "wlan0";
  return "unknown";
}

// Accepts each local endpoint, so pairs are skipped for other reasons than a missing socket.
bool AnySocket(const Endpoint&) { return true; }

// Turns plans into the existing list for the next pass. The base is a copy, so a caller may assign
// the result to the same vector it passed in.
std::vector<ExistingPath> Existing(const std::vector<PathPlan>& plans, std::vector<ExistingPath> base = {}) {
  for (const PathPlan& p : plans) base.push_back({p.id, p.local, p.remote});
  return base;
}

std::vector<uint8_t> IDs(const std::vector<PathPlan>& plans) {
  std::vector<uint8_t> ids;
  for (const PathPlan& p : plans) ids.push_back(p.id);
  return ids;
}

struct Fixture {
  // Must stay declared before mgr: members are initialised in declaration order, and mgr's
  // constructor is given this object.
  Config config;
  PathManager mgr;
  explicit Fixture(Config c = {}, bool env_redundant = false)
      : config(std::move(c)), mgr(0x1, config, env_redundant, NicOf) {}
};

// Two local addresses and two IPv4 gateways give four pairs with IDs 1, 3, 5 and 7. The IPv6
// gateway stays unused until a local address of its own family appears.
TEST(PathManagerTest, FullMeshIDsAndSecondPass) {
  Fixture f;
  const Endpoint gw[] = {Ep("192.0.2.1", 443), Ep("192.0.2.2", 443), Ep("2001:db8::1", 443)};
  f.mgr.Setup(gw);
  const Endpoint locals[] = {Ep("10.0.0.1", 5000), Ep("10.0.1.1", 5001)};
  const auto plans = f.mgr.CreatePaths(locals, {}, AnySocket, kNow);
  ASSERT_EQ(IDs(plans), (std::vector<uint8_t>{1, 3, 5, 7}));
  // Local address major, gateway minor; no IPv4 local to the IPv6 gateway.
  EXPECT_EQ(plans[0].local, locals[0]);
  EXPECT_EQ(plans[0].remote, gw[0]);
  EXPECT_EQ(plans[1].remote, gw[1]);
  EXPECT_EQ(plans[2].local, locals[1]);
  EXPECT_EQ(plans[3].last_reconnect_time, kNow);
  // The second pass sees the four planned pairs plus path 0, so nothing is left to create.
  const auto existing = Existing(plans, {{0, Ep("0.0.0.0", 4000), gw[0]}});
  EXPECT_TRUE(f.mgr.CreatePaths(locals, existing, AnySocket, kNow).empty());
  // An IPv6 local address pairs with the IPv6 gateway only.
  const Endpoint v6[] = {Ep("2001:db8:1::5", 6000)};
  const auto p6 = f.mgr.CreatePaths(v6, existing, AnySocket, kNow);
  ASSERT_EQ(p6.size(), 1u);
  EXPECT_EQ(p6[0].remote, gw[2]);
  // The counter goes on from 7, and the empty pass in between used no ID.
  EXPECT_EQ(p6[0].id, 9);
}

// IDs are odd and taken ones are stepped over: with 3 in use, two new paths get 1 and 5. When a
// single ID is free, the first local address gets it and the second gets no plan.
TEST(PathManagerTest, PathIDChoice) {
  const Endpoint gw[] = {Ep("192.0.2.1", 443)};
  const Endpoint other_gw = Ep("192.0.2.9", 443);
  struct Case {
    const char* name;
    std::vector<uint8_t> taken;
    std::vector<uint8_t> want;
  };
  std::vector<uint8_t> all_odd, all_but_255;
  for (int i = 1; i <= 255; i += 2) {
    all_odd.push_back(static_cast<uint8_t>(i));
    if (i != 255) all_but_255.push_back(static_cast<uint8_t>(i));
  }
  const Case cases[] = {
      {"free 1 first", {}, {1, 3}},         {"taken 3 skipped", {3}, {1, 5}},
      {"1 and 3 taken", {1, 3}, {5, 7}},    {"only 255 free, then none", all_but_255, {255}},
      {"all 128 taken: none", all_odd, {}},
  };
  for (const Case& c : cases) {
    // The manager is rebuilt for each case because its ID counter survives calls and would shift
    // the expected IDs.
    SCOPED_TRACE(c.name);
    Fixture f;
    f.mgr.Setup(gw);
    std::vector<ExistingPath> existing;
    // These paths use a local address and a gateway that the case doesn't offer, so they block IDs
    // but not address pairs.
    for (uint8_t id : c.taken) existing.push_back({id, Ep("10.0.9.9", id), other_gw});
    const Endpoint locals[] = {Ep("10.0.0.1", 5000), Ep("10.0.1.1", 5001)};
    const auto plans = f.mgr.CreatePaths(locals, existing, AnySocket, kNow);
    EXPECT_EQ(IDs(plans), c.want);
    // Seeded with the taken IDs, so an insert fails both for a clash with an existing path and for
    // a duplicate among the new plans.
    std::set<uint8_t> unique(c.taken.begin(), c.taken.end());
    for (uint8_t id : IDs(plans)) EXPECT_TRUE(unique.insert(id).second) << "ID " << int(id) << " shared";
  }
}

// Covers the end of the ID range. Adding 2 to 255 gives 257, which is 1 in eight bits, so the
// search starts over at the lowest odd ID.
TEST(PathManagerTest, IDsWrapFrom255To1AndRetryAfterExhaustion) {
  Fixture f;
  const Endpoint gw[] = {Ep("192.0.2.1", 443)};
  f.mgr.Setup(gw);
  std::vector<ExistingPath> existing;
  // Occupies the 127 odd IDs from 1 to 253 and leaves 255 as the only free one.
  for (int i = 1; i <= 253; i += 2) existing.push_back({static_cast<uint8_t>(i), Ep("10.0.9.9", i), gw[0]});
  const Endpoint first[] = {Ep("10.0.0.1", 5000)};
  const auto p1 = f.mgr.CreatePaths(first, existing, AnySocket, kNow);
  ASSERT_EQ(IDs(p1), std::vector<uint8_t>{255});
  EXPECT_EQ(f.mgr.NextPathID(), 1);
  existing = Existing(p1, existing);
  // All taken: the second local address gets no path now...
  const Endpoint both[] = {Ep("10.0.0.1", 5000), Ep("10.0.1.1", 5001)};
  EXPECT_TRUE(f.mgr.CreatePaths(both, existing, AnySocket, kNow).empty());
  // ...and one on the next pass once path 7 is freed.
  std::erase_if(existing, [](const ExistingPath& p) { return p.id == 7; });
  EXPECT_EQ(IDs(f.mgr.CreatePaths(both, existing, AnySocket, kNow)), std::vector<uint8_t>{7});
}

// Each plan copies its attributes from the configuration: priority by interface name with 64 as
// the fallback, line type by gateway address. The redundant flag is set by either the scheduling
// mode or the environment switch, as the kRR case shows.
TEST(PathManagerTest, PathAttributes) {
  struct Case {
    const char* name;
    SchPolicy mode;
    bool env_redundant;
    Endpoint local;
    uint8_t want_priority;
    std::string want_nic;
    bool want_redundant;
  };
  const Case cases[] = {
      {"unlisted interface: 64", SchPolicy::kLowerRTTFirst, false, Ep("10.0.0.1", 1), 64, "eth0", false},
      {"listed interface: configured", SchPolicy::kLowerRTTFirst, false, Ep("10.0.1.1", 1), 10, "wlan0",
       false},
      {"no interface", SchPolicy::kLowerRTTFirst, false, Ep("172.16.0.1", 1), 64, "unknown", false},
      {"redundant mode", SchPolicy::kRedundant, false, Ep("10.0.0.1", 1), 64, "eth0", true},
      {"redundant by environment", SchPolicy::kRR, true, Ep("10.0.0.1", 1), 64, "eth0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.SchMode = c.mode;
    cfg.AggregatedIfaces["wlan0"].Priority = 10;
    // Two entries match both IP and port, so the later LineType 4 wins over 3. The entry with 9
    // differs in port alone and must not be picked, although it comes last.
    cfg.RemoteAddrList = {{.IP = "192.0.2.1", .LineType = 3, .Port = 443},
                          {.IP = "192.0.2.1", .LineType = 4, .Port = 443},
                          {.IP = "192.0.2.1", .LineType = 9, .Port = 444}};
    cfg.CheckLatestRTT = true;
    Fixture f(cfg, c.env_redundant);
    const Endpoint gw[] = {Ep("192.0.2.1", 443)};
    f.mgr.Setup(gw);
    const Endpoint locals[] = {c.local};
    const auto plans = f.mgr.CreatePaths(locals, {}, AnySocket, kNow);
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].priority, c.want_priority);
    EXPECT_EQ(plans[0].nic, c.want_nic);
    EXPECT_EQ(plans[0].redundant, c.want_redundant);
    EXPECT_EQ(plans[0].line_type, 4);  // the last matching entry
    EXPECT_TRUE(plans[0].check_latest_rtt);
    EXPECT_NE(plans[0].check_params.MinWaitingWhenPathFailed, Duration::zero());  // defaults filled in
  }
}

TEST(PathManagerTest, MissingSocketRetriedOnNextPass) {
  Fixture f;
  const Endpoint gw[] = {Ep("192.0.2.1", 443)};
  f.mgr.Setup(gw);
  const Endpoint locals[] = {Ep("10.0.0.1", 5000)};
  EXPECT_TRUE(f.mgr
                  .CreatePaths(
                      locals, {}, [](const Endpoint&) { return false; }, kNow)
                  .empty());
  // The ID is still 1, so a pair refused for want of a socket uses up no ID.
  EXPECT_EQ(IDs(f.mgr.CreatePaths(locals, {}, AnySocket, kNow)), std::vector<uint8_t>{1});
}

TEST(PathManagerTest, UnavailablePathsCompareAddresses) {
  Fixture f;
  const Endpoint gw = Ep("192.0.2.1", 443);
  struct Case {
    const char* name;
    Endpoint path_local;
    std::vector<Endpoint> locals;
    bool want_closed;
  };
  const Case cases[] = {
      {"listed", Ep("10.0.0.1", 5000), {Ep("10.0.0.1", 5000)}, false},
      {"10.0.0.10 is not 10.0.0.1", Ep("10.0.0.10", 5000), {Ep("10.0.0.1", 5000)}, true},
      {"same IP, other port", Ep("10.0.0.1", 5001), {Ep("10.0.0.1", 5000)}, true},
      {"no local addresses left", Ep("10.0.0.1", 5000), {}, true},
      {"IPv6 listed", Ep("2001:db8::10", 7), {Ep("2001:db8::1", 7), Ep("2001:db8::10", 7)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ExistingPath> existing = {{0, Ep("0.0.0.0", 4000), gw}, {3, c.path_local, gw}};
    const auto gone = f.mgr.UnavailablePaths(c.locals, existing);
    EXPECT_EQ(gone, c.want_closed ? std::vector<uint8_t>{3} : std::vector<uint8_t>{});  // never path 0
  }
}

// A handled frame yields true if it added a gateway and false if the address was known already. An
// unknown IP version or missing address bytes yield an error instead.
TEST(PathManagerTest, AddAddressFrames) {
  Fixture f({}, false);
  const Endpoint gw[] = {Ep("192.0.2.1", 443)};
  f.mgr.Setup(gw);
  wire::AddAddressFrame known{.IPVersion = 4, .Addr = wire::UDPAddr::V4(192, 0, 2, 1, 443)};
  EXPECT_EQ(f.mgr.HandleAddAddressFrame(known), false);
  wire::AddAddressFrame fresh{.IPVersion = 4, .Addr = wire::UDPAddr::V4(192, 0, 2, 7, 443)};
  EXPECT_EQ(f.mgr.HandleAddAddressFrame(fresh), true);
  EXPECT_EQ(f.mgr.HandleAddAddressFrame(fresh), false);  // a repeat changes nothing
  wire::AddAddressFrame v5{.IPVersion = 5, .Addr = wire::UDPAddr::V4(192, 0, 2, 8, 443)};
  const auto bad = f.mgr.HandleAddAddressFrame(v5);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), wire::kErrUnknownIPVersion);
  wire::AddAddressFrame empty4{.IPVersion = 4};  // no address bytes
  EXPECT_FALSE(f.mgr.HandleAddAddressFrame(empty4).has_value());
  wire::AddAddressFrame empty6{.IPVersion = 6};
  EXPECT_FALSE(f.mgr.HandleAddAddressFrame(empty6).has_value());
  // A flood: the list stops at its bound, without an error.
  for (int i = 0; i < 200; ++i) {
    wire::AddAddressFrame a{.IPVersion = 4,
                            .Addr = wire::UDPAddr::V4(198, 51, 100, static_cast<uint8_t>(i), 443)};
    ASSERT_TRUE(f.mgr.HandleAddAddressFrame(a).has_value());
  }
  // Two gateways were known before the flood, so the 200 new addresses fill only the places left
  // under the bound.
  EXPECT_EQ(f.mgr.Remotes4().size(), kMaxGatewayAddrs);
  EXPECT_TRUE(f.mgr.Remotes6().empty());
  // The new gateway gets one path per local IPv4 address.
  const Endpoint locals[] = {Ep("10.0.0.1", 5000), Ep("2001:db8::5", 5000)};
  const auto plans = f.mgr.CreatePaths(locals, {}, AnySocket, kNow);
  // One IPv4 local address pairs with each stored gateway, and the IPv6 one finds none. The count
  // holds only while the bound is at most 128, the number of odd IDs.
  EXPECT_EQ(plans.size(), kMaxGatewayAddrs);
  EXPECT_EQ(plans[1].remote, Ep("192.0.2.7", 443));
}

// Without full mesh, a selected group refuses the candidate, and so does a group member with only
// 4 pings sent. After that the candidate's weighted RTT must be strictly lower than that of each
// measured member. Full mesh ignores the selection and instead asks for a link entry that matches
// both interface name and line type, if links are listed.
TEST(PathManagerTest, EnablingRules) {
  const Endpoint gw1 = Ep("192.0.2.1", 443), gw2 = Ep("192.0.2.2", 443);
  struct Case {
    const char* name;
    bool fullmesh = false;
    std::vector<LinkLineInfo> links;
    std::map<std::string, float> weights;
    EnableView cand;
    std::vector<EnableView> group;
    bool selected = false;
    bool want;
  };
  const EnableView cand{
      .id = 3, .remote = gw1, .srtt = 40ms, .send_ping_cnt = 5, .line_type = 2, .nic = "eth0"};
  // With weight 1.5 the candidate's 40 ms count as 60 and lose to 50. With 0.5 on both sides 20 ms
  // beat 20.5, a difference that rounding down to whole milliseconds would turn into a refused
  // tie. In the last case each link entry matches the candidate in one field only, which isn't
  // enough.
  const Case cases[] = {
      {.name = "alone in its group", .cand = cand, .want = true},
      {.name = "group already selected", .cand = cand, .selected = true, .want = false},
      {.name = "other has sent 4 pings",
       .cand = cand,
       .group = {{.id = 5, .remote = gw2, .srtt = 90ms, .send_ping_cnt = 4}},
       .want = false},
      {.name = "equal RTT refused",
       .cand = cand,
       .group = {{.id = 5, .remote = gw2, .srtt = 40ms, .send_ping_cnt = 5}},
       .want = false},
      {.name = "lower RTT accepted",
       .cand = cand,
       .group = {{.id = 5, .remote = gw2, .srtt = 41ms, .send_ping_cnt = 5}},
       .want = true},
      {.name = "unmeasured other is not compared",
       .cand = cand,
       .group = {{.id = 5, .remote = gw2, .srtt = 0ms, .send_ping_cnt = 9}},
       .want = true},
      {.name = "weight makes it worse",
       .weights = {{"192.0.2.1:443", 1.5f}},
       .cand = cand,
       .group = {{.id = 5, .remote = gw2, .srtt = 50ms, .send_ping_cnt = 5}},
       .want = false},
      {.name = "fractional weight scales exactly",
       .weights = {{"192.0.2.1:443", 0.5f}, {"192.0.2.2:443", 0.5f}},
       .cand = cand,
       .group = {{.id = 5, .remote = gw2, .srtt = 41ms, .send_ping_cnt = 5}},
       .want = true},
      {.name = "full mesh, no link list", .fullmesh = true, .cand = cand, .selected = true, .want = true},
      {.name = "full mesh, matching link",
       .fullmesh = true,
       .links = {{.LinkType = 9, .LinkName = "eth0", .LineType = 2}},
       .cand = cand,
       .want = true},
      {.name = "full mesh, other line type",
       .fullmesh = true,
       .links = {{.LinkName = "eth0", .LineType = 1}, {.LinkName = "wlan0", .LineType = 2}},
       .cand = cand,
       .want = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.EnableFullmeshPath = c.fullmesh;
    cfg.LinkLineInfoList = c.links;
    cfg.RemoteAddrsWeight = c.weights;
    Fixture f(cfg);
    EXPECT_EQ(f.mgr.CheckPathNeedEnable(c.cand, c.group, c.selected), c.want);
  }
}

}  // namespace
}  // namespace rodudo
