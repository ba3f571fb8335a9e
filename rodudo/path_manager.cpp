/*
 * Keeps the gateway addresses of a connection in one list per IP family and turns local addresses
 * into plans for new paths. Setup clears and refills both lists from the dialed remotes, so it has
 * to run before HandleAddAddressFrame adds what the peer announces. CreatePaths pairs local
 * addresses with gateways of the same family and only returns plans; UnavailablePaths likewise
 * only names the paths whose local address has gone. CheckPathNeedEnable later decides whether a
 * candidate may come into use, by line configuration or by weighted RTT.
 */
#include "rodudo/path_manager.h"

#include <algorithm>

#include "common/log.h"

namespace rodudo {

using common::Duration;
using common::conn::Endpoint;

bool IsV4(const asio::ip::address& a) { return a.is_v4() || (a.is_v6() && a.to_v6().is_v4_mapped()); }

// An IPv4 address and its v4-mapped form compare unequal in asio, so both sides of a comparison go
// through here first. The is_v6 test has to come first because to_v6 throws on an IPv4 address.
asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

namespace {

Endpoint Plain(const Endpoint& e) { return Endpoint(Unmapped(e.address), e.port); }

std::string Join(const std::vector<Endpoint>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i].ToString();
  return s + "]";
}

std::string JoinIDs(const std::vector<uint8_t>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? " " : "") + std::to_string(ids[i]);
  return s + "]";
}

}  // namespace

PathManager::PathManager(uint64_t conn_id, const Config& config, bool env_redundant, InterfaceOf interface_of,
                         size_t max_gateways)
    : conn_id_(conn_id),
      config_(config),
      env_redundant_(env_redundant),
      interface_of_(std::move(interface_of)),
      max_gateways_(max_gateways) {}

void PathManager::Setup(std::span<const Endpoint> dial_remotes) {
  LOG_INFO("CID {:x} setup path manager", conn_id_);
  // IDs start at 1 and advance by 2, so the paths planned here have odd IDs and never take 0.
  next_id_ = 1;
  remote4_.clear();
  remote6_.clear();
  for (const Endpoint& e : dial_remotes) {
    const Endpoint p = Plain(e);
    auto& list = IsV4(p.address) ? remote4_ : remote6_;
    if (std::find(list.begin(), list.end(), p) != list.end()) continue;
    // The limit holds for each family on its own: with a limit of 4 there can be 4 IPv4 and 4 IPv6
    // gateways. Duplicates are skipped before this test and use up no room.
    if (list.size() >= max_gateways_) {
      LOG_WARN("CID {:x} path manager: gateway address {} beyond the limit of {}, ignored", conn_id_,
               p.ToString(), max_gateways_);
      continue;
    }
    list.push_back(p);
  }
}

bool PathManager::Redundant() const { return config_.SchMode == SchPolicy::kRedundant || env_redundant_; }

uint8_t PathManager::PathAttrsByIPAddr(const asio::ip::address& ip) const {
  const std::string nic = interface_of_ ? interface_of_(Unmapped(ip)) : std::string("unknown");
  const auto it = config_.AggregatedIfaces.find(nic);
  return it == config_.AggregatedIfaces.end() ? kDefaultPathPriority : it->second.Priority;
}

int64_t PathManager::LineTypeOf(const Endpoint& remote) const {
  const std::string ip = Unmapped(remote.address).to_string();
  int64_t line_type = 0;
  // The loop runs to the end, so the last of several matching entries wins; 0 means that no entry
  // matched. Addresses are compared as text, so a configured IP has to be spelled the way
  // to_string prints it.
  for (const RemoteAddrInfo& r : config_.RemoteAddrList) {
    if (r.IP == ip && r.Port == remote.port) line_type = r.LineType;
  }
  return line_type;
}

// Returns the first free ID from next_id_ on without stepping past it; CreatePaths does that once
// the plan is made. The 128 tries cover each odd value once, since 255 + 2 wraps to 1 in eight
// bits. After a failed search next_id_ is back where it began.
std::optional<uint8_t> PathManager::ChooseID(const std::vector<uint8_t>& taken) {
  for (int i = 0; i < 128; ++i) {
    if (std::find(taken.begin(), taken.end(), next_id_) == taken.end()) return next_id_;
    next_id_ = static_cast<uint8_t>(next_id_ + 2);
  }
  return std::nullopt;
}

