// The server role's decisions about paths the client opens: whether a packet with an unknown
// path ID makes a new path, when such a path is enabled, and which scheduler policy and
// congestion controller it runs. Sans-I/O: every call takes `now`; nothing here sends, reads a
// clock or owns a path. One ServerPathSet belongs to one server-role session and runs on its
// strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "rodudo/config.h"
#include "rodudo/congestion/olia_sender.h"
#include "rodudo/internal/handshake/extended_config.h"
#include "rodudo/internal/protocol/protocol.h"
#include "rodudo/internal/wire/frame.h"

namespace rodudo {

// Paths per session, path 0 included.
inline constexpr size_t kMaxServerPaths = 32;
// A path ID closed at t is not made again before t plus this.
inline constexpr common::Duration kPathReuseBan = std::chrono::seconds(10);
// A candidate is enabled when the client reports it with a remote RTT below this.
inline constexpr common::Duration kEnableBelowRemoteRtt = std::chrono::seconds(600);

// What happens to a packet whose path ID the session looks up.
enum class RemotePathVerdict {
  kKnown,    // the path exists: the packet goes to it
  kCreate,   // a new path is made from the packet
  kEvenID,   // client paths have odd IDs: dropped
  kBanned,   // the ID was closed less than 10 s ago: dropped
  kOverCap,  // the session already has its maximum of paths: dropped
  kRefused,  // the packet does not open, or its first frame is an ACK: dropped
};
std::string_view ToString(RemotePathVerdict v);

// The scheduler policy and congestion controller a server path runs: the client's announced
// run mode mapped back to a policy (and the latest-RTT flag), and its announced controller name
// (empty: the default controller).
struct ServerPathModes {
  SchPolicy sch_mode = SchPolicy::kLowerRTTFirst;
  bool check_latest_rtt = false;
  // The gateway's paths take redundant copies, as the client's paths do in this mode.
  bool redundant = false;
  std::string congestion_control;

  bool operator==(const ServerPathModes&) const = default;
};
ServerPathModes ModesFromClient(handshake::SchRunningMode run_mode, std::string congestion_run_mode);

// The answer to "may this packet make a path": it must have opened (`opened`) and its first
// frame must not be an ACK (an ACK names packets the server never sent on that path).
bool AllowCreatePathFromRemote(bool opened, const std::vector<wire::Frame>& frames);

class ServerPathSet {
 public:
  enum class State { kCandidate, kEnabled };

  // `client_version` is the version text the client announced in its handshake (may be empty).
  // `max_paths` bounds the paths, path 0 included. Path 0 exists and is enabled from the start.
  explicit ServerPathSet(std::string client_version, size_t max_paths = kMaxServerPaths);

  // Looks a packet's path ID up. `allow` is asked only when the ID is unknown and passes the
  // cheaper checks (it opens the packet). A kCreate verdict has already entered the path as a
  // candidate, or as enabled when the client announced no version text; the caller makes the
  // path then, and on failure calls Remove.
  RemotePathVerdict Decide(protocol::PathID id, common::TimePoint now, const std::function<bool()>& allow);

  // One entry of the client's PATHS frame: true when it enables a candidate (remote RTT below
  // 600 s). Path 0 and unknown paths are never enabled here.
  bool OnPathsEntry(protocol::PathID id, common::Duration remote_rtt);

  // The client does not use an enabled path (any more): it is a candidate again. Path 0 and
  // unknown paths are left as they are.
  void OnDisabled(protocol::PathID id);

  // A path closed at `now`: it is removed and its ID banned for 10 s. Path 0 is never removed.
  void OnPathClosed(protocol::PathID id, common::TimePoint now);
  // Removes a path without a ban (its creation failed).
  void Remove(protocol::PathID id);

  bool Has(protocol::PathID id) const { return paths_.contains(id); }
  // The path's state; kCandidate for an unknown ID.
  State StateOf(protocol::PathID id) const;
  bool Banned(protocol::PathID id, common::TimePoint now) const;
  size_t Size() const { return paths_.size(); }
  // Packets dropped by each verdict other than kKnown and kCreate.
  uint64_t Dropped(RemotePathVerdict v) const;

  // The session's one OLIA map, shared by every OLIA controller of its paths.
  const std::shared_ptr<congestion::OliaSenders>& OliaMap() const { return olia_; }

 private:
  std::string client_version_;
  size_t max_paths_;
  std::map<protocol::PathID, State> paths_;
  std::map<protocol::PathID, common::TimePoint> banned_until_;
  std::map<RemotePathVerdict, uint64_t> dropped_;
  std::shared_ptr<congestion::OliaSenders> olia_ = std::make_shared<congestion::OliaSenders>();
};

}  // namespace rodudo
