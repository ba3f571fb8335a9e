/*
 * Keeps the server's table of paths: a map from path ID to candidate or enabled, a map of bans by
 * ID and a count of drops per verdict. An unknown ID enters through Decide, a PATHS entry may then
 * enable it, and OnDisabled turns it back without freeing its slot. Closing or removing frees the
 * slot, but only closing bans the ID. Path 0 is entered by the constructor and no method takes it
 * out.
 */
#include "rodudo/server_paths.h"

namespace rodudo {

std::string_view ToString(RemotePathVerdict v) {
  switch (v) {
    case RemotePathVerdict::kKnown:
      return "known";
    case RemotePathVerdict::kCreate:
      return "create";
    case RemotePathVerdict::kEvenID:
      return "even path ID";
    case RemotePathVerdict::kBanned:
      return "path ID closed recently";
    case RemotePathVerdict::kOverCap:
      return "too many paths";
    case RemotePathVerdict::kRefused:
      return "refused";
  }
  return "unknown";
}

ServerPathModes ModesFromClient(handshake::SchRunningMode run_mode, std::string congestion_run_mode) {
  ServerPathModes m;
  m.congestion_control = std::move(congestion_run_mode);
  switch (run_mode) {
    case handshake::Redundant:
      m.sch_mode = SchPolicy::kRedundant;
      m.redundant = true;
      break;
    case handshake::ECF:
      m.sch_mode = SchPolicy::kECF;
      break;
    case handshake::BLEST:
      m.sch_mode = SchPolicy::kBLEST;
      break;
    case handshake::CheckLatestRTT:
      m.sch_mode = SchPolicy::kLowerRTTFirst;
      m.check_latest_rtt = true;
      break;
    case handshake::FastSwitching:
      m.sch_mode = SchPolicy::kFastSwitching;
      break;
    case handshake::FastSwitchingCheckLatestRTT:
      m.sch_mode = SchPolicy::kFastSwitching;
      m.check_latest_rtt = true;
      break;
    case handshake::BondingPriorityBased:
      m.sch_mode = SchPolicy::kPriorityBasedBonding;
      break;
    case handshake::FastSwitchingPriorityBased:
      m.sch_mode = SchPolicy::kPriorityBasedFastSwitching;
      break;
    default:  // LowRTTFirst and anything unknown
      m.sch_mode = SchPolicy::kLowerRTTFirst;
      break;
  }
  return m;
}

// Only the first frame counts: an ACK further back does not refuse the path, and a packet that
// opened with no frames is accepted.
bool AllowCreatePathFromRemote(bool opened, const std::vector<wire::Frame>& frames) {
  if (!opened) return false;
  return frames.empty() || !std::holds_alternative<wire::AckFrame>(frames.front());
}

// A maximum of 0 becomes 1, because path 0 takes a slot at once.
ServerPathSet::ServerPathSet(std::string client_version, size_t max_paths)
    : client_version_(std::move(client_version)), max_paths_(max_paths == 0 ? 1 : max_paths) {
  paths_[0] = State::kEnabled;
}

RemotePathVerdict ServerPathSet::Decide(protocol::PathID id, common::TimePoint now,
                                        const std::function<bool()>& allow) {
  if (paths_.contains(id)) return RemotePathVerdict::kKnown;
  auto verdict = RemotePathVerdict::kCreate;
  // The order picks the counter as well as the cost: an even ID still under a ban counts as
  // banned, not as even. `allow` comes last, and an empty one refuses.
  if (Banned(id, now)) {
    verdict = RemotePathVerdict::kBanned;
  } else if (id % 2 == 0) {
    verdict = RemotePathVerdict::kEvenID;
  } else if (paths_.size() >= max_paths_) {
    verdict = RemotePathVerdict::kOverCap;
  } else if (!allow || !allow()) {
    verdict = RemotePathVerdict::kRefused;
  }
  if (verdict != RemotePathVerdict::kCreate) {
    ++dropped_[verdict];
    return verdict;
  }
  // Any ban still stored here has run out, so its entry can go.
  banned_until_.erase(id);
  // Without a version text the client never reports its candidates in PATHS: enable at once.
  paths_[id] = client_version_.empty() ? State::kEnabled : State::kCandidate;
  return verdict;
}

// True marks the change itself: a repeated report for an enabled path returns false, as does an
// RTT of exactly 600 s.
bool ServerPathSet::OnPathsEntry(protocol::PathID id, common::Duration remote_rtt) {
  if (id == 0) return false;
  auto it = paths_.find(id);
  if (it == paths_.end() || it->second != State::kCandidate) return false;
  if (remote_rtt >= kEnableBelowRemoteRtt) return false;
  it->second = State::kEnabled;
  return true;
}

void ServerPathSet::OnDisabled(protocol::PathID id) {
  if (id == 0) return;
  if (auto it = paths_.find(id); it != paths_.end()) it->second = State::kCandidate;
}

// The ban is set even for an ID not in the table, and closing again restarts it. Closed at 100 s,
// an ID is refused until 110 s and free at 110 s exactly.
void ServerPathSet::OnPathClosed(protocol::PathID id, common::TimePoint now) {
  if (id == 0) return;
  paths_.erase(id);
  banned_until_[id] = now + kPathReuseBan;
}

void ServerPathSet::Remove(protocol::PathID id) {
  if (id != 0) paths_.erase(id);
}

ServerPathSet::State ServerPathSet::StateOf(protocol::PathID id) const {
  auto it = paths_.find(id);
  return it == paths_.end() ? State::kCandidate : it->second;
}

bool ServerPathSet::Banned(protocol::PathID id, common::TimePoint now) const {
  auto it = banned_until_.find(id);
  return it != banned_until_.end() && now < it->second;
}

uint64_t ServerPathSet::Dropped(RemotePathVerdict v) const {
  auto it = dropped_.find(v);
  return it == dropped_.end() ? 0 : it->second;
}

}  // namespace rodudo