std::vector<PathPlan> PathManager::CreatePaths(std::span<const Endpoint> local_addrs,
                                               std::span<const ExistingPath> existing,
                                               const HasSocket& has_socket, common::TimePoint now) {
  LOG_INFO("CID {:x} createPaths, pcmLocalAddrs:{}, remoteAddrs4:{}, remoteAddrs6:{}", conn_id_,
           Join(std::vector<Endpoint>(local_addrs.begin(), local_addrs.end())), Join(remote4_),
           Join(remote6_));
  // A working copy that grows with each plan, so later pairs of the same pass see the paths and
  // IDs already handed out. With no existing paths, one local address and two gateways give IDs 1
  // and 3.
  std::vector<ExistingPath> paths(existing.begin(), existing.end());
  std::vector<PathPlan> plans;
  for (const Endpoint& raw_local : local_addrs) {
    const Endpoint local = Plain(raw_local);
    const auto& remotes = IsV4(local.address) ? remote4_ : remote6_;
    for (const Endpoint& remote : remotes) {
      if (!has_socket(local)) {
        LOG_ERROR("CID {:x} create path with locAddr {} invalid, not create pconn yet", conn_id_,
                  local.ToString());
        break;  // the socket is looked up per pair; none of this address's pairs can be built
      }
      const bool exists = std::any_of(paths.begin(), paths.end(), [&](const ExistingPath& p) {
        return Plain(p.local) == local && Plain(p.remote) == remote;
      });
      if (exists) continue;
      std::vector<uint8_t> taken;
      for (const ExistingPath& p : paths) taken.push_back(p.id);
      const std::optional<uint8_t> id = ChooseID(taken);
      if (!id) {
        LOG_ERROR("CID {:x} no free path ID for {} to {}, existed paths: {}; tried again on the next pass",
                  conn_id_, local.ToString(), remote.ToString(), JoinIDs(taken));
        continue;
      }
      LOG_INFO("CID {:x} create the new PathID {}, existed paths: {}", conn_id_, *id, JoinIDs(taken));
      PathPlan plan;
      plan.id = *id;
      plan.local = local;
      plan.remote = remote;
      plan.priority = PathAttrsByIPAddr(local.address);
      plan.nic = interface_of_ ? interface_of_(local.address) : std::string("unknown");
      plan.redundant = Redundant();
      plan.line_type = LineTypeOf(remote);
      plan.check_latest_rtt = config_.CheckLatestRTT;
      plan.check_params = handshake::PopulateCheckPathConfig(config_.CheckPathConfig);
      plan.congestion_control = config_.CongestionControl;
      plan.last_reconnect_time = now;
      LOG_WARN(
          "CID {:x} created the new PathID {} ifName:{} priority:{} redundant:{} on {} to {}, LineType:{}",
          conn_id_, plan.id, plan.nic, plan.priority, plan.redundant, local.ToString(), remote.ToString(),
          plan.line_type);
      // Has to precede the move below, which leaves the plan's fields unspecified.
      paths.push_back({plan.id, plan.local, plan.remote});
      plans.push_back(std::move(plan));
      // The next search starts beyond this ID, so the ID of a closed path is not picked again at
      // once.
      next_id_ = static_cast<uint8_t>(next_id_ + 2);
    }
  }
  return plans;
}

// Path 0 is never named, even when its local address is gone. An empty address list names every
// other path.
std::vector<uint8_t> PathManager::UnavailablePaths(std::span<const Endpoint> local_addrs,
                                                   std::span<const ExistingPath> existing) const {
  std::vector<uint8_t> gone;
  for (const ExistingPath& p : existing) {
    if (p.id == 0) continue;
    const Endpoint local = Plain(p.local);
    const bool listed = std::any_of(local_addrs.begin(), local_addrs.end(),
                                    [&](const Endpoint& l) { return Plain(l) == local; });
    if (!listed) {
      LOG_WARN("CID {:x} close path {} connLocalAddr {}", conn_id_, p.id, local.ToString());
      gone.push_back(p.id);
    }
  }
  return gone;
}

