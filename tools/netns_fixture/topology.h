// The shared test network: a device with N shaped uplinks, a gateway and a target behind it.
//
//   device ns                 middle ns                        gateway ns              target ns
//   eth0  10.20.1.1/24 ── dev1 [linkemu] gw1 ── ul1 10.20.1.2/24 (+ .3)
//   wlan0 10.20.2.1/24 ── dev2 [linkemu] gw2 ── ul2 10.20.2.2/24 (+ .3)
//   ...                                            tgt0 203.0.113.1/24 ── gw0 203.0.113.2/24
//                                                       2001:db8::1/64        2001:db8::2/64
//
// Uplink i (0-based) has N = i + 1: address 10.20.N.1/24 on the device, gateway 10.20.N.2 (and
// 10.20.N.3 when asked), routing table 100 + N with its default route via the gateway and the rule
// "from 10.20.N.1 table 100+N", so a socket bound to an uplink's address leaves through that
// uplink. The device's main table routes through uplink 0. The gateway forwards to the target,
// whose link is not shaped. Offloads (checksumming, segmentation) are off on every uplink veth, so
// the emulators see whole, checksummed frames.
//
// Every uplink runs one `linkemu` in the middle namespace, "up" being device → gateway. Change it
// while traffic runs with Link(i, "set delay 60ms") (commands: tools/linkemu/settings.h).
//
// Namespace names carry the process id and a counter, so parallel tests never collide. The
// destructor stops the emulators and removes every namespace (and with them every veth); an
// interrupt or abort does the same through tools/netns_fixture/emergency_cleanup.h, and
// namespaces left by a killed test process are removed by the next Create.
//
// Usage:
//   auto topo = Topology::Create({.uplinks = {{.name = "eth0", .link = {"set delay 20ms"}},
//                                             {.name = "wlan0", .link = {"set rate 10mbit"}}}});
//   ASSERT_TRUE(topo) << topo.error().message();
//   Topology& t = **topo;
//   auto server = t.Start(t.target(), {"some-server", "-listen", "203.0.113.2:0"});
//   auto client = t.Start(t.device(), {"some-client", "-bind", t.uplink(1).address});
//   ASSERT_TRUE(t.Link(1, "up blackhole on"));   // the wlan0 path goes dark
//   ASSERT_TRUE(t.LinkDown(0));                   // eth0 goes down; LinkUp(0) restores it
//   RunIn(t.device(), [&] { /* sockets made here live in the device namespace */ });
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "tools/netns_fixture/netns.h"
#include "tools/netns_fixture/process.h"

namespace tools::netns {

struct UplinkOptions {
  std::string name = "eth0";            // the device's interface name (at most 15 bytes)
  std::vector<std::string> link;        // emulator commands run before the first frame
  bool second_gateway_address = false;  // also 10.20.N.3 on the gateway side
};

struct TopologyOptions {
  std::vector<UplinkOptions> uplinks = {{.name = "eth0"}, {.name = "wlan0"}};
  uint64_t seed = 1;           // emulator loss seeds are seed + N
  std::string linkemu_binary;  // "" = the linkemu of this build
};

class Topology {
 public:
  static constexpr const char* kTargetAddress = "203.0.113.2";
  static constexpr const char* kTargetAddress6 = "2001:db8::2";
  static constexpr const char* kGatewayTargetAddress = "203.0.113.1";
  static constexpr const char* kGatewayTargetAddress6 = "2001:db8::1";

  struct Uplink {
    std::string name;            // device interface, e.g. "eth0"
    int n = 0;                   // index + 1
    std::string address;         // 10.20.N.1
    std::string cidr;            // 10.20.N.1/24
    std::string gateway;         // 10.20.N.2
    std::string second_gateway;  // 10.20.N.3 or ""
    int table = 0;               // 100 + N
    std::string middle_device;   // devN: the emulator's device-side end
    std::string control_path;    // the emulator's control socket
  };

  // Builds everything; on failure whatever was made is removed again.
  [[nodiscard]] static common::Result<std::unique_ptr<Topology>> Create(TopologyOptions options = {});
  ~Topology();

  const Namespace& device() const { return *device_; }
  const Namespace& middle() const { return *middle_; }
  const Namespace& gateway() const { return *gateway_; }
  const Namespace& target() const { return *target_; }
  size_t uplink_count() const { return uplinks_.size(); }
  const Uplink& uplink(size_t i) const { return uplinks_.at(i); }
  // The process ids of the emulators (one per uplink).
  std::vector<pid_t> emulator_pids() const;

  // Sends one command line to uplink i's emulator. Returns its reply after "ok\n" (the answer
  // lines of "show" and "counters", empty otherwise); the emulator's "error: ..." and an
  // unreachable emulator are errors.
  [[nodiscard]] common::Result<std::string> Link(size_t i, const std::string& command) const;
  // One counter of one direction ("up" or "down"), e.g. Counter(0, "up", "drop_loss").
  [[nodiscard]] common::Result<uint64_t> Counter(size_t i, const std::string& direction,
                                                 const std::string& name) const;

  // Path events on the device's uplinks. Adding the address back and bringing the link up
  // restore the uplink's default routes as well; LinkUp and CarrierOn return once the interface
  // runs again (the kernel takes up to a second to report a regained carrier).
  [[nodiscard]] common::Result<void> DeleteAddress(size_t i) const;
  [[nodiscard]] common::Result<void> AddAddress(size_t i) const;
  [[nodiscard]] common::Result<void> LinkDown(size_t i) const;
  [[nodiscard]] common::Result<void> LinkUp(size_t i) const;
  // Loss of carrier: the device's interface stays up but its peer in the middle goes down.
  [[nodiscard]] common::Result<void> CarrierOff(size_t i) const;
  [[nodiscard]] common::Result<void> CarrierOn(size_t i) const;

  // Starts a program inside one of the namespaces; it is killed with the topology on interrupt.
  [[nodiscard]] common::Result<std::unique_ptr<Process>> Start(const Namespace& ns,
                                                               const std::vector<std::string>& argv);

 private:
  Topology() = default;
  common::Result<void> Build(const TopologyOptions& options);
  void RestoreRoutes(size_t i) const;
  common::Result<void> WaitRunning(size_t i) const;

  std::optional<Namespace> device_, middle_, gateway_, target_;
  std::vector<Uplink> uplinks_;
  std::vector<std::unique_ptr<Process>> emulators_;
  std::string socket_dir_;
  std::vector<int> registrations_;
};

// Runs "ip netns exec <ns> <argv...>" and fails unless it exits with 0.
[[nodiscard]] common::Result<void> ExecIn(const Namespace& ns, std::vector<std::string> argv);

}  // namespace tools::netns
