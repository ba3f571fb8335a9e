// When a path may carry data taken off a failed path.
//
// A path that fails leaves its in-flight data to the others, and the receiver's in-order point
// waits for exactly that data. Sent over a survivor whose round trip has swollen with its own
// queue, a piece of it arrives long after the copies sent over the fastest survivor, and the
// whole stream waits for it. So the fastest usable path takes reinjected data at once and a
// slower one only once the data has waited as long as the slower path's round trip exceeds the
// fastest one's: until then the fastest path, short of window room only for a moment, still
// gets it there first; after that the slower path helps a fastest one that cannot send.
#pragma once

#include "common/clock.h"

namespace rodudo {

// How long reinjected data waits before a path with smoothed RTT `path_srtt` may carry it, when
// the fastest usable path's is `fastest_srtt`. Zero for the fastest path and when either RTT is
// not known yet.
inline common::Duration ReinjectionWait(common::Duration path_srtt, common::Duration fastest_srtt) {
  if (fastest_srtt <= common::Duration::zero() || path_srtt <= fastest_srtt) return common::Duration::zero();
  return path_srtt - fastest_srtt;
}

}  // namespace rodudo
