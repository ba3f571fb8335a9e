// The path manager of a client session: the gateway address lists, the full mesh of (local
// address, gateway address) pairs with their path IDs and attributes, the paths whose local
// address is gone, and the decision whether a validated candidate may be enabled.
//
// Sans-I/O: it plans, the session acts. Every call runs on the session strand, so the gateway
// lists need no guard of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/conn/conn.h"
#include "common/error.h"
#include "rodudo/config.h"
#include "rodudo/internal/wire/path_frames.h"

namespace rodudo {

// Gateway addresses kept per family; ADD_ADDRESS frames beyond it are logged and ignored.
inline constexpr size_t kMaxGatewayAddrs = 16;
inline constexpr uint8_t kDefaultPathPriority = 64;

// A path to create, as the manager planned it.
struct PathPlan {
  uint8_t id = 0;
  common::conn::Endpoint local;
  common::conn::Endpoint remote;
  uint8_t priority = kDefaultPathPriority;
  std::string nic;
  bool redundant = false;
  int64_t line_type = 0;
  bool check_latest_rtt = false;
  handshake::CheckPathParams check_params;
  std::string congestion_control;
  common::TimePoint last_reconnect_time{};
};

// An existing path as the manager sees it.
struct ExistingPath {
  uint8_t id = 0;
  common::conn::Endpoint local;
  common::conn::Endpoint remote;
};

// What the enabling decision reads of a path.
struct EnableView {
  uint8_t id = 0;
  common::conn::Endpoint remote;
  common::Duration srtt{};
  uint64_t send_ping_cnt = 0;
  int64_t line_type = 0;
  std::string nic;
};

class PathManager {
 public:
  // The interface name holding an address ("unknown" when none).
  using InterfaceOf = std::function<std::string(const asio::ip::address&)>;
  // Whether the socket table holds a socket bound to the local address.
  using HasSocket = std::function<bool(const common::conn::Endpoint&)>;

  // `config` must outlive the manager. `env_redundant`: SCH_POLICY is exactly "redundant".
  PathManager(uint64_t conn_id, const Config& config, bool env_redundant, InterfaceOf interface_of,
              size_t max_gateways = kMaxGatewayAddrs);

  // The dial connection's gateway addresses, sorted by family (IPv4-mapped counts as IPv4).
  void Setup(std::span<const common::conn::Endpoint> dial_remotes);

  // One pass over the full mesh: a plan for every pair of a local address and a gateway address
  // of the same family that has no path yet and whose socket exists. IDs are odd, advance by 2
  // and skip IDs in use; when all 128 are in use the pair is logged and left for a later pass.
  std::vector<PathPlan> CreatePaths(std::span<const common::conn::Endpoint> local_addrs,
                                    std::span<const ExistingPath> existing, const HasSocket& has_socket,
                                    common::TimePoint now);
  // Paths other than path 0 whose socket address (IP and port) is not among `local_addrs`.
  std::vector<uint8_t> UnavailablePaths(std::span<const common::conn::Endpoint> local_addrs,
                                        std::span<const ExistingPath> existing) const;

  // A gateway address from the peer. Returns true when a list changed (a pass is due); a known
  // address or a full list changes nothing; another IP version fails with the frame's error.
  [[nodiscard]] common::Result<bool> HandleAddAddressFrame(const wire::AddAddressFrame& f);

  // The configured priority of the interface holding `ip`, or 64.
  uint8_t PathAttrsByIPAddr(const asio::ip::address& ip) const;

  // Whether a candidate may be enabled. `group` holds the other paths of its local address;
  // `group_selected` whether one of them is enabled.
  bool CheckPathNeedEnable(const EnableView& candidate, std::span<const EnableView> group,
                           bool group_selected) const;

  const std::vector<common::conn::Endpoint>& Remotes4() const { return remote4_; }
  const std::vector<common::conn::Endpoint>& Remotes6() const { return remote6_; }
  uint8_t NextPathID() const { return next_id_; }

  // New paths take redundant copies (policy 255, or SCH_POLICY=redundant in the environment).
  bool Redundant() const;

 private:
  int64_t LineTypeOf(const common::conn::Endpoint& remote) const;
  common::Duration Weighted(const EnableView& v, bool log) const;
  std::optional<uint8_t> ChooseID(const std::vector<uint8_t>& taken);

  uint64_t conn_id_;
  const Config& config_;
  bool env_redundant_;
  InterfaceOf interface_of_;
  size_t max_gateways_;
  uint8_t next_id_ = 1;
  std::vector<common::conn::Endpoint> remote4_;
  std::vector<common::conn::Endpoint> remote6_;
};

// IPv4 or IPv4-mapped IPv6.
bool IsV4(const asio::ip::address& a);
// The address in its plain form (IPv4-mapped IPv6 as IPv4).
asio::ip::address Unmapped(const asio::ip::address& a);

}  // namespace rodudo