// True means the gateway list grew; false means the address was already known or the list is full.
// An error is returned only for an unknown IP version or an address that does not fit the stated
// one, and the lists then stay unchanged.
common::Result<bool> PathManager::HandleAddAddressFrame(const wire::AddAddressFrame& f) {
  Endpoint e;
  if (f.IPVersion == 4) {
    const auto v4 = f.Addr.To4();
    if (!v4) return std::unexpected(common::Error(std::string(wire::kErrAddrDoesNotMatchIPVersion)));
    e = Endpoint(asio::ip::address_v4(*v4), f.Addr.Port);
  } else if (f.IPVersion == 6) {
    const auto v6 = f.Addr.To16();
    if (!v6) return std::unexpected(common::Error(std::string(wire::kErrAddrDoesNotMatchIPVersion)));
    e = Endpoint(asio::ip::address_v6(*v6), f.Addr.Port);
  } else {
    return std::unexpected(common::Error(std::string(wire::kErrUnknownIPVersion)));
  }
  auto& list = f.IPVersion == 4 ? remote4_ : remote6_;
  if (std::find(list.begin(), list.end(), e) != list.end()) return false;
  if (list.size() >= max_gateways_) {
    LOG_WARN("CID {:x} AddAddressFrame {} ignored: already {} gateway addresses", conn_id_, e.ToString(),
             list.size());
    return false;
  }
  list.push_back(e);
  return true;
}

// The smoothed RTT times the weight configured for the remote; the smaller result is preferred, so
// a weight above 1 holds a path back. 40 ms with weight 1.5 counts as 60 ms. A remote without a
// weight keeps its plain RTT.
Duration PathManager::Weighted(const EnableView& v, bool log) const {
  const std::string key = Plain(v.remote).ToString();
  const auto it = config_.RemoteAddrsWeight.find(key);
  if (it == config_.RemoteAddrsWeight.end()) {
    if (log) LOG_INFO("CID {:x} PathID {} with remoteAddr:{} weight:1", conn_id_, v.id, key);
    return v.srtt;
  }
  if (log) LOG_INFO("CID {:x} PathID {} with remoteAddr:{} weight:{:.2f}", conn_id_, v.id, key, it->second);
  return Duration(
      static_cast<int64_t>(static_cast<double>(v.srtt.count()) * static_cast<double>(it->second)));
}

bool PathManager::CheckPathNeedEnable(const EnableView& cand, std::span<const EnableView> group,
                                      bool group_selected) const {
  if (config_.EnableFullmeshPath) {
    // In full-mesh mode RTT and group do not matter: an empty list admits every candidate,
    // otherwise line type and interface name must both match one entry.
    if (config_.LinkLineInfoList.empty()) return true;
    return std::any_of(
        config_.LinkLineInfoList.begin(), config_.LinkLineInfoList.end(),
        [&](const LinkLineInfo& l) { return l.LineType == cand.line_type && l.LinkName == cand.nic; });
  }
  if (group_selected) return false;
  LOG_INFO("CID {:x} PathID {} with remoteAddr:{} pathRTT:{}", conn_id_, cand.id,
           Plain(cand.remote).ToString(), cand.srtt.count());
  const Duration measure = Weighted(cand, true);
  for (const EnableView& o : group) {
    // Without this skip the candidate would meet its own equal measure below and always be
    // refused.
    if (o.id == cand.id) continue;
    // A rival with fewer than five pings sent has not been measured enough, so the decision is put
    // off.
    if (o.send_ping_cnt < 5) {
      LOG_INFO("CID {:x} PathID {} with remoteAddr:{} sendPingCnt:{}", conn_id_, o.id,
               Plain(o.remote).ToString(), o.send_ping_cnt);
      return false;
    }
    // No RTT sample despite at least five pings: this rival does not compete.
    if (o.srtt == Duration::zero()) continue;
    // The candidate must be strictly faster than each measured rival. At 30 ms with weight 2 it
    // counts as 60 ms and loses to an unweighted 50 ms.
    if (measure >= Weighted(o, true)) return false;
  }
  return true;
}

}  // namespace rodudo
